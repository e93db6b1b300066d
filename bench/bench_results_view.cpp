// The tab "结果" over a 10,000-row manifest whose result files are all still there, opened in the
// window by 打开清单…: how soon its first rows are painted, the longest the GUI thread stalls while
// it is scrolled from top to bottom (thumbnails decoding behind), and the memory it adds; beside
// the empty window's first paint, the manifest's parse, and a plain table of the same texts
// scrolled the same way.
#include "app/app.h"
#include "app/results_view.h"
#include "app/thumbnail_cache.h"
#include "bench_util.h"
#include "quiet_dialogs.h"
#include "sample_manifest.h"
#include "core/manifest.h"
#include "core/manifest_rows.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyleFactory>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>

namespace {

using namespace vellumia;
using namespace vellumia::bench;

constexpr const char* NAME = "11 results view";
constexpr int ROWS = 10000;
constexpr int RUNS = 5;
constexpr QSize WINDOW(1000, 900);

// Sets `painted` once `widget` has had a paint event.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* widget) { widget->installEventFilter(this); }
    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return QObject::eventFilter(watched, event);
    }
};

// Shows `window` and runs the loop until `painted` has been painted and flushed; ms since `start`.
double show_until_painted(QWidget* window, QWidget* painted, Clock::time_point start)
{
    PaintWatch watch(painted);
    window->resize(WINDOW);
    window->show();
    while (!watch.painted)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    QApplication::processEvents();  // the flush that follows the paint
    return ms_since(start);
}

// Scrolls `table` from top to bottom a page per frame while a 5 ms heartbeat runs, then waits for
// `settled`; the longest gap between heartbeats beyond their interval, in ms.
double longest_stall(QTableView* table, const std::function<bool()>& settled)
{
    QScrollBar* bar = table->verticalScrollBar();
    bar->setValue(0);
    QApplication::processEvents();
    double worst = 0.0;
    auto last = Clock::now();
    QTimer heartbeat;
    heartbeat.setInterval(5);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        worst = std::max(worst, ms_since(last) - 5.0);
        last = Clock::now();
    });
    QTimer scroll;
    scroll.setInterval(16);
    QObject::connect(&scroll, &QTimer::timeout, [&] { bar->setValue(bar->value() + bar->pageStep()); });
    last = Clock::now();
    heartbeat.start();
    scroll.start();
    while (bar->value() < bar->maximum())
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    scroll.stop();
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!settled() && Clock::now() < until)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    for (int i = 0; i < 20; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    heartbeat.stop();
    return worst;
}

// Answers 打开清单… with the manifest.
class ManifestDialogs : public QuietDialogs {
public:
    explicit ManifestDialogs(QString manifest) : manifest_(std::move(manifest)) {}
    std::optional<QString> open_file_at(QWidget*, const QString&, const QString&) override { return manifest_; }

private:
    QString manifest_;
};

// A result as the service sends one, much larger than its thumbnail.
QByteArray result_jpeg()
{
    QImage image(768, 768, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 768, 768);
    gradient.setColorAt(0, QColor(0x20, 0x60, 0xa0));
    gradient.setColorAt(1, QColor(0xe0, 0xa0, 0x40));
    painter.fillRect(image.rect(), gradient);
    painter.drawEllipse(200, 200, 360, 360);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    QTemporaryDir dir;
    if (!dir.isValid())
        return verdict(NAME, false, "a temporary folder");

    // The manifest and every result it names.
    const QByteArray jpeg = result_jpeg();
    bool written = true;
    const std::string bytes = sample_manifest(ROWS, [&](int i, ImageReport& image) {
        const QString file = dir.filePath(QStringLiteral("seededit_%1.jpeg").arg(i));
        image.path = file.toStdString();
        if (image.outcome == ImageReport::Outcome::Success) {
            QFile out(file);
            written = written && out.open(QIODevice::WriteOnly) && out.write(jpeg) == jpeg.size();
        }
    });
    if (!written)
        return verdict(NAME, false, "the result files written");
    const QString manifest = dir.filePath(QString::fromLatin1(MANIFEST_FILE_NAME));
    {
        QFile out(manifest);
        if (!out.open(QIODevice::WriteOnly) ||
            out.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
            return verdict(NAME, false, "the manifest written");
    }
    figure(NAME, "manifest", static_cast<double>(bytes.size()) / 1024.0, "KiB");
    figure(NAME, "result files", std::to_string(ROWS - ROWS / 10) + " JPEGs of 768 x 768, " +
                                     std::to_string(jpeg.size() / 1024) + " KiB each");

    const QString settings = dir.filePath(QStringLiteral("settings_ui_opt.json"));
    {
        QFile out(settings);
        const QByteArray text = R"({"auto_preview": false})";
        if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size())
            return verdict(NAME, false, "the settings written");
    }
    const auto window_of = [&] {
        App::Deps deps;
        deps.dialogs = std::make_shared<ManifestDialogs>(manifest);
        deps.settings_path = settings;
        return std::make_unique<App>(deps);
    };

    // Baselines: the empty window's first paint, and the manifest's parse.
    std::vector<double> empty_ms, parse_ms, open_ms;
    for (int run = 0; run < RUNS; ++run) {
        const auto t = Clock::now();
        auto window = window_of();
        empty_ms.push_back(show_until_painted(window.get(), window.get(), t));
    }
    for (int run = 0; run < RUNS; ++run) {
        const auto t = Clock::now();
        const ManifestRows read = read_manifest_rows(manifest.toStdString());
        parse_ms.push_back(ms_since(t));
        if (read.rows.size() != static_cast<std::size_t>(ROWS))
            return verdict(NAME, false, "every row read");
    }

    // 打开清单… in a shown window, until the tab's first rows are painted; the last window stays
    // for the scroll, and what it holds before the press is the memory's baseline.
    std::unique_ptr<App> window;
    long before_kb = -1;
    for (int run = 0; run < RUNS; ++run) {
        window.reset();
        window = window_of();
        show_until_painted(window.get(), window.get(), Clock::now());
        for (int i = 0; i < 20; ++i)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        before_kb = status_kb("VmRSS");
        auto* table = window->findChild<QTableView*>(QStringLiteral("results_table"));
        auto* open = window->findChild<QPushButton*>(QStringLiteral("open_manifest_button"));
        if (!table || !open)
            return verdict(NAME, false, "the tab 结果 in the window");
        PaintWatch watch(table->viewport());
        const auto t = Clock::now();
        open->click();
        while (!watch.painted && ms_since(t) < 10000)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        QApplication::processEvents();
        open_ms.push_back(ms_since(t));
    }
    auto* view = window->findChild<ResultsView*>(QStringLiteral("results_view"));
    const int shown_rows = view->model()->rowCount();
    const double stall = longest_stall(view->table(), [&] { return !view->thumbnails()->decoding(); });
    const long after_kb = status_kb("VmRSS");
    const int thumbnails = view->thumbnails()->cached_count();
    const double cache_mb = static_cast<double>(view->thumbnails()->cached_bytes()) / (1024.0 * 1024.0);

    // Baseline: a plain table of the same texts, no thumbnails, scrolled the same way.
    QStandardItemModel plain(shown_rows, ResultsModel::COLUMN_COUNT);
    for (int r = 0; r < shown_rows; ++r) {
        for (int c = 0; c < ResultsModel::COLUMN_COUNT; ++c)
            plain.setItem(r, c, new QStandardItem(view->model()->index(r, c).data().toString()));
    }
    window.reset();
    QTableView table;
    table.setModel(&plain);
    table.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table.verticalHeader()->setDefaultSectionSize(ResultsView::THUMBNAIL_BOX.height() + 4);
    show_until_painted(&table, table.viewport(), Clock::now());
    const double plain_stall = longest_stall(&table, [] { return true; });

    const double empty = median(empty_ms);
    const double parse = median(parse_ms);
    const double open = median(open_ms);
    const double added_mb = static_cast<double>(after_kb - before_kb) / 1024.0;
    figure(NAME, "rows shown", std::to_string(shown_rows));
    figure(NAME, "baseline: empty window's first paint, median", empty, "ms");
    figure(NAME, "baseline: manifest parse, median", parse, "ms");
    figure(NAME, "opened (打开清单) to first rows painted, median", open, "ms");
    figure(NAME, "open, runs", join(open_ms) + " ms");
    figure(NAME, "longest GUI stall, scrolling to the end", stall, "ms");
    figure(NAME, "baseline: plain table, same scroll", plain_stall, "ms");
    figure(NAME, "thumbnails kept at the end", std::to_string(thumbnails) + " (" + std::to_string(cache_mb).substr(0, 5) +
                                                   " MB, bound " +
                                                   std::to_string(ResultsView::THUMBNAIL_BYTES >> 20) + " MB)");
    figure(NAME, "memory the view adds (VmRSS)", added_mb, "MB");
    const bool met = shown_rows == ROWS && open <= 2.0 * (empty + parse) && stall <= 50.0 && before_kb > 0 &&
                     added_mb < 64.0;
    return verdict(NAME, met, "first rows <= 2 x (empty first paint + parse), stalls <= 50 ms, < 64 MB added");
}
