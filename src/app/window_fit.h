#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <optional>

namespace vellumia {

// Size, minimum size and frame position of a main window on a screen whose free area is
// `available` (the screen less task bars), for a window that would like `wanted` and no less than
// `minimum`. `frame` is the window manager's decoration around the client area. Where the wanted
// size does not fit, the window takes the free area and its minimum shrinks with it, so that
// maximised or not it never reaches past the screen.
struct WindowFit {
    QSize size;
    QSize minimum;
    QPoint frame_pos;
};
WindowFit fit_window(const QRect& available, const QMargins& frame, QSize wanted, QSize minimum);

// Whether a frame of `frame_rect` lies wholly inside `available`.
bool fits_inside(const QRect& available, const QRect& frame_rect);

}  // namespace vellumia
