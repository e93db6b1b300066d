#include "app/app.h"

#include "batch/batch_runner.h"
#include "core/constants.h"
#include "core/text_util.h"
#include "app/client_lookup.h"
#include "app/dialogs.h"
#include "app/input_form.h"
#include "app/key_field.h"
#include "app/log_view.h"
#include "app/run_panel.h"
#include "keys/key_store.h"
#include "preview/floating_preview.h"
#include "app/window_fit.h"
#include "preview/preview_fit.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QSplitter>
#include <QStyle>
#include <QStyleFactory>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace vellumia {
namespace {

App::Deps real_deps()
{
    App::Deps deps;
    deps.key_store = open_system_key_store();
    deps.dialogs = std::make_shared<QtDialogs>();
    return deps;
}

// The named styles, keyed on the "cls" property. Style sheet fonts do not pass to children, so a
// bold group title leaves the group's widgets in the base font.
const char* const STYLE_SHEET = R"(
QGroupBox[cls="Card"] {
    font-family: "Microsoft YaHei UI"; font-size: 10pt; font-weight: bold;
    border: 1px solid #d0d7de; border-radius: 4px; margin-top: 11px;
}
QGroupBox[cls="Card"]::title { subcontrol-origin: margin; subcontrol-position: top left; left: 8px; padding: 0 3px; }
QPushButton[cls="Primary"] { padding: 6px 10px; }
QPushButton[cls="Small"] { padding: 4px 8px; }
QLabel[cls="Status"] { color: #1f6feb; }
QLabel[cls="Hint"] { color: #666666; }
QLabel[cls="Error"] { color: #cf222e; }
QPlainTextEdit#log_view { background: #fbfbfb; border: none; padding: 6px; }
)";

constexpr int CARD_MARGIN = 8;

// The colour of failures: failure lines in the log, and the status and the bar of a batch that
// ended with some.
const QColor ERROR_COLOUR(0xcf, 0x22, 0x2e);

// The window's own size and its floor, where the screen has room for them.
constexpr QSize WANTED_SIZE(1000, 780);
constexpr QSize MINIMUM_SIZE(960, 650);
// The log keeps this many lines in view where the window is tall enough, LOG_SHORT_LINES where the
// form needs the height.
constexpr int LOG_LINES = 10;
constexpr int LOG_SHORT_LINES = 7;

// The decoration a window manager is likely to draw, until the real one is known.
QMargins likely_frame(const QWidget& window)
{
    const int title = window.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window);
    return {2, std::max(title, 20) + 4, 2, 2};
}

QScreen* screen_holding(const QRect& frame)
{
    for (QScreen* screen : QGuiApplication::screens()) {
        if (fits_inside(screen->availableGeometry(), frame))
            return screen;
    }
    return nullptr;
}

}  // namespace

bool client_available() { return client_lookup().services.has_value(); }

const QString& PROVIDER_IMPORT_ERROR() { return client_lookup().error; }

void set_style_class(QWidget* widget, const char* style)
{
    widget->setProperty("cls", QString::fromLatin1(style));
}

const QColor& failure_colour() { return ERROR_COLOUR; }

App::App() : App(real_deps()) {}

App::App(Deps deps) : QWidget(nullptr), deps_(std::move(deps))
{
    if (!deps_.dialogs)
        deps_.dialogs = std::make_shared<QtDialogs>();
    setWindowTitle(APP_TITLE);
    resize(WANTED_SIZE);
    setMinimumSize(MINIMUM_SIZE);

    runner_ = deps_.runner ? deps_.runner : std::make_shared<BatchRunner>(looked_up_client_services());
    pause_event = runner_->pause_event();
    stop_event = runner_->stop_event();
    connect(runner_.get(), &BatchRunner::status_changed, this, &App::_set_status);
    connect(runner_.get(), &BatchRunner::progress_ticked, this, &App::_tick_progress);
    connect(runner_.get(), &BatchRunner::image_saved, this, &App::_show_image_preview);
    connect(runner_.get(), &BatchRunner::image_finished, this, &App::_on_image_finished);
    connect(runner_.get(), &BatchRunner::in_flight_changed, this, [this](qint64) {
        // A batch that stopped itself (a refused key) has nothing left to estimate either.
        if (time_left_shown_ && stop_event->is_set())
            _follow_run_control();
        _show_run_state();
    });
    connect(runner_.get(), &BatchRunner::batch_ended, this, [this] {
        _show_outcome(failed_images_ > 0);
        time_left_shown_ = false;
        _show_time_left();
    });
    // The label counts down between images.
    time_left_timer_ = new QTimer(this);
    time_left_timer_->setInterval(1000);
    connect(time_left_timer_, &QTimer::timeout, this, &App::_show_time_left);

    _initial = initial_values(load_settings(settings_path()));
    _preview_geometry = _initial.preview_geometry;

    _apply_style();
    _build_ui();
    form_->take_drops_on(this);
    _place_on_screen(likely_frame(*this), true);

    // Ctrl+Enter starts a batch from anywhere in the window; a plain Enter in a field never does,
    // since a batch costs money.
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* start = new QShortcut(keys, this);
        start->setContext(Qt::WindowShortcut);
        connect(start, &QShortcut::activated, this, &App::_on_start);
    }

    if (form_->auto_preview())
        QTimer::singleShot(100, this, &App::_open_preview_at_start);
}

// The runner's thread ends here: its transfers were aborted when the window closed.
App::~App() { runner_->shutdown(); }

QString App::settings_path() const
{
    return deps_.settings_path.isEmpty() ? SETTINGS_PATH() : deps_.settings_path;
}

void App::_apply_style()
{
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);  // the same look on every platform; without it the current style stays
    QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));
    setFont(QApplication::font());
    setStyleSheet(QString::fromLatin1(STYLE_SHEET));
}

void App::_build_ui()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(10, 10, 10, 10);
    root->setSpacing(0);

    form_ = new InputForm(_initial, deps_.key_store, deps_.dialogs, this);
    key_field_ = form_->key_field();
    connect(form_, &InputForm::log_line, this, &App::_append);
    // A Start pressed before the store's answer, with nothing typed, runs again when it comes; a
    // retry stays a retry, since a plain Start would send the form's whole list.
    connect(key_field_, &KeyField::stored_key_read, this, [this] {
        std::optional<ResultsModel::RetryPick> retry = std::exchange(retry_waits_for_key_, std::nullopt);
        if (std::exchange(_start_waits_for_key, false) && !destroyed_) {
            pending_retry_ = std::move(retry);
            _on_start();
            pending_retry_.reset();
        }
    });
    // Without a focus widget Qt would hand the first field, the key entry, the focus as soon as the
    // window is active, and that focus-in would take the placeholder away before the operator did
    // anything. The window itself holds the focus until the operator clicks or tabs into a field.
    setFocus(Qt::OtherFocusReason);
    // Built after the form, so that Tab goes from the form to the run buttons and then the log.
    grp_run = new RunPanel(this);
    grp_log = new LogView(this);
    connect(grp_run, &RunPanel::start_pressed, this, &App::_on_start);
    connect(grp_run, &RunPanel::pause_pressed, this, &App::_on_pause);
    connect(grp_run, &RunPanel::resume_pressed, this, &App::_on_resume);
    connect(grp_run, &RunPanel::stop_pressed, this, &App::_on_stop);
    connect(grp_run, &RunPanel::open_preview_pressed, this, &App::_open_preview);
    connect(grp_run, &RunPanel::close_preview_pressed, this, &App::_close_preview);
    connect(grp_run, &RunPanel::clear_preview_pressed, this, &App::_clear_preview);
    connect(grp_run, &RunPanel::clear_log_pressed, grp_log, &LogView::clear);
    grp_log->follow(*runner_);
    _build_results();

    QList<QGroupBox*> groups = form_->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly);
    groups << grp_run << grp_log;
    for (QGroupBox* group : groups) {
        if (QLayout* layout = group->layout())
            layout->setContentsMargins(CARD_MARGIN, CARD_MARGIN, CARD_MARGIN, CARD_MARGIN);
    }

    // The form scrolls where the screen is smaller than it; the run panel and the log stay in view
    // below it, and a splitter between the two gives the log the height the form does not need.
    form_scroll_ = new QScrollArea(this);
    form_scroll_->setObjectName(QStringLiteral("form_scroll"));
    form_scroll_->setFrameShape(QFrame::NoFrame);
    form_scroll_->setWidgetResizable(true);
    form_scroll_->setWidget(form_);
    form_scroll_->setMinimumHeight(60);

    auto* lower = new QWidget(this);
    lower->setObjectName(QStringLiteral("run_log_area"));
    auto* lower_layout = new QVBoxLayout(lower);
    lower_layout->setContentsMargins(0, 8, 0, 0);
    lower_layout->setSpacing(0);
    lower_layout->addWidget(grp_run, 0);
    lower_layout->addSpacing(16);
    lower_layout->addWidget(grp_log, 1);

    splitter_ = new QSplitter(Qt::Vertical, this);
    splitter_->setObjectName(QStringLiteral("form_log_splitter"));
    splitter_->setChildrenCollapsible(false);
    splitter_->addWidget(form_scroll_);
    splitter_->addWidget(lower);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    // Until the operator moves the handle, every size of the window is shared out anew.
    connect(splitter_, &QSplitter::splitterMoved, this, [this] { height_split_by_hand_ = true; });
    root->addWidget(splitter_);
}

void App::_share_height()
{
    const int total = splitter_->height() - splitter_->handleWidth();
    QWidget* lower = splitter_->widget(1);
    const int lower_chrome = lower->minimumSizeHint().height() - grp_log->text_minimum_height();
    const auto form_beside = [&](int lines) { return total - lower_chrome - grp_log->height_for(lines); };
    const int form_needs = form_scroll_->widget()->sizeHint().height();
    // The form gets what it needs and the log the rest, at least LOG_LINES lines as long as the
    // form then keeps most of its height (scrolling the rest); on a smaller screen the form comes
    // first and the log keeps LOG_SHORT_LINES.
    int form = form_beside(LOG_LINES);
    if (form < form_needs * 7 / 10)
        form = std::max(form_beside(LOG_SHORT_LINES), total * 2 / 5);
    form = std::min(form, form_needs);
    splitter_->setSizes({form, std::max(0, total - form)});
}

void App::_place_on_screen(const QMargins& frame, bool use_remembered)
{
    if (use_remembered) {
        if (const auto g = parse_geometry(_initial.window_geometry)) {
            const QRect outer(g->x, g->y, g->width + frame.left() + frame.right(),
                              g->height + frame.top() + frame.bottom());
            if (QScreen* screen = screen_holding(outer)) {
                const WindowFit fit = fit_window(screen->availableGeometry(), frame, WANTED_SIZE, MINIMUM_SIZE);
                setMinimumSize(fit.minimum.boundedTo(QSize(g->width, g->height)));
                resize(g->width, g->height);
                move(g->x, g->y);
                return;
            }
        }
    }
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const WindowFit fit = fit_window(screen->availableGeometry(), frame, WANTED_SIZE, MINIMUM_SIZE);
    setMinimumSize(fit.minimum);
    resize(fit.size);
    move(fit.frame_pos);
}

void App::_check_frame()
{
    if (frame_checked_ || !isVisible())
        return;
    const QRect frame = frameGeometry();
    const QRect client = geometry();
    if (frame == client)
        return;  // the window manager has not framed the window yet (or draws no frame)
    frame_checked_ = true;
    if (screen_holding(frame))
        return;
    const QMargins margins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                           frame.bottom() - client.bottom());
    _place_on_screen(margins, false);
}

QString App::_window_geometry() const
{
    return format_geometry({width(), height(), frameGeometry().x(), frameGeometry().y()});
}

void App::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!height_shared_) {
        height_shared_ = true;
        if (QLayout* layout = this->layout())
            layout->activate();
        _share_height();
    }
    _check_frame();
}

void App::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    _check_frame();
}

void App::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The layout has already given the splitter its new height.
    if (height_shared_ && !height_split_by_hand_)
        _share_height();
    _check_frame();
}


void App::_set_status(const QString& text) { grp_run->set_status(text); }

void App::_append(const QString& text) { grp_log->append_lines({text}); }

void App::_show_outcome(bool failed)
{
    grp_run->show_outcome(failed);
}

void App::_reset_progress(std::int64_t total)
{
    total_tasks = std::max<std::int64_t>(0, total);
    done_tasks = 0;
    var_progress = 0.0;
    grp_run->show_progress(done_tasks, total_tasks, var_progress);
    // Only Start resets the progress: a batch begins.
    time_left_.start(TimeLeft::Clock::now(), total_tasks);
    time_left_shown_ = true;
    _show_time_left();
}

void App::_on_image_finished(const ImageReport& image)
{
    if (image.outcome == ImageReport::Outcome::Failure)
        ++failed_images_;
    time_left_.finished(TimeLeft::Clock::now(), image.outcome == ImageReport::Outcome::Skipped);
    _show_time_left();
}

void App::_follow_run_control()
{
    const auto now = TimeLeft::Clock::now();
    // After a Stop the images that remain will not run, so nothing is left to estimate.
    if (stop_event->is_set())
        time_left_shown_ = false;
    if (pause_event->is_set())
        time_left_.resume(now);
    else
        time_left_.pause(now);
    _show_time_left();
}

void App::_show_time_left()
{
    std::optional<TimeLeft::Ms> left;
    if (time_left_shown_ && runner_->running())
        left = time_left_.estimate(TimeLeft::Clock::now());
    grp_run->set_time_left(left ? time_left_text(*left) : QString());
    if (time_left_shown_ && !time_left_timer_->isActive())
        time_left_timer_->start();
    else if (!time_left_shown_)
        time_left_timer_->stop();
}

void App::_tick_progress()
{
    done_tasks += 1;
    var_progress = static_cast<double>(done_tasks) / static_cast<double>(std::max<std::int64_t>(1, total_tasks)) * 100.0;
    grp_run->show_progress(done_tasks, total_tasks, var_progress);
}

void App::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    if (!_key_read_started) {
        _key_read_started = true;
        // Queued, so the first frame is flushed before the rest of start-up.
        QTimer::singleShot(0, this, &App::_after_first_paint);
    }
}

void App::_after_first_paint()
{
    _load_stored_key();
    // The client on a thread of its own; a Start before it is done waits for it.
    start_client_lookup();
    _results();
}

void App::closeEvent(QCloseEvent* event)
{
    // Closing throws away the images with the service (already billed) and leaves them no file and
    // no row, so a running batch is not given up without asking.
    if (!destroyed_ && worker_running() &&
        !deps_.dialogs->question(
            this, QStringLiteral("提示"),
            QStringLiteral("任务进行中（%1 张处理中），确定退出？正在处理的图片会丢失。").arg(runner_->in_flight()))) {
        event->ignore();
        return;
    }
    if (!destroyed_) {
        // Aborts the transfers at once; the destructor waits for the thread.
        runner_->close();
        delete preview_win.data();  // its geometry is not remembered on this path
        preview_win = nullptr;
        destroyed_ = true;
    }
    QWidget::closeEvent(event);
}

}  // namespace vellumia
