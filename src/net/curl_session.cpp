/*
 * Runs HTTP requests through libcurl, with one easy handle per session driven by a multi handle
 * that keeps connections for reuse. A request is first checked for its URL scheme, header lines
 * and abort flags; then options are set on the freshly reset easy handle. While the loop in
 * Impl::perform waits in short slices, the callbacks write status, headers and body into the
 * HttpResult through a shared Transfer. Afterwards libcurl's code is turned into an error text and
 * a transport category. Process-wide initialisation must come before a session creates its
 * handles. The session has no lock of its own; only the abort flags are atomics.
 */
#include "net/curl_session.h"

#include "core/text_util.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <mutex>
#include <stdexcept>

namespace vellumia {
namespace {

// How often a transfer looks at the abort flag while it waits for the network.
constexpr int ABORT_POLL_MS = 100;

// Returns a view into the caller's text, so it must be copied before that buffer goes away. CR and
// LF count as blank because libcurl passes header lines with their line ending: " text/html\r\n"
// becomes "text/html".
std::string_view trim_ows(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// libcurl would guess "http://" for a URL without a scheme and go looking for a host named like
// the text; a list entry such as "hello" must fail here instead.
std::optional<std::string> url_problem(const std::string& url)
{
    const auto colon = url.find(':');
    // Without a colon the scheme is empty and fails the check below, as for "hello".
    // "localhost:8080" yields the scheme "localhost", which is well formed and is turned away as
    // an unsupported protocol instead.
    const auto scheme = std::string_view(url).substr(0, colon == std::string::npos ? 0 : colon);
    const bool scheme_ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                           std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                               // The parameter is unsigned char because std::isalnum is undefined
                               // for negative values, which a plain char holding a UTF-8 byte can
                               // have.
                               return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                           });
    if (!scheme_ok)
        return "No URL scheme in \"" + url + "\": only http:// and https:// URLs can be fetched";
    const std::string lower = ascii_lower(scheme);
    if (lower != "http" && lower != "https")
        return "Protocol \"" + std::string(scheme) + "\" not supported: only http:// and https:// URLs can be fetched";
    // The colon exists here, since a missing one has already returned; compare would throw for a
    // position past the end.
    if (url.compare(colon, 3, "://") != 0)
        return "Malformed URL \"" + url + "\": \"//\" must follow \"" + std::string(scheme) + ":\"";
    return std::nullopt;
}

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags)
{
    // libcurl allocates this text, so it is copied into a string and given back with curl_free.
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK)
        return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Sorts libcurl's codes into the categories a caller decides on. Codes without a case, such as a
// write error, a failed certificate check or too many redirects, become Other.
TransportFailure transport_failure(CURLcode code)
{
    switch (code) {
    case CURLE_OK: return TransportFailure::None;
    case CURLE_COULDNT_CONNECT: return TransportFailure::Refused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return TransportFailure::NameNotResolved;
    case CURLE_SSL_CONNECT_ERROR: return TransportFailure::TlsHandshake;
    case CURLE_OPERATION_TIMEDOUT: return TransportFailure::TimedOut;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return TransportFailure::Reset;
    // Also the code when on_progress stops a transfer over its size limit, so
    // HttpResult::too_large is needed to tell that from a real abort. A limit hit in on_write ends
    // as a write error and so as Other.
    case CURLE_ABORTED_BY_CALLBACK: return TransportFailure::Aborted;
    default: return TransportFailure::Other;
    }
}

} // namespace

std::optional<std::string> ensure_curl_global_init()
{
    // The failure text is written only inside call_once, so later reads need no lock. A failed
    // initialisation is remembered and not tried again.
    static std::once_flag once;
    static std::optional<std::string> failure;
    std::call_once(once, [] {
        const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (code != CURLE_OK) {
            failure = std::string("curl_global_init failed: ") + curl_easy_strerror(code);
            return;
        }
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        // Initialisation can succeed in a libcurl without TLS; that counts as a failure here,
        // rather than surfacing later on the first https request.
        if (!(info->features & CURL_VERSION_SSL))
            failure = std::string("libcurl ") + info->version + " was built without TLS, so https cannot work";
    });
    return failure;
}

std::optional<std::string> url_origin(const std::string& url)
{
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME, 0);
    const auto host = url_part(parsed.get(), CURLUPART_HOST, 0);
    // With this flag libcurl supplies the scheme's default port when the URL names none; without
    // it the lookup would fail for such URLs and they would have no origin.
    const auto port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port)
        return std::nullopt;
    return ascii_lower(*scheme) + "://" + ascii_lower(*host) + ":" + *port;
}

std::string standard_reason_phrase(long status)
{
    struct Entry {
        long status;
        const char* reason;
    };
    static constexpr Entry table[] = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {511, "Network Authentication Required"},
    };
    for (const Entry& e : table)
        if (e.status == status)
            return e.reason;
    return {};
}

// Lower-cases both names for the comparison and returns a copy of the value. A header that is
// present but empty gives an empty string, not nullopt.
std::optional<std::string> HttpAnswer::header(std::string_view name) const
{
    const std::string wanted = ascii_lower(name);
    for (const auto& [key, value] : headers)
        if (ascii_lower(key) == wanted)
            return value;
    return std::nullopt;
}

namespace {

using AbortFlags = std::vector<std::shared_ptr<const std::atomic<bool>>>;

// Dereferences each pointer unchecked, relying on add_abort_flag to keep null flags out of the
// list. An empty list means no abort.
bool any_set(const AbortFlags& aborts)
{
    return std::any_of(aborts.begin(), aborts.end(), [](const auto& abort) { return abort->load(); });
}

// What the callbacks of one transfer share.
std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user)
{
    // The user pointer is the request's BodySource, as set with CURLOPT_READDATA, and not the
    // Transfer that the other callbacks get.
    const auto* source = static_cast<const HttpRequest::BodySource*>(user);
    const std::int64_t n = source->read(buffer, size * count);
    // A negative count must become libcurl's abort value; cast directly, -1 would look like an
    // enormous number of bytes.
    return n < 0 ? static_cast<std::size_t>(CURL_READFUNC_ABORT) : static_cast<std::size_t>(n);
}

int seek_body(void* user, curl_off_t offset, int origin)
{
    const auto* source = static_cast<const HttpRequest::BodySource*>(user);
    // The seek function is optional, and calling an empty std::function would throw through
    // libcurl's C code. CANTSEEK lets libcurl look for another way to rewind, while FAIL ends the
    // transfer.
    if (origin != SEEK_SET || offset < 0 || !source->seek)
        return CURL_SEEKFUNC_CANTSEEK;
    return source->seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// Lives in the frame of one perform call and owns nothing; its pointers refer to the caller's
// request, the session's flags and the result being built.
struct Transfer {
    const HttpRequest* request = nullptr;
    const AbortFlags* aborts = nullptr;
    HttpResult* result = nullptr;
    std::uint64_t body_bytes = 0; // content encoding undone

    // Marks the answer too large when `bytes` passes the request's limit.
    bool over_limit(std::uint64_t bytes)
    {
        // The limit itself is still allowed: with a limit of 100, 100 bytes pass and 101 set
        // too_large.
        if (request->max_body_bytes == 0 || bytes <= request->max_body_bytes)
            return false;
        result->too_large = true;
        return true;
    }
};

// libcurl calls this once per complete header line, line ending included and without a terminating
// NUL. Returning anything but the full size would fail the transfer. The blank line that ends the
// headers matches no branch and is ignored.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    HttpAnswer& answer = transfer->result->answer;
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // Every hop (redirects, 100 Continue) starts over; only the last answer's headers count.
        answer = HttpAnswer{};
        // "HTTP/1.1 404 Not Found\r\n" splits into the code "404" and the reason "Not Found".
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            const std::string_view rest = line.substr(space + 1);
            const std::string_view code = rest.substr(0, rest.find(' '));
            long status = 0;
            // Skipping non-digits matters when no reason follows: the code of "HTTP/2 200\r\n" is
            // then "200\r\n" and still reads as 200.
            for (char c : code)
                status = std::isdigit(static_cast<unsigned char>(c)) ? status * 10 + (c - '0') : status;
            answer.status = status;
            if (code.size() < rest.size())
                answer.reason = std::string(trim_ows(rest.substr(code.size())));
        }
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // A line that starts with a blank continues the previous header: "a" followed by "\t b"
        // becomes "a b". It is dropped when there is no header to extend.
        if (!answer.headers.empty() && !trim_ows(line).empty()) {
            std::string& value = answer.headers.back().second;
            value += ' ';
            value += trim_ows(line);
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        // Only the first colon separates, so values such as URLs keep theirs. Repeated names stay
        // as separate entries in order of arrival.
        answer.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                    std::string(trim_ows(line.substr(colon + 1))));
    }
    return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view piece(data, size * count);
    // libcurl hands over inflated bytes here, so a small compressed answer cannot grow past the limit.
    transfer->body_bytes += piece.size();
    // The piece that crosses the limit is neither stored nor handed to on_body, so a body kept in
    // the result never exceeds the limit.
    if (transfer->over_limit(transfer->body_bytes))
        return 0;
    if (!transfer->request->on_body) {
        transfer->result->body.append(piece);
        return piece.size();
    }
    // A short count makes libcurl end the transfer with CURLE_WRITE_ERROR.
    return transfer->request->on_body(transfer->result->answer, piece) ? piece.size() : 0;
}

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. With a limit of
// 1000 and an announced length of 5000, that happens while dlnow is still 0.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    auto* transfer = static_cast<Transfer*>(user);
    // The bytes as they arrive: a compressed stream that inflates to nothing still ends here, and
    // an announced length past the limit ends the transfer before its body is read.
    const auto arrived = static_cast<std::uint64_t>(std::max<curl_off_t>(0, std::max(dltotal, dlnow)));
    if (transfer->over_limit(arrived))
        return 1;
    return any_set(*transfer->aborts) ? 1 : 0;
}

} // namespace

// The handles are raw pointers that Impl does not free; CurlSession's constructor does so on
// failure and its destructor otherwise.
struct CurlSession::Impl {
    std::string user_agent;
    CURL* easy = nullptr;
    CURLM* multi = nullptr; // owns the connection pool, so it outlives each transfer
    AbortFlags aborts;

    bool aborted() const { return any_set(aborts); }
    HttpResult perform(const HttpRequest& request);
};

CurlSession::CurlSession(std::string user_agent) : impl_(std::make_unique<Impl>())
{
    if (const auto failure = ensure_curl_global_init())
        throw std::runtime_error(*failure);
    impl_->user_agent = std::move(user_agent);
    impl_->easy = curl_easy_init();
    impl_->multi = curl_multi_init();
    if (!impl_->easy || !impl_->multi) {
        // The destructor does not run for an object whose constructor throws, so whichever handle
        // was created is freed here.
        if (impl_->easy)
            curl_easy_cleanup(impl_->easy);
        if (impl_->multi)
            curl_multi_cleanup(impl_->multi);
        throw std::runtime_error("libcurl could not create a transfer handle");
    }
}

CurlSession::~CurlSession()
{
    // Impl::perform has already detached the easy handle from the multi handle, so both can be
    // cleaned up in this order.
    curl_easy_cleanup(impl_->easy);
    curl_multi_cleanup(impl_->multi);
}

void CurlSession::set_abort_flag(std::shared_ptr<const std::atomic<bool>> abort)
{
    // A null flag therefore just clears the list and leaves the session without any abort flag.
    impl_->aborts.clear();
    add_abort_flag(std::move(abort));
}

void CurlSession::add_abort_flag(std::shared_ptr<const std::atomic<bool>> abort)
{
    if (abort)
        impl_->aborts.push_back(std::move(abort));
}

HttpResult CurlSession::perform(const HttpRequest& request)
{
    return impl_->perform(request);
}

HttpResult CurlSession::Impl::perform(const HttpRequest& request)
{
    HttpResult result;
    // The early returns from here to the abort check touch no network. They leave transport at
    // None and request_sent false, so only code and error report the failure.
    if (auto problem = url_problem(request.url)) {
        result.code = CURLE_UNSUPPORTED_PROTOCOL;
        result.error = std::move(*problem);
        return result;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const std::string& line : request.headers) {
        // The explicit length of 3 puts the NUL into the searched set; a plain literal would end
        // before it. A line break would let one entry become several headers, and a NUL would cut
        // the line short at c_str().
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            result.code = CURLE_BAD_FUNCTION_ARGUMENT;
            result.error = "Invalid header: a header value holds a line break or a NUL character";
            return result;
        }
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) {
            result.code = CURLE_OUT_OF_MEMORY;
            result.error = curl_easy_strerror(static_cast<CURLcode>(result.code));
            return result;
        }
        // Appending returns the head of the same list, so ownership is released first; reset alone
        // would free the nodes that grown points to. When appending fails, the old list is still
        // owned and is freed on return.
        headers.release();
        headers.reset(grown);
    }
    if (aborted()) {
        result.code = CURLE_ABORTED_BY_CALLBACK;
        result.error = curl_easy_strerror(static_cast<CURLcode>(result.code));
        return result;
    }

    Transfer transfer{&request, &aborts, &result};
    char error_buffer[CURL_ERROR_SIZE] = {};
    // At least 1, because libcurl takes 0 as its default connect timeout and as no limit for the
    // other two timeouts. A request of 30 allows 30 seconds per wait and 60 in total.
    const long timeout = std::max(1, request.timeout_s);

    // Reset drops the previous request's options but keeps the pool's connections.
    curl_easy_reset(easy);
    // libcurl refuses a URL beyond its input limit (8 MB) here and would then only say "No URL set".
    if (const CURLcode set = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()); set != CURLE_OK) {
        result.code = set;
        result.error = set == CURLE_BAD_FUNCTION_ARGUMENT
                           ? "URL too long: " + std::to_string(request.url.size()) + " bytes, more than libcurl accepts"
                           : std::string(curl_easy_strerror(set));
        return result;
    }
    // Signed result URLs must reach the server byte for byte.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    // url_problem sees only the first URL; the redirect list holds later hops to http and https as
    // well.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 30L);
    // A custom Authorization header is dropped on a redirect to another scheme, host or port as
    // long as this stays off, which keeps the key from following a redirect to a foreign origin.
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    if (!user_agent.empty())
        curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
    // Besides sending the header, this makes libcurl decompress the body itself, so on_write
    // receives the decoded bytes.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, timeout);
    // At least one byte per `timeout` seconds: a bound on each wait for data, not on the transfer.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeout);
    // And a bound on the whole transfer, so that a server trickling a byte a second cannot keep it alive.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeout > LONG_MAX / 2 ? LONG_MAX : 2 * timeout);
    // Keeps libcurl from using signals for its timeouts, which is not sound in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
#if defined(_WIN32) && LIBCURL_VERSION_NUM >= 0x074700
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    // Progress reporting is off by default, and on_progress, with its size and abort checks, would
    // then not be called.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    switch (request.method) {
    case HttpRequest::Method::Get:
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        break;
    case HttpRequest::Method::Head:
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        break;
    case HttpRequest::Method::Post:
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        if (const auto& source = request.body_source) {
            // Without POSTFIELDS libcurl pulls the body through the read callback.
            void* data = const_cast<HttpRequest::BodySource*>(&*source);
            // The size is announced up front, and request_sent below is measured against the same
            // number.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source->size));
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_body);
            curl_easy_setopt(easy, CURLOPT_READDATA, data);
            curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &seek_body);
            curl_easy_setopt(easy, CURLOPT_SEEKDATA, data);
        } else {
            // The explicit size lets the body contain NUL bytes. libcurl does not copy POSTFIELDS,
            // so request.body must stay unchanged until the transfer ends.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        }
        break;
    }
    // libcurl keeps only the pointer, so the list has to live until the transfer is over.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

    // The multi interface lets the wait for the network be cut into short slices, so that an
    // abort is seen within a slice even while no byte arrives.
    CURLMcode multi_code = curl_multi_add_handle(multi, easy);
    bool stopped = false;
    int running = 0;
    // Each round does the work that is possible without blocking, checks the flags, then waits for
    // network activity or the end of the slice. A running count of 0 means the transfer has
    // finished, well or badly.
    while (multi_code == CURLM_OK) {
        multi_code = curl_multi_perform(multi, &running);
        if (multi_code != CURLM_OK || running == 0)
            break;
        if (aborted()) {
            stopped = true;
            break;
        }
        multi_code = curl_multi_poll(multi, nullptr, 0, ABORT_POLL_MS, nullptr);
    }
    CURLcode code = CURLE_OK;
    if (stopped) {
        code = CURLE_ABORTED_BY_CALLBACK;
    } else if (multi_code != CURLM_OK) {
        // A failure of the multi interface has no easy code of its own, so this one stands in; the
        // text set next is kept because the fallback below fills only an empty error.
        code = CURLE_FAILED_INIT;
        result.error = curl_multi_strerror(multi_code);
    } else {
        int left = 0;
        // The transfer's own result is delivered only through this queue, and it has to be read
        // before the handle is removed, which discards its messages.
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                code = message->data.result;
    }
    // Ends a transfer that was stopped midway and frees the easy handle to be added again by the
    // next perform.
    curl_multi_remove_handle(multi, easy);
    // The handle keeps no pointer into this frame beyond the call.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

    result.code = code;
    // The buffer holds libcurl's specific message when there is one; the generic text for the code
    // is the fallback.
    if (code != CURLE_OK && result.error.empty())
        result.error = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    result.transport = transport_failure(code);
    curl_off_t uploaded = 0;
    long request_bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
    // The bytes of the body that left, streamed or not: a body stalled halfway was not sent.
    const std::uint64_t body_size = request.body_source ? request.body_source->size : request.body.size();
    // With a body of 1000 bytes, 400 uploaded gives false and 1000 gives true. With no body, it is
    // enough that request bytes went out.
    result.request_sent = request_bytes > 0 && uploaded >= 0 && static_cast<std::uint64_t>(uploaded) >= body_size;
    // Covers a successful transfer for which on_header recorded no status.
    if (code == CURLE_OK && result.answer.status == 0) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        result.answer.status = status;
    }
    return result;
}

} // namespace vellumia
