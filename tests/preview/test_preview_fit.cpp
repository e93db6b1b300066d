/*
 * Checks the arithmetic behind the preview window without opening one: scaling a picture into its
 * canvas, shortening a file name, reading and writing a geometry string, and placing the window
 * around the main one. Each test walks a table of worked cases, and SCOPED_TRACE tells which row
 * failed. Screens are plain rectangles here, so second monitors and odd sizes need no real
 * display. The placement tests also check general rules on every row, such as staying on the
 * screen, and one compares the result with an exhaustive search.
 */
#include "preview/preview_fit.h"

#include <gtest/gtest.h>
#include <limits>

namespace vellumia {
namespace {

// One row for fit_size: a `picture` put on a `canvas` must come out at the size `shown`.
struct FitCase {
    const char* what;
    QSize picture;
    QSize canvas;
    QSize shown;
};

// The box is the canvas less 16 px in each direction, with neither side under 100: 600 x 400 gives
// 584 x 384, and 110 x 500 gives 100 x 484. The tighter side sets the scale, which does not go
// above 1. For 1000 x 501 the width limits: 501 * 584 / 1000 = 292.58, so the height is 293. A
// side that would round to 0 stays at 1.
TEST(PreviewFit, ShrinksIntoTheInsetBoxKeepingAspect)
{
    const FitCase cases[] = {
        {"wide picture, width limits", {900, 450}, {600, 400}, {584, 292}},
        {"tall picture, height limits", {450, 900}, {600, 400}, {192, 384}},
        {"smaller than the box is never enlarged", {300, 200}, {600, 400}, {300, 200}},
        {"exactly the box stays", {584, 384}, {600, 400}, {584, 384}},
        {"one pixel too wide", {585, 384}, {600, 400}, {584, 383}},
        {"other side rounds to nearest", {1000, 501}, {600, 400}, {584, 293}},
        {"a half rounds up", {200, 3}, {116, 116}, {100, 2}},
        {"a sliver keeps one pixel", {10000, 1}, {600, 400}, {584, 1}},
        {"canvas without a size yet counts as 100 x 100", {400, 400}, {100, 30}, {100, 100}},
        {"empty canvas counts as 100 x 100", {400, 200}, {0, 0}, {100, 50}},
        {"box side never below 100", {200, 200}, {110, 500}, {100, 100}},
        {"narrow canvas, tall picture fills the height", {100, 2000}, {110, 1016}, {50, 1000}},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fit_size(c.picture, c.canvas), c.shown);
    }
}

// Odd sides round down, 601 to 300. A side under 100 counts as 100, the same floor as in fit_size,
// so a canvas not yet laid out has its centre at 50, 50.
TEST(PreviewFit, CentreIsHalfTheCanvasInWholePixels)
{
    const std::pair<QSize, QPoint> cases[] = {
        {{600, 400}, {300, 200}},
        {{601, 401}, {300, 200}},
        {{50, 30}, {50, 50}},
        {{0, 0}, {50, 50}},
        {{99, 1001}, {50, 500}},
    };
    for (const auto& [canvas, centre] : cases) {
        SCOPED_TRACE(testing::Message() << canvas.width() << "x" << canvas.height());
        EXPECT_EQ(fit_centre(canvas), centre);
    }
}

TEST(PreviewFit, ShortensNamesLongerThanSixty)
{
    // 25 + 20 + 21 + 4 = 70 characters. The 20 "m" are exactly the part to be dropped, so a cut
    // that is off by one at either end shows in the result.
    const QString seventy = QString("A").repeated(25) + QString("m").repeated(20) + QString("Z").repeated(21) + ".png";
    ASSERT_EQ(seventy.size(), 70);
    const QString sixty = QString("n").repeated(56) + ".jpg";
    const QString sixty_one = QString("b").repeated(57) + ".jpg";
    // 61 code points, 62 UTF-16 units: the emoji at position 25 must not be split.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    const QString wide = QString("c").repeated(24) + emoji + QString("d").repeated(36);

    const std::pair<QString, QString> cases[] = {
        {seventy, QString("A").repeated(25) + " ... " + QString("Z").repeated(21) + ".png"},
        {sixty, sixty},
        {sixty_one, QString("b").repeated(25) + " ... " + QString("b").repeated(21) + ".jpg"},
        {QString::fromUtf8("结果").repeated(35), QString::fromUtf8("结果").repeated(12) + QString::fromUtf8("结") + " ... "
                                                    + QString::fromUtf8("果") + QString::fromUtf8("结果").repeated(12)},
        {wide, QString("c").repeated(24) + emoji + " ... " + QString("d").repeated(25)},
        {"", ""},
    };
    for (const auto& [name, shown] : cases) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(shorten_name(name), shown);
    }
    // 25 characters from the front, 5 for " ... " and 25 from the end, the extension included.
    EXPECT_EQ(shorten_name(seventy).size(), 55);
}

// Space around the text is accepted, but the "x" must be lower case, both sizes must be above
// zero, and each offset needs its "+", even a negative one: "+-8", not "-8". A width of eight
// digits is refused as well.
TEST(PreviewFit, ParsesOnlyWellFormedGeometry)
{
    const std::pair<const char*, std::optional<Geometry>> cases[] = {
        {"640x520+100+100", Geometry{640, 520, 100, 100}},
        {"  800x600+-8+-31\n", Geometry{800, 600, -8, -31}},
        {"1x1+0+0", Geometry{1, 1, 0, 0}},
        {"", std::nullopt},
        {"garbage", std::nullopt},
        {"640x520", std::nullopt},
        {"640x520+100", std::nullopt},
        {"+100+100", std::nullopt},
        {"0x520+1+1", std::nullopt},
        {"640x0+1+1", std::nullopt},
        {"640X520+1+1", std::nullopt},
        {"640x520-10+10", std::nullopt},
        {"-640x520+1+1", std::nullopt},
        {"640x520+1+1+1", std::nullopt},
        {"99999999x520+1+1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const std::optional<Geometry> parsed = parse_geometry(QString::fromUtf8(text));
        EXPECT_EQ(parsed, expected);
        if (parsed) {
            // Compares the parsed values, not the texts, since formatting need not bring back the
            // surrounding space that parsing accepted.
            EXPECT_EQ(parse_geometry(format_geometry(*parsed)), parsed);
        }
    }
    EXPECT_EQ(format_geometry({700, 560, -8, 30}), "700x560+-8+30");
}

// The area of the main window that a frame at `at` covers.
std::int64_t covered(QPoint at, QSize frame, const QRect& main_frame)
{
    const QRect both = QRect(at, frame).intersected(main_frame);
    return both.isEmpty() ? 0 : std::int64_t(both.width()) * both.height();
}

// One row for place_beside, used by both tests below. `frame` is the preview's outer size, borders
// included, and `expected` its top left corner.
struct PlaceCase {
    const char* what;
    QRect screen;
    QRect main_frame;
    QSize frame;
    QPoint expected;
};

// The right side is tried first and needs main left + main width + frame width to stay within the
// screen: 0 + 1004 + 644 = 1648 just fits. With the main window at 644 the sum is 2292, one more
// than the 2291 there are, so the preview goes left, to 644 - 644 = 0. Its top follows the main
// window's, but is held on the screen: 900 becomes 1440 - 554 = 886.
TEST(PreviewPlacement, BesideTheMainWindowWhereTheScreenHasRoom)
{
    const QSize preview(644, 554);  // 640 x 520 and a 2 px frame
    const PlaceCase cases[] = {
        {"right of a centred window on a wide screen", {0, 0, 2560, 1440}, {780, 330, 1004, 784}, preview,
         {1784, 330}},
        {"right when it fits exactly", {0, 0, 1648, 1000}, {0, 0, 1004, 784}, preview, {1004, 0}},
        {"left when the right is one pixel short", {0, 0, 2291, 1000}, {644, 20, 1004, 784}, preview, {0, 20}},
        {"left of a window near the right edge", {0, 0, 1920, 1080}, {900, 100, 1004, 784}, preview, {256, 100}},
        {"tops level, held on the screen at the bottom", {0, 0, 2560, 1440}, {100, 900, 1004, 784}, preview,
         {1104, 886}},
        {"tops level, held on the screen at the top", {0, 0, 2560, 1440}, {100, -30, 1004, 784}, preview,
         {1104, 0}},
        {"a second screen to the right", {1920, 0, 1920, 1080}, {1930, 50, 1004, 784}, preview, {2934, 50}},
        {"a screen left of the primary", {-1920, 0, 1920, 1080}, {-1000, 40, 1004, 784}, preview, {-1644, 40}},
        {"below a task bar: the available area starts lower", {0, 40, 2560, 1400}, {0, 0, 1004, 784}, preview,
         {1004, 40}},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QPoint at = place_beside(c.screen, c.main_frame, c.frame);
        EXPECT_EQ(at, c.expected);
        EXPECT_EQ(covered(at, c.frame, c.main_frame), 0);
        EXPECT_TRUE(c.screen.contains(QRect(at, c.frame)));
    }
}

// In the first row all four screen corners cover equally much, 186 x 406 px, and the expected one
// is the bottom right. That row therefore fixes how a tie is settled, which the search below
// cannot do.
TEST(PreviewPlacement, WithoutRoomItCoversLeastOfTheMainWindow)
{
    const QSize preview(644, 554);
    const PlaceCase cases[] = {
        // The usual first start: a centred window leaves 458 px on either side.
        {"centred on 1920 x 1080", {0, 0, 1920, 1080}, {458, 148, 1004, 784}, preview, {1276, 526}},
        {"more room on the left", {0, 0, 1920, 1080}, {600, 148, 1004, 784}, preview, {0, 526}},
        {"room below the window", {0, 0, 1600, 1400}, {300, 0, 1004, 784}, preview, {0, 846}},
        {"the main window wider than the screen", {0, 0, 800, 600}, {0, 0, 1004, 784}, preview, {156, 0}},
        {"the preview larger than the screen", {0, 0, 600, 500}, {0, 0, 1004, 784}, preview, {0, 0}},
        {"a second screen, main window across both", {1920, 0, 1280, 1024}, {1800, 100, 1004, 784}, preview,
         {2556, 470}},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QPoint at = place_beside(c.screen, c.main_frame, c.frame);
        EXPECT_EQ(at, c.expected);
        // No other place on the screen covers less (a place on the screen: its top left corner
        // where the frame is larger than the screen).
        std::int64_t least = std::numeric_limits<std::int64_t>::max();
        // Left plus width, not right(), which in QRect is one pixel less. The max keeps one
        // position to try, the screen's own corner, when the frame is larger than the screen.
        const int last_x = std::max(c.screen.left(), c.screen.left() + c.screen.width() - c.frame.width());
        const int last_y = std::max(c.screen.top(), c.screen.top() + c.screen.height() - c.frame.height());
        for (int x = c.screen.left(); x <= last_x; ++x) {
            for (int y = c.screen.top(); y <= last_y; ++y)
                least = std::min(least, covered({x, y}, c.frame, c.main_frame));
        }
        EXPECT_LE(covered(at, c.frame, c.main_frame), least);
        // Together these four keep the answer among the positions searched; a place off the screen
        // could cover less and still pass the comparison above.
        EXPECT_GE(at.x(), c.screen.left());
        EXPECT_GE(at.y(), c.screen.top());
        EXPECT_LE(at.x(), last_x);
        EXPECT_LE(at.y(), last_y);
    }
}

}  // namespace
}  // namespace vellumia

namespace vellumia {
namespace {

// Covers the order of choices in place_preview. To move aside, the pair is centred: (1920 - 1004 -
// 644) / 2 = 136 for the main window and 136 + 1004 = 1140 for the preview, the height unchanged.
// Over the log, the preview takes the log's bottom right corner: 193 + 984 - 424 = 753 and 420 +
// 338 - 350 = 408. In the last row the log reaches below the screen, so the top is held at 768 -
// 350 = 418.
TEST(PreviewPlacement, BesideWhereThereIsRoomElseBesideTheMovedMainWindowElseOverTheLog)
{
    const QSize frame(644, 550);
    // The size expected in each row that ends over the log. Those logs are 330 or 338 high, less
    // than 350, so the preview reaches above the log's top edge there.
    const QSize smallest(424, 350);
    const struct {
        const char* name;
        QRect screen;
        QRect main;
        QRect log;
        bool may_move;
        QRect placed;
        std::optional<QPoint> main_to;
        bool over_log;
    } cases[] = {
        {"room on the right", {0, 0, 1920, 1080}, {20, 40, 1004, 810}, {30, 500, 980, 300}, true,
         {1024, 40, 644, 550}, std::nullopt, false},
        {"room on the left", {0, 0, 1920, 1080}, {900, 60, 1004, 810}, {910, 500, 980, 300}, true,
         {256, 60, 644, 550}, std::nullopt, false},
        {"the main window moves aside", {0, 0, 1920, 1080}, {458, 148, 1004, 810}, {470, 600, 980, 300}, true,
         {1140, 148, 644, 550}, QPoint(136, 148), false},
        {"not on a later start", {0, 0, 1920, 1080}, {458, 148, 1004, 810}, {470, 600, 980, 330}, false,
         {1026, 580, 424, 350}, std::nullopt, true},
        {"a laptop screen", {0, 0, 1366, 768}, {183, 0, 1004, 768}, {193, 420, 984, 338}, true,
         {753, 408, 424, 350}, std::nullopt, true},
        {"kept on the screen", {0, 0, 1366, 768}, {183, 0, 1004, 768}, {193, 600, 984, 338}, true,
         {753, 418, 424, 350}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PreviewPlacement placed = place_preview(c.screen, c.main, frame, smallest, c.log, c.may_move);
        EXPECT_EQ(placed.frame, c.placed);
        EXPECT_EQ(placed.main_moved_to, c.main_to);
        EXPECT_EQ(placed.over_log, c.over_log);
        EXPECT_TRUE(c.screen.contains(placed.frame));
        if (!c.over_log) {
            // Once the main window is to move, the overlap has to be measured at its new place; at
            // the old one, 458 to 1462, it would still meet a preview at 1140.
            const QRect main = placed.main_moved_to ? QRect(*placed.main_moved_to, c.main.size()) : c.main;
            EXPECT_FALSE(placed.frame.intersects(main));
        }
    }
}

}  // namespace
}  // namespace vellumia
