// show_image of a 6000 x 4000 JPEG on an 800 x 600 canvas, beside decoding the whole picture and
// shrinking it to the same size with smooth scaling. The verdict picture is a studio product shot
// as the service returns them (clean, no sensor noise); a detailed photo is measured as well,
// because the share of the work that no reduced decode can skip (reading every coefficient of
// the file) grows with the file's detail.

#include "bench_util.h"

#include "preview/floating_preview.h"
#include "preview/preview_fit.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace vellumia;
using namespace vellumia::bench;

constexpr const char* NAME = "3 preview";
constexpr QSize PICTURE(6000, 4000);
// The width is the tighter side for this picture: 800 / 6000 is less than 600 / 4000, so a fit
// that keeps the proportions comes to about 800 x 533.
constexpr QSize CANVAS(800, 600);
// An odd number, so that the median is one of the measured times.
constexpr int REPEATS = 9;

// A bottle with a printed label on a studio sweep, its shadow, and a few leaves beside it.
QImage product_shot()
{
    const int w = PICTURE.width();
    const int h = PICTURE.height();
    // A new QImage holds undefined pixels, so the opaque sweep must fill the whole rectangle
    // before anything translucent is drawn on it.
    QImage image(PICTURE, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sweep(0, 0, 0, h);
    sweep.setColorAt(0, QColor(232, 234, 238));
    sweep.setColorAt(0.62, QColor(250, 250, 251));
    sweep.setColorAt(1, QColor(214, 216, 220));
    p.fillRect(image.rect(), sweep);
    // The gradient is a circle of radius 1320, but the ellipse painted with it is only 240 high
    // from its centre. It fades out towards the sides, while at the top and bottom edges the alpha
    // is still about 90 of 110.
    QRadialGradient shadow(w / 2, h * 0.86, w * 0.22);
    shadow.setColorAt(0, QColor(0, 0, 0, 110));
    shadow.setColorAt(1, QColor(0, 0, 0, 0));
    // Stays in force for the shadow, bottle, cap and label, which therefore have no outline; the
    // text sets a pen again.
    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    p.drawEllipse(QPointF(w / 2, h * 0.86), w * 0.22, h * 0.06);

    // The gradient spans the body, x 2300 to 3700, and the neck shares it, so the highlight at
    // 0.45 (x = 2930) runs straight through both.
    QLinearGradient glass(2300, 0, 3700, 0);
    glass.setColorAt(0, QColor(20, 70, 60));
    glass.setColorAt(0.3, QColor(70, 150, 125));
    glass.setColorAt(0.45, QColor(190, 235, 215));
    glass.setColorAt(0.55, QColor(80, 160, 135));
    glass.setColorAt(1, QColor(15, 55, 45));
    QPainterPath bottle;
    bottle.addRoundedRect(2300, 1100, 1400, 2400, 260, 260);
    bottle.addRoundedRect(2750, 500, 500, 700, 90, 90);
    p.setBrush(glass);
    // Body and neck overlap between y 1100 and 1200. Under the path's default odd-even fill that
    // strip would stay empty; simplified() merges the two into one outline.
    p.drawPath(bottle.simplified());
    QLinearGradient cap(2700, 0, 3300, 0);
    cap.setColorAt(0, QColor(60, 45, 30));
    cap.setColorAt(0.4, QColor(200, 170, 120));
    cap.setColorAt(1, QColor(50, 35, 20));
    p.setBrush(cap);
    p.drawRoundedRect(2700, 320, 600, 330, 40, 40);

    p.setBrush(QColor(246, 240, 226));
    p.drawRect(2300, 1900, 1400, 900);
    // Text is drawn with the pen, so it would be invisible if NoPen were still set.
    p.setPen(QColor(40, 40, 40));
    QFont font;
    // Pixel sizes keep the lettering the same size whatever the screen's resolution.
    font.setPixelSize(150);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRect(2300, 1950, 1400, 250), Qt::AlignCenter, QStringLiteral("VELLUMIA"));
    font.setPixelSize(60);
    font.setBold(false);
    p.setFont(font);
    // The last line starts at 2230 + 6 * 75 = 2680 and is 70 high, so the block ends at 2750,
    // inside the label's lower edge at 2800.
    for (int i = 0; i < 7; ++i)
        p.drawText(QRect(2380, 2230 + i * 75, 1240, 70), Qt::AlignLeft,
                   QStringLiteral("Natural botanical extract  ·  500 ml  ·  lot 2024-%1").arg(100 + i));

    // A fixed seed, so that the file to decode does not change from run to run.
    QRandomGenerator random(5);
    for (int i = 0; i < 14; ++i) {
        QRadialGradient leaf(0, 0, 420);
        leaf.setColorAt(0, QColor(110, 170, 70));
        leaf.setColorAt(1, QColor(40, 90, 30));
        p.save();
        // Even leaves are centred at x 900 to 1999, odd ones 3300 further right, which puts seven
        // on each side of the bottle.
        p.translate(900 + random.bounded(1100) + (i % 2) * 3300, 2400 + random.bounded(1000));
        p.rotate(random.bounded(360));
        p.setPen(QPen(QColor(30, 70, 20), 6));
        p.setBrush(leaf);
        p.drawEllipse(QPointF(0, 0), 420, 150);
        p.drawLine(-400, 0, 400, 0);
        // Undoes the translation and rotation, which would otherwise add up from leaf to leaf.
        p.restore();
    }
    // Ends painting before the image is returned; the painter would otherwise still be active on
    // it while the return value is made.
    p.end();
    return image;
}

// Thousands of outlined, overlapping shapes over a gradient: detail everywhere, as in a busy scene.
QImage detailed_photo()
{
    QImage image(PICTURE, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, PICTURE.width(), PICTURE.height());
    sky.setColorAt(0, QColor(40, 90, 160));
    sky.setColorAt(0.5, QColor(230, 200, 150));
    sky.setColorAt(1, QColor(60, 40, 30));
    p.fillRect(image.rect(), sky);
    p.setRenderHint(QPainter::Antialiasing);
    QRandomGenerator random(42);
    for (int i = 0; i < 3000; ++i) {
        // Alpha 90 of 255 lets the shapes beneath show through, so overlaps add further colours
        // and edges.
        const QColor colour(random.bounded(256), random.bounded(256), random.bounded(256), 90);
        const int r = 10 + random.bounded(300);
        p.setBrush(colour);
        p.setPen(QPen(colour.darker(), 3));
        p.drawEllipse(QPoint(random.bounded(PICTURE.width()), random.bounded(PICTURE.height())), r, r);
    }
    p.end();
    return image;
}

// Grows the window until its canvas is exactly CANVAS.
bool fit_canvas(FloatingPreview& preview)
{
    // The window's own frame and controls take an unknown share of its size, so the loop corrects
    // by the difference: a canvas of 760 x 540 makes the window 40 wider and 60 higher. Events are
    // processed first, so that the layout has settled before the canvas is measured. A layout that
    // never reaches the size ends after 20 attempts.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QApplication::processEvents();
        const QSize now = preview.canvas_widget()->size();
        if (now == CANVAS)
            return true;
        preview.resize(preview.size() + (CANVAS - now));
    }
    return preview.canvas_widget()->size() == CANVAS;
}

std::string size_text(QSize s)
{
    return std::to_string(s.width()) + " x " + std::to_string(s.height());
}

// A ratio below 1 means show_image was faster: medians of 20 ms and 200 ms give 0.1.
struct Measured {
    double ratio = 0.0;
    bool same_size = false;
};

// show_image and the baseline alternate, so that both see the same load on the machine.
Measured measure(FloatingPreview& preview, const QString& path, const char* label)
{
    std::vector<double> shown_ms;
    std::vector<double> full_ms;
    QSize full_size;
    for (int i = 0; i < REPEATS; ++i) {
        auto start = Clock::now();
        preview.show_image(path);
        shown_ms.push_back(ms_since(start));
        QApplication::processEvents();  // painting is no part of either figure

        start = Clock::now();
        QImageReader reader(path);
        reader.setAutoTransform(false);
        QImage whole = reader.read();
        // fit_size has already settled both sides, so the scaling must take them exactly and not
        // fit a second time.
        whole = whole.scaled(fit_size(whole.size(), CANVAS), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        full_ms.push_back(ms_since(start));
        full_size = whole.size();
    }
    const QSize shown = preview.displayed_size();
    const double shown_median = median(shown_ms);
    const double full_median = median(full_ms);
    Measured m;
    m.ratio = full_median > 0 ? shown_median / full_median : 0.0;
    // The check for an empty size matters when nothing could be read: two empty sizes would be
    // equal and pass as a match.
    m.same_size = shown == full_size && !shown.isEmpty();

    const std::string tag = std::string(label) + ": ";
    // Returns a temporary string, so its c_str() is valid only within the figure call that uses
    // it.
    const auto name = [&tag](const char* what) { return tag + what; };
    figure(NAME, name("file").c_str(), size_text(PICTURE) + " JPEG, " +
                                           std::to_string(QFileInfo(path).size() / 1024) + " KB");
    figure(NAME, name("show_image ms").c_str(), join(shown_ms));
    figure(NAME, name("full decode + smooth ms").c_str(), join(full_ms));
    figure(NAME, name("show_image (median)").c_str(), shown_median, "ms");
    figure(NAME, name("full decode + smooth (median)").c_str(), full_median, "ms");
    figure(NAME, name("shown / baseline size").c_str(), size_text(shown) + " / " + size_text(full_size));
    figure(NAME, name("ratio show_image / baseline").c_str(), m.ratio, "");
    return m;
}

}  // namespace

int main(int argc, char** argv)
{
    // Must exist before the pictures are drawn, since product_shot uses fonts.
    QApplication app(argc, argv);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vellumia-bench-preview-XXXXXX"));
    const QString product = dir.filePath(QStringLiteral("seededit_1700000000_prod01.jpeg"));
    const QString detailed = dir.filePath(QStringLiteral("seededit_1700000000_dtl001.jpeg"));
    // Drawing and encoding happen here, outside every timed section.
    if (!product_shot().save(product, "JPG", 90) || !detailed_photo().save(detailed, "JPG", 90)) {
        std::fprintf(stderr, "cannot write the test pictures\n");
        return 2;
    }

    FloatingPreview preview(nullptr);
    QApplication::processEvents();  // the window shows itself from the event loop
    // Both timed paths depend on the canvas size, so without the exact size there is nothing to
    // compare. Set-up failures return 2 and never reach the verdict.
    if (!fit_canvas(preview)) {
        std::fprintf(stderr, "the canvas does not take 800 x 600\n");
        return 2;
    }
    figure(NAME, "canvas", size_text(preview.canvas_widget()->size()));
    const Measured shot = measure(preview, product, "product shot");
    const Measured busy = measure(preview, detailed, "detailed photo");
    figure(NAME, "detailed photo", std::string(busy.same_size ? "same shown size" : "SIZE DIFFERS") +
                                       "; reported, not judged");
    // Only the product shot decides; the detailed photo's size and ratio have no effect on the
    // result.
    return verdict(NAME, shot.same_size && shot.ratio <= 0.25,
                   "product shot: ratio <= 0.25 and the same shown size");
}
