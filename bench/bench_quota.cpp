// 200 images with up to sixteen in flight and three retries against the stand-in with a quota of
// 240 images per minute (a burst of at most 4), the service's latency and 200 KB results: time
// from the start to the last file, beside the quota's own floor (200 images at 4 per second).

#include "bench_service.h"

#include "stand_in/stand_in.h"

#include <QCoreApplication>
#include <QTemporaryDir>

namespace {

using namespace vellumia;
using namespace vellumia::bench;
namespace si = vellumia::stand_in;

constexpr const char* NAME = "7 quota";
constexpr int IMAGES = 200;
// Sixteen calls of about 500 ms could make some 32 a second, eight times what the quota admits, so
// the quota sets the pace and not the concurrency.
constexpr int IN_FLIGHT = 16;
constexpr int RETRIES = 3;
constexpr int PER_MINUTE = 240;
constexpr int BURST = 4;
constexpr int RESULT_BYTES = 200 * 1024;

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!prepare_batch_process())
        return 2;

    si::Options options;
    options.latency_ms = 500;
    options.latency_jitter_ms = 100;
    options.result_padding_bytes = RESULT_BYTES;
    si::StandIn service(options);
    qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.api_base()));
    // Warm the servers without the quota, then start it afresh with a full bucket.
    {
        // A folder of its own, deleted with the block, so the warm-up's eight files never mix with
        // the measured ones.
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vellumia-bench-quota-XXXXXX"));
        run_through_worker(batch_job(si::DEMO_API_KEY, cycle_urls(service.sample_urls(), 8), dir.path(), 8, 0));
    }
    options.quota_per_minute = PER_MINUTE;
    options.quota_burst = BURST;
    service.set_options(options);
    // Both counters are read after the warm-up, so that its calls drop out of the differences
    // below.
    const int posts_before = service.posts();
    const int limited_before = service.rate_limited();

    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vellumia-bench-quota-XXXXXX"));
    BatchOptions batch_options;
    // Files shorter than the padding do not count as saved, so a cut-off download fails the run.
    batch_options.min_bytes = RESULT_BYTES;
    const BatchFigures worker = run_through_worker(
        batch_job(si::DEMO_API_KEY, cycle_urls(service.sample_urls(), IMAGES), dir.path(), IN_FLIGHT, RETRIES),
        batch_options);
    const int calls = service.posts() - posts_before;
    const int limited = service.rate_limited() - limited_before;
    // 200 / (240 / 60.0) = 50 s. Dividing by 60.0 keeps the fraction for quotas that are no
    // multiple of 60.
    const double floor_s = IMAGES / (PER_MINUTE / 60.0);
    // Taken to the last success report, so it is 0 when nothing succeeds; all_saved then fails the
    // run.
    const double ratio = worker.seconds_to_last_file / floor_s;
    // With 210 calls and 10 of them limited the share is 0.048. No calls at all count as 1.0,
    // which fails the limit instead of passing it.
    const double limited_share = calls > 0 ? static_cast<double>(limited) / calls : 1.0;
    // A refused call that succeeds on a later try is no failure here; its cost shows in the ratio
    // and the limited share.
    const bool all_saved = worker.saved == IMAGES && worker.failed == 0;

    figure(NAME, "images",
           std::to_string(IMAGES) + " (latency 500 ± 100 ms, ~200 KB results), up to " + std::to_string(IN_FLIGHT) +
               " in flight, " + std::to_string(RETRIES) + " retries");
    figure(NAME, "quota", std::to_string(PER_MINUTE) + " images per minute, burst " + std::to_string(BURST));
    figure(NAME, "floor: the quota's pace", floor_s, "s");
    figure(NAME, "worker: s to the last file", worker.seconds_to_last_file, "s");
    figure(NAME, "worker: s until run_worker returned", worker.seconds_to_return, "s");
    figure(NAME, "edit calls", std::to_string(calls));
    // to_string writes six decimals, so four characters turn 4.761905 into 4.76.
    figure(NAME, "answered 429", std::to_string(limited) + " (" + std::to_string(limited_share * 100.0).substr(0, 4) +
                                     " %)");
    figure(NAME, "retry lines in the log", std::to_string(worker.retry_lines));
    figure(NAME, "saved / failed", std::to_string(worker.saved) + " / " + std::to_string(worker.failed));
    figure(NAME, "ratio worker / floor", ratio, "");
    // Two limits work against each other: 1.15 allows 57.5 s, which punishes waiting too long,
    // while the 10 % share punishes hammering the service to gain time.
    return verdict(NAME, all_saved && ratio <= 1.15 && limited_share <= 0.10,
                   "ratio <= 1.15, every image saved, at most 10 % of the edit calls answered 429");
}
