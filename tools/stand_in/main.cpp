// vellumia-stand-in: the local stand-in for the Ark service, for the offline demo and the
// benchmarks. Prints where it listens, the key it accepts and the sample URLs as NAME=value lines,
// then serves until it is interrupted or terminated, and then prints its counts of edit calls the
// same way (GET {ARK_BASE_URL}/stand-in/stats answers them while it runs).
#include "stand_in/stand_in.h"
#include "stand_in/pictures.h"

#include <QGuiApplication>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Set by the signal handler and polled by main(). Little is allowed inside a handler, so printing
// the counts and stopping the servers wait until the main thread has seen the flag.
std::atomic<bool> g_stop{false};

extern "C" void on_signal(int)
{
    g_stop = true;
}

// Printed to stdout for --help and to stderr after a bad argument. The text is separate from the
// table in parse_arguments(), so a new option has to be added in both places.
constexpr const char* USAGE = R"(usage: vellumia-stand-in [options]
  --api-port N              port of the API (default: one the system picks)
  --result-port N           port of the result downloads
  --sample-port N           port of the sample pictures
  --key KEY                 the Bearer key to accept (default: the demo key; "" accepts any)
  --latency-ms N            wait before answering each POST
  --latency-jitter-ms N     each wait is --latency-ms plus or minus up to N, evenly drawn
  --quota-per-minute N      images per minute, refilled evenly; over it POSTs answer 429 with Retry-After
  --quota-burst N           how many images the quota lets through at once (default 4)
  --share-503 X             this share (0 to 1) of the POSTs answers 503
  --share-drop X            this share of the POSTs closes the connection without an answer
  --fail-every N            every N-th POST fails with --fail-status (default 500)
  --fail-status N
  --fail-marker TEXT        prompts containing TEXT fail with --fail-marker-status (default 500)
  --fail-marker-status N
  --fail-body KIND          how faults answer: json (default), html, truncated
  --slow-download-ms N      wait before each chunk of a result download
  --chunk-bytes N           chunk size of result downloads (default 8192)
  --break-download-after N  cut result downloads after N bytes
  --head-405                answer HEAD on samples with 405
  --head-delay-ms N         wait before answering each HEAD on samples
  --image-host              also serve the samples from an image host, an origin of their own
  --image-host-port N       its port
  --image-host-connection-delay-ms N
                            each new connection to the image host waits N ms first (a far host)
  --result-padding N        make results at least N bytes big
  --samples-dir DIR         also write the sample pictures into DIR, as local inputs
)";

// std::stoi stops at the first character that is no digit, so "80x" would pass as 80; comparing
// the count of characters used with the length refuses it. Negative numbers get through, and
// main() catches what stoi itself throws.
int to_int(const std::string& text)
{
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used != text.size())
        throw std::invalid_argument(text);
    return value;
}

// The range test is written as a negated "inside", so that NaN, which std::stod reads from "nan",
// is refused too: each comparison with it is false.
double to_share(const std::string& text)
{
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used != text.size() || !(value >= 0.0 && value <= 1.0))
        throw std::invalid_argument(text);
    return value;
}

// Filled by --samples-dir and read by main() once the servers are up; empty means that no folder
// is written.
std::string g_samples_dir;

// Options that take a value are looked up in a table of setters, while the flags are compared by
// hand in the loop. A repeated option overwrites its earlier value, and a bad one throws for
// main() to report.
vellumia::stand_in::Options parse_arguments(int argc, char** argv)
{
    using vellumia::stand_in::Options;
    Options options;
    // The setters hold a reference to the local `options`, so this table must not outlive the
    // call.
    const std::map<std::string, std::function<void(const std::string&)>> with_value = {
        {"--api-port", [&](const std::string& v) { options.api_port = to_int(v); }},
        {"--result-port", [&](const std::string& v) { options.result_port = to_int(v); }},
        {"--sample-port", [&](const std::string& v) { options.sample_port = to_int(v); }},
        {"--key", [&](const std::string& v) { options.api_key = v; }},
        {"--latency-ms", [&](const std::string& v) { options.latency_ms = to_int(v); }},
        {"--latency-jitter-ms", [&](const std::string& v) { options.latency_jitter_ms = to_int(v); }},
        {"--quota-per-minute", [&](const std::string& v) { options.quota_per_minute = to_int(v); }},
        {"--quota-burst", [&](const std::string& v) { options.quota_burst = to_int(v); }},
        {"--share-503", [&](const std::string& v) { options.share_503 = to_share(v); }},
        {"--share-drop", [&](const std::string& v) { options.share_drop = to_share(v); }},
        {"--fail-every", [&](const std::string& v) { options.fail_every_n = to_int(v); }},
        {"--fail-status", [&](const std::string& v) { options.fail_status = to_int(v); }},
        {"--fail-marker", [&](const std::string& v) { options.fail_marker = v; }},
        {"--fail-marker-status", [&](const std::string& v) { options.fail_marker_status = to_int(v); }},
        {"--fail-body",
         [&](const std::string& v) {
             if (v != "json" && v != "html" && v != "truncated")
                 throw std::invalid_argument(v);
             // "json" is stored as an empty string: answer_fault() tests for the other two kinds
             // and falls back to JSON.
             options.fail_body = v == "json" ? "" : v;
         }},
        {"--slow-download-ms", [&](const std::string& v) { options.slow_download_ms_per_chunk = to_int(v); }},
        {"--chunk-bytes", [&](const std::string& v) { options.download_chunk_bytes = to_int(v); }},
        {"--break-download-after", [&](const std::string& v) { options.break_download_after = to_int(v); }},
        {"--result-padding", [&](const std::string& v) { options.result_padding_bytes = to_int(v); }},
        {"--head-delay-ms", [&](const std::string& v) { options.head_delay_ms = to_int(v); }},
        {"--image-host-port", [&](const std::string& v) { options.image_host_port = to_int(v); }},
        {"--image-host-connection-delay-ms",
         [&](const std::string& v) { options.image_host_connection_delay_ms = to_int(v); }},
        {"--samples-dir", [&](const std::string& v) { g_samples_dir = v; }},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--head-405") {
            options.head_405 = true;
        } else if (arg == "--image-host") {
            options.image_host = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            std::exit(0);
        } else if (const auto it = with_value.find(arg); it != with_value.end() && i + 1 < argc) {
            // The pre-increment consumes the value: "--api-port 8080" at i = 1 leaves i at 2, and
            // the loop goes on at 3. The next word is taken whatever it looks like, so "--key
            // --help" sets the key to "--help".
            it->second(argv[++i]);
        } else {
            // Reached by unknown words and also by a known option that stands last without its
            // value.
            throw std::invalid_argument(arg);
        }
    }
    return options;
}

}  // namespace

// Exit codes: 2 for a bad argument, 1 when starting or writing the samples fails, 0 for --help and
// after a signal.
int main(int argc, char** argv)
{
    vellumia::stand_in::Options options;
    try {
        options = parse_arguments(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "vellumia-stand-in: bad argument " << e.what() << "\n" << USAGE;
        return 2;
    }

    // The edited results carry a caption, and fonts need a QGuiApplication; no window is shown.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qt_argc = 1;
    QGuiApplication app(qt_argc, argv);

    // Installed before the servers start, so a signal during start-up makes the wait below end at
    // once and the counts are still printed.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    try {
        // The constructor binds and starts the servers, so each URL printed below already answers.
        // A port that is taken throws and ends in the catch below.
        vellumia::stand_in::StandIn stand_in(options);
        std::cout << "Ark stand-in serving on loopback; stop it with Ctrl+C.\n"
                  << "ARK_BASE_URL=" << stand_in.api_base() << "\n"
                  << "DEMO_API_KEY=" << options.api_key << "\n"
                  << "RESULT_BASE=" << stand_in.result_base() << "\n";
        for (const auto& url : stand_in.sample_urls())
            std::cout << "SAMPLE_URL=" << url << "\n";
        for (const auto& url : stand_in.image_host_urls())
            std::cout << "IMAGE_HOST_URL=" << url << "\n";
        if (!g_samples_dir.empty()) {
            vellumia::stand_in::write_samples(g_samples_dir);
            std::cout << "SAMPLE_DIR=" << g_samples_dir << "\n";
        }
        // Output to a pipe is usually held back in a buffer; without the flush a script waiting
        // for the URLs would see nothing while the loop below runs.
        std::cout.flush();
        // A signal is noticed within about a tenth of a second.
        while (!g_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Read while the servers still run, since `stand_in` is destroyed at the end of this
        // block; a call still in progress is already part of POSTS.
        std::cout << "POSTS=" << stand_in.posts() << "\n"
                  << "MAX_POSTS_IN_FLIGHT=" << stand_in.max_posts_in_flight() << "\n"
                  << "RATE_LIMITED=" << stand_in.rate_limited() << "\n";
        std::cout.flush();
    } catch (const std::exception& e) {
        std::cerr << "vellumia-stand-in: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
