#pragma once

#include "core/limits.h"
#include "core/failed_attempt.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumia {

// Initialises libcurl once per process (thread-safe, idempotent). Returns the failure text when
// the HTTP layer cannot be used, nothing when it can.
std::optional<std::string> ensure_curl_global_init();

// "scheme://host:port" of an http(s) URL, scheme and host lower-cased and the default port filled
// in; nothing for a URL that does not parse. Two URLs with the same origin may share credentials.
std::optional<std::string> url_origin(const std::string& url);

// The reason phrase that belongs to a status code ("Not Found"), empty for an unknown code.
std::string standard_reason_phrase(long status);

// Status line and headers of one answer, the final one after redirects.
struct HttpAnswer {
    long status = 0;
    std::string reason; // as the status line gave it; empty under HTTP/2
    std::vector<std::pair<std::string, std::string>> headers;

    // First value of `name`, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
    enum class Method { Get, Post, Head };

    Method method = Method::Get;
    std::string url;                  // sent as given: no re-escaping, no dot-segment removal
    std::vector<std::string> headers; // "Name: value"
    std::string body;                 // POST only
    // A POST body produced as it is sent, in place of `body`: `size` bytes in all, handed out by
    // `read` (the count copied; 0 at the end; -1 fails the transfer). `seek` goes back to an
    // offset when a redirect or an authentication round sends the body again.
    struct BodySource {
        std::uint64_t size = 0;
        std::function<std::int64_t(char* buffer, std::size_t max)> read;
        std::function<bool(std::uint64_t offset)> seek;
    };
    std::optional<BodySource> body_source;
    // For connecting and for each wait for data; the whole transfer may take twice as long.
    int timeout_s = limits::CLIENT_TIMEOUT_S;
    bool follow_redirects = true;
    // Most bytes of the final answer's body, counted both as they arrive and with their content
    // encoding undone; past it the transfer ends and HttpResult::too_large is set. 0: no limit.
    std::uint64_t max_body_bytes = 0;
    // Receives the body of the final answer in pieces, content encoding undone; returning false
    // stops the transfer. Without it the body is collected in HttpResult::body.
    std::function<bool(const HttpAnswer& answer, std::string_view piece)> on_body;
};

struct HttpResult {
    // 0 when an answer arrived whole, else libcurl's number for the failure (for diagnostics;
    // `transport` is the part a caller decides on).
    int code = 0;
    std::string error; // libcurl's text for a failed transfer
    HttpAnswer answer;
    std::string body;
    bool too_large = false; // the body went past HttpRequest::max_body_bytes
    // How a failed transfer failed below HTTP, and whether the whole request had gone out.
    TransportFailure transport = TransportFailure::None;
    bool request_sent = false;

    bool ok() const { return code == 0; }
};

// One libcurl easy handle with its own connection pool: the HTTP session. Transfers made through
// the same session reuse its open connections. Every request carries `user_agent` (none when it is
// empty) and accepts gzip and deflate; certificates are always verified. Not for use by two
// threads at once.
class CurlSession {
public:
    // Throws std::runtime_error when libcurl cannot be initialised.
    explicit CurlSession(std::string user_agent);
    ~CurlSession();
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    // Transfers in flight end with a failure within about a tenth of a second after `abort`
    // becomes true, and later ones fail at once. set_abort_flag replaces every flag given before;
    // add_abort_flag adds one more, and any of them that becomes true aborts.
    void set_abort_flag(std::shared_ptr<const std::atomic<bool>> abort);
    void add_abort_flag(std::shared_ptr<const std::atomic<bool>> abort);

    // Never throws for transport failures: they come back in HttpResult::code and ::error.
    HttpResult perform(const HttpRequest& request);

private:
    // The libcurl handles and the abort flags; their types stay out of this header.
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vellumia
