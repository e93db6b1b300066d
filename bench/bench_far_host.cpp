// A far image host: 200 images whose inputs sit on a host apart from the service, where each HEAD
// takes 100 ms and each new connection another 100 ms (the handshakes), with edits of
// 500 ms ± 100 ms, at 8 and at 16 in flight: time from the start to the last file, beside the
// ideal (images × edit latency / in flight) and the floor of bare threads without probes. One in
// flight, over fewer images, is reported.

#include "bench_service.h"

#include "stand_in/stand_in.h"

#include <QCoreApplication>
#include <QTemporaryDir>

namespace {

using namespace vellumia;
using namespace vellumia::bench;
namespace si = vellumia::stand_in;

constexpr const char* NAME = "9 far host";
constexpr int IMAGES = 200;
constexpr int SERIAL_IMAGES = 40;  // one in flight takes 0.6 s an image
constexpr int EDIT_MS = 500;
constexpr int HEAD_MS = 100;
constexpr int CONNECTION_MS = 100;
constexpr int RESULT_BYTES = 200 * 1024;
// At 8 in flight the ideal is 200 × 0.5 / 8 = 12.5 s, so the limit is 14.375 s; at 16 it is 6.25 s
// and 7.1875 s.
constexpr double GOAL = 1.15;

std::unique_ptr<QTemporaryDir> scratch() { return scratch_dir("far"); }

struct Run {
    double seconds = 0.0;
    double ideal = 0.0;
    double floor = 0.0;
    int heads = 0;
    int connections = 0;
    bool saved = false;
};

// Formats one double, so format must hold exactly one floating-point conversion; text beyond 31
// characters is cut off.
std::string fixed(double value, const char* format = "%.2f")
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!prepare_batch_process())
        return 2;

    si::Options options;
    options.latency_ms = EDIT_MS;
    options.latency_jitter_ms = 100;
    options.result_padding_bytes = RESULT_BYTES;
    // 200 such HEADs one after another would take 20 s, more than the whole limit at 8 in flight,
    // so probes made singly could not meet the goal.
    options.head_delay_ms = HEAD_MS;
    options.image_host = true;
    options.image_host_connection_delay_ms = CONNECTION_MS;
    si::StandIn service(options);
    // Has to be set before the first batch, since the client reads its endpoint when it is
    // created.
    qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.api_base()));
    const std::vector<std::string>& hosted = service.image_host_urls();

    // Warm the service's threads and pictures and the client's first set-up.
    {
        const auto dir = scratch();
        run_through_worker(batch_job(si::DEMO_API_KEY, cycle_urls(hosted, 8), dir->path(), 8, 0));
    }

    const auto run = [&](int in_flight, int images, bool with_floor) {
        Run figures;
        const std::vector<std::string> urls = cycle_urls(hosted, images);
        // Counts edit time only, at its mean of 500 ms; probes, handshakes and downloads all show
        // up as excess over it.
        figures.ideal = images * (EDIT_MS / 1000.0) / in_flight;
        if (with_floor) {
            const auto floor_dir = scratch();
            figures.floor = run_thread_floor(service.api_base(), si::DEMO_API_KEY, urls, in_flight, floor_dir->path(),
                                             RESULT_BYTES)
                                .seconds_to_last_file;
        }
        const auto dir = scratch();
        BatchOptions batch_options;
        batch_options.min_bytes = RESULT_BYTES;
        // These counters are read after the floor has run, so that its POSTs are not charged to
        // the worker.
        const int posts_before = service.posts();
        const std::size_t heads_before = service.image_host_requests().size();
        const int connections_before = service.image_host_connections();
        const BatchFigures worker =
            run_through_worker(batch_job(si::DEMO_API_KEY, urls, dir->path(), in_flight, 0), batch_options);
        figures.seconds = worker.seconds_to_last_file;
        figures.heads = static_cast<int>(service.image_host_requests().size() - heads_before);
        figures.connections = service.image_host_connections() - connections_before;
        // The POST count must match exactly: 201 calls for 200 images fail the run even when every
        // file was saved.
        figures.saved = worker.saved == images && worker.failed == 0 && service.posts() - posts_before == images;
        return figures;
    };

    figure(NAME, "images per run",
           std::to_string(IMAGES) + " (edits 500 ± 100 ms, HEAD 100 ms, new connection +100 ms, ~200 KB results)");
    bool met = true;
    for (const int in_flight : {8, 16}) {
        const Run r = run(in_flight, IMAGES, true);
        const double ratio = r.seconds / r.ideal;
        const std::string at = std::to_string(in_flight) + " in flight: ";
        figure(NAME, (at + "worker s to the last file").c_str(), r.seconds, "s");
        figure(NAME, (at + "ideal s (images x 0.5 s / n)").c_str(), r.ideal, "s");
        figure(NAME, (at + "floor s (bare threads, no HEAD)").c_str(), r.floor, "s");
        figure(NAME, (at + "HEADs, image host connections").c_str(),
               std::to_string(r.heads) + ", " + std::to_string(r.connections));
        figure(NAME, (at + "all saved, one edit call each").c_str(), r.saved ? "yes" : "NO");
        figure(NAME, (at + "ratio worker / ideal").c_str(), fixed(ratio, "%.3f"));
        figure(NAME, (at + "ratio worker / floor").c_str(), fixed(r.floor > 0 ? r.seconds / r.floor : 0.0, "%.3f"));
        // met can only go from true to false, so a miss at 8 in flight is not made good by the run
        // at 16.
        met = met && r.saved && ratio <= GOAL;
    }
    {
        // One at a time, each image waits for its own HEAD: about 40 × 0.6 = 24 s against an ideal
        // of 20 s, a ratio near 1.2. That is above GOAL by design of the delays, so the ratio is
        // printed but not judged.
        const Run r = run(1, SERIAL_IMAGES, false);
        figure(NAME, "1 in flight: images", std::to_string(SERIAL_IMAGES));
        figure(NAME, "1 in flight: worker s to the last file", r.seconds, "s");
        figure(NAME, "1 in flight: ideal s", r.ideal, "s");
        figure(NAME, "1 in flight: HEADs, image host connections",
               std::to_string(r.heads) + ", " + std::to_string(r.connections));
        figure(NAME, "1 in flight: ratio worker / ideal (reported)", fixed(r.seconds / r.ideal, "%.3f"));
        met = met && r.saved;
    }
    return verdict(NAME, met, "at 8 and at 16 in flight: ratio to the ideal <= 1.15, every image saved");
}
