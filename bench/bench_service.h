#pragma once

// What the batch benchmarks with several images in flight share: a job against the stand-in, the
// worker on a thread of its own with the real client, and the floor of bare threads that make the
// same edit call and download with one reused libcurl handle each.

#include "bench_util.h"

#include "core/batch_job.h"
#include "batch/batch_log.h"
#include "batch/waitable_flag.h"
#include "batch/worker.h"
#include "providers/volc_seededit/seededit_services.h"
#include "providers/volc_seededit/volc_seededit.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vellumia::bench {

inline constexpr const char* BATCH_PROMPT = "把背景换成纯白色摄影棚，保持商品不变";

// What every batch benchmark's process sets first: loopback traffic bypasses any proxy, no key
// comes from the environment, libcurl is ready. False, with the reason on stderr, when it is not.
inline bool prepare_batch_process()
{
    qputenv("NO_PROXY", "127.0.0.1,localhost");
    qputenv("no_proxy", "127.0.0.1,localhost");
    qunsetenv("ARK_API_KEY");
    if (const auto failure = ensure_curl_global_init()) {
        std::fprintf(stderr, "%s\n", failure->c_str());
        return false;
    }
    return true;
}

// A temporary folder "vellumia-bench-{name}-XXXXXX" for one batch's results, removed with it.
inline std::unique_ptr<QTemporaryDir> scratch_dir(const char* name)
{
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/vellumia-bench-") +
                                               QString::fromLatin1(name) + QStringLiteral("-XXXXXX"));
    if (!dir->isValid())
        throw std::runtime_error("cannot create a temporary folder");
    return dir;
}

// `n` input URLs, going round the stand-in's samples.
inline std::vector<std::string> cycle_urls(const std::vector<std::string>& samples, int n)
{
    std::vector<std::string> urls;
    urls.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        urls.push_back(samples[static_cast<std::size_t>(i) % samples.size()]);
    return urls;
}

inline BatchJob batch_job(const std::string& key, std::vector<std::string> urls, const QString& outdir,
                          int concurrency, int retries)
{
    BatchJob job;
    job.key = key;
    job.urls = std::move(urls);
    job.prompt_default = BATCH_PROMPT;
    job.strength = 0.6;
    job.wm = false;
    job.outdir = outdir.toStdString();
    job.count = 1;
    job.concurrency = concurrency;
    job.retries = retries;
    return job;
}

struct BatchFigures {
    double seconds_to_last_file = 0.0;  // from the start to the last success report
    double seconds_to_return = 0.0;     // until run_worker returned
    int saved = 0;                      // success reports whose file is there, at least min_bytes long
    int failed = 0;
    int retry_lines = 0;
    std::vector<double> finished_ms;  // when each image was reported, from the start, in order
    std::string log;                  // every line, when kept
    long peak_rss_kb = 0;             // when sampled
};

struct BatchOptions {
    bool keep_log = false;
    bool sample_rss = false;      // VmRSS every 10 ms while the batch runs
    std::int64_t min_bytes = 0;   // a saved file shorter than this does not count
};

// Runs `job` through run_worker with the real client (seededit_services), as the batch runner
// does: on a thread of its own, its reports arriving on the worker's threads. The hooks only
// count and, when asked, keep the log's text as one string, as a window's log holds it.
inline BatchFigures run_through_worker(const BatchJob& job, const BatchOptions& options = {})
{
    BatchFigures figures;
    figures.finished_ms.reserve(job.urls.size() * static_cast<std::size_t>(job.count));
    std::vector<std::string> saved_paths;
    saved_paths.reserve(job.urls.size());
    Clock::time_point start;
    double last_success_ms = 0.0;

    WorkerHooks hooks;  // called one at a time, so they share these without a lock
    BatchLog batch_log;
    hooks.event = [&](const BatchEvent& event) {
        if (std::holds_alternative<RetryReport>(event))
            ++figures.retry_lines;
        if (options.keep_log) {
            for (const LogLine& line : batch_log.lines(event)) {
                figures.log += line.text;
                figures.log += '\n';
            }
        }
        if (const auto* image = std::get_if<ImageReport>(&event)) {
            const double at = ms_since(start);
            figures.finished_ms.push_back(at);
            if (image->outcome == ImageReport::Outcome::Success) {
                saved_paths.push_back(image->path);
                last_success_ms = at;
            } else if (image->outcome == ImageReport::Outcome::Failure) {
                ++figures.failed;
            }
        }
    };
    hooks.set_status = [](const std::string&) {};
    hooks.tick_progress = [] {};
    hooks.show_image_preview = [](const std::string&) {};
    WorkerControl control;
    control.pause_event = std::make_shared<WaitableFlag>(true);
    control.stop_event = std::make_shared<WaitableFlag>(false);
    control.abort = std::make_shared<std::atomic<bool>>(false);
    control.closing = std::make_shared<std::atomic<bool>>(false);
    control.services = seededit_services();

    std::atomic<bool> sampling{options.sample_rss};
    std::atomic<long> peak{0};
    std::thread sampler;
    if (options.sample_rss) {
        sampler = std::thread([&] {
            while (sampling) {
                peak = std::max(peak.load(), status_kb("VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    start = Clock::now();
    std::thread worker([&] { run_worker(job, hooks, control); });
    worker.join();
    figures.seconds_to_return = ms_since(start) / 1000.0;
    figures.seconds_to_last_file = last_success_ms / 1000.0;
    if (sampler.joinable()) {
        sampling = false;
        sampler.join();
        figures.peak_rss_kb = peak.load();
    }
    for (const std::string& path : saved_paths) {
        const QFileInfo file(QString::fromStdString(path));
        figures.saved += file.isFile() && file.size() >= options.min_bytes ? 1 : 0;
    }
    return figures;
}

namespace floor_detail {

inline std::size_t collect(char* data, std::size_t size, std::size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

inline std::size_t to_file(char* data, std::size_t size, std::size_t count, void* user)
{
    return std::fwrite(data, size, count, static_cast<FILE*>(user)) * size;
}

}  // namespace floor_detail

struct FloorFigures {
    double seconds_to_last_file = 0.0;
    int saved = 0;
};

// The floor: `threads` bare threads taking the next image from a shared counter, each with one
// libcurl easy handle that keeps its connections, making the edit call with the client's body and
// headers and writing the result to a file. No HEAD probe, no manifest, no log, no retries.
inline FloorFigures run_thread_floor(const std::string& api_base, const std::string& key,
                                     const std::vector<std::string>& urls, int threads, const QString& outdir,
                                     std::int64_t min_bytes)
{
    const std::string endpoint = api_base + "/api/v3/images/generations";
    std::atomic<std::size_t> next{0};
    std::atomic<int> saved{0};
    std::mutex last_mutex;
    double last_ms = 0.0;
    std::string failure;
    const auto start = Clock::now();

    const auto serve = [&](unsigned thread_seed) {
        curl_slist* api_headers = nullptr;
        api_headers = curl_slist_append(api_headers, ("Authorization: Bearer " + key).c_str());
        api_headers = curl_slist_append(api_headers, "Content-Type: application/json");
        api_headers = curl_slist_append(api_headers, "Accept: application/json");
        api_headers = curl_slist_append(api_headers, "Expect:");
        curl_slist* get_headers = nullptr;
        get_headers = curl_slist_append(get_headers, "Accept: application/json");
        std::mt19937 seeds(thread_seed);
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        for (std::size_t i = next++; i < urls.size(); i = next++) {
            DoubaoSeedEditClient::GenerateParams params;
            params.image_url = urls[i];
            params.prompt = BATCH_PROMPT;
            params.watermark = false;
            params.seed = static_cast<std::int64_t>(seeds() % 2147483647u);
            const std::string body = build_generate_body(params);
            std::string answer;
            curl_easy_setopt(easy, CURLOPT_URL, endpoint.c_str());
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, api_headers);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &floor_detail::collect);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
            long status = 0;
            if (curl_easy_perform(easy) != CURLE_OK ||
                (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
                std::lock_guard lock(last_mutex);
                failure = "floor: the edit call failed (HTTP " + std::to_string(status) + ")";
                continue;
            }
            const std::string result_url = nlohmann::json::parse(answer).at("data").at(0).at("url");

            const QString path = outdir + QStringLiteral("/floor_%1.jpeg").arg(i);
            FILE* file = std::fopen(path.toLocal8Bit().constData(), "wb");
            if (!file)
                throw std::runtime_error("floor: cannot create " + path.toStdString());
            curl_easy_setopt(easy, CURLOPT_URL, result_url.c_str());
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, get_headers);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &floor_detail::to_file);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
            const CURLcode code = curl_easy_perform(easy);
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            std::fclose(file);
            if (code == CURLE_OK && status == 200 && QFileInfo(path).size() >= min_bytes) {
                ++saved;
                std::lock_guard lock(last_mutex);
                last_ms = std::max(last_ms, ms_since(start));
            }
        }
        curl_easy_cleanup(easy);
        curl_slist_free_all(api_headers);
        curl_slist_free_all(get_headers);
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(serve, static_cast<unsigned>(t + 1));
    for (std::thread& thread : pool)
        thread.join();
    if (!failure.empty())
        std::fprintf(stderr, "%s\n", failure.c_str());
    FloorFigures figures;
    figures.seconds_to_last_file = last_ms / 1000.0;
    figures.saved = saved.load();
    return figures;
}

}  // namespace vellumia::bench
