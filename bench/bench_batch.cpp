// A batch of images through run_worker against the stand-in (no latency, results of about 1 MB),
// beside the floor: the same HEAD, POST and GET exchanges made by a bare loop over one reused
// libcurl easy handle, writing the same result files, with no window, no queue and no client.

#include "bench_util.h"

#include "core/batch_job.h"
#include "batch/worker.h"
#include "providers/volc_seededit/seededit_services.h"
#include "providers/volc_seededit/volc_seededit.h"
#include "stand_in/stand_in.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vellumia;
using namespace vellumia::bench;
namespace si = vellumia::stand_in;

constexpr const char* NAME = "1 batch";
constexpr int IMAGES = 200;
constexpr int ROUNDS = 3;
constexpr int RESULT_BYTES = 1 << 20;
constexpr const char* PROMPT = "把背景换成纯白色摄影棚，保持商品不变";

struct Run {
    double seconds = 0.0;
    int done = 0;  // result files written
    int api_connections = 0;
    int result_connections = 0;
    int sample_connections = 0;  // the HEAD probes'

    // Images per second, 200 files in 4 s giving 50; a run without a measured time counts as 0
    // rather than dividing by zero.
    double rate() const { return seconds > 0 ? done / seconds : 0.0; }
};

std::vector<std::string> batch_urls(const si::StandIn& service, int n)
{
    const std::vector<std::string> samples = service.sample_urls();
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i)
        urls.push_back(samples[static_cast<std::size_t>(i) % samples.size()]);
    return urls;
}

// A body can arrive in several calls and is not null-terminated, so each piece is appended by its
// length. Returning the full length tells libcurl to go on.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// fwrite returns whole items, so multiplying by size gives bytes. If 10000 of 16384 bytes are
// written, the return differs from what libcurl handed over and the transfer ends with an error,
// not with a short file taken for good.
std::size_t to_file(char* data, std::size_t size, std::size_t count, void* user)
{
    return std::fwrite(data, size, count, static_cast<FILE*>(user)) * size;
}

// The floor: nothing but the exchanges and the files, on one handle that keeps its connections.
Run run_floor(const si::StandIn& service, int images, const QString& outdir)
{
    const std::vector<std::string> urls = batch_urls(service, images);
    const std::string endpoint = service.api_base() + si::GENERATIONS_PATH;
    // The fixed seed gives each run the same sequence of request seeds.
    std::mt19937 seeds(1);
    curl_slist* api_headers = nullptr;
    api_headers = curl_slist_append(api_headers, (std::string("Authorization: Bearer ") + si::DEMO_API_KEY).c_str());
    api_headers = curl_slist_append(api_headers, "Content-Type: application/json");
    api_headers = curl_slist_append(api_headers, "Accept: application/json");
    // A header with no value removes the one libcurl would add itself: a large POST could
    // otherwise wait for a 100 Continue answer.
    api_headers = curl_slist_append(api_headers, "Expect:");
    curl_slist* get_headers = nullptr;
    get_headers = curl_slist_append(get_headers, "Content-Type: application/json");
    get_headers = curl_slist_append(get_headers, "Accept: application/json");

    const int api_before = service.api_connections();
    const int result_before = service.result_connections();
    const int sample_before = service.sample_connections();
    Run run;
    const auto start = Clock::now();
    // Created after the clock starts, so that opening the connections is part of the floor's time,
    // as it is of the worker's.
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    for (int i = 0; i < images; ++i) {
        const std::string& url = urls[static_cast<std::size_t>(i)];
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        // The handle keeps its options between requests. Without this reset, the HEAD would carry
        // the headers of the previous image's GET.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        // From the second image on, the write data still points at the previous result's closed
        // file; discard ignores that pointer.
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
        if (curl_easy_perform(easy) != CURLE_OK)
            throw std::runtime_error("floor: HEAD failed");

        DoubaoSeedEditClient::GenerateParams params;
        params.image_url = url;
        params.prompt = PROMPT;
        params.watermark = false;
        // The remainder keeps the seed within 0 to 2147483646; the generator's largest value,
        // 4294967295, becomes 1.
        params.seed = static_cast<std::int64_t>(seeds() % 2147483647u);
        const std::string body = build_generate_body(params);
        std::string answer;
        curl_easy_setopt(easy, CURLOPT_URL, endpoint.c_str());
        // Also switches off the NOBODY set for the HEAD, so the answer's body is received again.
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // libcurl keeps only the pointer and does not copy the body, so body has to live until the
        // POST has been performed.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, api_headers);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
        if (curl_easy_perform(easy) != CURLE_OK)
            throw std::runtime_error("floor: POST failed");
        // at() throws when a level is absent, so an answer without data[0].url ends the run here.
        const std::string result_url = nlohmann::json::parse(answer).at("data").at(0).at("url");

        const QString path = outdir + QStringLiteral("/floor_%1.jpeg").arg(i);
        FILE* file = std::fopen(path.toLocal8Bit().constData(), "wb");
        if (!file)
            throw std::runtime_error("floor: cannot create " + path.toStdString());
        curl_easy_setopt(easy, CURLOPT_URL, result_url.c_str());
        // Turns the handle back from POST to GET; the connections it holds stay open for the next
        // image.
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, get_headers);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &to_file);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
        const CURLcode code = curl_easy_perform(easy);
        // libcurl reports success for an HTTP error page too, so the status is checked beside the
        // transfer code.
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // Closing flushes the buffered bytes; the size read below could otherwise fall short of
        // what was received.
        std::fclose(file);
        if (code != CURLE_OK || status != 200)
            throw std::runtime_error("floor: GET failed");
        // The padding alone is RESULT_BYTES, 1048576 bytes, so a complete result is at least that
        // large and a smaller file is not counted.
        run.done += QFileInfo(path).size() >= RESULT_BYTES ? 1 : 0;
    }
    curl_easy_cleanup(easy);
    run.seconds = ms_since(start) / 1000.0;
    curl_slist_free_all(api_headers);
    curl_slist_free_all(get_headers);
    run.api_connections = service.api_connections() - api_before;
    run.result_connections = service.result_connections() - result_before;
    run.sample_connections = service.sample_connections() - sample_before;
    return run;
}

// The worker on a thread of its own, as the batch runner runs it, with the engine's defaults:
// one image in flight, no retries, no skipping.
Run run_batch(const si::StandIn& service, int images, const QString& outdir)
{
    BatchJob job;
    job.key = si::DEMO_API_KEY;
    job.urls = batch_urls(service, images);
    job.prompt_default = PROMPT;
    job.strength = 0.6;
    job.wm = false;
    job.outdir = outdir.toStdString();
    job.count = 1;

    // The hooks run on the worker's threads, one call at a time; they are read after the join.
    int successes = 0;
    int previews = 0;
    WorkerHooks hooks;
    // get_if gives null for other kinds of event, so only image reports with a successful outcome
    // are counted.
    hooks.event = [&successes](const BatchEvent& event) {
        const auto* image = std::get_if<ImageReport>(&event);
        successes += image && image->outcome == ImageReport::Outcome::Success ? 1 : 0;
    };
    hooks.set_status = [](const std::string&) {};
    hooks.tick_progress = [] {};
    hooks.show_image_preview = [&previews](const std::string&) { ++previews; };
    WorkerControl control;
    control.pause_event = std::make_shared<WaitableFlag>(true);
    control.stop_event = std::make_shared<WaitableFlag>(false);
    control.abort = std::make_shared<std::atomic<bool>>(false);
    control.closing = std::make_shared<std::atomic<bool>>(false);
    control.services = seededit_services();

    const int api_before = service.api_connections();
    const int result_before = service.result_connections();
    const int sample_before = service.sample_connections();
    Run run;
    const auto start = Clock::now();
    // The thread borrows job, hooks and control by reference; the join right after it keeps them
    // alive for as long as the worker runs. Starting the thread is part of the measured time.
    std::thread worker([&] { run_worker(job, hooks, control); });
    worker.join();
    run.seconds = ms_since(start) / 1000.0;
    run.api_connections = service.api_connections() - api_before;
    run.result_connections = service.result_connections() - result_before;
    run.sample_connections = service.sample_connections() - sample_before;
    // Counts every matching file in the folder, so outdir must be fresh for each run. The listing
    // happens after the time has been taken.
    const QStringList files = QDir(outdir).entryList({QStringLiteral("seededit_*")}, QDir::Files);
    int big = 0;
    for (const QString& name : files)
        big += QFileInfo(QDir(outdir).filePath(name)).size() >= RESULT_BYTES ? 1 : 0;
    // An image has to be reported, previewed and on disk at full size: 200 successes and 200
    // previews with 199 large files make 199 done.
    run.done = std::min({successes, previews, big});
    return run;
}

// Joins the rounds into one line, such as "1 API / 1 result / 2 sample, 1 API / 1 result / 2
// sample".
std::string connections(const std::vector<Run>& runs)
{
    // Appended piece by piece: GCC 12 warns falsely on "literal" + std::string&&.
    std::string out;
    for (const Run& r : runs) {
        if (!out.empty())
            out += ", ";
        out += std::to_string(r.api_connections);
        out += " API / ";
        out += std::to_string(r.result_connections);
        out += " result / ";
        out += std::to_string(r.sample_connections);
        out += " sample";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Keeps libcurl from sending the loopback requests through a proxy named in the caller's
    // environment.
    qputenv("NO_PROXY", "127.0.0.1,localhost");
    qputenv("no_proxy", "127.0.0.1,localhost");
    qunsetenv("ARK_API_KEY");
    if (const auto failure = ensure_curl_global_init()) {
        std::fprintf(stderr, "%s\n", failure->c_str());
        return 2;
    }

    si::Options options;
    options.result_padding_bytes = RESULT_BYTES;
    si::StandIn service(options);
    // The client reads its endpoint when it is created, inside run_worker.
    qputenv("ARK_BASE_URL", QByteArray::fromStdString(service.api_base()));

    // The pointer returned is a temporary that lives to the end of the calling statement: the
    // folder exists for the whole run and is deleted, with its 200 MB or so, before the next one
    // starts.
    const auto scratch = [] {
        auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/vellumia-bench-batch-XXXXXX"));
        if (!dir->isValid())
            throw std::runtime_error("cannot create a temporary folder");
        return dir;
    };
    // Warm both paths once (server threads, sample pictures, page cache), then alternate.
    run_floor(service, 10, scratch()->path());
    run_batch(service, 10, scratch()->path());

    std::vector<Run> floors;
    std::vector<Run> batches;
    // Alternating lets a slow spell of the machine fall on both sides rather than on one.
    for (int round = 0; round < ROUNDS; ++round) {
        floors.push_back(run_floor(service, IMAGES, scratch()->path()));
        batches.push_back(run_batch(service, IMAGES, scratch()->path()));
    }

    std::vector<double> floor_rates;
    std::vector<double> batch_rates;
    bool all_done = true;
    bool one_connection = true;
    for (const Run& r : floors) {
        floor_rates.push_back(r.rate());
        all_done = all_done && r.done == IMAGES;
    }
    for (const Run& r : batches) {
        batch_rates.push_back(r.rate());
        all_done = all_done && r.done == IMAGES;
        // Only the worker's API and result connections are judged, and one round with a second
        // connection is enough to fail. Sample connections are only reported.
        one_connection = one_connection && r.api_connections == 1 && r.result_connections == 1;
    }
    // With three rounds, the median keeps one unusually slow or fast round from deciding the
    // result.
    const double floor_rate = median(floor_rates);
    const double batch_rate = median(batch_rates);
    // A floor of 50 images/s and a worker at 46 give 0.92, which passes; 44 gives 0.88, which does
    // not. A floor rate of 0 gives 0 and fails too.
    const double ratio = floor_rate > 0 ? batch_rate / floor_rate : 0.0;

    figure(NAME, "images per run", std::to_string(IMAGES) + " (~1 MB results), " + std::to_string(ROUNDS) +
                                       " rounds, floor and worker alternating");
    figure(NAME, "floor images/s per round", join(floor_rates));
    figure(NAME, "worker images/s per round", join(batch_rates));
    figure(NAME, "floor images/s (median)", floor_rate, "images/s");
    figure(NAME, "worker images/s (median)", batch_rate, "images/s");
    figure(NAME, "worker connections per round", connections(batches));
    figure(NAME, "floor connections per round", connections(floors));
    figure(NAME, "sample connections are", "the HEAD probes (the worker's: one probe session that keeps its connection) "
                                           "and the stand-in's own fetches of each input");
    figure(NAME, "all results on disk", all_done ? "yes" : "NO");
    figure(NAME, "ratio worker / floor", ratio, "");
    return verdict(NAME, all_done && one_connection && ratio >= 0.9,
                   "ratio >= 0.90 and 1 API + 1 result connection per batch");
}
