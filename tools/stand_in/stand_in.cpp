/*
 * Imitates an image-editing API and the storage and image origins around it, as loopback servers
 * that share one State. A POST passes the gate, quota, latency, key check and configured faults;
 * then its body is validated and its picture obtained, edited and padded. The result goes back as
 * base64 or is stored under a URL that the results server answers. One mutex guards options, logs,
 * counters and stored results, since handlers run on many threads while the accessors read.
 * Handlers are installed before their server starts, and the destructor opens the gate before it
 * joins the servers.
 */
#include "stand_in/stand_in.h"

#include "stand_in/image_fetch.h"
#include "stand_in/loopback_server.h"
#include "stand_in/pictures.h"

#include <QByteArray>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

namespace vellumia::stand_in {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using std::chrono::milliseconds;

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
// The "?" belongs to the URL but not to the stored query: store_result() strips it, because
// on_result() compares what follows the "?". The expiry is merely part of the compared text; no
// clock is consulted.
constexpr const char* RESULT_QUERY_PREFIX = "?X-Tos-Expires=86400&X-Tos-Signature=";

// Error codes and types as Ark names them, for the statuses the stand-in answers with.
struct ErrorKind {
    const char* code;
    const char* type;
    const char* message;
};

// Fault statuses come from the options and can be any number, so unlisted ones need a fallback:
// 418 gets the general client error, 500 and 507 the internal server error.
ErrorKind error_kind(int status)
{
    switch (status) {
    case 400:
        return {"InvalidParameter", "BadRequest", "The request failed because a parameter is not valid."};
    case 401:
        return {"AuthenticationError", "Unauthorized", "The API key or AK/SK in the request is missing or invalid."};
    case 403:
        return {"AccessDenied", "Forbidden", "The request failed because you do not have access to the resource."};
    case 404:
        return {"InvalidEndpointOrModel.NotFound", "NotFound",
                "The model or endpoint does not exist or you do not have access to it."};
    case 429:
        return {"RateLimitExceeded.EndpointRPMExceeded", "TooManyRequests",
                "The request has exceeded the requests per minute limit of the endpoint."};
    case 502:
    case 503:
    case 504:
        return {"ServiceUnavailable", "ServiceUnavailable",
                "The service is currently unable to handle additional requests."};
    default:
        if (status < 500)
            return {"InvalidRequest", "BadRequest", "The request failed."};
        return {"InternalServiceError", "InternalServerError", "The service encountered an unexpected internal error."};
    }
}

// Gives html_page() its wording; an unlisted status still gets a phrase, so 418 reads "418 Client
// Error".
const char* reason_phrase(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status < 500 ? "Client Error" : "Server Error";
    }
}

// By default nlohmann's dump() throws on text that is not valid UTF-8. The replace handler writes
// U+FFFD instead, so an answer can be built whatever strings it carries; -1 keeps it on one line.
std::string dump(const ordered_json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads the request id back from the response, so stamp_request_id() has to run first; otherwise
// the message ends in an empty id.
void answer_ark_error(httplib::Response& res, int status, const std::string& code, const std::string& type,
                      const std::string& param, const std::string& message)
{
    const std::string rid = res.get_header_value("X-Request-Id");
    ordered_json error;
    error["code"] = code;
    error["message"] = message + " Request id: " + rid;
    error["param"] = param;
    error["type"] = type;
    res.status = status;
    // A braced pair that starts with a string becomes an object, here {"error": {...}}.
    res.set_content(dump(ordered_json{{"error", error}}), JSON_TYPE);
}

void answer_ark_error(httplib::Response& res, int status)
{
    const ErrorKind kind = error_kind(status);
    answer_ark_error(res, status, kind.code, kind.type, "", kind.message);
}

// The parameter's name goes both into the `param` member, for programs, and into the message, for
// people.
void answer_bad_parameter(httplib::Response& res, const std::string& param, const std::string& detail)
{
    answer_ark_error(res, 400, "InvalidParameter", "BadRequest", param,
                     "The parameter `" + param + "` specified in the request is not valid: " + detail + ".");
}

// Object storage answers in its own shape, not the API's.
void answer_storage_error(httplib::Response& res, int status, const std::string& code, const std::string& message)
{
    ordered_json body;
    body["Code"] = code;
    body["Message"] = message;
    // The handler in install_results() sets this header before it calls on_result(), so header and
    // body carry the same id.
    body["RequestId"] = res.get_header_value("x-tos-request-id");
    res.status = status;
    res.set_content(dump(body), JSON_TYPE);
}

std::string html_page(int status)
{
    const std::string title = std::to_string(status) + " " + reason_phrase(status);
    return "<!DOCTYPE html>\n<html>\n<head><title>" + title + "</title></head>\n<body>\n<center><h1>" + title +
           "</h1></center>\n<hr><center>openresty</center>\n</body>\n</html>\n";
}

// `datum` is {"url": ...} or {"b64_json": ...}, depending on the response format asked for.
std::string success_body(const std::string& model, const ordered_json& datum)
{
    ordered_json body;
    body["model"] = model;
    body["created"] = static_cast<std::int64_t>(std::time(nullptr));
    // array() states that a list is meant, so one datum gives a `data` list with one element.
    body["data"] = ordered_json::array({datum});
    body["usage"] = ordered_json{{"generated_images", 1}};
    return dump(body);
}

// Splits the header at its first space. The scheme is compared without regard to case, the token
// exactly: with the key "abc", "BEARER abc" passes, while a second space before "abc" becomes part
// of the token and fails.
bool authorized(const httplib::Request& req, const std::string& key)
{
    const std::string value = req.get_header_value("Authorization");
    const auto space = value.find(' ');
    if (space == std::string::npos)
        return false;
    std::string scheme = value.substr(0, space);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string token = value.substr(space + 1);
    // An empty key accepts whatever token is sent, but there must be one.
    return scheme == "bearer" && !token.empty() && (key.empty() || token == key);
}

// The length is passed along, so zero bytes inside a picture do not end it early.
std::string base64(const std::string& bytes)
{
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return raw.toBase64().toStdString();
}

// Built on the first call, which C++ makes safe between threads, and then shared by each StandIn
// in the process; references into it stay valid until the process exits.
const std::vector<SamplePicture>& samples()
{
    static const std::vector<SamplePicture> pictures = make_samples();
    return pictures;
}

// Which log, and which entry of it, the request in hand on this thread belongs to: pre-routing
// makes the entry before the request is read, post-routing adds the status before the answer
// leaves, so an entry exists by the time its client sees anything.
thread_local std::size_t current_entry = 0;

// The form of std::equal with both end iterators treats names of different length as unequal
// instead of reading past the shorter one.
bool same_header_name(const std::string& a, const std::string& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

// Tells a missing header from an empty one, which header() cannot do.
bool SeenRequest::has_header(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_header_name(h.first, name); });
}

// When a header is repeated, the first in logged order wins; a missing one gives an empty string.
std::string SeenRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (same_header_name(key, name))
            return value;
    }
    return "";
}

// What the handlers and the public accessors share. Methods that lock the mutex themselves, such
// as random_hex(), random_unit() and current_options(), must be called without it, since
// std::mutex cannot be locked twice by one thread.
struct StandIn::State {
    struct StoredResult {
        std::string query;  // exactly as handed out
        // Shared ownership lets a download go on after the mutex is released, without copying the
        // picture.
        std::shared_ptr<const std::string> bytes;
    };

    // Mutable, so that const readers can lock it.
    mutable std::mutex mutex;
    Options options;
    // Drawing a number changes the generator, so each draw is made under the mutex.
    std::mt19937_64 random{std::random_device{}()};
    // One entry per POST in order of arrival; a body that is no JSON is kept as a JSON string of
    // its raw text.
    std::vector<json> bodies;
    std::vector<std::string> result_urls;
    // The logs only grow, so the index that a thread remembers in current_entry stays right even
    // after a vector has moved its elements.
    std::vector<SeenRequest> api_log;
    std::vector<SeenRequest> result_log;
    std::vector<SeenRequest> sample_log;
    std::vector<SeenRequest> image_host_log;
    // Authorization values that reached the results server; a client that sends its API key along
    // with a result URL shows up here.
    std::vector<std::string> result_authorizations;
    std::map<std::string, StoredResult> stored;  // by path
    int posts = 0;
    int posts_in_flight = 0;
    // The highest value posts_in_flight has reached.
    int max_posts_in_flight = 0;
    int rate_limited = 0;
    int result_gets = 0;
    // The quota's token bucket; refilled when used, started full, and started again when the
    // quota's options change.
    struct Bucket {
        // These two record the options the bucket was filled for. The effective burst is at least
        // 1, so the initial 0 differs from it and the first use fills the bucket.
        int per_minute = 0;
        int burst = 0;
        // Fractional, because the refill between two calls is often less than one image.
        double tokens = 0.0;
        std::chrono::steady_clock::time_point refilled{};
    } bucket;
    // Waited on in pass_gate(); `posts_held` and `closing` change under the mutex, and a
    // notification follows each change.
    std::condition_variable gate_changed;
    bool posts_held = false;
    bool closing = false;
    int held_posts = 0;

    // The servers come after the data their handlers use. Members are destroyed in reverse order,
    // so each server has stopped before the logs and the mutex go away.
    LoopbackServer samples_server;
    LoopbackServer image_host_server;  // started with Options::image_host only
    bool has_image_host = false;
    LoopbackServer results_server;
    LoopbackServer api_server;

    explicit State(Options initial) : options(std::move(initial)) {}

    // Hands out a copy, so a handler works with one consistent set even when set_options() runs in
    // the middle of its call.
    Options current_options() const
    {
        std::lock_guard lock(mutex);
        return options;
    }

    // Each digit carries four random bits, so 24 digits stand for 12 random bytes.
    std::string random_hex(int digits)
    {
        static constexpr char HEX[] = "0123456789abcdef";
        std::lock_guard lock(mutex);
        std::string out;
        for (int i = 0; i < digits; ++i)
            out += HEX[random() % 16];
        return out;
    }

    // "02", the milliseconds since the epoch and 32 random digits. The random part keeps ids of
    // the same millisecond apart, which matters because a result's path is made from its id.
    std::string new_request_id()
    {
        const auto ms = std::chrono::duration_cast<milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
        return "02" + std::to_string(ms) + random_hex(32);
    }

    std::string result_base() const { return "http://localhost:" + std::to_string(results_server.port()); }

    double random_unit()
    {
        std::lock_guard lock(mutex);
        return std::uniform_real_distribution<double>(0.0, 1.0)(random);
    }

    // With 200 ms of latency and 50 of jitter, a draw of 0.25 gives (0.5 - 1) * 50 = -25 and so
    // 175 ms. A jitter larger than the latency could go below zero, hence the clamp.
    milliseconds latency(const Options& opts)
    {
        const int jitter = std::max(0, opts.latency_jitter_ms);
        const double offset = jitter > 0 ? (random_unit() * 2.0 - 1.0) * jitter : 0.0;
        return milliseconds(std::max<long long>(0, std::llround(opts.latency_ms + offset)));
    }

    // Takes one image from the quota; when there is none, the seconds until the next one.
    std::optional<double> take_from_quota(const Options& opts)
    {
        // At 30 images per minute and a burst of 4, the bucket refills by 0.5 per second. Four
        // calls pass at once; a fifth at the same moment finds 0 tokens and is told (1 - 0) / 0.5
        // = 2 seconds, or 1 second if it comes one second later. The caller makes sure that the
        // rate is above zero, since it is divided by.
        const int burst = std::max(1, opts.quota_burst);
        const double per_second = opts.quota_per_minute / 60.0;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        if (bucket.per_minute != opts.quota_per_minute || bucket.burst != burst)
            bucket = Bucket{opts.quota_per_minute, burst, static_cast<double>(burst), now};
        const double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
        // The cap keeps a long quiet time from saving up more than one burst.
        bucket.tokens = std::min(static_cast<double>(burst), bucket.tokens + elapsed * per_second);
        // Moved forward on refusals too; otherwise the next call would be credited with the same
        // time again.
        bucket.refilled = now;
        if (bucket.tokens >= 1.0) {
            bucket.tokens -= 1.0;
            return std::nullopt;
        }
        // A refused call takes no token, so repeated attempts do not push the next image further
        // away.
        ++rate_limited;
        return (1.0 - bucket.tokens) / per_second;
    }

    // Read under one lock, so the four numbers belong to the same moment.
    nlohmann::json stats() const
    {
        std::lock_guard lock(mutex);
        return {{"posts", posts},
                {"posts_in_flight", posts_in_flight},
                {"max_posts_in_flight", max_posts_in_flight},
                {"rate_limited", rate_limited}};
    }

    // False when the stand-in began to close while the call waited.
    bool pass_gate()
    {
        std::unique_lock lock(mutex);
        // With the gate open, the wait returns without releasing the mutex, so held_posts() sees
        // only calls that are really waiting.
        ++held_posts;
        gate_changed.wait(lock, [this] { return !posts_held || closing; });
        --held_posts;
        return !closing;
    }

    void set_gate(bool held)
    {
        {
            std::lock_guard lock(mutex);
            posts_held = held;
        }
        // Notified after the lock is released, so that woken handlers can take the mutex straight
        // away.
        gate_changed.notify_all();
    }

    // `log` is a pointer to a member of State and picks the list this server writes to. It takes
    // the server's pre-routing and post-routing slots, and httplib has one of each.
    void keep_log(LoopbackServer& server, std::vector<SeenRequest> State::*log)
    {
        server.set_pre_routing_handler([this, log](const httplib::Request& req, httplib::Response&) {
            SeenRequest seen;
            // -1 stands until an answer is on its way; a call cut on purpose gets 0.
            seen.status = -1;
            seen.method = req.method;
            seen.target = req.target;
            for (const auto& [name, value] : req.headers)
                seen.headers.emplace_back(name, value);
            std::lock_guard lock(mutex);
            // The size before the push is the index of the new entry. Remembering it per thread
            // works because a connection's requests are served one after another on one thread.
            current_entry = (this->*log).size();
            (this->*log).push_back(std::move(seen));
            // Lets httplib go on to the route handlers.
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.set_post_routing_handler([this, log](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            if (current_entry < (this->*log).size())
                (this->*log)[current_entry].status = res.status;
        });
    }

    void stamp_request_id(httplib::Response& res)
    {
        // httplib's set_header() adds a header instead of replacing it, so stamping twice would
        // leave two ids, one of them differing from the id in the body.
        if (!res.has_header("X-Request-Id"))
            res.set_header("X-Request-Id", new_request_id());
    }

    void install_api()
    {
        keep_log(api_server, &State::api_log);
        // Errors that no handler answered (unknown paths, requests httplib refuses) land here.
        api_server.set_error_handler([this](const httplib::Request&, httplib::Response& res) {
            // httplib also calls this for error answers that a handler has already filled in;
            // those keep their body.
            if (!res.body.empty())
                return;
            stamp_request_id(res);
            answer_ark_error(res, res.status);
        });
        // An exception that leaves a handler becomes a 500 in the API's own error shape.
        api_server.set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            stamp_request_id(res);
            answer_ark_error(res, 500);
        });
        api_server.Post(GENERATIONS_PATH, [this](const httplib::Request& req, httplib::Response& res) {
            stamp_request_id(res);
            {
                std::lock_guard lock(mutex);
                // Raised and compared under one lock, so the peak includes this call and misses no
                // overlap.
                max_posts_in_flight = std::max(max_posts_in_flight, ++posts_in_flight);
            }
            // Counted out however the call ends, a thrown exception included.
            struct Leaving {
                State& state;
                ~Leaving()
                {
                    // The handler returns before httplib sends the answer, so a client that has
                    // its answer is no longer counted. This takes the mutex, so on_generate() must
                    // not hold it when it returns.
                    std::lock_guard lock(state.mutex);
                    --state.posts_in_flight;
                }
            } leaving{*this};
            on_generate(req, res);
        });
        // Asks for no key and leaves the POST counters alone, though the request does appear in
        // the API log.
        api_server.Get("/stand-in/stats", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(stats().dump(), JSON_TYPE);
        });
    }

    // The order of the steps decides which answer a call gets when several apply: gate, quota,
    // latency, key, random faults, every N-th fault, body checks, marker fault, then the pictures.
    void on_generate(const httplib::Request& req, httplib::Response& res)
    {
        // Taken once, before the waits: options changed while this call is held or delayed do not
        // affect it.
        const Options opts = current_options();
        // With exceptions off, a broken body gives a discarded value, which the is_object() test
        // below refuses.
        const json body = json::parse(req.body, nullptr, false);
        int index = 0;
        {
            std::lock_guard lock(mutex);
            // Counts from 1 and includes calls refused later on, which is what the every N-th
            // fault goes by.
            index = ++posts;
            bodies.push_back(body.is_discarded() ? json(req.body) : body);
            // Added here because the log entry was made before the body had been read.
            if (current_entry < api_log.size())
                api_log[current_entry].body = req.body;
        }
        // Placed after the counting and logging, so a held call can already be seen from outside.
        if (!pass_gate())
            return answer_ark_error(res, 503);
        // Like the service, the quota refuses at once, before any work; a refused key takes none.
        if (opts.quota_per_minute > 0 && authorized(req, opts.api_key)) {
            if (const auto wait = take_from_quota(opts))
                return answer_rate_limited(res, *wait);
        }
        // pause_for() returns false when shutdown begins, and the call then ends with a 503
        // instead of waiting on.
        if (const milliseconds wait = latency(opts); wait.count() > 0 && !api_server.pause_for(wait))
            return answer_ark_error(res, 503);
        // Checked after the wait, so a refused key also takes the configured latency.
        if (!authorized(req, opts.api_key))
            return answer_ark_error(res, 401);
        if (opts.share_503 > 0.0 || opts.share_drop > 0.0) {
            // One draw serves both shares: with 0.1 for 503 and 0.2 for drops, values below 0.1
            // answer 503, those from 0.1 to 0.3 drop, and the rest go on. With a second draw, the
            // drop share would apply just to the calls that escaped the 503.
            const double draw = random_unit();
            if (draw < opts.share_503)
                return answer_ark_error(res, 503);
            if (draw < opts.share_503 + opts.share_drop) {
                // Logged before the cut, so that the log says so by the time the client sees it.
                {
                    std::lock_guard lock(mutex);
                    if (current_entry < api_log.size())
                        api_log[current_entry].status = 0;
                }
                LoopbackServer::cut_current_connection();
                // The post-routing handler copies this into the log, so it has to match the 0
                // written above.
                res.status = 0;
                return;
            }
        }
        // With N = 3, the 3rd, 6th and 9th POSTs fail, provided they got past the checks above.
        if (opts.fail_every_n > 0 && index % opts.fail_every_n == 0)
            return answer_fault(res, opts, opts.fail_status, false);

        if (!body.is_object())
            return answer_ark_error(res, 400, "InvalidParameter", "BadRequest", "",
                                    "The request body is not a valid JSON object.");
        // operator[] on a const JSON object requires the key to exist, so contains() has to come
        // first.
        if (!body.contains("model") || !body["model"].is_string())
            return answer_bad_parameter(res, "model", "it must be a string");
        const std::string model = body["model"];
        if (!body.contains("image") || !body["image"].is_string())
            return answer_bad_parameter(res, "image", "it must be the URL of the input image");
        const std::string image_url = body["image"];
        const bool inline_image = is_data_url(image_url);
        if (!inline_image) {
            const auto parsed = parse_http_url(image_url);
            if (!parsed)
                return answer_bad_parameter(res, "image", "it must be an http or https URL or a data URL");
            // Refused on the host as written, before a connection is opened.
            if (!is_loopback_host(parsed->host))
                return answer_bad_parameter(res, "image", "the stand-in fetches images only from loopback addresses "
                                                          "(127.0.0.0/8, localhost, [::1])");
        }
        // Also protects the reads below: value() and get() throw when a member has another type
        // than the one asked for.
        if (!optional_members_valid(body, res))
            return;
        const std::string prompt = body.value("prompt", "");
        // An empty marker would be found in each prompt, so it has to be ruled out first.
        if (!opts.fail_marker.empty() && prompt.find(opts.fail_marker) != std::string::npos)
            return answer_fault(res, opts, opts.fail_marker_status, true);

        // A mask is not drawn with; an inline one must still be a picture, as the service wants.
        if (body.contains("mask") && is_data_url(body["mask"].get<std::string>())) {
            const FetchedImage mask = decode_image_data_url(body["mask"].get<std::string>());
            if (!mask.error.empty())
                return answer_bad_parameter(res, "mask", mask.error);
        }
        // Both ways give a FetchedImage, so a failed download and a bad data URL are reported
        // alike, as an invalid `image`.
        const FetchedImage input = inline_image ? decode_image_data_url(image_url) : fetch_loopback_image(near_copy(image_url));
        if (!input.error.empty())
            return answer_bad_parameter(res, "image", input.error);
        // Like the service, a seed of -1 or none at all means one picked at random.
        std::int64_t seed = body.value("seed", std::int64_t{-1});
        // Seven hex digits reach at most 268435455, well inside the range that
        // optional_members_valid() accepts, so a client could send the same seed back.
        if (seed < 0)
            seed = static_cast<std::int64_t>(std::stoll(random_hex(7), nullptr, 16));
        auto edited = edit_picture(input.bytes, seed, prompt);
        if (!edited)
            return answer_bad_parameter(res, "image", "the image could not be decoded");
        // A negative padding turned into std::size_t would be a huge target size, hence the floor
        // at 0.
        std::string bytes =
            pad_jpeg(std::move(*edited), static_cast<std::size_t>(std::max(0, opts.result_padding_bytes)));

        // Base64 results are not stored, so they add nothing to result_urls() and have no
        // download.
        if (body.value("response_format", "url") == "b64_json") {
            res.set_content(success_body(model, ordered_json{{"b64_json", base64(bytes)}}), JSON_TYPE);
            return;
        }
        // The request id names the stored file, which ties a result URL to the answer that gave it
        // out.
        const std::string url = store_result(std::move(bytes), res.get_header_value("X-Request-Id"));
        res.set_content(success_body(model, ordered_json{{"url", url}}), JSON_TYPE);
    }

    // The members this program may send besides model and image; the service refuses a wrong
    // type too. Answers the 400 itself when one is wrong.
    static bool optional_members_valid(const json& body, httplib::Response& res)
    {
        // Answers and returns false in one go, so that a check can end with `return refuse(...)`.
        auto refuse = [&res](const char* name, const char* detail) {
            answer_bad_parameter(res, name, detail);
            return false;
        };
        // A member set to null counts as present and is refused as no string; leaving it out is
        // fine.
        for (const char* name : {"prompt", "negative_prompt", "size", "mask"}) {
            if (body.contains(name) && !body[name].is_string())
                return refuse(name, "it must be a string");
        }
        // JSON values of different types compare unequal, so a number or null here is refused
        // without a type check of its own.
        if (body.contains("response_format") && body["response_format"] != "url" &&
            body["response_format"] != "b64_json")
            return refuse("response_format", "it must be \"url\" or \"b64_json\"");
        if (body.contains("watermark") && !body["watermark"].is_boolean())
            return refuse("watermark", "it must be a boolean");
        if (body.contains("strength")) {
            const json& strength = body["strength"];
            // Integers count as numbers, so 0 and 1 pass as well as 0.5, while the string "0.5"
            // does not.
            if (!strength.is_number() || strength.get<double>() < 0.0 || strength.get<double>() > 1.0)
                return refuse("strength", "it must be a number from 0 to 1");
        }
        if (body.contains("seed")) {
            const json& seed = body["seed"];
            // The unsigned case comes first because is_number_integer() is true for it too:
            // 18446744073709551615 read as a signed number would turn into -1 and pass. A float
            // such as 1.0 is refused.
            const bool in_range = seed.is_number_unsigned()  ? seed.get<std::uint64_t>() <= 2147483647u
                                  : seed.is_number_integer() ? seed.get<std::int64_t>() >= -1 &&
                                                                   seed.get<std::int64_t>() <= 2147483647
                                                             : false;
            if (!in_range)
                return refuse("seed", "it must be an integer from -1 to 2147483647");
        }
        return true;
    }

    static void answer_rate_limited(httplib::Response& res, double wait_seconds)
    {
        // Whole seconds, rounded up: 1.2 becomes 2. Rounded down, a client that waits exactly as
        // told would come back before its token is there.
        res.set_header("Retry-After", std::to_string(std::max(1, static_cast<int>(std::ceil(wait_seconds)))));
        answer_ark_error(res, 429, "ModelAccountIpmRateLimitExceeded", "TooManyRequests", "",
                         "The request has exceeded the images per minute (IPM) limit of the model for your "
                         "account. Please try again later.");
    }

    // "html" keeps the given status, "truncated" replaces it with 200, and the JSON form has its
    // own wording when a marker in the prompt asked for a 400.
    void answer_fault(httplib::Response& res, const Options& opts, int status, bool from_marker)
    {
        if (opts.fail_body == "html") {
            res.status = status;
            res.set_content(html_page(status), "text/html; charset=utf-8");
        } else if (opts.fail_body == "truncated") {
            const std::string whole = success_body("doubao-seededit-3-0-i2i-250628",
                                                   ordered_json{{"url", result_base() + "/results/cut.jpeg"}});
            res.status = 200;
            // The content length is that of the half, so the client receives a complete HTTP
            // answer whose JSON breaks off.
            res.set_content(whole.substr(0, whole.size() / 2), JSON_TYPE);
        } else if (from_marker && status == 400) {
            answer_ark_error(res, 400, "InputTextSensitiveContentDetected", "BadRequest", "",
                             "The request failed because the input text may contain sensitive information.");
        } else {
            answer_ark_error(res, status);
        }
    }

    // Everything random is made before the lock is taken, because random_hex() locks the same
    // mutex.
    std::string store_result(std::string bytes, const std::string& rid)
    {
        // Base64 escaped as object storage does; the forced "/" makes sure that a client which
        // escapes the query once more is caught.
        std::string signature;
        // Inputs of 24 and 12 characters divide by three, so they encode to 32 and 16 characters
        // without padding; with the "/" that makes 49 before escaping.
        for (char c : base64(random_hex(24)) + "/" + base64(random_hex(12))) {
            if (c == '/')
                signature += "%2F";
            else if (c == '+')
                signature += "%2B";
            else if (c == '=')
                signature += "%3D";
            else
                signature += c;
        }
        const std::string path = "/results/" + rid + ".jpeg";
        const std::string query = RESULT_QUERY_PREFIX + signature;
        const std::string url = result_base() + path + query;
        std::lock_guard lock(mutex);
        // Stored before the URL leaves this method, so a client cannot ask for a result that is
        // not there yet.
        stored[path] = StoredResult{query.substr(1), std::make_shared<const std::string>(std::move(bytes))};
        result_urls.push_back(url);
        return url;
    }

    void install_results()
    {
        keep_log(results_server, &State::result_log);
        // httplib sends HEAD requests to Get handlers as well, which is why on_result() looks at
        // the method before it counts.
        results_server.Get("/.*", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_header("x-tos-request-id", random_hex(24));
            on_result(req, res);
        });
    }

    void on_result(const httplib::Request& req, httplib::Response& res)
    {
        const Options opts = current_options();
        // Works on the raw target, because the check is about how the query was escaped, and
        // decoded parameters would hide that.
        const auto question = req.target.find('?');
        const std::string path = req.target.substr(0, question);
        const std::string query = question == std::string::npos ? "" : req.target.substr(question + 1);
        std::shared_ptr<const std::string> bytes;
        std::string expected_query;
        {
            std::lock_guard lock(mutex);
            // Counted before the checks, so refused downloads are included.
            if (req.method == "GET")
                ++result_gets;
            if (req.has_header("Authorization"))
                result_authorizations.push_back(req.get_header_value("Authorization"));
            if (const auto it = stored.find(path); it != stored.end()) {
                // Copies the pointer, not the picture; the rest of the method runs without the
                // mutex.
                bytes = it->second.bytes;
                expected_query = it->second.query;
            }
        }
        // Comes before the lookup, so the header gives a 403 even on an unknown path.
        if (req.has_header("Authorization"))
            return answer_storage_error(res, 403, "AccessDenied",
                                        "A signed URL must not be combined with an Authorization header.");
        if (!bytes)
            return answer_storage_error(res, 404, "NoSuchKey", "The specified key does not exist.");
        if (query != expected_query) {
            // A query that has to be decoded once to match was escaped twice: "%2F" arrived as
            // "%252F". This must precede the looser test below.
            if (percent_decode(query) == expected_query)
                return answer_storage_error(res, 400, "InvalidArgument",
                                            "The query arrived escaped twice (\"%25\" where \"%\" was sent).");
            // A query that differs just in its escaping, such as "/" or "%2f" for "%2F", still
            // carries the same signature and is served.
            if (percent_decode(query) != percent_decode(expected_query))
                return answer_storage_error(res, 403, "SignatureDoesNotMatch",
                                            "The request signature we calculated does not match the signature "
                                            "you provided.");
        }

        // A negative setting turns the cut off; 0 cuts before the first byte of the body.
        const std::size_t limit = opts.break_download_after >= 0
                                      ? std::min(bytes->size(), static_cast<std::size_t>(opts.break_download_after))
                                      : bytes->size();
        // At least one byte per chunk, or the download would make no progress.
        const std::size_t chunk = static_cast<std::size_t>(std::max(1, opts.download_chunk_bytes));
        const milliseconds delay(opts.slow_download_ms_per_chunk);
        // Announces the full size even when the download will be cut, so the client can tell that
        // bytes are missing. httplib calls the provider after this method has returned, so the
        // lambda holds its own share of the bytes.
        res.set_content_provider(
            bytes->size(), "image/jpeg",
            [this, bytes, limit, chunk, delay](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // Returning false makes httplib drop the connection with the body short of its length.
                if (offset >= limit)
                    return false;
                if (delay.count() > 0 && !results_server.pause_for(delay))
                    return false;
                // For 20000 bytes with a limit of 10000 and chunks of 8192, the calls send 8192,
                // then 1808, and the one at offset 10000 drops the connection.
                const std::size_t n = std::min({length, chunk, limit - offset});
                return sink.write(bytes->data() + offset, n);
            });
    }

    // Serves the same pictures for the sample origin and the image host, each with its own log.
    // The handler keeps a reference to `server`, which lives in this State.
    void install_samples(LoopbackServer& server, std::vector<SeenRequest> State::*log)
    {
        keep_log(server, log);
        server.Get("/samples/(.+)", [this, &server](const httplib::Request& req, httplib::Response& res) {
            const Options opts = current_options();
            // When shutdown interrupts the delay, the connection is cut rather than answered
            // early.
            if (req.method == "HEAD" && opts.head_delay_ms > 0 && !server.pause_for(milliseconds(opts.head_delay_ms)))
                return LoopbackServer::cut_current_connection();
            if (req.method == "HEAD" && opts.head_405) {
                res.status = 405;
                res.set_header("Allow", "GET");
                return;
            }
            const std::string name = req.matches[1];
            // Names are compared with the pictures in memory; no file is opened, so an odd name
            // simply ends in the 404.
            for (const auto& sample : samples()) {
                if (sample.name == name)
                    return res.set_content(sample.bytes, sample.content_type);
            }
            res.status = 404;
            res.set_content("no such sample\n", "text/plain");
        });
    }

    // An input on the image host is read from the sample origin: the service is near its images.
    std::string near_copy(const std::string& url) const
    {
        if (!has_image_host)
            return url;
        const auto parsed = parse_http_url(url);
        if (!parsed || parsed->port != image_host_server.port() || !is_loopback_host(parsed->host))
            return url;
        return "http://127.0.0.1:" + std::to_string(samples_server.port()) + parsed->target;
    }
};

// If a port cannot be bound, start() throws out of here; the State is then destroyed, and the
// servers already running stop in their own destructors.
StandIn::StandIn(Options options) : state_(std::make_unique<State>(options))
{
    samples();  // drawn once per process, before any server can ask for them
    state_->install_samples(state_->samples_server, &State::sample_log);
    state_->has_image_host = options.image_host;
    if (options.image_host) {
        state_->install_samples(state_->image_host_server, &State::image_host_log);
        // Set before the start, so that the first connection is delayed too.
        state_->image_host_server.set_connection_delay(milliseconds(options.image_host_connection_delay_ms));
        state_->image_host_server.start(options.image_host_port);
    }
    state_->install_results();
    state_->install_api();
    state_->samples_server.start(options.sample_port);
    state_->results_server.start(options.result_port);
    // Started last: its handlers use the ports of the other servers and fetch from the samples,
    // which must be ready by then.
    state_->api_server.start(options.api_port);
}

StandIn::~StandIn()
{
    // Held handlers would keep the servers' thread pools from joining.
    {
        std::lock_guard lock(state_->mutex);
        // Makes pass_gate() return false, so held calls answer 503 and let their threads go.
        state_->closing = true;
    }
    state_->gate_changed.notify_all();
    // The API goes first, while the servers its handlers may still be fetching from are up.
    state_->api_server.shutdown();
    state_->results_server.shutdown();
    state_->samples_server.shutdown();
    state_->image_host_server.shutdown();
}

std::string StandIn::api_base() const
{
    return "http://127.0.0.1:" + std::to_string(state_->api_server.port());
}

std::string StandIn::result_base() const
{
    return state_->result_base();
}

std::string StandIn::sample_base() const
{
    return "http://127.0.0.1:" + std::to_string(state_->samples_server.port());
}

std::vector<std::string> StandIn::sample_urls() const
{
    std::vector<std::string> urls;
    for (const auto& sample : samples())
        urls.push_back(sample_base() + "/samples/" + sample.name);
    return urls;
}

std::string StandIn::image_host_base() const
{
    if (!state_->has_image_host)
        return {};
    return "http://127.0.0.1:" + std::to_string(state_->image_host_server.port());
}

std::vector<std::string> StandIn::image_host_urls() const
{
    std::vector<std::string> urls;
    if (!state_->has_image_host)
        return urls;
    for (const auto& sample : samples())
        urls.push_back(image_host_base() + "/samples/" + sample.name);
    return urls;
}

Options StandIn::options() const
{
    return state_->current_options();
}

// Applies to calls that begin afterwards; those under way keep the copy they took.
void StandIn::set_options(const Options& options)
{
    std::lock_guard lock(state_->mutex);
    const Options old = state_->options;
    state_->options = options;
    // The ports and the image host were settled when the servers started, so the values in use are
    // put back and options() goes on telling the truth about them.
    state_->options.api_port = old.api_port;
    state_->options.result_port = old.result_port;
    state_->options.sample_port = old.sample_port;
    state_->options.image_host_port = old.image_host_port;
    state_->options.image_host = old.image_host;
    // The server keeps its own copy of this delay, so it has to be told; connections already open
    // are not affected.
    state_->image_host_server.set_connection_delay(milliseconds(options.image_host_connection_delay_ms));
}

// A copy, like the other lists returned here, so the caller can go through it while handlers keep
// adding.
std::vector<nlohmann::json> StandIn::requests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->bodies;
}

std::vector<std::string> StandIn::result_urls() const
{
    std::lock_guard lock(state_->mutex);
    return state_->result_urls;
}

// A call still in progress appears with status -1, and its body is filled in once on_generate()
// has started.
std::vector<SeenRequest> StandIn::api_requests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->api_log;
}

std::vector<SeenRequest> StandIn::result_requests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->result_log;
}

std::vector<SeenRequest> StandIn::sample_requests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->sample_log;
}

// Counts TCP connections, not requests: fewer connections than log entries mean that a client
// reused one.
int StandIn::api_connections() const
{
    return state_->api_server.connections();
}

int StandIn::result_connections() const
{
    return state_->results_server.connections();
}

int StandIn::image_host_connections() const
{
    return state_->image_host_server.connections();
}

std::vector<SeenRequest> StandIn::image_host_requests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->image_host_log;
}

int StandIn::sample_connections() const
{
    return state_->samples_server.connections();
}

// POSTs that arrive from now on are counted and logged, then wait until release_posts() or the
// destructor lets them go.
void StandIn::hold_posts()
{
    state_->set_gate(true);
}

void StandIn::release_posts()
{
    state_->set_gate(false);
}

// Lets a caller wait until a given number of POSTs stand at the gate before it releases them.
int StandIn::held_posts() const
{
    std::lock_guard lock(state_->mutex);
    return state_->held_posts;
}

// Looks a result up without a request, so neither the log nor the download count changes. The
// query has to match exactly, without the leniency about escaping that on_result() shows.
std::string StandIn::result_bytes(const std::string& url) const
{
    const std::string origin = state_->result_base();
    // The "/" is part of the comparison, so that an origin ending in port 80 does not match a URL
    // with port 8080.
    if (url.compare(0, origin.size() + 1, origin + "/") != 0)
        return "";
    const std::string target = url.substr(origin.size());
    const auto question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
    std::lock_guard lock(state_->mutex);
    const auto it = state_->stored.find(path);
    return it != state_->stored.end() && it->second.query == query ? *it->second.bytes : "";
}

int StandIn::posts() const
{
    std::lock_guard lock(state_->mutex);
    return state_->posts;
}

int StandIn::posts_in_flight() const
{
    std::lock_guard lock(state_->mutex);
    return state_->posts_in_flight;
}

int StandIn::max_posts_in_flight() const
{
    std::lock_guard lock(state_->mutex);
    return state_->max_posts_in_flight;
}

// Counts refusals by the quota; a 429 produced through the fault options is not included.
int StandIn::rate_limited() const
{
    std::lock_guard lock(state_->mutex);
    return state_->rate_limited;
}

// Includes refused GETs but no HEAD requests.
int StandIn::result_gets() const
{
    std::lock_guard lock(state_->mutex);
    return state_->result_gets;
}

std::vector<std::string> StandIn::authorization_headers_seen_by_results() const
{
    std::lock_guard lock(state_->mutex);
    return state_->result_authorizations;
}

}  // namespace vellumia::stand_in
