// show_image of a 6000 x 4000 JPEG on an 800 x 600 canvas, beside decoding the whole picture and
// shrinking it to the same size with smooth scaling.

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
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace vellumia;
using namespace vellumia::bench;

constexpr const char* NAME = "3 preview";
constexpr QSize PICTURE(6000, 4000);
constexpr QSize CANVAS(800, 600);
constexpr int REPEATS = 7;

// A photo-like picture: smooth gradients with many soft shapes, so the JPEG holds real detail.
void write_picture(const QString& path)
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
        const QColor colour(random.bounded(256), random.bounded(256), random.bounded(256), 90);
        const int r = 10 + random.bounded(300);
        p.setBrush(colour);
        p.setPen(QPen(colour.darker(), 3));
        p.drawEllipse(QPoint(random.bounded(PICTURE.width()), random.bounded(PICTURE.height())), r, r);
    }
    p.end();
    if (!image.save(path, "JPG", 90))
        throw std::runtime_error("cannot write the test picture");
}

// Grows the window until its canvas is exactly CANVAS.
bool fit_canvas(FloatingPreview& preview)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        QApplication::processEvents();
        const QSize now = preview.canvas_widget()->size();
        if (now == CANVAS)
            return true;
        preview.resize(preview.size() + (CANVAS - now));
    }
    return preview.canvas_widget()->size() == CANVAS;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vellumia-bench-preview-XXXXXX"));
    const QString path = dir.filePath(QStringLiteral("seededit_1700000000_bench1.jpeg"));
    write_picture(path);

    FloatingPreview preview(nullptr);
    QApplication::processEvents();  // the window shows itself from the event loop
    if (!fit_canvas(preview)) {
        std::fprintf(stderr, "the canvas does not take 800 x 600\n");
        return 2;
    }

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
        whole = whole.scaled(fit_size(whole.size(), CANVAS), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        full_ms.push_back(ms_since(start));
        full_size = whole.size();
    }

    const QSize shown = preview.displayed_size();
    const double shown_median = median(shown_ms);
    const double full_median = median(full_ms);
    const double ratio = full_median > 0 ? shown_median / full_median : 0.0;
    const auto size_text = [](QSize s) { return std::to_string(s.width()) + " x " + std::to_string(s.height()); };

    figure(NAME, "picture / canvas", size_text(PICTURE) + " JPEG (" +
                                         std::to_string(QFileInfo(path).size() / 1024) + " KB) / " +
                                         size_text(preview.canvas_widget()->size()));
    figure(NAME, "show_image ms per call", join(shown_ms));
    figure(NAME, "full decode + smooth ms per call", join(full_ms));
    figure(NAME, "show_image (median)", shown_median, "ms");
    figure(NAME, "full decode + smooth (median)", full_median, "ms");
    figure(NAME, "shown size / baseline size", size_text(shown) + " / " + size_text(full_size));
    figure(NAME, "info text", preview.info_text().toStdString());
    figure(NAME, "ratio show_image / baseline", ratio, "");
    return verdict(NAME, shown == full_size && ratio <= 0.25, "ratio <= 0.25 and the same shown size");
}
