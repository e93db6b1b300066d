// The main window's side of the preview: when the floating window exists, what it shows and
// where it opens.
#include "app/app.h"
#include "app/input_form.h"
#include "app/log_view.h"

#include "core/constants.h"
#include "preview/floating_preview.h"
#include "preview/preview_fit.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QMargins>
#include <QGuiApplication>
#include <QGroupBox>
#include <QScreen>

namespace vellumia {

namespace {

bool file_exists(const std::optional<QString>& path)
{
    return path && !path->isEmpty() && QFileInfo::exists(*path);
}

// The decoration the window manager draws around a window, as the main window has it.
QMargins decoration_of(const QWidget& window)
{
    const QRect frame = window.frameGeometry();
    const QRect client = window.geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

// A picture still shows in a canvas of this client size, below the window's top bar.
constexpr QSize SMALLEST_OVER_LOG(240, 170);

bool on_some_screen(const QRect& frame)
{
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->availableGeometry().contains(frame))
            return true;
    }
    return false;
}

}  // namespace

// Where a new preview window opens. A place the operator gave it (a geometry remembered in this
// run or saved by an earlier one) is kept while it lies on a screen. A window that has never been
// placed (nothing saved yet, or the settings' default saved by a run that never showed it), or
// whose place is off every screen, opens where it covers none of the main window's controls:
// beside it, moving the main window aside if that makes room, else at its smallest over the log.
App::PreviewOpening App::_preview_opening() const
{
    PreviewOpening opening;
    opening.geometry = _preview_geometry;
    const QString fallback = QString::fromLatin1(DEFAULT_PREVIEW_GEOMETRY);
    const QMargins decoration = decoration_of(*this);
    const auto frame_of = [&](const Geometry& g) {
        return QRect(g.x, g.y, g.width + decoration.left() + decoration.right(),
                     g.height + decoration.top() + decoration.bottom());
    };
    const std::optional<Geometry> remembered = parse_geometry(_preview_geometry);
    QScreen* screen = this->screen();
    if (!screen || (remembered && _preview_geometry != fallback && on_some_screen(frame_of(*remembered))))
        return opening;

    const Geometry size = *parse_geometry(fallback);
    const QSize grown(decoration.left() + decoration.right(), decoration.top() + decoration.bottom());
    const QSize frame_size = QSize(size.width, size.height) + grown;
    const QRect log_area(grp_log->mapTo(this, QPoint(0, 0)) + geometry().topLeft(), grp_log->size());
    // Over the log it takes no more than the log's own area, down to what still shows a picture.
    const QSize smallest =
        (FloatingPreview::smallest_size() + grown).boundedTo(log_area.size()).expandedTo(SMALLEST_OVER_LOG + grown);
    const PreviewPlacement placed = place_preview(screen->availableGeometry(), frameGeometry(), frame_size, smallest,
                                                  log_area, _preview_geometry == fallback || !remembered);
    opening.main_moved_to = placed.main_moved_to;
    opening.over_log = placed.over_log;
    const QSize client = placed.frame.size() - grown;
    opening.geometry = format_geometry({client.width(), client.height(), placed.frame.x(), placed.frame.y()});
    return opening;
}

void App::_open_preview_at_start()
{
    // Empty, over the log, it would only hide it: the first result opens it there instead.
    if (preview_win || _preview_opening().over_log)
        return;
    _open_preview();
}

void App::_open_preview()
{
    // A QPointer reads null once the window is destroyed, so a stale one counts as no window.
    if (preview_win) {
        if (preview_win->isMinimized())
            preview_win->setWindowState(preview_win->windowState() & ~Qt::WindowMinimized);
        preview_win->raise();
        // Silent: a picture that no longer loads leaves the window as it is.
        if (file_exists(_preview_last_path))
            preview_win->show_image(*_preview_last_path, true, _preview_caption(*_preview_last_path));
        return;
    }
    const PreviewOpening opening = _preview_opening();
    if (opening.main_moved_to)
        move(*opening.main_moved_to);
    preview_win = new FloatingPreview(
        this, [this](const QString& geometry) { _on_preview_closed_by_user(geometry); },
        [this](const QString& geometry) { _on_preview_geometry_change(geometry); }, opening.geometry);
    // Placed over the log it may be smaller than the window's usual minimum, and so may the place
    // it comes back to, down to what still shows a picture.
    if (const auto g = parse_geometry(opening.geometry)) {
        const QSize wanted = QSize(g->width, g->height).expandedTo(SMALLEST_OVER_LOG);
        if (wanted.width() < preview_win->minimumWidth() || wanted.height() < preview_win->minimumHeight()) {
            preview_win->setMinimumSize(preview_win->minimumSize().boundedTo(wanted));
            preview_win->resize(wanted);
        }
    }
    if (file_exists(_preview_last_path))
        preview_win->show_image(*_preview_last_path, true, _preview_caption(*_preview_last_path));
}

void App::_close_preview()
{
    if (preview_win) {
        _preview_geometry = preview_win->geometry_string();
        // Not from inside the window's own handlers, so it can go at once; it tells nobody.
        delete preview_win.data();
    }
    preview_win = nullptr;
}

void App::_clear_preview()
{
    _preview_last_path.reset();
    if (preview_win)
        preview_win->clear();
}

void App::_show_image_preview(const QString& path)
{
    _preview_last_path = path;
    // Without the check box (a form not built) automatic preview counts as off.
    const bool auto_preview = form_ && form_->auto_preview();
    if (auto_preview && !preview_win)
        _open_preview();
    if (preview_win)
        preview_win->show_image(path, false, _preview_caption(path));
}

void App::_on_preview_closed_by_user(const QString& geometry_str)
{
    if (!geometry_str.isEmpty())
        _preview_geometry = geometry_str;
    preview_win = nullptr;
}

void App::_on_preview_geometry_change(const QString& geometry_str)
{
    if (!geometry_str.isEmpty())
        _preview_geometry = geometry_str;
}

}  // namespace vellumia
