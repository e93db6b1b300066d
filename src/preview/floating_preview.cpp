#include "preview/floating_preview.h"

#include "core/constants.h"
#include "preview/picture_decode.h"
#include "preview/preview_fit.h"

#include <QCloseEvent>
#include <QColor>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <utility>

namespace vellumia {

namespace {

constexpr int MIN_WIDTH = 420;
constexpr int MIN_HEIGHT = 320;
constexpr int OUTER_MARGIN = 8;
constexpr int TOP_BAR_GAP = 6;
constexpr int BUTTON_GAP = 4;
constexpr int INFO_WIDTH_CHARS = 42;

const QString NO_PREVIEW_TEXT = QStringLiteral("暂无预览");

// Asks for 42 characters of width; the bar gives it all the extra width, and at the window's
// minimum size the text is clipped rather than pushing the buttons out.
class InfoLabel : public QLabel {
public:
    explicit InfoLabel(QWidget* parent) : QLabel(parent) {}

    QSize sizeHint() const override
    {
        QSize hint = QLabel::sizeHint();
        hint.setWidth(fontMetrics().averageCharWidth() * INFO_WIDTH_CHARS + contentsMargins().left()
                      + contentsMargins().right());
        return hint;
    }
};

// The picture at exactly the size the canvas fits it to.
QImage decode_fitted(const QString& path, QSize canvas_size, QString* error)
{
    return decode_scaled(path, [&](QSize stored) { return fit_size(stored, canvas_size); }, error);
}

}  // namespace

// The dark drawing area: one picture, its centre at a recorded point.
class PreviewCanvas : public QWidget {
public:
    explicit PreviewCanvas(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setFocusPolicy(Qt::NoFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }

    void set_picture(QPixmap pixmap, QPoint centre)
    {
        pixmap_ = std::move(pixmap);
        centre_ = centre;
        update();
    }

    void clear_picture()
    {
        pixmap_ = QPixmap();
        centre_ = QPoint();
        update();
    }

    QSize picture_size() const { return pixmap_.isNull() ? QSize() : pixmap_.size(); }
    QPoint centre() const { return centre_; }

    QSize sizeHint() const override { return {0, 0}; }
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.fillRect(event->rect(), QColor(0x1f, 0x1f, 0x1f));
        if (!pixmap_.isNull())
            painter.drawPixmap(centre_ - QPoint(pixmap_.width() / 2, pixmap_.height() / 2), pixmap_);
    }

private:
    QPixmap pixmap_;
    QPoint centre_;
};

FloatingPreview::FloatingPreview(QWidget* master, GeometryCallback on_close, GeometryCallback on_geometry_change,
                                 const QString& geometry_str)
    : QWidget(master, Qt::Window),
      _on_close_cb(std::move(on_close)),
      _on_geometry_change_cb(std::move(on_geometry_change))
{
    setWindowTitle(QStringLiteral("预览窗口"));
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(OUTER_MARGIN, OUTER_MARGIN, OUTER_MARGIN, OUTER_MARGIN);
    outer->setSpacing(TOP_BAR_GAP);

    auto* top_bar = new QHBoxLayout;
    top_bar->setContentsMargins(0, 0, 0, 0);
    top_bar->setSpacing(0);
    info_label_ = new InfoLabel(this);
    info_label_->setObjectName(QStringLiteral("preview_info_label"));
    info_label_->setTextFormat(Qt::PlainText);  // file names may contain markup characters
    info_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    info_label_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    info_label_->setText(NO_PREVIEW_TEXT);
    top_bar->addWidget(info_label_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    close_button_ = new QPushButton(QStringLiteral("关闭预览"), this);
    close_button_->setObjectName(QStringLiteral("preview_close_button"));
    clear_button_ = new QPushButton(QStringLiteral("清空预览"), this);
    clear_button_->setObjectName(QStringLiteral("preview_clear_button"));
    buttons->addWidget(close_button_);
    buttons->addSpacing(BUTTON_GAP);
    buttons->addWidget(clear_button_);
    top_bar->addLayout(buttons);
    outer->addLayout(top_bar);

    canvas = new PreviewCanvas(this);
    canvas->setObjectName(QStringLiteral("preview_canvas"));
    outer->addWidget(canvas, 1);

    connect(close_button_, &QPushButton::clicked, this, &FloatingPreview::_on_close);
    connect(clear_button_, &QPushButton::clicked, this, &FloatingPreview::clear);
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);

    Geometry g;
    if (auto parsed = parse_geometry(geometry_str))
        g = *parsed;
    else
        g = *parse_geometry(QString::fromLatin1(DEFAULT_PREVIEW_GEOMETRY));
    resize(g.width, g.height);
    move(g.x, g.y);  // a window's position is that of its frame, which is what geometry_string reports

    QTimer::singleShot(0, this, [this] {
        if (!closing_by_self_)
            show();
    });
}

QSize FloatingPreview::smallest_size() { return {MIN_WIDTH, MIN_HEIGHT}; }

FloatingPreview::~FloatingPreview()
{
    // Destroyed by its owner: nobody is told, and the children's last events find no callbacks.
    closing_by_self_ = true;
    _on_close_cb = {};
    _on_geometry_change_cb = {};
}

void FloatingPreview::show_image(const QString& path, bool silent, const QString& source)
{
    _last_path = path;
    _last_source = source;
    fitted_canvas_ = effective_canvas(canvas->size());
    QString error;
    QImage image;
    try {
        image = decode_fitted(path, canvas->size(), &error);
    } catch (const std::exception& e) {
        image = QImage();
        error = QString::fromUtf8(e.what());
    }
    if (image.isNull()) {
        // The previous picture stays: only a complete new one replaces it.
        if (!silent)
            set_info(QStringLiteral("预览失败：") + error);
        return;
    }
    canvas->set_picture(QPixmap::fromImage(std::move(image)), fit_centre(canvas->size()));
    // Where it came from first: the file name is the service's random one, and the bar is narrow.
    const QString name = shorten_name(QFileInfo(path).fileName());
    set_info(source.isEmpty() ? name : shorten_name(source) + QStringLiteral("  |  ") + name);
    info_label_->setToolTip(source.isEmpty() ? QString() : source + u'\n' + QFileInfo(path).fileName());
}

void FloatingPreview::clear()
{
    _last_path.reset();
    _last_source.clear();
    info_label_->setToolTip({});
    fitted_canvas_ = QSize();
    canvas->clear_picture();
    set_info(NO_PREVIEW_TEXT);
}

void FloatingPreview::_on_close()
{
    if (closing_by_self_)
        return;
    closing_by_self_ = true;
    if (_on_close_cb) {
        try {
            _on_close_cb(geometry_string());
        } catch (...) {
            // A failing owner must not keep the window open.
        }
    }
    hide();
    // Later, because this runs inside the button's click or the close event of this very window.
    deleteLater();
}

void FloatingPreview::_on_resize()
{
    if (closing_by_self_)
        return;
    if (_on_geometry_change_cb) {
        try {
            _on_geometry_change_cb(geometry_string());
        } catch (...) {
            // The picture is fitted again whatever the owner did with the geometry.
        }
    }
    // A move, or a resize that leaves the canvas as it was, would fit the picture to the same box
    // again: decoding a large picture on every step of a drag stalls the window.
    if (effective_canvas(canvas->size()) == fitted_canvas_)
        return;
    if (_last_path && QFileInfo::exists(*_last_path))
        show_image(*_last_path, true, _last_source);
}

QString FloatingPreview::geometry_string() const
{
    const QPoint frame = pos();
    return format_geometry({width(), height(), frame.x(), frame.y()});
}

QString FloatingPreview::info_text() const
{
    return info_label_->text();
}

QSize FloatingPreview::displayed_size() const
{
    return canvas->picture_size();
}

QPoint FloatingPreview::displayed_centre() const
{
    return canvas->centre();
}

QWidget* FloatingPreview::canvas_widget() const
{
    return canvas;
}

void FloatingPreview::set_info(const QString& text)
{
    info_label_->setText(text);
}

void FloatingPreview::closeEvent(QCloseEvent* event)
{
    event->accept();
    _on_close();
}

bool FloatingPreview::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
        _on_resize();
    return handled;
}

bool FloatingPreview::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize && watched != this && watched->isWidgetType())
        _on_resize();
    return QWidget::eventFilter(watched, event);
}

}  // namespace vellumia
