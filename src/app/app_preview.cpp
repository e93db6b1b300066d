// The main window's side of the preview: when the floating window exists, what it shows and
// where it opens.
#include "app/app.h"

#include "core/constants.h"
#include "preview/floating_preview.h"
#include "preview/preview_fit.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QMargins>
#include <QScreen>

namespace vellumia {

namespace {

bool file_exists(const std::optional<QString>& path)
{
    return path && !path->isEmpty() && QFileInfo::exists(*path);
}

// Where a new preview window opens. The settings' default place lies over the key and URL fields
// of a centred main window, so a preview that has never been placed (nothing saved yet, or the
// default saved by a run that never showed the window) opens at the default size beside the main
// window. Any other remembered geometry is used as it is.
QString opening_geometry(const QWidget& main, const QString& remembered)
{
    const QString fallback = QString::fromLatin1(DEFAULT_PREVIEW_GEOMETRY);
    QScreen* screen = main.screen();
    if (remembered != fallback || !screen)
        return remembered;
    const Geometry size = *parse_geometry(fallback);
    // The preview's frame is not known before it is shown; the main window's is the best guess.
    const QRect frame = main.frameGeometry();
    const QRect client = main.geometry();
    const QMargins decoration(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                              frame.bottom() - client.bottom());
    const QSize frame_size(size.width + decoration.left() + decoration.right(),
                           size.height + decoration.top() + decoration.bottom());
    const QPoint at = place_beside(screen->availableGeometry(), frame, frame_size);
    return format_geometry({size.width, size.height, at.x(), at.y()});
}

}  // namespace

void App::_open_preview()
{
    // A QPointer reads null once the window is destroyed, so a stale one counts as no window.
    if (preview_win) {
        if (preview_win->isMinimized())
            preview_win->setWindowState(preview_win->windowState() & ~Qt::WindowMinimized);
        preview_win->raise();
        // Silent: a picture that no longer loads leaves the window as it is.
        if (file_exists(_preview_last_path))
            preview_win->show_image(*_preview_last_path, true);
        return;
    }
    preview_win = new FloatingPreview(
        this, [this](const QString& geometry) { _on_preview_closed_by_user(geometry); },
        [this](const QString& geometry) { _on_preview_geometry_change(geometry); },
        opening_geometry(*this, _preview_geometry));
    if (file_exists(_preview_last_path))
        preview_win->show_image(*_preview_last_path, true);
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
    const bool auto_preview = var_auto_preview && var_auto_preview->isChecked();
    if (auto_preview && !preview_win)
        _open_preview();
    if (preview_win)
        preview_win->show_image(path, false);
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
