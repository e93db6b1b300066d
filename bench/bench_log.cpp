// A batch whose images finish at once floods the window's log with 10,000 lines through the
// batch runner the window is given; the longest stall of the UI thread (the largest gap between
// ticks of a 5 ms timer) while the window shows them, beside inserting the same lines as one block
// of text with QPlainTextEdit::appendPlainText.

#include "bench_util.h"
#include "quiet_dialogs.h"

#include "app/app.h"
#include "app/dialogs.h"
#include "batch/batch_runner.h"
#include "core/edit_service.h"
#include "core/text_util.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vellumia;
using namespace vellumia::bench;

constexpr const char* NAME = "4 log";
constexpr int LINES = 10000;
constexpr int TRIALS = 5;
constexpr int TICK_MS = 5;

// A HEAD line and a result line per URL, then the summary and the end: the URLs that make LINES.
constexpr int URLS = (LINES - 2) / 2;
static_assert(URLS * 2 + 2 == LINES);

std::string url_of(int i) { return "https://img.example.com/products/" + std::to_string(100000 + i) + ".jpg"; }

std::string path_of(const std::string& outdir, int i)
{
    return outdir + "/seededit_17000" + std::to_string(10000 + i) + "_a1b2c3.jpeg";
}

// The service's side of the batch answers at once and writes nothing, so that the worker reports
// as fast as it can; what is measured is the window taking the reports in.
class InstantSession : public EditSession {
public:
    std::string generate(const BatchJob&, const EditImage&, const std::string&, std::int64_t) override
    {
        return "http://127.0.0.1:9/results/r.jpeg";
    }
    std::string download(const std::string&, const std::string& outdir, const std::optional<std::string>&) override
    {
        return path_of(outdir, ++saved_);
    }

private:
    int saved_ = 0;
};

BatchServices instant_services()
{
    BatchServices services;
    services.open_session = [](const SessionOptions&) -> std::unique_ptr<EditSession> {
        return std::make_unique<InstantSession>();
    };
    services.probe = [](const std::string&, const SessionOptions&) -> HeadResult { return HeadAnswer{200}; };
    return services;
}

BatchJob flood_job(const std::string& outdir)
{
    BatchJob job;
    job.key = "bench-0123456789-abcdefghij-klmnopqrstuv";
    for (int i = 1; i <= URLS; ++i)
        job.urls.push_back(url_of(i));
    job.prompt_default = "把背景换成纯白色摄影棚";
    job.wm = false;
    job.outdir = outdir;
    return job;
}

// The lines that batch writes, in order.
std::vector<std::string> make_lines(const std::string& outdir)
{
    std::vector<std::string> lines;
    for (int i = 1; i <= URLS; ++i) {
        std::string where = "[";  // built piecewise: GCC 12 warns falsely on "literal" + std::string&&
        where += std::to_string(i);
        where += "/";
        where += std::to_string(URLS);
        where += "]";
        lines.push_back(where + " HEAD 200  |  " + url_of(i));
        lines.push_back("  → " + where + " 第1/1张 成功：" + path_of(outdir, i));
    }
    lines.push_back("结果：成功 " + std::to_string(URLS) + " 张，失败 0 张，跳过 0 张。");
    lines.push_back("全部完成。");
    return lines;
}

void run_for(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct Trial {
    double stall_ms = 0.0;   // the largest gap between two ticks
    double shown_ms = 0.0;   // until the last line was in the log
    bool in_order = false;   // the log's text is every line, in order
};

Trial run_trial(bool through_worker, const std::vector<std::string>& lines, const QString& settings_path,
                const QString& outdir)
{
    // The window's own runner, on a service that answers at once.
    const auto runner = std::make_shared<BatchRunner>(instant_services());
    App::Deps deps;
    deps.dialogs = std::make_shared<QuietDialogs>();
    deps.settings_path = settings_path;
    deps.runner = runner;
    App window(deps);
    window.show();
    run_for(300);  // shown, painted, and polling

    QStringList expected_lines;
    for (const std::string& line : lines)
        expected_lines.append(qs(line));
    const QString expected = expected_lines.join(QLatin1Char('\n'));

    Trial trial;
    Clock::time_point last_tick = Clock::now();
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(TICK_MS);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        trial.stall_ms = std::max(trial.stall_ms, std::chrono::duration<double, std::milli>(now - last_tick).count());
        last_tick = now;
    });
    ticker.start();
    run_for(100);
    trial.stall_ms = 0.0;

    QPlainTextEdit* const log = window.findChild<QPlainTextEdit*>(QStringLiteral("log_view"));
    const auto start = Clock::now();
    if (through_worker) {
        window._reset_progress(URLS);
        runner->start(flood_job(outdir.toStdString()), BatchRunner::Timeouts{});
    } else {
        QTimer::singleShot(0, &window, [log, &expected] { log->appendPlainText(expected); });
    }
    while (log->document()->blockCount() < LINES && ms_since(start) < 20000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    trial.shown_ms = ms_since(start);
    run_for(300);  // layout and painting after the insert count too
    ticker.stop();
    runner->wait(5000);
    // The summary names the batch's elapsed time, which no expected text can know.
    static const QRegularExpression elapsed(QStringLiteral("，用时 (\\d+ 分 \\d\\d|\\d+) 秒。$"),
                                            QRegularExpression::MultilineOption);
    trial.in_order = log->toPlainText().replace(elapsed, QStringLiteral("。")) == expected;
    window.close();
    return trial;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vellumia-bench-log-XXXXXX"));
    const QString settings_path = dir.filePath(QStringLiteral("settings_ui_opt.json"));
    const QString outdir = dir.filePath(QStringLiteral("output"));
    QDir().mkpath(outdir);
    const std::vector<std::string> lines = make_lines(outdir.toStdString());

    run_trial(false, lines, settings_path, outdir);  // warm fonts and caches once
    std::vector<double> worker_stalls;
    std::vector<double> block_stalls;
    std::vector<double> worker_shown;
    bool in_order = true;
    for (int i = 0; i < TRIALS; ++i) {
        const Trial block = run_trial(false, lines, settings_path, outdir);
        const Trial worker = run_trial(true, lines, settings_path, outdir);
        block_stalls.push_back(block.stall_ms);
        worker_stalls.push_back(worker.stall_ms);
        worker_shown.push_back(worker.shown_ms);
        in_order = in_order && worker.in_order && block.in_order;
    }
    const double worker_stall = median(worker_stalls);
    const double block_stall = median(block_stalls);
    const double ratio = block_stall > 0 ? worker_stall / block_stall : 0.0;

    figure(NAME, "lines", std::to_string(LINES) + ", " + std::to_string(TRIALS) + " trials each, alternating");
    figure(NAME, "one block: longest stall ms", join(block_stalls));
    figure(NAME, "worker: longest stall ms", join(worker_stalls));
    figure(NAME, "worker: all shown after ms", join(worker_shown));
    figure(NAME, "one block: stall (median)", block_stall, "ms");
    figure(NAME, "worker: stall (median)", worker_stall, "ms");
    figure(NAME, "every line shown, in order", in_order ? "yes" : "NO");
    figure(NAME, "ratio worker / one block", ratio, "");
    return verdict(NAME, in_order && ratio <= 3.0, "ratio <= 3 and every line shown in order");
}
