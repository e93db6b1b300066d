// 10,000 images with eight in flight against the stand-in without latency (20 KB results): how much
// the resident memory grows beside the log's own text, and the cost of each image in the last
// thousand beside the first thousand. The stand-in runs as a process of its own, since it keeps
// every result it hands out.

#include "bench_service.h"
#include "stand_in_process.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

namespace {

using namespace vellumia;
using namespace vellumia::bench;

constexpr const char* NAME = "8 long";
constexpr int IMAGES = 10000;
constexpr int WARM_UP = 200;
constexpr int IN_FLIGHT = 8;
constexpr int RESULT_BYTES = 20 * 1024;
constexpr int THOUSAND = 1000;
constexpr long GROWTH_LIMIT_KB = 64 * 1024;

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!prepare_batch_process())
        return 2;

    QProcess process;
    int rc = 1;
    try {
        const StandInProcess service = start_stand_in(process, BENCH_STAND_IN, RESULT_BYTES);
        qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.api_base));

        // One short batch first: threads, libcurl, the allocator's arenas and the page cache are
        // set up before the baseline is read.
        {
            QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vellumia-bench-long-XXXXXX"));
            BatchOptions warm;
            warm.keep_log = true;
            run_through_worker(batch_job(service.key, cycle_urls(service.samples, WARM_UP), dir.path(), IN_FLIGHT, 0),
                               warm);
        }
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vellumia-bench-long-XXXXXX"));
        BatchJob job = batch_job(service.key, cycle_urls(service.samples, IMAGES), dir.path(), IN_FLIGHT, 0);
        BatchOptions options;
        options.keep_log = true;
        options.sample_rss = true;
        options.min_bytes = RESULT_BYTES;
        const long before_kb = status_kb("VmRSS");
        const BatchFigures run = run_through_worker(job, options);
        const long after_kb = status_kb("VmRSS");
        // Its length, not its capacity: pages past the end of the text have never been touched.
        const long log_kb = static_cast<long>(run.log.size() / 1024);
        const long peak_kb = std::max(run.peak_rss_kb, after_kb);
        const long growth_kb = peak_kb - before_kb - log_kb;

        const std::vector<double>& t = run.finished_ms;
        double first_ms = 0.0;
        double last_ms = 0.0;
        if (t.size() == static_cast<std::size_t>(IMAGES)) {
            first_ms = (t[THOUSAND] - t[0]) / THOUSAND;
            last_ms = (t[IMAGES - 1] - t[IMAGES - 1 - THOUSAND]) / THOUSAND;
        }
        std::vector<double> per_thousand;
        for (std::size_t i = THOUSAND; i < t.size(); i += THOUSAND)
            per_thousand.push_back((t[i] - t[i - THOUSAND]) / THOUSAND);
        per_thousand.push_back(last_ms);
        const double cost_ratio = first_ms > 0 ? last_ms / first_ms : 0.0;
        const bool all_saved = run.saved == IMAGES && run.failed == 0;

        figure(NAME, "images", std::to_string(IMAGES) + " (no latency, ~20 KB results), " +
                                   std::to_string(IN_FLIGHT) + " in flight, after a batch of " +
                                   std::to_string(WARM_UP));
        figure(NAME, "batch s", run.seconds_to_return, "s");
        figure(NAME, "RSS before (baseline)", before_kb / 1024.0, "MB");
        figure(NAME, "RSS peak (every 10 ms) / after", std::to_string(peak_kb / 1024.0).substr(0, 6) + " / " +
                                                           std::to_string(after_kb / 1024.0).substr(0, 6) + " MB");
        figure(NAME, "the log's own text", log_kb / 1024.0, "MB");
        figure(NAME, "growth beside the log", growth_kb / 1024.0, "MB");
        figure(NAME, "ms per image, each thousand", join(per_thousand, "%.2f"));
        figure(NAME, "ms per image: first thousand", first_ms, "ms");
        figure(NAME, "ms per image: last thousand", last_ms, "ms");
        figure(NAME, "saved / failed", std::to_string(run.saved) + " / " + std::to_string(run.failed));
        figure(NAME, "ratio last / first thousand", cost_ratio, "");
        rc = verdict(NAME, all_saved && growth_kb < GROWTH_LIMIT_KB && cost_ratio > 0 && cost_ratio <= 1.3,
                     "growth < 64 MB beside the log, last thousand <= 1.3 x the first, every image saved");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", NAME, e.what());
        rc = 2;
    }
    stop_stand_in(process);
    return rc;
}
