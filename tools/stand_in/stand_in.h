#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vellumia::stand_in {

// Long enough for the program's 30-character minimum.
inline constexpr const char* DEMO_API_KEY = "demo-0123456789-abcdefghij-klmnopqrstuv";
inline constexpr const char* GENERATIONS_PATH = "/api/v3/images/generations";

// A POST to the generations endpoint meets, in this order: the gate (hold_posts), the quota, the
// latency, the key check (401), the shares of passing failures, the every-n fault, the checks of
// the body, the marker fault, and the fetch of the input.
struct Options {
    std::string api_key = DEMO_API_KEY;  // the Bearer key the API accepts; empty: any non-empty key
    int latency_ms = 0;                  // wait before answering each POST
    int latency_jitter_ms = 0;           // each wait is latency_ms plus or minus up to this, evenly drawn
    // > 0: the account's images per minute, refilled evenly over the minute into a bucket of
    // quota_burst; a POST that finds the bucket empty answers 429 with Retry-After at once.
    int quota_per_minute = 0;
    int quota_burst = 4;
    double share_503 = 0.0;              // this share of the POSTs answers 503, drawn per POST
    double share_drop = 0.0;             // this share closes the connection without any answer
    int fail_every_n = 0;                // n > 0: every n-th POST (counting all of them) answers fail_status
    int fail_status = 500;
    std::string fail_marker;             // non-empty: prompts containing it answer fail_marker_status
    int fail_marker_status = 500;
    std::string fail_body;               // how faults answer: "" JSON error in the service's shape,
                                         // "html" an HTML page, "truncated" 200 with JSON cut midway
    int slow_download_ms_per_chunk = 0;  // result downloads wait this long before each chunk
    int download_chunk_bytes = 8192;
    long break_download_after = -1;      // >= 0: result downloads stop after this many bytes
    bool head_405 = false;               // HEAD on samples answers 405
    int head_delay_ms = 0;               // HEAD on samples waits this long before its answer
    // Also serve the samples from an image host of their own, another origin (image_host_urls()),
    // as inputs on a host apart from the service are. Fixed at construction. The API reads the
    // inputs named by these URLs from the sample origin, as a service near its image host would.
    bool image_host = false;
    // Each new connection to the image host waits this long before its first request is read,
    // standing in for the handshakes with a far host; changes take effect with the next connection.
    int image_host_connection_delay_ms = 0;
    int result_padding_bytes = 0;        // results grow to at least this many bytes
    int api_port = 0;                    // 0: a port the system picks; likewise the others
    int result_port = 0;
    int sample_port = 0;
    int image_host_port = 0;
};

// One HTTP request as the stand-in received it.
struct SeenRequest {
    std::string method;
    std::string target;  // path and query exactly as they arrived, escapes untouched
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The status the stand-in answered; 0 when it closed the connection instead, -1 while the
    // request is still in hand.
    int status = 0;

    bool has_header(const std::string& name) const;     // names compare case-insensitively
    std::string header(const std::string& name) const;  // "" when missing
};

// A local stand-in for the Ark image-generation service, for the tests and the offline demo.
// Three origins (four with an image host), all on 127.0.0.1 on ports the system picks:
// - the API at api_base(): POST /api/v3/images/generations, checked like the service does, whose
//   answer carries the URL of an edited copy of the input;
// - the results at result_base(), host name "localhost" so that it is another origin, holding
//   each result behind a signed-looking query; like signed object-storage links it refuses a
//   request carrying "Authorization" (403) and a query that arrives re-escaped (400);
// - the sample inputs at sample_urls().
// The API fetches inputs from loopback hosts only. GET {api_base}/stand-in/stats answers the
// counts of the POSTs as JSON, for programs that run the stand-in as a process. Every handler runs on the servers' own
// threads; all accessors are safe to call from any thread while they run.
class StandIn {
public:
    explicit StandIn(Options options = {});
    ~StandIn();  // stops the servers and cuts open connections

    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    std::string api_base() const;     // "http://127.0.0.1:{port}": the value for ARK_BASE_URL
    std::string result_base() const;  // "http://localhost:{port}"
    std::string sample_base() const;  // "http://127.0.0.1:{port}"
    std::vector<std::string> sample_urls() const;
    // With Options::image_host: "http://127.0.0.1:{port}" and the same samples there; else "" and none.
    std::string image_host_base() const;
    std::vector<std::string> image_host_urls() const;

    Options options() const;
    void set_options(const Options& options);  // takes effect with the next request; ports stay

    // Bodies of the POSTs to the generations endpoint in order of arrival; one that is no JSON
    // shows as a JSON string holding its text.
    std::vector<nlohmann::json> requests() const;
    std::vector<std::string> result_urls() const;  // handed out, in order

    std::vector<SeenRequest> api_requests() const;  // every request to each origin, in order
    std::vector<SeenRequest> result_requests() const;
    std::vector<SeenRequest> sample_requests() const;
    std::vector<SeenRequest> image_host_requests() const;

    int api_connections() const;  // TCP connections accepted by each origin
    int result_connections() const;
    int sample_connections() const;
    int image_host_connections() const;

    // A gate for the POSTs to the generations endpoint, so that a test can act while a client
    // waits inside a call. While held, each POST is counted and recorded as it arrives, then waits
    // before any check until release_posts(). The destructor lets waiting calls go at once, with
    // a 503 or a cut connection, so it never waits on the gate. Other requests pass.
    void hold_posts();
    void release_posts();
    int held_posts() const;  // POSTs waiting at the gate now

    // The bytes served for a result URL exactly as handed out; "" for any other URL.
    std::string result_bytes(const std::string& url) const;

    int posts() const;        // POSTs to the generations endpoint
    int posts_in_flight() const;      // POSTs that arrived and have not been answered yet
    int max_posts_in_flight() const;  // the most at one moment since the start
    int rate_limited() const;         // POSTs answered 429 by the quota
    int result_gets() const;  // GETs to the result origin, refused ones included
    std::vector<std::string> authorization_headers_seen_by_results() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vellumia::stand_in
