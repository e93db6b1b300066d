/*
 * Draws the sample pictures, performs the pretended edit and pads the result, in memory with Qt's
 * raster painting. Each sample goes from a backdrop through its own drawing function to encode,
 * and make_samples gathers the four; write_samples puts the same bytes on disk. edit_picture
 * decodes any picture Qt can read and gives back a JPEG, which pad_jpeg can then make bigger
 * without touching its pixels. The functions share no state, so calls do not affect one another.
 */
#include "stand_in/pictures.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <QBuffer>
#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>

#include <algorithm>
#include <random>

namespace vellumia::stand_in {

namespace {

// QBuffer lets QImage write into memory as if into a file. The quality runs from 0 to 100, and -1
// leaves the choice to Qt's default for the format.
std::string encode(const QImage& image, const char* format, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// A studio backdrop: a soft vertical gradient and the object's shadow on the floor.
QImage backdrop(int width, int height, const QColor& top, const QColor& bottom, QRectF shadow)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, height);
    sky.setColorAt(0, top);
    sky.setColorAt(1, bottom);
    p.fillRect(image.rect(), sky);
    // Drawn as a circle squashed by the painter, so the gradient lives in the circle's frame.
    const qreal radius = shadow.width() / 2;
    // The shadow fades from a partly transparent black in the middle to nothing at the rim, so it
    // has no hard edge against the backdrop.
    QRadialGradient blur(QPointF(0, 0), radius);
    blur.setColorAt(0, QColor(0, 0, 0, 110));
    blur.setColorAt(1, QColor(0, 0, 0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(blur);
    p.save();
    // Moving before scaling keeps the circle centred on the shadow. For the mug, 420 by 70, the
    // radius is 210 and the vertical scale 70 / 420 = 1/6, so a circle 420 high comes out 70 high.
    p.translate(shadow.center());
    p.scale(1.0, shadow.height() / shadow.width());
    p.drawEllipse(QPointF(0, 0), radius, radius);
    p.restore();
    return image;
}

QImage draw_mug()
{
    QImage image = backdrop(800, 800, QColor(236, 232, 226), QColor(208, 202, 194), QRectF(190, 610, 420, 70));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Runs from the left to the right edge of the body, x 230 to 530. The light stop at 0.45 falls
    // at x = 230 + 0.45 * 300 = 365, a little left of the middle, and makes the body look round.
    QLinearGradient glaze(230, 0, 530, 0);
    glaze.setColorAt(0, QColor(20, 96, 110));
    glaze.setColorAt(0.45, QColor(58, 160, 170));
    glaze.setColorAt(1, QColor(16, 80, 92));
    p.setPen(QPen(QColor(14, 70, 80), 34, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // QPainter counts angles in sixteenths of a degree, anticlockwise from three o'clock. The arc
    // starts at -80 degrees and spans 160, so it opens to the left, towards the body.
    p.drawArc(QRectF(470, 330, 150, 190), -80 * 16, 160 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(glaze);
    p.drawRoundedRect(QRectF(230, 270, 300, 380), 40, 40);
    p.setBrush(QColor(12, 60, 68));
    p.drawEllipse(QRectF(230, 245, 300, 60));
    p.setBrush(QColor(60, 38, 26));
    p.drawEllipse(QRectF(250, 256, 260, 40));
    return image;
}

QImage draw_bottle()
{
    QImage image = backdrop(600, 900, QColor(222, 234, 244), QColor(188, 204, 220), QRectF(170, 780, 260, 50));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The outline runs clockwise from the top left of the neck and mirrors itself about x = 300:
    // neck 260 and 340, body 180 and 420. A point changed on one side needs its twin changed too.
    QPainterPath glass;
    glass.moveTo(260, 150);
    glass.lineTo(340, 150);
    glass.lineTo(340, 260);
    glass.cubicTo(340, 300, 420, 310, 420, 380);
    glass.lineTo(420, 760);
    glass.quadTo(420, 800, 380, 800);
    glass.lineTo(220, 800);
    glass.quadTo(180, 800, 180, 760);
    glass.lineTo(180, 380);
    glass.cubicTo(180, 310, 260, 300, 260, 260);
    glass.closeSubpath();
    QLinearGradient green(180, 0, 420, 0);
    green.setColorAt(0, QColor(30, 90, 50));
    green.setColorAt(0.4, QColor(90, 170, 110));
    green.setColorAt(1, QColor(24, 72, 40));
    p.setPen(Qt::NoPen);
    p.setBrush(green);
    p.drawPath(glass);
    p.setBrush(QColor(180, 40, 40));
    p.drawRoundedRect(QRectF(252, 110, 96, 60), 10, 10);
    p.setBrush(QColor(246, 240, 224));
    // As wide as the body, 180 to 420, and placed where its sides are straight, between y 380 and
    // 760, so the label does not stick out.
    p.drawRect(QRectF(180, 470, 240, 200));
    p.setBrush(QColor(180, 40, 40));
    p.drawRect(QRectF(180, 520, 240, 24));
    return image;
}

QImage draw_sneaker()
{
    QImage image = backdrop(900, 600, QColor(248, 248, 246), QColor(226, 226, 222), QRectF(130, 440, 660, 70));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath upper;
    upper.moveTo(150, 430);
    upper.cubicTo(150, 330, 250, 300, 330, 290);
    upper.lineTo(420, 200);
    upper.cubicTo(470, 180, 520, 190, 540, 230);
    upper.cubicTo(600, 320, 720, 330, 770, 360);
    upper.cubicTo(800, 380, 800, 420, 790, 430);
    upper.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(210, 70, 50));
    p.drawPath(upper);
    p.setBrush(QColor(250, 250, 250));
    // Starts at y 420, above the upper's lower edge at 430, so the sole covers the seam.
    p.drawRoundedRect(QRectF(135, 420, 670, 50), 24, 24);
    p.setPen(QPen(QColor(250, 250, 250), 8, Qt::SolidLine, Qt::RoundCap));
    // Each lace lies 30 to the right of and 22 below the one before, following the slope of the
    // upper; the last goes from (520, 306) to (570, 291).
    for (int i = 0; i < 4; ++i)
        p.drawLine(QPointF(430 + i * 30, 240 + i * 22), QPointF(480 + i * 30, 225 + i * 22));
    p.setPen(QPen(QColor(40, 40, 40), 10, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(240, 395), QPointF(700, 395));
    return image;
}

QImage draw_watch()
{
    QImage image = backdrop(700, 700, QColor(238, 226, 206), QColor(214, 198, 172), QRectF(200, 600, 300, 50));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(92, 58, 36));
    // Painted first, so that the case drawn next covers the middle of the strap. The dial then
    // leaves a ring of steel 180 - 150 = 30 wide.
    p.drawRoundedRect(QRectF(285, 40, 130, 620), 30, 30);
    QRadialGradient steel(QPointF(320, 310), 220);
    steel.setColorAt(0, QColor(240, 240, 244));
    steel.setColorAt(1, QColor(120, 124, 132));
    p.setBrush(steel);
    p.drawEllipse(QPointF(350, 350), 180, 180);
    p.setBrush(QColor(24, 30, 48));
    p.drawEllipse(QPointF(350, 350), 150, 150);
    p.setPen(QPen(QColor(230, 230, 236), 6, Qt::SolidLine, Qt::RoundCap));
    for (int hour = 0; hour < 12; ++hour) {
        // Saving and restoring around each mark keeps the turns from adding up. For hour 3 the
        // turn is 90 degrees clockwise, which carries the outer end (0, -130) to (130, 0), so to
        // (480, 350) in the picture.
        p.save();
        p.translate(350, 350);
        p.rotate(hour * 30);
        p.drawLine(QPointF(0, -130), QPointF(0, -112));
        p.restore();
    }
    p.setPen(QPen(QColor(230, 230, 236), 10, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(350, 350), QPointF(350, 260));
    p.drawLine(QPointF(350, 350), QPointF(430, 390));
    return image;
}

// A plain QCoreApplication fails the cast, and so does having no application at all, since
// qobject_cast passes null through.
bool can_draw_text()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

// The cast to unsigned keeps the remainder in 0 to 359, the hues fromHsv takes, for a negative
// seed too. Seeds 360 apart share a colour: 7 and 367 both give hue 7.
QColor tint_for(std::int64_t seed)
{
    return QColor::fromHsv(static_cast<int>(static_cast<std::uint64_t>(seed) % 360), 150, 255);
}

}  // namespace

std::vector<SamplePicture> make_samples()
{
    return {
        {"mug.jpg", "image/jpeg", encode(draw_mug(), "JPG", 92)},
        {"bottle.png", "image/png", encode(draw_bottle(), "PNG", -1)},
        {"sneaker.jpg", "image/jpeg", encode(draw_sneaker(), "JPG", 92)},
        {"watch.png", "image/png", encode(draw_watch(), "PNG", -1)},
    };
}

std::optional<std::string> edit_picture(const std::string& input, std::int64_t seed, const std::string& prompt)
{
    QImage image;
    if (!image.loadFromData(reinterpret_cast<const uchar*>(input.data()), static_cast<int>(input.size())))
        return std::nullopt;
    // One known format for everything that follows: QPainter cannot paint on palette images, and
    // JPEG has no transparency to keep.
    image = image.convertToFormat(QImage::Format_RGB32);

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Multiplying scales each channel by the tint's share of 255, so white takes on the tint and
    // black stays black. A channel of 200 under a tint channel of 105 becomes about 82.
    p.setCompositionMode(QPainter::CompositionMode_Multiply);
    p.fillRect(image.rect(), tint_for(seed));
    // Back to normal painting before the caption, as white text multiplied onto the band would
    // leave no trace.
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);

    // A tenth of the height, but 16 pixels at the least: 80 for a picture 800 high, 16 for one 100
    // high. The font below takes 11/20 of that, 44 pixels for a band of 80.
    const int band = std::max(16, image.height() / 10);
    const QRect caption(0, image.height() - band, image.width(), band);
    p.fillRect(caption, QColor(0, 0, 0, 150));
    if (can_draw_text()) {
        QFont font;
        font.setPixelSize(std::max(9, band * 11 / 20));
        p.setFont(font);
        p.setPen(Qt::white);
        const QString start = QString::fromUtf8(prompt.data(), static_cast<qsizetype>(prompt.size()));
        // The arg call with two values fills both places in one pass, so a "%1" inside the prompt
        // is left as text.
        const QString text = QStringLiteral("seed %1 · %2").arg(QString::number(seed), start);
        const QRect inner = caption.adjusted(band / 3, 0, -band / 3, 0);
        p.drawText(inner, Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(font).elidedText(text, Qt::ElideRight, inner.width()));
    }
    // Finishes painting before the image is read for encoding.
    p.end();
    return encode(image, "JPG", 90);
}

std::string pad_jpeg(std::string jpeg, std::size_t target_size)
{
    const bool is_jpeg = jpeg.size() >= 2 && static_cast<unsigned char>(jpeg[0]) == 0xFF &&
                         static_cast<unsigned char>(jpeg[1]) == 0xD8;
    if (!is_jpeg || jpeg.size() >= target_size)
        return jpeg;
    constexpr std::size_t MAX_DATA = 65533;  // a segment's length field counts itself
    // The fixed start value makes the same picture and target give the same bytes.
    std::minstd_rand noise(7);  // incompressible, so no transfer encoding shrinks the padding
    std::string padding;
    std::size_t missing = target_size - jpeg.size();
    while (missing > 0) {
        // A segment costs 4 bytes besides its data: two of marker, two of length. With 100
        // missing, data is 96 and the file grows by exactly 100; with 3 missing, the smallest
        // segment still adds 5. For 100000 the first segment adds 65537 and a second the remaining
        // 34463.
        const std::size_t data = std::clamp<std::size_t>(missing > 4 ? missing - 4 : 1, 1, MAX_DATA);
        const std::size_t length = data + 2;
        padding += '\xFF';
        padding += '\xFE';
        // High byte first, as JPEG wants it. The noise after it may contain 0xFF, which does no
        // harm because decoders skip the segment by this length.
        padding += static_cast<char>(length >> 8);
        padding += static_cast<char>(length & 0xFF);
        for (std::size_t i = 0; i < data; ++i)
            padding += static_cast<char>(noise() & 0xFF);
        // The last segment can be bigger than what is missing, and a plain subtraction would then
        // wrap the unsigned count round and keep the loop going.
        missing -= std::min(missing, data + 4);
    }
    jpeg.insert(2, padding);
    return jpeg;
}

std::vector<std::string> write_samples(const std::string& dir)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::u8path(dir), error);
    if (error)
        throw std::runtime_error("cannot create " + dir + ": " + error.message());
    std::vector<std::string> paths;
    for (const SamplePicture& sample : make_samples()) {
        const std::string name = dir + "/" + sample.name;
        std::ofstream out(std::filesystem::u8path(name), std::ios::binary | std::ios::trunc);
        out.write(sample.bytes.data(), static_cast<std::streamsize>(sample.bytes.size()));
        // Closed before the check, because the last buffered bytes are written here and a full
        // disk may show up no earlier. Files written before a failure stay where they are.
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + name);
        paths.push_back(name);
    }
    return paths;
}

}  // namespace vellumia::stand_in
