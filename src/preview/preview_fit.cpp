#include "preview/preview_fit.h"

#include <QRegularExpression>
#include <algorithm>
#include <cstdint>
#include <string>

namespace vellumia {

namespace {

constexpr int MIN_CANVAS_SIDE = 100;
constexpr int BOX_INSET = 16;
constexpr std::size_t NAME_LIMIT = 60;
constexpr std::size_t NAME_KEEP = 25;

// round(numerator / denominator) with halves up, for positive values, at least 1.
int rounded_ratio(std::int64_t numerator, std::int64_t denominator)
{
    const std::int64_t value = (2 * numerator + denominator) / (2 * denominator);
    return static_cast<int>(std::max<std::int64_t>(1, value));
}

}  // namespace

QSize effective_canvas(QSize canvas)
{
    return {std::max(MIN_CANVAS_SIDE, canvas.width()), std::max(MIN_CANVAS_SIDE, canvas.height())};
}

QSize fit_size(QSize picture, QSize canvas)
{
    const QSize c = effective_canvas(canvas);
    const std::int64_t bw = std::max(MIN_CANVAS_SIDE, c.width() - BOX_INSET);
    const std::int64_t bh = std::max(MIN_CANVAS_SIDE, c.height() - BOX_INSET);
    const std::int64_t w = picture.width();
    const std::int64_t h = picture.height();
    if (w <= 0 || h <= 0 || (w <= bw && h <= bh))
        return picture;
    // Width limits when w / bw >= h / bh; compared in integers so that an exact tie cannot flip.
    if (w * bh >= h * bw)
        return {static_cast<int>(bw), rounded_ratio(h * bw, w)};
    return {rounded_ratio(w * bh, h), static_cast<int>(bh)};
}

QPoint fit_centre(QSize canvas)
{
    const QSize c = effective_canvas(canvas);
    return {c.width() / 2, c.height() / 2};
}

QString shorten_name(const QString& name)
{
    const std::u32string points = name.toStdU32String();
    if (points.size() <= NAME_LIMIT)
        return name;
    return QString::fromStdU32String(points.substr(0, NAME_KEEP)) + QStringLiteral(" ... ")
           + QString::fromStdU32String(points.substr(points.size() - NAME_KEEP));
}

std::optional<Geometry> parse_geometry(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,6})x(\\d{1,6})\\+(-?\\d{1,6})\\+(-?\\d{1,6})$"));
    const QRegularExpressionMatch m = pattern.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    Geometry g{m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt()};
    if (g.width <= 0 || g.height <= 0)
        return std::nullopt;
    return g;
}

QString format_geometry(const Geometry& g)
{
    return QStringLiteral("%1x%2+%3+%4").arg(g.width).arg(g.height).arg(g.x).arg(g.y);
}

namespace {

// A start for a span of `length` inside [lo, hi): `wanted` moved inward as little as needed.
int keep_inside(int wanted, int length, int lo, int hi)
{
    return std::max(lo, std::min(wanted, hi - length));
}

// How much of [other_lo, other_hi) the span [at, at + length) covers.
int overlap(int at, int length, int other_lo, int other_hi)
{
    return std::max(0, std::min(at + length, other_hi) - std::max(at, other_lo));
}

// On one axis, the start inside [lo, hi) that covers least of [other_lo, other_hi): the covered
// length rises, stays and falls as the span slides, so one of the two ends of the range is
// least. `preferred` wins a tie.
int least_cover(int preferred, int length, int lo, int hi, int other_lo, int other_hi)
{
    int best = keep_inside(preferred, length, lo, hi);
    for (const int end : {keep_inside(hi, length, lo, hi), lo}) {
        if (overlap(end, length, other_lo, other_hi) < overlap(best, length, other_lo, other_hi))
            best = end;
    }
    return best;
}

}  // namespace

QPoint place_beside(const QRect& screen, const QRect& main_frame, QSize frame)
{
    const int screen_left = screen.x();
    const int screen_right = screen.x() + screen.width();  // one past the last column
    const int screen_top = screen.y();
    const int screen_bottom = screen.y() + screen.height();
    const int main_left = main_frame.x();
    const int main_right = main_frame.x() + main_frame.width();
    const int top = keep_inside(main_frame.y(), frame.height(), screen_top, screen_bottom);

    if (main_right >= screen_left && main_right + frame.width() <= screen_right)
        return {main_right, top};
    if (main_left <= screen_right && main_left - frame.width() >= screen_left)
        return {main_left - frame.width(), top};
    // Covered area is the product of the covered lengths on the two axes, so each axis can take
    // its own least; the right side and level tops win ties.
    return {least_cover(main_right, frame.width(), screen_left, screen_right, main_left, main_right),
            least_cover(main_frame.y(), frame.height(), screen_top, screen_bottom, main_frame.y(),
                        main_frame.y() + main_frame.height())};
}

PreviewPlacement place_preview(const QRect& screen, const QRect& main_frame, QSize frame, QSize smallest,
                               const QRect& log_area, bool may_move_main)
{
    PreviewPlacement placed;
    const int screen_right = screen.x() + screen.width();
    const int screen_bottom = screen.y() + screen.height();
    const int main_right = main_frame.x() + main_frame.width();
    const int top = keep_inside(main_frame.y(), frame.height(), screen.y(), screen_bottom);
    if (main_right >= screen.x() && main_right + frame.width() <= screen_right) {
        placed.frame = QRect(QPoint(main_right, top), frame);
        return placed;
    }
    if (main_frame.x() <= screen_right && main_frame.x() - frame.width() >= screen.x()) {
        placed.frame = QRect(QPoint(main_frame.x() - frame.width(), top), frame);
        return placed;
    }
    if (may_move_main && main_frame.width() + frame.width() <= screen.width()) {
        const int left = screen.x() + (screen.width() - main_frame.width() - frame.width()) / 2;
        placed.main_moved_to = QPoint(left, main_frame.y());
        placed.frame = QRect(QPoint(left + main_frame.width(), top), frame);
        return placed;
    }
    const QSize size = smallest.boundedTo(screen.size());
    const int x = keep_inside(log_area.x() + log_area.width() - size.width(), size.width(), screen.x(), screen_right);
    const int y = keep_inside(log_area.y() + log_area.height() - size.height(), size.height(), screen.y(), screen_bottom);
    placed.frame = QRect(QPoint(x, y), size);
    placed.over_log = true;
    return placed;
}

}  // namespace vellumia
