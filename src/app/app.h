#pragma once

#include "core/limits.h"
#include "core/settings.h"
#include "core/batch_job.h"
#include "batch/time_left.h"
#include "batch/waitable_flag.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QMargins>
#include <QPoint>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

class QCheckBox;
class QColor;
class QFont;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTextCharFormat;
class QTimer;

namespace vellumia {

class Dialogs;
class FloatingPreview;
class FreeSpinBox;
class KeyField;
class KeyStore;
class LogView;
class RunPanel;
class BatchRunner;

// Whether the image-edit client can be used, settled once per process by loading its module
// (client_lookup.h): started after the window's first paint, waited for here and by Start. A
// module that cannot be loaded, or an HTTP layer that fails to initialise, makes it absent, with
// the reason in PROVIDER_IMPORT_ERROR.
bool client_available();
const QString& PROVIDER_IMPORT_ERROR();

// Height of one laid-out line of text areas, mixed scripts included (Chinese comes from a taller
// fallback font than the base font's line spacing says).
int text_line_height(const QFont& font);

// Sets the named style ("Card", "Primary", "Small", "Status", "Hint") of a widget.
void set_style_class(QWidget* widget, const char* style);

// The colour of failures: failure lines in the log, and the status and the bar of a batch that
// ended with some.
const QColor& failure_colour();

// The main window: the input form, the run panel and the log. A batch runs in the BatchRunner,
// whose reports reach the window as queued signals.
class App : public QWidget {
    Q_OBJECT

public:
    // What the window uses from outside; the default constructor takes the real ones.
    struct Deps {
        std::shared_ptr<KeyStore> key_store;  // nullptr: no credential store in this run
        std::shared_ptr<Dialogs> dialogs;
        QString settings_path;                // empty: SETTINGS_PATH()
        int head_timeout = limits::HEAD_TIMEOUT_S;             // seconds, for the HEAD probe of each URL
        int client_timeout = limits::CLIENT_TIMEOUT_S;          // seconds, for the image-edit client
        bool client_available = true;         // false as if the client had failed to load (with this
        QString provider_import_error;        // error); true: as the program's lookup settles it
        // Starts the batch's thread; empty: std::thread. Throws when no thread can be started.
        std::function<std::thread(std::function<void()> body)> start_thread;
    };

    App();
    explicit App(Deps deps);
    ~App() override;

    // Part of the shell.
    void _apply_style();
    void _build_ui();
    void _set_status(const QString& text);
    void _append(const QString& text);
    void _append_lines(const QStringList& lines);  // one block: one layout and one scroll
    void _append_failures(const QStringList& lines);  // the same, in the colour of failures
    // The status and the bar in the colour of failures when a batch ended with some, else as usual.
    void _show_outcome(bool failed);
    void _reset_progress(std::int64_t total);
    void _tick_progress();
    // The time-left label beside the progress count follows the batch's finished images and the
    // run-control buttons; it is empty when no estimate can be given.
    void _on_image_finished(const ImageReport& image);
    void _follow_run_control();  // after Pause, Resume or Stop changed the flags
    void _show_time_left();

    // The form.
    void _choose_url_txt();
    // Local files and folders, from the picker or a drop, into the URL field.
    void _put_inputs(const QStringList& paths);
    void _choose_prompt_txt();
    void _choose_out();
    void _open_output_dir();

    // The key.
    void _set_key_placeholder();
    void _on_key_entry_focus_in();
    void _save_key();
    QString _get_effective_key() const;
    // Asks the store for the saved key without waiting for it; runs once, after the first paint.
    void _load_stored_key();
    // The store's answer: the key field, the status label and a waiting Start follow it.
    void _on_stored_key_read(std::optional<QString> secret);

    // The template row.
    void _bind_combobox_click_post(QComboBox* list);
    void _apply_neg_template(bool append = false);

    // Batch start and run control.
    void _on_start();
    // Starts the job on a new worker thread and returns; throws when no thread can be started.
    void _worker(BatchJob job);
    void _on_pause();
    void _on_resume();
    void _on_stop();
    // While a Stop or a Pause waits for the images in flight, the status says how many there are.
    void _show_run_state();
    bool worker_running() const;
    // Waits up to `ms` for every worker thread to end; false when one is still running.
    bool wait_for_workers(int ms) const;

    // The window's size and place as a geometry string, as Start saves it.
    QString _window_geometry() const;

    // Preview control.
    void _open_preview();
    // The start-up opening with automatic preview on; skipped where the empty window could only
    // go over the log.
    void _open_preview_at_start();
    void _close_preview();
    void _clear_preview();
    void _show_image_preview(const QString& path);
    void _on_preview_closed_by_user(const QString& geometry_str = {});
    void _on_preview_geometry_change(const QString& geometry_str = {});

    // The runner of this window's batches, with its pause and stop flags.
    BatchRunner* runner() const { return runner_.get(); }

    // The run's state as the run panel shows it: images of the batch, images finished, and the
    // exact share finished in percent (the bar shows it as far as its range allows).
    std::int64_t tasks_total() const { return total_tasks; }
    std::int64_t tasks_done() const { return done_tasks; }
    double progress_value() const { return var_progress; }

    // The key's state: whether the store has answered the start-up read (or there is none), the
    // key it gave or a save put there, whether the entry shows the stand-in for that key, and
    // whether a Start waits for the store's answer.
    bool key_answered() const;
    const std::optional<QString>& loaded_key() const;
    bool key_placeholder_shown() const;
    bool start_waits_for_key() const { return _start_waits_for_key; }

    // The preview window while one is open; where the next one opens; the newest result shown.
    FloatingPreview* preview_window() const;
    const QString& preview_geometry() const { return _preview_geometry; }
    const std::optional<QString>& last_preview_path() const { return _preview_last_path; }
    // The default prompt the form was built with, as Start reads it.
    const QString& prompt_default() const { return var_prompt_default; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Fields, in constructor order.
    std::shared_ptr<WaitableFlag> pause_event;
    std::shared_ptr<WaitableFlag> stop_event;
    std::int64_t total_tasks = 0;
    std::int64_t done_tasks = 0;
    QPointer<FloatingPreview> preview_win;
    std::optional<QString> _preview_last_path;
    QString _preview_geometry;
    bool _start_waits_for_key = false;  // Start was pressed before the answer, with nothing typed

    // Form values. The widgets hold them; var_* names the widget that holds each one.
    QString var_prompt_default;
    KeyField* key_field_ = nullptr;  // the key's row; its entry holds var_key
    QLineEdit* var_outdir = nullptr;
    FreeSpinBox* var_count = nullptr;
    QCheckBox* var_auto_preview = nullptr;
    FreeSpinBox* var_concurrency = nullptr;  // images in flight at once
    FreeSpinBox* var_retries = nullptr;      // retries of passing failures per image
    QCheckBox* var_skip_done = nullptr;      // images the manifest shows as saved are not sent again
    QLineEdit* var_url_input = nullptr;
    QLineEdit* var_prompt_txt = nullptr;
    QLineEdit* var_mask = nullptr;
    QPlainTextEdit* txt_prompt_def = nullptr;
    QLineEdit* var_neg = nullptr;
    QComboBox* cbo_neg_tpl = nullptr;  // holds var_neg_template
    FreeSpinBox* var_strength = nullptr;
    QCheckBox* var_wm = nullptr;
    QCheckBox* var_name_by_input = nullptr;

    double var_progress = 0.0;  // exact value; the bar shows it as far as its range allows

    // Group boxes, in their order from the top.
    QGroupBox* grp_basic = nullptr;
    QGroupBox* grp_input = nullptr;
    RunPanel* grp_run = nullptr;
    LogView* grp_log = nullptr;

    void _build_form_basic();   // group "基础配置"
    void _build_form_input();   // group "输入参数" and its parameter row
    void _accept_file_drops();
    QString settings_path() const;
    // Where the window opens: the remembered place when it lies on a screen, else fitted into the
    // screen's free area. `frame` is the window manager's decoration, guessed until it is known.
    void _place_on_screen(const QMargins& frame, bool use_remembered);
    // Once the window manager has framed the window, a frame past the screen is fitted again.
    void _check_frame();
    // Splits the height between the form and the log, once the window is first shown.
    void _share_height();
    struct PreviewOpening {
        QString geometry;                     // of the new preview window
        std::optional<QPoint> main_moved_to;  // the main window moves aside first
        bool over_log = false;
    };
    PreviewOpening _preview_opening() const;

    SettingsValues _initial;  // from the settings file, applied when the form is built
    bool _key_read_started = false;
    Deps deps_;
    TimeLeft time_left_;
    bool time_left_shown_ = false;  // a batch runs and has not been stopped
    QTimer* time_left_timer_ = nullptr;
    std::unique_ptr<BatchRunner> runner_;
    bool destroyed_ = false;
    QSplitter* splitter_ = nullptr;
    QScrollArea* form_scroll_ = nullptr;
    bool frame_checked_ = false;
    bool height_shared_ = false;
    bool height_split_by_hand_ = false;
    std::int64_t failed_images_ = 0;  // of the batch last started
};

}  // namespace vellumia
