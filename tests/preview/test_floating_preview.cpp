/*
 * Drives the floating preview window through real Qt events and checks what it shows and what it
 * tells its owner. The fixture builds windows whose two callbacks append geometry strings to
 * vectors, one for closing and one for moves and resizes. Tests write pictures to a temporary
 * folder, show them, then compare sizes, centres, label text and grabbed pixels. Showing, resizing
 * and self-deletion finish in the event loop, so tests wait for a condition before they measure.
 * Expected positions are in canvas coordinates.
 */
#include "preview/floating_preview.h"
#include "preview/preview_fit.h"
#include "preview_test_util.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageIOHandler>
#include <QImageReader>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <vector>

namespace vellumia {
namespace {

using test::colour_near;
using test::make_temp_dir;
using test::size_inner_widget;
using test::wait_until;
using test::write_picture;

// GoogleTest builds a new fixture for each test, so the vectors start empty; a test that loops
// over several windows shares them between passes.
class FloatingPreviewTest : public ::testing::Test {
protected:
    // The callbacks capture the fixture, so a window must not outlive it. Windows held as locals
    // in a test body are destroyed before the fixture is.
    std::unique_ptr<FloatingPreview> make_window(const QString& geometry = {})
    {
        return std::make_unique<FloatingPreview>(nullptr, [this](const QString& g) { closed.push_back(g); },
                                                 [this](const QString& g) { reported.push_back(g); }, geometry);
    }

    // Shows the window (as the event loop does after construction) and gives the canvas `size`.
    static bool show_with_canvas(FloatingPreview& w, QSize size)
    {
        // Visibility comes first because the resize is worked out from the canvas's current size,
        // which means little until the window has been laid out.
        return wait_until([&] { return w.isVisible(); }) && size_inner_widget(&w, w.canvas_widget(), size);
    }

    QString path(const QString& name) const { return dir + "/" + name; }

    QString dir = make_temp_dir("preview");
    std::vector<QString> closed;
    std::vector<QString> reported;
};

TEST_F(FloatingPreviewTest, OpensAtTheDefaultGeometryWithoutAUsableOne)
{
    // A hand-edited settings file is the only source of a string that does not parse.
    for (const QString& geometry : {QString(), QString(""), QString("garbage"), QString("0x0+5+5")}) {
        SCOPED_TRACE(geometry.toStdString());
        auto w = make_window(geometry);
        EXPECT_EQ(w->windowTitle(), QString::fromUtf8("预览窗口"));
        EXPECT_EQ(w->info_text(), QString::fromUtf8("暂无预览"));
        // Construction does not show the window at once; the event loop has to run before its
        // geometry can be checked.
        ASSERT_TRUE(wait_until([&] { return w->isVisible(); }));
        EXPECT_EQ(w->geometry_string(), "640x520+100+100");
        EXPECT_EQ(w->size(), QSize(640, 520));
        EXPECT_EQ(w->pos(), QPoint(100, 100));
    }
}

TEST_F(FloatingPreviewTest, CannotShrinkBelowItsMinimum)
{
    auto w = make_window("200x100+10+10");
    ASSERT_TRUE(wait_until([&] { return w->isVisible(); }));
    EXPECT_EQ(w->size(), QSize(420, 320));
    // Growing first makes the next call a real shrink; from the minimum size it would change
    // nothing and prove little.
    w->resize(640, 520);
    w->resize(300, 200);
    EXPECT_EQ(w->size(), QSize(420, 320));
    // The top bar stays usable at the minimum, even with a long name: the label gives way and
    // both buttons stay whole inside the window.
    w->show_image(write_picture(path(QString("w").repeated(56) + ".png"), {40, 30}));
    // A new label text posts a layout request. Delivering it now makes the rectangles read below
    // those of the finished layout.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QRect label = w->findChild<QLabel*>("preview_info_label")->geometry();
    for (auto* button : w->findChildren<QPushButton*>()) {
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_TRUE(w->rect().contains(button->geometry()));
        EXPECT_FALSE(label.intersects(button->geometry()));
    }
}

TEST_F(FloatingPreviewTest, LaysOutBarAndCanvasWithTheirMarginsAndGaps)
{
    auto w = make_window("700x500+10+10");
    ASSERT_TRUE(wait_until([&] { return w->isVisible(); }));
    const QRect label = w->findChild<QLabel*>("preview_info_label")->geometry();
    const QRect close = w->findChild<QPushButton*>("preview_close_button")->geometry();
    const QRect clear = w->findChild<QPushButton*>("preview_clear_button")->geometry();
    const QRect canvas = w->canvas_widget()->geometry();

    EXPECT_EQ(label.topLeft(), QPoint(8, 8));
    // QRect::right() is the last pixel inside, left + width - 1, so adding 1 gives the first free
    // pixel. Here the button starts right there, with no gap.
    EXPECT_EQ(close.left(), label.right() + 1);  // the label takes all the width the buttons leave
    EXPECT_EQ(clear.left(), close.right() + 1 + 4);
    // With a margin of 8 in a 700 wide window the last usable pixel is 691.
    EXPECT_EQ(clear.right(), 700 - 8 - 1);
    const int bar_bottom = std::max({label.bottom(), close.bottom(), clear.bottom()});
    // The top depends on the tallest bar widget, whose height varies with style and font. If
    // bar_bottom were 31, the canvas would start at 38 and be 500 - 8 - 38 = 454 high, leaving 8
    // below it.
    EXPECT_EQ(canvas, QRect(8, bar_bottom + 1 + 6, 700 - 16, 500 - 8 - (bar_bottom + 1 + 6)));
    EXPECT_EQ(w->canvas_widget()->grab().toImage().pixelColor(5, 5), QColor("#1f1f1f"));
}

TEST_F(FloatingPreviewTest, GeometryStringPutsTheNextWindowInTheSamePlace)
{
    auto first = make_window("700x560+130+90");
    ASSERT_TRUE(wait_until([&] { return first->isVisible(); }));
    first->move(210, 160);
    first->resize(655, 505);
    // Waits for both changes, since the position and the size may settle at different moments.
    ASSERT_TRUE(wait_until([&] { return first->size() == QSize(655, 505) && first->pos() == QPoint(210, 160); }));
    const QString geometry = first->geometry_string();
    EXPECT_EQ(geometry, "655x505+210+160");
    // Every move and resize reaches the owner with the current string.
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), geometry);

    auto second = make_window(geometry);
    ASSERT_TRUE(wait_until([&] { return second->isVisible(); }));
    EXPECT_EQ(second->geometry_string(), geometry);
    EXPECT_EQ(second->geometry(), first->geometry());
    // Compares the outer frame too, so a position that mixed up frame and client coordinates would
    // show as a shift by the title bar or border.
    EXPECT_EQ(second->frameGeometry(), first->frameGeometry());
}

struct ShowCase {
    const char* what;
    QSize canvas;  // empty: straight after construction, before the window is shown
    QSize picture;
    const char* format;
    QSize shown;
    QPoint centre;
};

TEST_F(FloatingPreviewTest, ShowImageFitsAndCentresThePicture)
{
    // The box is the canvas less 16 in both directions: 600x400 leaves 584x384. A 900x450 picture
    // is limited by width, 584 / 900, which gives 584x292. The 777x1601 one is limited by height,
    // 384 / 1601, which gives 186x384. Before the window is shown, a 100x100 result is expected.
    const ShowCase cases[] = {
        {"before the window has its size", {}, {400, 400}, "PNG", {100, 100}, {50, 50}},
        {"wide picture shrinks to the box", {600, 400}, {900, 450}, "PNG", {584, 292}, {300, 200}},
        {"small picture is not enlarged", {600, 400}, {300, 200}, "PNG", {300, 200}, {300, 200}},
        {"odd canvas drops the half pixel", {601, 401}, {300, 200}, "PNG", {300, 200}, {300, 200}},
        // The JPEG decoder scales while decoding; its result must still be the rule's exact size.
        {"reduced-size JPEG decode", {600, 400}, {1234, 567}, "JPG", {584, 268}, {300, 200}},
        {"reduced-size JPEG decode, tall", {600, 400}, {777, 1601}, "JPG", {186, 384}, {300, 200}},
    };
    // Gives every case its own file name, so no case can read a picture left by another.
    int index = 0;
    for (const ShowCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QString file = write_picture(path(QString("pic%1.%2").arg(index++).arg(c.format).toLower()),
                                           c.picture, c.format);
        if (QByteArray(c.format) == "JPG") {
            QImageReader probe(file);
            // Without scaled decoding in the JPEG plugin, the reduced-size cases would pass
            // without testing what they are for.
            ASSERT_TRUE(probe.supportsOption(QImageIOHandler::ScaledSize));
        }
        auto w = make_window();
        // A default QSize is -1 by -1 and so invalid, which marks the case that skips showing the
        // window.
        if (c.canvas.isValid()) {
            ASSERT_TRUE(show_with_canvas(*w, c.canvas));
        }
        w->show_image(file);
        EXPECT_EQ(w->displayed_size(), c.shown);
        EXPECT_EQ(w->displayed_centre(), c.centre);
        EXPECT_EQ(w->info_text(), QFileInfo(file).fileName());
        EXPECT_EQ(w->last_path(), file);
        if (c.canvas.isValid()) {
            // Painted where it was placed: picture at the centre, the dark background beyond it.
            const QImage painted = w->canvas_widget()->grab().toImage();
            // The match is approximate because JPEG is lossy; the background is compared exactly.
            EXPECT_TRUE(colour_near(painted.pixelColor(c.centre), test::PICTURE_COLOUR));
            EXPECT_EQ(painted.pixelColor(1, 1), QColor("#1f1f1f"));
            // The corner pixel and its left neighbour pin the edge itself. For 584x292 centred at
            // (300, 200) the corner is (8, 54), so (7, 54) must still be background.
            const QPoint top_left = c.centre - QPoint(c.shown.width() / 2, c.shown.height() / 2);
            EXPECT_TRUE(colour_near(painted.pixelColor(top_left), test::PICTURE_COLOUR));
            // Keeps the sample to the left inside the grabbed image.
            if (top_left.x() > 0) {
                EXPECT_EQ(painted.pixelColor(top_left - QPoint(1, 0)), QColor("#1f1f1f"));
            }
        }
    }
}

TEST_F(FloatingPreviewTest, ShownWindowFitsAnEarlyPictureToTheRealCanvas)
{
    const QString file = write_picture(path("early.png"), {900, 450});
    auto w = make_window();
    w->show_image(file);
    // No resize has reached the canvas yet, so 900x450 is fitted to the early 100 pixel width.
    ASSERT_EQ(w->displayed_size(), QSize(100, 50));
    ASSERT_TRUE(wait_until([&] { return w->isVisible(); }));
    const QSize canvas = w->canvas_widget()->size();
    // Makes sure the real canvas is large enough that a picture left at its early size would fail
    // the next check.
    ASSERT_GT(canvas.width(), 200);
    // Uses the fitting functions for the expectation because the canvas height at the default
    // geometry depends on the bar, and so on the style.
    EXPECT_EQ(w->displayed_size(), fit_size({900, 450}, canvas));
    EXPECT_EQ(w->displayed_centre(), fit_centre(canvas));

    // And again on every later resize.
    ASSERT_TRUE(size_inner_widget(w.get(), w->canvas_widget(), {600, 400}));
    EXPECT_EQ(w->displayed_size(), QSize(584, 292));
    EXPECT_EQ(w->displayed_centre(), QPoint(300, 200));
}

TEST_F(FloatingPreviewTest, MovingTheWindowDoesNotDecodeThePictureAgain)
{
    const QString file = write_picture(path("dragged.png"), {900, 450});
    auto w = make_window("640x520+100+100");
    ASSERT_TRUE(show_with_canvas(*w, {600, 400}));
    w->show_image(file);
    ASSERT_EQ(w->displayed_size(), QSize(584, 292));
    // The file now holds another picture: whatever decodes it again shows that one instead.
    write_picture(file, {300, 200});

    for (const QPoint step : {QPoint(37, 23), QPoint(-80, 5), QPoint(1, 1)}) {
        // Counted before the move, so the wait below needs a report caused by this step and cannot
        // be satisfied by an older one.
        const std::size_t reports = reported.size();
        const QPoint target = w->pos() + step;
        w->move(target);
        ASSERT_TRUE(wait_until([&] { return w->pos() == target && reported.size() > reports; }));
        EXPECT_EQ(reported.back(), w->geometry_string());  // the owner still hears of every move
        // A fresh decode would give 300x200, which fits the box without scaling, so the old size
        // proves the picture in memory was kept.
        EXPECT_EQ(w->displayed_size(), QSize(584, 292));
    }
    // A window resize that leaves the canvas as it was does not decode either.
    const QSize canvas = w->canvas_widget()->size();
    w->findChild<QLabel*>("preview_info_label")->resize(10, 10);
    EXPECT_EQ(w->canvas_widget()->size(), canvas);
    EXPECT_EQ(w->displayed_size(), QSize(584, 292));

    // A new canvas size does, and fits the picture the file holds now.
    ASSERT_TRUE(size_inner_widget(w.get(), w->canvas_widget(), {500, 350}));
    // The box is now 484x334, so the 300x200 picture appears at its own size.
    EXPECT_EQ(w->displayed_size(), QSize(300, 200));
    EXPECT_EQ(w->displayed_centre(), QPoint(250, 175));
}

TEST_F(FloatingPreviewTest, LongNamesAreShortenedInTheInfoLabel)
{
    const QString seventy = QString("r").repeated(20) + QString("s").repeated(41) + "_tail.png";
    ASSERT_EQ(seventy.size(), 70);
    const QString sixty = QString("q").repeated(56) + ".png";
    // The 70 character name keeps its first 25 and last 25 characters around a 5 character mark,
    // 55 in all. The name of exactly 60 must come through whole.
    const std::pair<QString, QString> cases[] = {
        {seventy, QString("r").repeated(20) + "sssss" + " ... " + QString("s").repeated(16) + "_tail.png"},
        {sixty, sixty},
    };
    auto w = make_window();
    for (const auto& [name, shown] : cases) {
        SCOPED_TRACE(name.toStdString());
        w->show_image(write_picture(path(name), {40, 30}));
        EXPECT_EQ(w->info_text(), shown);
    }
}

// The silent flag goes straight to show_image and decides whether a failure may replace the label
// text.
struct FailureCase {
    const char* what;
    const char* file;
    const char* content;  // nullptr: no file at all
    bool silent;
};

TEST_F(FloatingPreviewTest, AFailedShowKeepsThePreviousPicture)
{
    const FailureCase cases[] = {
        {"undecodable, reported", "broken.png", "this is not a picture", false},
        {"undecodable, silent", "broken2.png", "this is not a picture", true},
        {"missing, reported", "missing.png", nullptr, false},
        {"empty file, reported", "empty.jpg", "", false},
    };
    const QString good = write_picture(path("good.png"), {300, 200});
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QString bad = path(c.file);
        // Tests the pointer, not the text: an empty string still creates an empty file, while
        // nullptr leaves the path without one.
        if (c.content)
            test::write_file(bad, c.content);
        // A new window per case, so the label and picture at the moment of failure come from the
        // good file and not from an earlier case.
        auto w = make_window();
        ASSERT_TRUE(show_with_canvas(*w, {600, 400}));
        w->show_image(good);
        ASSERT_EQ(w->displayed_size(), QSize(300, 200));

        w->show_image(bad, c.silent);
        // The failed path is remembered even though the old picture stays on screen; a later
        // resize retries this path.
        EXPECT_EQ(w->last_path(), bad);
        EXPECT_EQ(w->displayed_size(), QSize(300, 200));
        const QImage painted = w->canvas_widget()->grab().toImage();
        EXPECT_TRUE(colour_near(painted.pixelColor(300, 200), test::PICTURE_COLOUR));
        if (c.silent) {
            EXPECT_EQ(w->info_text(), "good.png");
        } else {
            const QString prefix = QString::fromUtf8("预览失败：");
            EXPECT_TRUE(w->info_text().startsWith(prefix)) << w->info_text().toStdString();
            // Some reason must follow the prefix, but its wording is not pinned.
            EXPECT_GT(w->info_text().size(), prefix.size());
        }
    }
}

TEST_F(FloatingPreviewTest, ResizeRetriesAFailedShowSilently)
{
    const QString file = path("late.png");
    test::write_file(file, "still being written");
    auto w = make_window();
    ASSERT_TRUE(show_with_canvas(*w, {600, 400}));
    w->show_image(file);
    // Kept so the label can be compared after a silent retry that fails again.
    const QString failure = w->info_text();
    ASSERT_TRUE(failure.startsWith(QString::fromUtf8("预览失败：")));

    // Still unreadable: the retry on the resize says nothing new.
    ASSERT_TRUE(size_inner_widget(w.get(), w->canvas_widget(), {610, 410}));
    EXPECT_EQ(w->info_text(), failure);
    // Nothing has been decoded in this window so far, so there is no earlier picture to keep and
    // the size is invalid.
    EXPECT_FALSE(w->displayed_size().isValid());

    // Readable now: the next resize brings picture and name.
    write_picture(file, {900, 450});
    ASSERT_TRUE(size_inner_widget(w.get(), w->canvas_widget(), {600, 400}));
    EXPECT_EQ(w->info_text(), "late.png");
    EXPECT_EQ(w->displayed_size(), QSize(584, 292));

    // A last file that is gone is not shown again; the canvas keeps what it had.
    ASSERT_TRUE(QFile::remove(file));
    ASSERT_TRUE(size_inner_widget(w.get(), w->canvas_widget(), {500, 350}));
    EXPECT_EQ(w->info_text(), "late.png");
    // A refit to 500x350 would have given 484x242. The old size, now wider than the canvas, shows
    // that nothing was decoded or scaled again.
    EXPECT_EQ(w->displayed_size(), QSize(584, 292));
}

TEST_F(FloatingPreviewTest, ClearButtonForgetsTheFileSoAResizeBringsNothingBack)
{
    const QString file = write_picture(path("shown.png"), {300, 200});
    auto w = make_window();
    ASSERT_TRUE(show_with_canvas(*w, {600, 400}));
    w->show_image(file);
    ASSERT_TRUE(w->displayed_size().isValid());
    const size_t closes_before = closed.size();

    // The picture file stays on disk, so if the window still remembered its path, the resize below
    // would show it again.
    QTest::mouseClick(w->findChild<QPushButton*>("preview_clear_button"), Qt::LeftButton);
    EXPECT_EQ(w->info_text(), QString::fromUtf8("暂无预览"));
    EXPECT_FALSE(w->last_path().has_value());
    EXPECT_FALSE(w->displayed_size().isValid());

    ASSERT_TRUE(size_inner_widget(w.get(), w->canvas_widget(), {500, 300}));
    EXPECT_EQ(w->info_text(), QString::fromUtf8("暂无预览"));
    EXPECT_FALSE(w->displayed_size().isValid());
    // This is the centre of the new 500x300 canvas, where a picture brought back would be painted.
    EXPECT_EQ(w->canvas_widget()->grab().toImage().pixelColor(250, 150), QColor("#1f1f1f"));
    EXPECT_EQ(closed.size(), closes_before);  // the owner is not told
}

TEST_F(FloatingPreviewTest, ClosingItselfReportsTheGeometryThenGoesAway)
{
    enum class Way { Button, WindowManager };
    for (Way way : {Way::Button, Way::WindowManager}) {
        SCOPED_TRACE(way == Way::Button ? "button" : "window manager");
        // Both passes share the fixture, so the first close must not count in the second.
        closed.clear();
        // The window deletes itself after closing, so ownership is released to avoid a second
        // delete. QPointer turns null when the object is gone, which the test waits for later.
        QPointer<FloatingPreview> w = make_window("500x400+40+50").release();
        ASSERT_TRUE(wait_until([&] { return w->isVisible(); }));
        // Moves away from the starting position, so the close report has to carry the current
        // geometry and not the string the window was built with.
        w->move(77, 66);
        const QString geometry = w->geometry_string();
        ASSERT_EQ(geometry, "500x400+77+66");

        if (way == Way::Button)
            QTest::mouseClick(w->findChild<QPushButton*>("preview_close_button"), Qt::LeftButton);
        else
            w->windowHandle()->close();

        // There is no waiting before this check: the callback must have run by the time the click
        // or the close call returns.
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed.front(), geometry);
        EXPECT_TRUE(test::wait_deleted(w));
        // Checked again after deletion, because the destructor must not report the same close a
        // second time.
        EXPECT_EQ(closed.size(), 1u);
    }
}

TEST_F(FloatingPreviewTest, DestroyedByItsOwnerItTellsNobody)
{
    auto owner = std::make_unique<QWidget>();
    owner->show();
    QPointer<FloatingPreview> w = new FloatingPreview(owner.get(), [this](const QString& g) { closed.push_back(g); },
                                                      [this](const QString& g) { reported.push_back(g); });
    ASSERT_TRUE(wait_until([&] { return w->isVisible(); }));
    // It has a parent for ownership yet remains a top-level window of its own.
    EXPECT_TRUE(w->isWindow());
    EXPECT_FALSE(w->isModal());
    EXPECT_FALSE(w->windowFlags() & Qt::WindowStaysOnTopHint);

    // Taken once the window is visible, so reports from opening it are not blamed on the deletion.
    const size_t reports = reported.size();
    // Deletes directly, without a close request, as an owner tearing down its children would.
    delete w.data();
    EXPECT_TRUE(closed.empty());
    EXPECT_EQ(reported.size(), reports);

    // And a window still open goes with its owner, again without a word.
    QPointer<FloatingPreview> second = new FloatingPreview(owner.get(), [this](const QString& g) {
        closed.push_back(g);
    });
    ASSERT_TRUE(wait_until([&] { return second->isVisible(); }));
    owner.reset();
    // QWidget deletes its children inside its own destructor, so the pointer is already null here
    // with no event loop turn, unlike after a self-close.
    EXPECT_TRUE(second.isNull());
    EXPECT_TRUE(closed.empty());
}

}  // namespace
}  // namespace vellumia
