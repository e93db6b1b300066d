// The main window's frame: what a new window shows, the progress counters, the log, and closing
// the window while a batch runs.
#include "app/app.h"
#include "app/window_fit.h"
#include "core/constants.h"
#include "batch_start_fixture.h"
#include "preview/floating_preview.h"
#include "stand_in/stand_in.h"

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumia::test {
namespace {

// Queues `action` on the window's event loop, behind what is already queued there.
template <typename Action>
void queue_on(QObject* window, Action action)
{
    QMetaObject::invokeMethod(window, std::move(action), Qt::QueuedConnection);
}

// Runs the event loop for `ms`, for checks that something does not happen.
void run_events_for(int ms)
{
    // The wait is ended by a timer rather than a sleep, so the window's own timers keep firing
    // during the span and anything wrongly queued gets its chance to run.
    bool passed = false;
    QTimer::singleShot(ms, [&passed] { passed = true; });
    wait_until([&passed] { return passed; });
}

// Looks through all descendants and returns the first whose text matches exactly, or null when
// none does, so callers check the result before clicking.
QPushButton* button_labelled(const QWidget* root, const QString& label)
{
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (button->text() == label)
            return button;
    }
    return nullptr;
}

// Pixels of a widget as it paints itself.
QImage rendered(QWidget* widget)
{
    // RGB32 has no alpha channel, so a pixel read back compares equal to an opaque QColor.
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// A window on a settings file of its own, with fake dialogs and credential store.
class AppShellTest : public ::testing::Test {
protected:
    void SetUp() override { open_app(); }

    void open_app(bool auto_preview = false, bool client = true, const std::string& window_geometry = {})
    {
        app.reset();
        nlohmann::ordered_json settings;
        settings["auto_preview"] = auto_preview;
        if (!window_geometry.empty())
            settings["window_geometry"] = window_geometry;
        write_file(settings_path, settings.dump());
        App::Deps deps = window_deps(settings_path, dialogs);
        deps.client_available = client;
        deps.provider_import_error = QStringLiteral("curl_global_init failed");
        app = std::make_unique<App>(deps);
    }

    void show()
    {
        app->show();
        // Tests that measure or paint widgets come through here first, since layout geometry is
        // settled only once the window is really on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    }

    // Geometry of a widget in the window's coordinates.
    QRect in_window(const QWidget* widget) const
    {
        // Widgets with different parents become comparable this way. mapTo needs the window to be
        // an ancestor of the widget.
        return QRect(widget->mapTo(app.get(), QPoint(0, 0)), widget->size());
    }

    // Order matters: the settings path is built from the directory, and the window, declared last,
    // is destroyed first, while the dialogs it was given still exist.
    QString dir = make_temp_dir("shell");
    QString settings_path = dir + "/settings_ui_opt.json";
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::unique_ptr<App> app;
};

TEST_F(AppShellTest, NewWindowHasItsTitleSizeStatusAndAnEmptyBar)
{
    EXPECT_TRUE(APP_TITLE.startsWith(QStringLiteral("Vellumia  http"))) << APP_TITLE.toStdString();
    EXPECT_EQ(app->windowTitle(), APP_TITLE);
    EXPECT_FALSE(app->isVisible());  // built without being shown
    EXPECT_EQ(app->size(), QSize(1000, 780));
    EXPECT_EQ(app->minimumSize(), QSize(960, 650));

    show();
    EXPECT_EQ(app->size(), QSize(1000, 780));
    EXPECT_EQ(test::find<QLabel>(app, "status_label")->text(), QStringLiteral("就绪"));
    EXPECT_EQ(test::find<QLabel>(app, "progress_text")->text(), "0 / 0");
    EXPECT_EQ(app->progress_value(), 0.0);
    EXPECT_EQ(test::find<QProgressBar>(app, "progress_bar")->minimum(), 0);
    EXPECT_EQ(test::find<QProgressBar>(app, "progress_bar")->maximum(), 100);
    EXPECT_EQ(test::find<QProgressBar>(app, "progress_bar")->value(), 0);
    EXPECT_TRUE(test::find<QPlainTextEdit>(app, "log_view")->toPlainText().isEmpty());

    app->resize(500, 300);
    EXPECT_EQ(app->size(), QSize(960, 650));
}

// The fit of a main window into a screen's free area, the window manager's frame around it.
TEST(WindowFit, TheWantedSizeWhereItFitsElseTheFreeAreaWithTheMinimumShrinking)
{
    const QMargins frame(1, 24, 1, 1);
    const struct {
        const char* name;
        QRect available;
        WindowFit fit;
    } cases[] = {
        {"a large screen", {0, 0, 1920, 1040}, {{1000, 780}, {960, 650}, {459, 117}}},
        {"a laptop at 100 %", {0, 0, 1366, 768}, {{1000, 743}, {960, 650}, {182, 0}}},
        {"a laptop at 150 %", {0, 0, 911, 512}, {{909, 487}, {909, 487}, {0, 0}}},
        {"a second screen on the left", {-1280, 30, 1280, 690}, {{1000, 665}, {960, 650}, {-1141, 30}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WindowFit fit = fit_window(c.available, frame, QSize(1000, 780), QSize(960, 650));
        EXPECT_EQ(fit.size, c.fit.size);
        EXPECT_EQ(fit.minimum, c.fit.minimum);
        EXPECT_EQ(fit.frame_pos, c.fit.frame_pos);
        EXPECT_TRUE(c.available.contains(QRect(fit.frame_pos, fit.size.grownBy(frame))));
    }
}

// The window opens where the last Start left it while that lies on a screen, else fitted anew.
TEST_F(AppShellTest, TheWindowOpensAtItsSavedSizeAndPlaceWhileTheyLieOnAScreen)
{
    open_app(false, true, "1100x800+50+60");
    EXPECT_EQ(app->size(), QSize(1100, 800));
    EXPECT_EQ(app->pos(), QPoint(50, 60));
    EXPECT_EQ(app->frameGeometry().topLeft(), QPoint(50, 60));  // the place Start saves

    for (const char* off : {"1000x780+5000+40", "3000x780+0+0", "not a geometry"}) {
        SCOPED_TRACE(off);
        open_app(false, true, off);
        show();
        const QRect screen = app->screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(app->frameGeometry()));
        EXPECT_EQ(app->size(), QSize(1000, 780));
    }
}

TEST_F(AppShellTest, GroupsStackInOrderAndATallerWindowGivesOnlyTheLogMoreHeight)
{
    show();
    // Tall enough for the whole form and ten lines of the log.
    app->resize(1000, 1000);
    const auto frame_of = [this](QWidget* widget) { return QRect(widget->mapTo(app.get(), QPoint(0, 0)), widget->size()); };
    std::vector<QGroupBox*> groups;
    for (QGroupBox* group : app->findChildren<QGroupBox*>())
        groups.push_back(group);
    std::sort(groups.begin(), groups.end(),
              [&](QGroupBox* a, QGroupBox* b) { return frame_of(a).y() < frame_of(b).y(); });
    const QStringList titles = {QStringLiteral("基础配置"), QStringLiteral("输入参数"), QStringLiteral("执行与输出"),
                                QStringLiteral("操作日志")};
    ASSERT_EQ(groups.size(), 4u);
    const std::vector<QGroupBox*> named = {test::find<QGroupBox>(app, "group_basic"), test::find<QGroupBox>(app, "group_input"), test::find<QGroupBox>(app, "group_run"), test::find<QGroupBox>(app, "group_log")};
    EXPECT_EQ(groups, named);

    // 10 around the whole, 8 below the first group, at least 8 (the splitter's handle among them)
    // above the run panel, 16 between the run panel and the log.
    const int least_gaps_above[] = {10, 8, 8, 16};
    const bool exact[] = {true, true, false, true};
    int bottom = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        SCOPED_TRACE(titles[static_cast<qsizetype>(i)].toStdString());
        const QRect frame = frame_of(groups[i]);
        EXPECT_EQ(groups[i]->title(), titles[static_cast<qsizetype>(i)]);
        EXPECT_EQ(frame.left(), 10);
        EXPECT_EQ(groups[i]->width(), 1000 - 2 * 10);  // no scroll bar beside the form
        if (exact[i])
            EXPECT_EQ(frame.y() - bottom, least_gaps_above[i]);
        else
            EXPECT_GE(frame.y() - bottom, least_gaps_above[i]);
        bottom = frame.bottom() + 1;
    }
    EXPECT_EQ(1000 - bottom, 10);

    std::vector<int> heights;
    for (QGroupBox* group : groups)
        heights.push_back(group->height());
    app->resize(1000, 1220);
    EXPECT_TRUE(wait_until([&] { return frame_of(test::find<QGroupBox>(app, "group_log")).bottom() + 1 == 1220 - 10; }));
    EXPECT_EQ(test::find<QGroupBox>(app, "group_basic")->height(), heights[0]);
    EXPECT_EQ(test::find<QGroupBox>(app, "group_input")->height(), heights[1]);
    EXPECT_EQ(test::find<QGroupBox>(app, "group_run")->height(), heights[2]);
    EXPECT_EQ(test::find<QGroupBox>(app, "group_log")->height(), heights[3] + 220);
}

TEST_F(AppShellTest, RunPanelHoldsEightButtonsInOrderThenTheStatusRow)
{
    show();
    struct Button {
        QString label;
        int gap_left;
        int gap_right;
    };
    const Button expected[] = {
        {QStringLiteral("开始生成"), 0, 4}, {QStringLiteral("暂停"), 2, 2},     {QStringLiteral("继续"), 2, 2},
        {QStringLiteral("停止"), 2, 2},     {QStringLiteral("打开预览"), 8, 2}, {QStringLiteral("关闭预览"), 2, 2},
        {QStringLiteral("清空预览"), 2, 2}, {QStringLiteral("清空日志"), 8, 0},
    };
    std::vector<QPushButton*> buttons;
    for (QPushButton* button : test::find<QGroupBox>(app, "group_run")->findChildren<QPushButton*>())
        buttons.push_back(button);
    std::sort(buttons.begin(), buttons.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
    ASSERT_EQ(buttons.size(), std::size(expected));
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        SCOPED_TRACE(expected[i].label.toStdString());
        EXPECT_EQ(buttons[i]->text(), expected[i].label);
        EXPECT_EQ(in_window(buttons[i]).center().y(), in_window(buttons[0]).center().y());
        if (i > 0) {
            const int gap = in_window(buttons[i]).left() - in_window(buttons[i - 1]).right() - 1;
            EXPECT_EQ(gap, expected[i - 1].gap_right + expected[i].gap_left);
        }
    }
    // Status row below: the progress text at the right edge, the bar across the whole width and
    // so starting where the button row, kept to the left, starts.
    const QRect bar = in_window(test::find<QProgressBar>(app, "progress_bar"));
    const QRect text = in_window(test::find<QLabel>(app, "progress_text"));
    const QRect status = in_window(test::find<QLabel>(app, "status_label"));
    EXPECT_GE(status.top(), in_window(buttons.front()).bottom() + 1 + 6);
    EXPECT_EQ(text.right(), bar.right());
    EXPECT_EQ(bar.left(), in_window(buttons.front()).left());
    EXPECT_GE(bar.top(), std::max(text.bottom(), status.bottom()) + 1 + 4);
    EXPECT_LT(status.right(), text.left());
}

// Tab goes through the form from the key down, then the run buttons from Start, then the log.
TEST_F(AppShellTest, TabGoesFromTheFormToTheRunButtonsAndThenTheLog)
{
    show();
    std::vector<QString> chain;
    for (QWidget* w = app->nextInFocusChain(); w && w != app.get(); w = w->nextInFocusChain()) {
        if ((w->focusPolicy() & Qt::TabFocus) && !w->objectName().isEmpty())
            chain.push_back(w->objectName());
    }
    const auto at = [&](const char* name) {
        return std::find(chain.begin(), chain.end(), QString::fromLatin1(name)) - chain.begin();
    };
    const char* const order[] = {"key_entry", "save_key_button", "outdir_input", "url_input", "neg_input",
                                 "start_button", "stop_button", "clear_log_button", "log_view"};
    for (std::size_t i = 0; i < std::size(order); ++i) {
        SCOPED_TRACE(order[i]);
        ASSERT_LT(at(order[i]), static_cast<std::ptrdiff_t>(chain.size()));
        if (i > 0) {
            EXPECT_LT(at(order[i - 1]), at(order[i]));
        }
    }
}

TEST_F(AppShellTest, StatusIsBlueAndTheLogFlatOnItsOwnBackground)
{
    show();
    const QImage status = rendered(test::find<QLabel>(app, "status_label"));
    bool blue = false;
    for (int y = 0; y < status.height() && !blue; ++y) {
        for (int x = 0; x < status.width() && !blue; ++x)
            blue = status.pixelColor(x, y) == QColor(0x1f, 0x6f, 0xeb);
    }
    EXPECT_TRUE(blue);

    // Empty, the log paints nothing but its background, up to its very edge.
    const QImage log = rendered(test::find<QPlainTextEdit>(app, "log_view"));
    const QColor background(0xfb, 0xfb, 0xfb);
    const int w = log.width();
    const int h = log.height();
    for (const QPoint p :
         {QPoint(0, h / 2), QPoint(w - 1, h / 2), QPoint(w / 2, 0), QPoint(w / 2, h - 1), QPoint(w / 2, h / 2)})
        EXPECT_EQ(log.pixelColor(p), background) << p.x() << "," << p.y();
}

TEST_F(AppShellTest, ProgressCountsTicksAgainstTheTotalOfTheLastReset)
{
    struct Step {
        QString text;
        double value;
        int bar;
    };
    struct Case {
        std::int64_t total;
        std::int64_t stored_total;
        std::vector<Step> after_reset_and_each_tick;
    };
    const Case cases[] = {
        {-5, 0, {{"0 / 0", 0.0, 0}}},
        {0, 0, {{"0 / 0", 0.0, 0}, {"1 / 0", 100.0, 100}, {"2 / 0", 200.0, 100}}},
        {3,
         3,
         {{"0 / 3", 0.0, 0},
          {"1 / 3", 100.0 / 3, 33},
          {"2 / 3", 200.0 / 3, 67},
          {"3 / 3", 100.0, 100},
          {"4 / 3", 400.0 / 3, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("total " + std::to_string(c.total));
        // Counters left over from an earlier batch.
        app->_reset_progress(7);
        app->_tick_progress();
        app->_tick_progress();

        app->_reset_progress(c.total);
        for (std::size_t ticks = 0; ticks < c.after_reset_and_each_tick.size(); ++ticks) {
            SCOPED_TRACE(std::to_string(ticks) + " ticks");
            if (ticks > 0)
                app->_tick_progress();
            const Step& step = c.after_reset_and_each_tick[ticks];
            // "{done} / {total}": the ticks since the reset against the stored total.
            EXPECT_EQ(test::find<QLabel>(app, "progress_text")->text(),
                      QStringLiteral("%1 / %2").arg(ticks).arg(c.stored_total));
            EXPECT_EQ(test::find<QLabel>(app, "progress_text")->text(), step.text);
            EXPECT_DOUBLE_EQ(app->progress_value(), step.value);
            EXPECT_EQ(test::find<QProgressBar>(app, "progress_bar")->value(), step.bar);
        }
    }
}

TEST_F(AppShellTest, ClearLogEmptiesTheLogAndAnEmptyOneStaysEmpty)
{
    QPushButton* clear = button_labelled(app.get(), QStringLiteral("清空日志"));
    ASSERT_NE(clear, nullptr);
    app->_append(QStringLiteral("开始任务：1 个 URL × 每条 1 张，输出目录：out"));
    app->_append(QStringLiteral("  → [1/1] 第1/1张 成功：out/seededit_1_abcdef.png"));
    test::find<QPlainTextEdit>(app, "log_view")->moveCursor(QTextCursor::End);
    test::find<QPlainTextEdit>(app, "log_view")->insertPlainText(QStringLiteral("typed by the operator"));

    clear->click();
    EXPECT_EQ(test::find<QPlainTextEdit>(app, "log_view")->toPlainText(), QString());
    EXPECT_EQ(test::find<QPlainTextEdit>(app, "log_view")->blockCount(), 1);
    clear->click();
    EXPECT_EQ(test::find<QPlainTextEdit>(app, "log_view")->toPlainText(), QString());
    EXPECT_EQ(test::find<QPlainTextEdit>(app, "log_view")->blockCount(), 1);

    app->_append(QStringLiteral("全部完成。"));
    EXPECT_EQ(test::find<QPlainTextEdit>(app, "log_view")->toPlainText(), QStringLiteral("全部完成。"));
}

TEST_F(AppShellTest, LogShowsAtLeastTenLinesAndEachAppendScrollsToTheEnd)
{
    show();
    QScrollBar* bar = test::find<QPlainTextEdit>(app, "log_view")->verticalScrollBar();
    const auto end_visible = [this] {
        QTextCursor end(test::find<QPlainTextEdit>(app, "log_view")->document());
        end.movePosition(QTextCursor::End);
        return test::find<QPlainTextEdit>(app, "log_view")->viewport()->rect().contains(test::find<QPlainTextEdit>(app, "log_view")->cursorRect(end));
    };
    // Lines as the worker writes them, Chinese and Latin mixed.
    const auto line = [](int n) {
        return QStringLiteral("  → [%1/9] 第1/1张 成功：out/seededit_%1_abcdef.png").arg(n);
    };
    // The window at its full size leaves the log the height that the form does not need.
    int in_view = 0;
    while (bar->maximum() == 0 && in_view < 100)
        app->_append(line(++in_view));
    --in_view;  // the last one made the log scroll
    EXPECT_GE(in_view, 10);
    EXPECT_EQ(bar->value(), bar->maximum());

    for (int n = in_view + 2; n <= 40; ++n)
        app->_append(line(n));
    bar->setValue(0);
    app->_append(QStringLiteral("全部完成。"));
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(end_visible());
    // Scrolled to the end, the view still holds as many lines, the last at its bottom.
    EXPECT_EQ(test::find<QPlainTextEdit>(app, "log_view")->cursorForPosition(QPoint(1, 1)).blockNumber(), test::find<QPlainTextEdit>(app, "log_view")->blockCount() - in_view);

    // The same for lines posted by a worker.
    bar->setValue(0);
    bool posted = false;
    queue_on(app.get(), [this] { app->_append(QStringLiteral("任务被停止。")); });
    queue_on(app.get(), [&posted] { posted = true; });
    ASSERT_TRUE(wait_until([&posted] { return posted; }));
    EXPECT_TRUE(test::find<QPlainTextEdit>(app, "log_view")->toPlainText().endsWith(QStringLiteral("全部完成。\n任务被停止。")));
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(end_visible());

    // A taller window gives the form what it still lacked and the log the rest.
    auto* form = app->findChild<QWidget*>("form_scroll");
    ASSERT_NE(form, nullptr);
    const int height = test::find<QPlainTextEdit>(app, "log_view")->height() + form->height();
    app->resize(1000, 1100);
    EXPECT_TRUE(wait_until([&] { return test::find<QPlainTextEdit>(app, "log_view")->height() + form->height() == height + 320; }));
    EXPECT_EQ(form->height(), form->findChild<QWidget*>("form_area")->sizeHint().height());
}

// A word longer than the log is wide breaks inside the word: every piece of the line lies within
// the log's width, where the operator can read it.
TEST_F(AppShellTest, LogWrapsAWordLongerThanItsWidth)
{
    show();
    const QString signed_url =
        QStringLiteral("https://127.0.0.1:1/results/seededit.png?X-Tos-Signature=") + QString(600, QLatin1Char('f'));
    const QString lines[] = {
        signed_url,
        QStringLiteral("  → [1/1] 第1/1张 失败：下载失败：HTTP 403 Forbidden：") + signed_url,
        QStringLiteral("/data/输出/") + QString(300, QChar(0x5F88)) + QStringLiteral(".png"),
    };
    const int width = test::find<QPlainTextEdit>(app, "log_view")->viewport()->width();
    for (const QString& line : lines) {
        SCOPED_TRACE(line.left(40).toStdString());
        test::find<QPlainTextEdit>(app, "log_view")->clear();
        app->_append(line);
        const QTextBlock block = test::find<QPlainTextEdit>(app, "log_view")->document()->firstBlock();
        ASSERT_EQ(block.text(), line);
        test::find<QPlainTextEdit>(app, "log_view")->document()->documentLayout()->blockBoundingRect(block);  // lays the block out
        const QTextLayout* layout = block.layout();
        ASSERT_GT(layout->lineCount(), 1);
        for (int i = 0; i < layout->lineCount(); ++i)
            EXPECT_LE(layout->lineAt(i).naturalTextWidth(), width) << "line " << i;
    }
}

TEST_F(AppShellTest, WithoutAClientTheWindowOpensAndSaysNothingUntilStart)
{
    open_app(false, false);
    show();
    bool polled = false;
    queue_on(app.get(), [&polled] { polled = true; });
    ASSERT_TRUE(wait_until([&polled] { return polled; }));
    run_events_for(250);

    EXPECT_TRUE(dialogs->boxes.empty());
    EXPECT_TRUE(test::find<QPlainTextEdit>(app, "log_view")->toPlainText().isEmpty());
    EXPECT_EQ(test::find<QLabel>(app, "status_label")->text(), QStringLiteral("就绪"));
    EXPECT_EQ(test::find<QLabel>(app, "progress_text")->text(), "0 / 0");
    QPushButton* start = button_labelled(app.get(), QStringLiteral("开始生成"));
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(start->isEnabled());

    start->click();
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].kind, "error");
}

TEST_F(AppShellTest, AutomaticPreviewOpensByItselfATenthOfASecondAfterTheWindow)
{
    QElapsedTimer since_start;
    since_start.start();
    open_app(true);
    bool ran = false;
    queue_on(app.get(), [&] { ran = true; });
    ASSERT_TRUE(wait_until([&] { return ran && test::open_preview(app); }));
    EXPECT_GE(since_start.elapsed(), 95);
}

// A batch against the stand-in service, whose result downloads can be slowed to a trickle.
class AppShellCloseTest : public StandInStartTest {
protected:
    static stand_in::Options trickle()
    {
        stand_in::Options options = knowing_the_key();
        options.slow_download_ms_per_chunk = 50;
        options.download_chunk_bytes = 1;
        return options;
    }

    void SetUp() override
    {
        service.set_options(trickle());
        StandInStartTest::SetUp();
        if (HasFatalFailure())
            return;
        test::find<FreeSpinBox>(app, "count_spin")->set_text_value(QStringLiteral("2"));
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
        app->_open_preview();
        ASSERT_TRUE(test::open_preview(app));
    }

    void start()
    {
        app->_on_start();
        ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes.front().text.toStdString();
        ASSERT_TRUE(runner->running());
    }

    // Closes the window as the window manager would and checks that the worker is gone well
    // within a second, that nothing queued or posted later runs, and that the worker made no
    // further call.
    void close_and_check()
    {
        QPointer<FloatingPreview> preview = test::open_preview(app);
        ASSERT_TRUE(preview);
        const QString log_text = test::find<QPlainTextEdit>(app, "log_view")->toPlainText();
        const QString status_text = status();
        const QString progress_text = progress();
        const int posts = service.posts();
        const int result_gets = service.result_gets();

        dialogs->question_answers.push_back(true);
        QElapsedTimer since_close;
        since_close.start();
        app->close();
        ASSERT_FALSE(dialogs->boxes.empty());
        EXPECT_EQ(dialogs->boxes.back().kind, "question");
        const bool ended = runner->wait(1000);
        const qint64 ms = since_close.elapsed();
        EXPECT_TRUE(ended);
        EXPECT_LT(ms, 1000);
        RecordProperty("worker_end_ms", static_cast<int>(ms));

        EXPECT_FALSE(app->isVisible());
        EXPECT_TRUE(wait_until([&preview] { return preview.isNull(); }));
        run_events_for(350);
        EXPECT_EQ(test::find<QPlainTextEdit>(app, "log_view")->toPlainText(), log_text);
        EXPECT_EQ(status(), status_text);
        EXPECT_EQ(progress(), progress_text);
        EXPECT_EQ(service.posts(), posts);
        EXPECT_EQ(service.result_gets(), result_gets);
    }
};

TEST_F(AppShellCloseTest, ClosingDuringASlowDownloadEndsTheWorkerAtOnce)
{
    start();
    // Closing before the first result request would test only a waiting edit call; from here on
    // the worker is inside the trickling transfer.
    ASSERT_TRUE(wait_until([this] { return service.result_gets() >= 1; }));
    close_and_check();
}

// Closing mid-batch asks first; no (the default) keeps the window and the batch going, and the
// question says how many images would be lost.
TEST_F(AppShellCloseTest, ClosingDuringABatchAsksAndNoKeepsItRunning)
{
    start();
    ASSERT_TRUE(wait_until([this] { return service.result_gets() >= 1; }));
    const std::size_t before = dialogs->boxes.size();
    app->close();
    ASSERT_EQ(dialogs->boxes.size(), before + 1);
    EXPECT_EQ(dialogs->boxes.back().kind, "question");
    EXPECT_EQ(dialogs->boxes.back().text,
              QStringLiteral("任务进行中（1 张处理中），确定退出？正在处理的图片会丢失。"));
    EXPECT_TRUE(app->isVisible());
    EXPECT_TRUE(runner->running());
    EXPECT_TRUE(test::open_preview(app));
    close_and_check();  // a yes closes it as before
}

TEST_F(AppShellCloseTest, ClosingWhileTheBatchHoldsInAPauseEndsTheWorkerAtOnce)
{
    stand_in::Options fast = trickle();
    fast.slow_download_ms_per_chunk = 0;
    fast.download_chunk_bytes = 8192;
    service.set_options(fast);
    start();
    app->_on_pause();
    ASSERT_TRUE(wait_until([this] { return runner->pause_event()->waiting() == 1; }));
    close_and_check();
}

}  // namespace
}  // namespace vellumia::test
