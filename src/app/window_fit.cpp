/*
 * Works out the size and place of a window: the client size is cut to the room inside the frame,
 * then the framed whole is centred in the free area.
 */
#include "app/window_fit.h"

#include <algorithm>

namespace vellumia {

WindowFit fit_window(const QRect& available, const QMargins& frame, QSize wanted, QSize minimum)
{
    const QSize room(std::max(1, available.width() - frame.left() - frame.right()),
                     std::max(1, available.height() - frame.top() - frame.bottom()));
    WindowFit fit;
    fit.size = wanted.boundedTo(room);
    // Bounded by the fitted size, so the minimum never exceeds it: 900 with a fitted 800 becomes
    // 800.
    fit.minimum = minimum.boundedTo(fit.size);
    const QSize outer(fit.size.width() + frame.left() + frame.right(), fit.size.height() + frame.top() + frame.bottom());
    fit.frame_pos = QPoint(available.x() + (available.width() - outer.width()) / 2,
                           available.y() + (available.height() - outer.height()) / 2);
    return fit;
}

bool fits_inside(const QRect& available, const QRect& frame_rect) { return available.contains(frame_rect); }

}  // namespace vellumia
