#include "app/app.h"
#include "batch/batch_runner.h"
#include "providers/volc_seededit/seededit_services.h"
#include "preview/floating_preview.h"
#include <QGroupBox>
#include "preview/preview_fit.h"
#include "preview_test_util.h"
#include "support/gui_support.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace vellumia {
namespace {

using test::make_temp_dir;
using test::wait_deleted;
using test::wait_until;
using test::write_picture;

// The preview's info text while it holds no picture; tests pair it with an invalid
// displayed_size().
const QString EMPTY_TEXT = QString::fromUtf8("暂无预览");

// One main window per test, its settings file in a temporary folder.
class PreviewControlTest : public ::testing::Test {
protected:
    // Overwrites the whole settings file with just these two keys, so a test that loops over this
    // starts each round from the same remembered geometry.
    void make_app(bool auto_preview, const QString& geometry = "600x450+150+120")
    {
        nlohmann::ordered_json settings;
        settings["auto_preview"] = auto_preview;
        settings["preview_geometry"] = geometry.toStdString();
        test::write_file(settings_path, settings.dump());
        open_app();
    }

    // A window on whatever the settings file holds now, as the next run would see it; `at` places
    // its frame before it is shown (as a window manager would), before the start-up timers run.
    void open_app(std::optional<QPoint> at = std::nullopt)
    {
        App::Deps deps = test::window_deps(settings_path, dialogs);
        runner = std::make_shared<BatchRunner>(seededit_services());
        deps.runner = runner;
        app = std::make_unique<App>(deps);
        if (at)
            app->move(*at);
        app->show();
    }

    // Finds the button by its object name. A failed ASSERT leaves only this helper, not the
    // calling test, so the test goes on to its own checks.
    void press(const char* name)
    {
        auto* button = app->findChild<QPushButton*>(name);
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }

    void press_in_preview(const char* name)
    {
        ASSERT_TRUE(test::open_preview(app));
        QTest::mouseClick(test::open_preview(app)->findChild<QPushButton*>(name), Qt::LeftButton);
    }

    // Runs `action` the way a worker's report runs: queued on the window's event loop.
    bool post(std::function<void()> action)
    {
        bool ran = false;
        QMetaObject::invokeMethod(
            app.get(),
            [&ran, action = std::move(action)] {
                action();
                ran = true;
            },
            Qt::QueuedConnection);
        return wait_until([&] { return ran; });
    }

    bool preview_shown()
    {
        return wait_until([this] { return test::open_preview(app) && test::open_preview(app)->isVisible(); });
    }

    // The event loop has run past the start-up timers without anything to wait for.
    static bool let_start_up_pass()
    {
        // The automatic preview is expected no earlier than about 90 ms after start; 300 ms leaves
        // room for it to appear if it wrongly would.
        bool passed = false;
        QTimer::singleShot(300, [&passed] { passed = true; });
        return wait_until([&] { return passed; });
    }

    // Counts by parentage rather than through app->preview_win, so a second window that the App no
    // longer points to would still show up. A closed window counts until it is really deleted.
    int preview_windows() const { return static_cast<int>(app->findChildren<FloatingPreview*>().size()); }

    QString dir = make_temp_dir("control");
    QString settings_path = dir + "/settings_ui_opt.json";
    std::shared_ptr<test::FakeDialogs> dialogs = std::make_shared<test::FakeDialogs>();
    std::shared_ptr<BatchRunner> runner;  // the window's
    std::unique_ptr<App> app;
    QString result1 = write_picture(dir + "/seededit_1_aaaaaa.png", {900, 450});
    QString result2 = write_picture(dir + "/seededit_2_bbbbbb.jpg", {640, 480}, "JPG");
};

TEST_F(PreviewControlTest, AutomaticPreviewOpensAnEmptyWindowShortlyAfterStartUp)
{
    QElapsedTimer since_start;
    since_start.start();
    make_app(true, "610x470+130+110");
    EXPECT_FALSE(test::open_preview(app));
    ASSERT_TRUE(wait_until([this] { return bool(test::open_preview(app)); }));
    EXPECT_GE(since_start.elapsed(), 90);

    ASSERT_TRUE(preview_shown());
    EXPECT_EQ(test::open_preview(app)->geometry_string(), "610x470+130+110");
    EXPECT_EQ(test::open_preview(app)->info_text(), EMPTY_TEXT);
    EXPECT_FALSE(test::open_preview(app)->displayed_size().isValid());
    EXPECT_EQ(test::open_preview(app)->parentWidget(), app.get());
    EXPECT_EQ(preview_windows(), 1);
}

TEST_F(PreviewControlTest, WithoutAutomaticPreviewOnlyTheButtonOpensTheWindow)
{
    make_app(false);
    ASSERT_TRUE(let_start_up_pass());
    EXPECT_FALSE(test::open_preview(app));

    ASSERT_TRUE(post([this] { app->_show_image_preview(result1); }));
    EXPECT_FALSE(test::open_preview(app));
    EXPECT_EQ(preview_windows(), 0);

    // The result was remembered: the window the button opens shows it.
    press("open_preview_button");
    ASSERT_TRUE(preview_shown());
    EXPECT_EQ(test::open_preview(app)->geometry_string(), "600x450+150+120");
    EXPECT_EQ(test::open_preview(app)->info_text(), QFileInfo(result1).fileName());
    // Fitted to the real canvas once shown, not to the 100 x 100 of a window without a size.
    EXPECT_TRUE(wait_until([this] {
        return test::open_preview(app)->displayed_size() == fit_size({900, 450}, test::open_preview(app)->canvas_widget()->size());
    }));
    EXPECT_GT(test::open_preview(app)->displayed_size().width(), 100);
}

TEST_F(PreviewControlTest, OpeningTwiceRaisesTheOneWindowAndShowsTheLastResultAgain)
{
    make_app(false);
    press("open_preview_button");
    ASSERT_TRUE(preview_shown());
    QPointer<FloatingPreview> first = test::open_preview(app);
    ASSERT_TRUE(post([this] { app->_show_image_preview(result1); }));
    ASSERT_EQ(first->info_text(), QFileInfo(result1).fileName());

    // The window's own "清空预览" empties only the window; the main window still knows the result.
    press_in_preview("preview_clear_button");
    ASSERT_EQ(first->info_text(), EMPTY_TEXT);

    press("open_preview_button");
    EXPECT_EQ(test::open_preview(app), first);
    EXPECT_EQ(preview_windows(), 1);
    EXPECT_EQ(first->info_text(), QFileInfo(result1).fileName());
    EXPECT_TRUE(first->displayed_size().isValid());

    // A result file deleted since: raising does not try it, the window keeps what it shows...
    ASSERT_TRUE(post([this] { app->_show_image_preview(result2); }));
    ASSERT_TRUE(QFile::remove(result2));
    press("open_preview_button");
    EXPECT_EQ(first->info_text(), QFileInfo(result2).fileName());
    // ...and a new window opens empty.
    press("close_preview_button");
    press("open_preview_button");
    ASSERT_TRUE(preview_shown());
    EXPECT_EQ(test::open_preview(app)->info_text(), EMPTY_TEXT);
}

TEST_F(PreviewControlTest, ClosingFromTheMainWindowRemembersWhereTheWindowWas)
{
    make_app(false);
    // No window: nothing happens, nothing is remembered.
    press("close_preview_button");
    EXPECT_FALSE(test::open_preview(app));
    EXPECT_EQ(preview_windows(), 0);
    EXPECT_TRUE(dialogs->boxes.empty());

    press("open_preview_button");
    ASSERT_TRUE(preview_shown());
    QPointer<FloatingPreview> window = test::open_preview(app);
    EXPECT_EQ(window->geometry_string(), "600x450+150+120");  // the saved place, unchanged
    window->move(222, 111);
    window->resize(500, 400);
    const QString moved = window->geometry_string();
    ASSERT_EQ(moved, "500x400+222+111");

    press("close_preview_button");
    EXPECT_TRUE(window.isNull());
    EXPECT_FALSE(test::open_preview(app));

    // Remembered: the next window opens there.
    press("open_preview_button");
    ASSERT_TRUE(preview_shown());
    EXPECT_EQ(test::open_preview(app)->geometry_string(), moved);
}

TEST_F(PreviewControlTest, MainClearForgetsTheLastResult)
{
    for (const bool window_open : {true, false}) {
        SCOPED_TRACE(window_open ? "window open" : "no window");
        make_app(false);
        if (window_open) {
            press("open_preview_button");
            ASSERT_TRUE(preview_shown());
        }
        ASSERT_TRUE(post([this] { app->_show_image_preview(result1); }));

        press("clear_preview_button");
        if (window_open) {
            EXPECT_EQ(test::open_preview(app)->info_text(), EMPTY_TEXT);
            EXPECT_FALSE(test::open_preview(app)->displayed_size().isValid());
        }

        // The picture stays away: neither raising nor a new window brings it back.
        press("open_preview_button");
        ASSERT_TRUE(preview_shown());
        EXPECT_EQ(test::open_preview(app)->info_text(), EMPTY_TEXT);
        press("close_preview_button");
        press("open_preview_button");
        ASSERT_TRUE(preview_shown());
        EXPECT_EQ(test::open_preview(app)->info_text(), EMPTY_TEXT);
        EXPECT_FALSE(test::open_preview(app)->displayed_size().isValid());
    }
}

TEST_F(PreviewControlTest, AnOpenWindowShowsEachResultEvenWithoutAutomaticPreview)
{
    make_app(false);
    press("open_preview_button");
    ASSERT_TRUE(preview_shown());
    QPointer<FloatingPreview> window = test::open_preview(app);

    ASSERT_TRUE(post([this] { app->_show_image_preview(result1); }));
    EXPECT_EQ(window->info_text(), QFileInfo(result1).fileName());
    ASSERT_TRUE(post([this] { app->_show_image_preview(result2); }));
    EXPECT_EQ(window->info_text(), QFileInfo(result2).fileName());
    const QSize shown = window->displayed_size();

    // A result that cannot be decoded is reported in the window and still remembered.
    const QString broken = dir + "/seededit_3_cccccc.png";
    test::write_file(broken, "not a picture");
    ASSERT_TRUE(post([this, broken] { app->_show_image_preview(broken); }));
    EXPECT_TRUE(window->info_text().startsWith(QString::fromUtf8("预览失败："))) << window->info_text().toStdString();
    EXPECT_EQ(window->displayed_size(), shown);
    EXPECT_EQ(test::open_preview(app), window);

    // Still remembered: a window opened anew tries it again.
    press("close_preview_button");
    press("open_preview_button");
    ASSERT_TRUE(preview_shown());
    EXPECT_EQ(test::open_preview(app)->last_path(), broken);
}

TEST_F(PreviewControlTest, AResultReopensAClosedWindowWhereItWasWithAutomaticPreview)
{
    make_app(true);
    ASSERT_TRUE(preview_shown());
    QPointer<FloatingPreview> first = test::open_preview(app);
    ASSERT_TRUE(post([this] { app->_show_image_preview(result1); }));
    first->move(260, 140);
    first->resize(520, 430);
    const QString moved = first->geometry_string();
    ASSERT_EQ(moved, "520x430+260+140");

    // The operator closes it during the batch, with the window's own button.
    press_in_preview("preview_close_button");
    EXPECT_FALSE(test::open_preview(app));
    ASSERT_TRUE(wait_deleted(first));

    ASSERT_TRUE(post([this] { app->_show_image_preview(result2); }));
    ASSERT_TRUE(preview_shown());
    EXPECT_EQ(test::open_preview(app)->geometry_string(), moved);
    EXPECT_EQ(test::open_preview(app)->info_text(), QFileInfo(result2).fileName());
    EXPECT_EQ(preview_windows(), 1);
}

TEST_F(PreviewControlTest, StartSavesTheGeometryForTheNextRun)
{
    make_app(true);
    ASSERT_TRUE(preview_shown());
    test::open_preview(app)->move(300, 200);
    test::open_preview(app)->resize(480, 360);
    const QString at_start = test::open_preview(app)->geometry_string();
    ASSERT_EQ(at_start, "480x360+300+200");

    // Start saves the settings before it creates the output folder; a folder that cannot be made
    // stops it right there, so no worker reaches for the network.
    const QString blocker = dir + "/not_a_folder";
    test::write_file(blocker, "x");
    test::find<QLineEdit>(app, "key_entry")->setText("ark-0123456789abcdefghijklmnopqrstuvwxyz");
    test::find<QLineEdit>(app, "url_input")->setText("http://127.0.0.1:9/a.png");
    test::find<QLineEdit>(app, "outdir_input")->setText(blocker + "/out");
    app->_on_start();
    ASSERT_FALSE(runner->running());
    const auto saved = nlohmann::json::parse(test::read_file(settings_path));
    EXPECT_EQ(saved.value("preview_geometry", ""), at_start.toStdString());

    // Moved after the last Start: that place is lost when the program ends.
    test::open_preview(app)->move(50, 60);
    ASSERT_NE(test::open_preview(app)->geometry_string(), at_start);
    app->close();
    app.reset();

    open_app();
    ASSERT_TRUE(preview_shown());
    EXPECT_EQ(test::open_preview(app)->geometry_string(), at_start);
}

TEST_F(PreviewControlTest, ClosingTheMainWindowClosesThePreviewToo)
{
    for (const bool operator_closed_it : {false, true}) {
        SCOPED_TRACE(operator_closed_it ? "preview already closed" : "preview open");
        make_app(true);
        ASSERT_TRUE(preview_shown());
        QPointer<FloatingPreview> window = test::open_preview(app);
        if (operator_closed_it) {
            press_in_preview("preview_close_button");
            ASSERT_TRUE(wait_deleted(window));
        }

        app->close();
        EXPECT_FALSE(app->isVisible());
        EXPECT_TRUE(wait_deleted(window));
        EXPECT_EQ(preview_windows(), 0);
    }
}

TEST_F(PreviewControlTest, AFirstStartOpensThePreviewBesideTheMainWindow)
{
    enum class Side { Right, Left, MainMovesAside, AsSaved };
    const struct {
        const char* what;
        std::optional<std::string> settings;  // nullopt: no settings file
        QPoint main_at;
        Side side;
    } cases[] = {
        {"no settings file", std::nullopt, {20, 40}, Side::Right},
        {"no geometry saved", R"({"auto_preview": true})", {20, 40}, Side::Right},
        {"the default saved by a run that never showed the window",
         R"({"auto_preview": true, "preview_geometry": "640x520+100+100"})",
         {20, 40},
         Side::Right},
        {"no room on the right", R"({"auto_preview": true})", {900, 60}, Side::Left},
        {"centred on the screen, no room either side", R"({"auto_preview": true})", {458, 148}, Side::MainMovesAside},
        {"a saved geometry",
         R"({"auto_preview": true, "preview_geometry": "600x450+150+120"})",
         {20, 40},
         Side::AsSaved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(settings_path);
        if (c.settings)
            test::write_file(settings_path, *c.settings);
        open_app(c.main_at);
        ASSERT_TRUE(preview_shown());
        FloatingPreview* preview = test::open_preview(app);
        const QRect main_frame = app->frameGeometry();
        const QRect frame = preview->frameGeometry();
        if (c.side == Side::MainMovesAside) {
            // The pair is centred on the screen, the main window at its height.
            EXPECT_EQ(main_frame.top(), c.main_at.y());
            EXPECT_EQ(main_frame.left(), (1920 - main_frame.width() - frame.width()) / 2);
        } else {
            ASSERT_EQ(main_frame.topLeft(), c.main_at);
        }
        if (c.side == Side::AsSaved) {
            EXPECT_EQ(preview->geometry_string(), "600x450+150+120");
        } else {
            EXPECT_EQ(preview->size(), QSize(640, 520));
            const QRect screen = app->screen()->availableGeometry();
            ASSERT_EQ(screen, QRect(0, 0, 1920, 1080)) << "the suite's screen";
            EXPECT_TRUE(screen.contains(frame));
            if (c.side == Side::Right) {
                EXPECT_EQ(frame.topLeft(), QPoint(main_frame.right() + 1, main_frame.top()));
            }
            if (c.side == Side::Left) {
                EXPECT_EQ(frame.topLeft(), QPoint(main_frame.left() - frame.width(), main_frame.top()));
            }
            if (c.side == Side::MainMovesAside) {
                EXPECT_EQ(frame.topLeft(), QPoint(main_frame.right() + 1, main_frame.top()));
            }
            EXPECT_FALSE(frame.intersects(main_frame));
        }
        // From now on the remembered geometry is the window's own: closed by its own button, the
        // next window opens there.
        const QString own = preview->geometry_string();
        press_in_preview("preview_close_button");
        ASSERT_TRUE(wait_until([this] { return !test::open_preview(app); }));
        press("open_preview_button");
        ASSERT_TRUE(preview_shown());
        EXPECT_EQ(test::open_preview(app)->geometry_string(), own);
        app->close();
        app.reset();
    }
}

// A main window too wide to leave room beside it even when moved: the empty window does not open
// at start-up, and the first result opens it no larger than the log's area and over it alone.
TEST_F(PreviewControlTest, WithoutRoomBesideThePreviewWaitsForAResultAndCoversOnlyTheLog)
{
    QFile::remove(settings_path);
    open_app(QPoint(100, 40));
    app->resize(1500, 900);
    ASSERT_TRUE(let_start_up_pass());
    EXPECT_FALSE(test::open_preview(app)) << "an empty preview opened at start-up";

    ASSERT_TRUE(post([this] { app->_show_image_preview(result1); }));
    ASSERT_TRUE(preview_shown());
    FloatingPreview* preview = test::open_preview(app);
    const QRect log_area(test::find<QGroupBox>(app, "group_log")->mapToGlobal(QPoint(0, 0)), test::find<QGroupBox>(app, "group_log")->size());
    EXPECT_TRUE(log_area.contains(preview->frameGeometry()))
        << preview->geometry_string().toStdString() << " over the log at " << log_area.x() << "," << log_area.y()
        << " " << log_area.width() << "x" << log_area.height();
    EXPECT_EQ(preview->last_path(), result1);
    EXPECT_FALSE(preview->displayed_size().isEmpty());

    // Closed and reopened by the next result, it comes back where the operator left it.
    const QPoint moved_to = preview->pos() + QPoint(-30, -20);
    preview->move(moved_to);
    ASSERT_TRUE(wait_until([&] { return preview->pos() == moved_to; }));
    const QString left_at = preview->geometry_string();
    press_in_preview("preview_close_button");
    ASSERT_TRUE(wait_until([this] { return !test::open_preview(app); }));
    ASSERT_TRUE(post([this] { app->_show_image_preview(result2); }));
    ASSERT_TRUE(preview_shown());
    EXPECT_EQ(test::open_preview(app)->geometry_string(), left_at);
}

}  // namespace
}  // namespace vellumia
