// 200 images with eight in flight against the stand-in with the service's latency (500 ms ± 100 ms)
// and 200 KB results: time from the start to the last file, beside the floor of eight bare
// threads, each with one reused libcurl handle making the same edit call and download.

#include "bench_service.h"

#include "stand_in/stand_in.h"

#include <QCoreApplication>
#include <QTemporaryDir>

namespace {

using namespace vellumia;
using namespace vellumia::bench;
namespace si = vellumia::stand_in;

constexpr const char* NAME = "6 parallel";
constexpr int IMAGES = 200;
// 200 images over eight slots are 25 turns each, so at 500 ms of latency a run spends about 12.5 s
// waiting.
constexpr int IN_FLIGHT = 8;
constexpr int ROUNDS = 3;
constexpr int RESULT_BYTES = 200 * 1024;

std::unique_ptr<QTemporaryDir> scratch() { return scratch_dir("parallel"); }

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
    // The floor takes the address as an argument, but batch_job carries none, so the worker's side
    // gets it from the environment.
    qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.api_base()));
    const std::vector<std::string> urls = cycle_urls(service.sample_urls(), IMAGES);

    // Warm both paths (server threads, sample pictures, connections' first set-up), then alternate.
    run_thread_floor(service.api_base(), si::DEMO_API_KEY, cycle_urls(service.sample_urls(), IN_FLIGHT), IN_FLIGHT,
                     scratch()->path(), RESULT_BYTES);
    {
        // The folder is deleted with this owner, so it has to outlive the worker's run.
        const auto dir = scratch();
        run_through_worker(batch_job(si::DEMO_API_KEY, cycle_urls(service.sample_urls(), IN_FLIGHT), dir->path(),
                                     IN_FLIGHT, 0));
    }

    std::vector<double> floor_s;
    std::vector<double> worker_s;
    std::vector<double> ratios;
    bool all_saved = true;
    int max_in_flight = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto floor_dir = scratch();
        const FloorFigures floor =
            run_thread_floor(service.api_base(), si::DEMO_API_KEY, urls, IN_FLIGHT, floor_dir->path(), RESULT_BYTES);
        const auto worker_dir = scratch();
        BatchOptions batch_options;
        batch_options.min_bytes = RESULT_BYTES;
        const int posts_before = service.posts();
        const BatchFigures worker = run_through_worker(
            batch_job(si::DEMO_API_KEY, urls, worker_dir->path(), IN_FLIGHT, 0), batch_options);
        max_in_flight = std::max(max_in_flight, service.max_posts_in_flight());
        floor_s.push_back(floor.seconds_to_last_file);
        worker_s.push_back(worker.seconds_to_last_file);
        // The floor's time stays 0 when it saved nothing. The 0.0 only avoids the division: such a
        // round also clears all_saved, so it cannot pass the verdict.
        ratios.push_back(floor.seconds_to_last_file > 0 ? worker.seconds_to_last_file / floor.seconds_to_last_file
                                                        : 0.0);
        // One bad round keeps this false for good. Exactly 200 posts means that no image cost a
        // second edit call.
        all_saved = all_saved && floor.saved == IMAGES && worker.saved == IMAGES && worker.failed == 0 &&
                    service.posts() - posts_before == IMAGES;
    }
    // The median is taken over ratios within a round, so a slow spell of the machine that covers
    // both halves largely cancels out.
    const double ratio = median(ratios);

    figure(NAME, "images per run",
           std::to_string(IMAGES) + " (latency 500 ± 100 ms, ~200 KB results), " + std::to_string(IN_FLIGHT) +
               " in flight, " + std::to_string(ROUNDS) + " rounds, floor and worker alternating");
    figure(NAME, "floor: s to the last file per round", join(floor_s, "%.2f"));
    figure(NAME, "worker: s to the last file per round", join(worker_s, "%.2f"));
    figure(NAME, "ratio worker / floor per round", join(ratios, "%.3f"));
    figure(NAME, "floor s (median)", median(floor_s), "s");
    figure(NAME, "worker s (median)", median(worker_s), "s");
    figure(NAME, "edit calls in flight at most (stand-in)", std::to_string(max_in_flight));
    figure(NAME, "every image saved, one edit call each", all_saved ? "yes" : "NO");
    figure(NAME, "ratio worker / floor (median)", ratio, "");
    // With a floor of 13 s, a ratio of 1.15 lets the worker take 14.95 s.
    return verdict(NAME, all_saved && ratio <= 1.15 && max_in_flight <= IN_FLIGHT,
                   "ratio <= 1.15, every image saved, at most 8 edit calls in flight");
}
