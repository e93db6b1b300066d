#pragma once

#include <QRect>
#include <QSize>
#include <QString>
#include <optional>

namespace vellumia {

// The fit rule of the preview: canvas sides count as at least 100; the picture shrinks into
// max(100, cw - 16) x max(100, ch - 16) keeping its aspect ratio and is never enlarged.
QSize fit_size(QSize picture, QSize canvas);
// The picture's centre on the canvas: (cw / 2, ch / 2) in whole pixels, canvas sides at least 100.
QPoint fit_centre(QSize canvas);
// A file name longer than 60 characters becomes its first 25, " ... ", its last 25.
QString shorten_name(const QString& name);

// Geometry strings "{width}x{height}+{x}+{y}".
struct Geometry {
    int width = 640;
    int height = 520;
    int x = 100;
    int y = 100;
};
std::optional<Geometry> parse_geometry(const QString& text);
QString format_geometry(const Geometry& g);
inline constexpr const char* DEFAULT_PREVIEW_GEOMETRY = "640x520+100+100";

}  // namespace vellumia
