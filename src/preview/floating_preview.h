#pragma once

#include <QPoint>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QCloseEvent;
class QEvent;
class QLabel;
class QPushButton;

namespace vellumia {

class PreviewCanvas;

// A separate, freely placed window that shows one result picture fitted to its size, reports
// every move and resize to its owner and tells it when it closes itself. It is a top-level
// window owned by `master` (destroyed with it), neither modal nor kept on top. It shows itself
// once control returns to the event loop, so a picture given straight after construction is
// fitted to the not yet laid-out canvas and then again by the resize events of the first show.
class FloatingPreview : public QWidget {
    Q_OBJECT

public:
    using GeometryCallback = std::function<void(const QString&)>;

    // `geometry_str` empty or not parseable: DEFAULT_PREVIEW_GEOMETRY.
    FloatingPreview(QWidget* master, GeometryCallback on_close = {}, GeometryCallback on_geometry_change = {},
                    const QString& geometry_str = {});
    ~FloatingPreview() override;

    // Never fails toward the caller; `silent` keeps a failure out of the info label. `source`
    // (where the picture came from) is named before the file name.
    void show_image(const QString& path, bool silent = false, const QString& source = {});
    // Forgets the last file and empties the canvas; the owner is not told.
    void clear();
    // The window's own close ("关闭预览" or the window manager): tells on_close, then goes away.
    void _on_close();
    // Runs for every move or resize of the window and every resize of a widget inside it; the
    // last file is fitted again only when the canvas has a new size.
    void _on_resize();

    // The smallest client size the window takes, which still shows a picture.
    static QSize smallest_size();

    // "{width}x{height}+{x}+{y}": client size, frame position.
    QString geometry_string() const;

    // For tests and the owner.
    QString info_text() const;
    std::optional<QString> last_path() const { return _last_path; }
    QSize displayed_size() const;     // size of the displayed picture; empty when none
    QPoint displayed_centre() const;  // where its centre stands on the canvas
    QWidget* canvas_widget() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set_info(const QString& text);

    GeometryCallback _on_close_cb;
    GeometryCallback _on_geometry_change_cb;
    QLabel* info_label_ = nullptr;
    QPushButton* close_button_ = nullptr;
    QPushButton* clear_button_ = nullptr;
    PreviewCanvas* canvas = nullptr;
    std::optional<QString> _last_path;
    QString _last_source;
    // The canvas (as the fit counts it) that the last file was last decoded for; a configure
    // event decodes again only when this changes.
    QSize fitted_canvas_;
    // Set once the window has started to go away; from then on it reports nothing.
    bool closing_by_self_ = false;
};

}  // namespace vellumia
