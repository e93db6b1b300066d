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

}  // namespace vellumia
