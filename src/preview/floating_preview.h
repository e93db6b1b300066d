#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace vellumia {

class PreviewCanvas;

// A separate, freely placed window that shows one result picture fitted to its size, reports
// every move and resize to its owner and tells it when it closes itself.
class FloatingPreview : public QWidget {
    Q_OBJECT

public:
    using GeometryCallback = std::function<void(const QString&)>;

    FloatingPreview(QWidget* master, GeometryCallback on_close = {}, GeometryCallback on_geometry_change = {},
                    const QString& geometry_str = {});
    ~FloatingPreview() override;

    void show_image(const QString& path, bool silent = false);
    void clear();
    void _on_close();
    void _on_resize();

    QString geometry_string() const;  // client size, frame position

    // For tests and the owner.
    QString info_text() const;
    std::optional<QString> last_path() const { return _last_path; }
    QSize displayed_size() const;    // size of the displayed picture; empty when none
    QPoint displayed_centre() const; // where its centre stands on the canvas
    QWidget* canvas_widget() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    GeometryCallback _on_close_cb;
    GeometryCallback _on_geometry_change_cb;
    QLabel* info_label_ = nullptr;
    PreviewCanvas* canvas = nullptr;
    std::optional<QString> _last_path;
    bool closing_by_self_ = false;
};

}  // namespace vellumia
