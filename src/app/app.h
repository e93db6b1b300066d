#pragma once

#include "app/results_model.h"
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
class InputForm;
class KeyField;
class KeyStore;
class LogView;
class RunPanel;
class ResultsView;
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
        // Runs the window's batches; nullptr: one of its own on the SeedEdit services. The window
        // closing shuts it down, so it serves one window.
        std::shared_ptr<BatchRunner> runner;
    };

    App();
    explicit App(Deps deps);
    ~App() override;

    // Part of the shell.
    void _apply_style();
    void _build_ui();
    void _set_status(const QString& text);
    void _append(const QString& text);
    void _reset_progress(std::int64_t total);
    void _tick_progress();

    // The key.
    void _set_key_placeholder();
    void _on_key_entry_focus_in();
    void _save_key();
    QString _get_effective_key() const;

    // Batch start and run control.
    void _on_start();
    // Starts the job on a new worker thread and returns; throws when no thread can be started.
    void _worker(BatchJob job);
    void _on_pause();
    void _on_resume();
    void _on_stop();

    // Preview control.
    void _open_preview();
    void _close_preview();
    void _clear_preview();
    void _show_image_preview(const QString& path);
    void _on_preview_closed_by_user(const QString& geometry_str = {});
    void _on_preview_geometry_change(const QString& geometry_str = {});

    // The exact share finished in percent, which the bar shows only as far as its whole steps
    // from 0 to 100 allow.
    double progress_value() const { return var_progress; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // The status and the bar in the colour of failures when a batch ended with some, else as usual.
    void _show_outcome(bool failed);
    // The time-left label beside the progress count follows the batch's finished images and the
    // run-control buttons; it is empty when no estimate can be given.
    void _on_image_finished(const ImageReport& image);
    void _follow_run_control();  // after Pause, Resume or Stop changed the flags
    void _show_time_left();
    // What start-up leaves until the first frame is on screen: the key read, the client's module
    // and the content of the tab "结果".
    void _after_first_paint();
    // Asks the store for the saved key without waiting for it; runs once, after the first paint.
    void _load_stored_key();
    // The store's answer: the key field, the status label and a waiting Start follow it.
    void _on_stored_key_read(std::optional<QString> secret);
    // While a Stop or a Pause waits for the images in flight, the status says how many there are.
    void _show_run_state();
    bool worker_running() const;
    // Waits up to `ms` for every worker thread to end; false when one is still running.
    bool wait_for_workers(int ms) const;
    // The window's size and place as a geometry string, as Start saves it.
    QString _window_geometry() const;
    // The start-up opening with automatic preview on; skipped where the empty window could only
    // go over the log.
    void _open_preview_at_start();

    // The tab "结果": the shown batch's images, their retry, a manifest opened.
    void _build_results();
    // The tab's content, built on first need or right after the first paint.
    ResultsView* _results();
    void _on_retry_failed();  // a batch of the shown batch's failed and never-started images
    void _open_manifest();
    void _update_retry_button();
    // A result of the shown batch, chosen in its row.
    void _show_result_in_preview(const QString& path);
    // Where the shown batch's file `path` came from: "{position}  {input}"; empty when not listed.
    QString _preview_caption(const QString& path) const;

    // Fields, in constructor order.
    std::shared_ptr<WaitableFlag> pause_event;
    std::shared_ptr<WaitableFlag> stop_event;
    std::int64_t total_tasks = 0;
    std::int64_t done_tasks = 0;
    QPointer<FloatingPreview> preview_win;
    std::optional<QString> _preview_last_path;
    QString _preview_geometry;
    bool _start_waits_for_key = false;  // Start was pressed before the answer, with nothing typed

    double var_progress = 0.0;  // exact value; the bar shows it as far as its range allows

    // The parts, in their order from the top: the form (groups "基础配置" and "输入参数"), the
    // run panel and the log.
    InputForm* form_ = nullptr;
    KeyField* key_field_ = nullptr;  // the form's key row
    RunPanel* grp_run = nullptr;
    LogView* grp_log = nullptr;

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
    std::shared_ptr<BatchRunner> runner_;
    bool destroyed_ = false;
    QSplitter* splitter_ = nullptr;
    QScrollArea* form_scroll_ = nullptr;
    bool frame_checked_ = false;
    bool height_shared_ = false;
    bool height_split_by_hand_ = false;
    std::int64_t failed_images_ = 0;  // of the batch last started
    QWidget* results_page_ = nullptr;
    ResultsView* results_ = nullptr;
    // Start sends these images instead of the form's inputs, once.
    std::optional<ResultsModel::RetryPick> pending_retry_;
    std::optional<ResultsModel::RetryPick> retry_waits_for_key_;  // a 重试失败 pressed before the key's answer
};

}  // namespace vellumia
