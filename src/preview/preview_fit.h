#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <optional>

namespace vellumia {

// Canvas sides count as at least 100, so a canvas that has no size yet still gets a usable box.
QSize effective_canvas(QSize canvas);
// The picture shrinks into max(100, cw - 16) x max(100, ch - 16) keeping its aspect ratio and is
// never enlarged. The limiting side takes the box's side exactly; the other side is rounded to
// the nearest pixel (halves up) and is at least 1.
QSize fit_size(QSize picture, QSize canvas);
// The picture's centre on the canvas: (cw / 2, ch / 2) of the effective canvas, remainders dropped.
QPoint fit_centre(QSize canvas);
// A file name longer than 60 characters becomes its first 25, " ... ", its last 25. Characters
// are Unicode code points, so a name is never cut inside a surrogate pair.
QString shorten_name(const QString& name);

// Geometry strings "{width}x{height}+{x}+{y}": width and height of the client area, x and y of
// the window's frame. Offsets may be negative ("+-8"), as on a window pushed past the left edge.
struct Geometry {
    int width = 640;
    int height = 520;
    int x = 100;
    int y = 100;

    bool operator==(const Geometry&) const = default;
};
// nullopt for anything that is not such a string with positive sides (surrounding white space is
// allowed).
std::optional<Geometry> parse_geometry(const QString& text);
QString format_geometry(const Geometry& g);

// Where the frame of a preview window of size `frame` goes when it has no place of its own yet:
// beside `main_frame` (the main window's frame), to its right where `screen` has room, else to its
// left, top edges level; else where it covers least of the main window. Always on the screen as
// far as its size allows (a frame larger than the screen keeps its top left corner on it).
QPoint place_beside(const QRect& screen, const QRect& main_frame, QSize frame);

// Where a preview window that has no place of its own opens, so that it never covers the main
// window's controls: beside the main window where `screen` has room; else, when `may_move_main`,
// beside the main window moved sideways (centring the pair) where the two fit side by side; else at
// `smallest` (the smallest frame that still shows a picture) over the bottom right of `log_area`,
// the part of the main window that holds the log.
struct PreviewPlacement {
    QRect frame;                        // the preview's frame
    std::optional<QPoint> main_moved_to;  // the main window's new frame position, when it moves
    bool over_log = false;              // no room beside the main window
};
PreviewPlacement place_preview(const QRect& screen, const QRect& main_frame, QSize frame, QSize smallest,
                               const QRect& log_area, bool may_move_main);

}  // namespace vellumia
