#pragma once

#include "core/limits.h"
#include "net/curl_session.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellumia {

struct StreamedPicture;

// Most bytes read of an edit call's answer (a real one is under 2 KB) and of one downloaded
// result, each counted both on the wire and with a gzip or deflate encoding undone.
inline constexpr std::uint64_t MAX_ANSWER_BYTES = 4ull * 1024 * 1024;
using limits::MAX_RESULT_BYTES;

// Every failure of the client; what() is the failure's text in UTF-8.
// `attempt` says how the call failed, for a batch that decides whether to try again.
class ClientError : public std::runtime_error {
public:
    explicit ClientError(const std::string& text, FailedAttempt attempt = failed_otherwise(),
                         std::optional<std::string> retry_after = std::nullopt)
        : std::runtime_error(text), attempt(attempt), retry_after(std::move(retry_after))
    {
    }

    static FailedAttempt failed_otherwise()
    {
        FailedAttempt other;
        other.transport = TransportFailure::Other;
        return other;
    }

    FailedAttempt attempt;
    std::optional<std::string> retry_after; // the answer's Retry-After header, as sent
};

// The one link to the Ark image-generation service: one SeedEdit edit per generate(), and the
// download of its result. One client serves one batch on one thread; its session reuses
// connections across calls.
class DoubaoSeedEditClient {
public:
    struct GenerateParams {
        std::string image_url;
        std::string prompt;
        std::optional<double> strength = limits::STRENGTH_DEFAULT;
        bool watermark = limits::GENERATE_WATERMARK_DEFAULT;
        std::optional<std::string> negative_prompt;
        std::optional<std::int64_t> seed;
        std::optional<std::string> size;
        std::optional<std::string> mask_url;
        nlohmann::ordered_json extra; // null means absent
    };

    explicit DoubaoSeedEditClient(std::optional<std::string> api_key = std::nullopt, int timeout = limits::CLIENT_TIMEOUT_S);

    std::string generate(const GenerateParams& params);
    // generate() with `image` (then params.image_url is not sent) and `mask` read from local files
    // and sent as data URLs, the body streamed from the files as it goes out.
    std::string generate_streamed(const GenerateParams& params, std::optional<StreamedPicture> image,
                                  std::optional<StreamedPicture> mask);
    // With `keep_existing` the result takes the first free name of "{stem}{ext}", "{stem}_2{ext}" …
    // instead of replacing a file of that name.
    std::string download(const std::string& url, const std::string& save_dir,
                         std::optional<std::string> filename_stem = std::nullopt, bool keep_existing = false);

    static std::string _rand(int n = 6);
    static std::optional<std::string> _guess_ext(const std::string& url);

    // Transfers in flight end with a failure soon after `abort` (or any added flag) becomes true.
    void set_abort_flag(std::shared_ptr<const std::atomic<bool>> abort);
    void add_abort_flag(std::shared_ptr<const std::atomic<bool>> abort);

    std::string BASE_URL; // {ARK_BASE_URL or the build's default}/api/v3/images/generations
    std::string api_key;
    int timeout = limits::CLIENT_TIMEOUT_S;
    CurlSession session;

private:
    std::string post_edit(HttpRequest& request);
};

// The edit call's request body, byte for byte as it is sent: members in their fixed order, then
// `extra` merged (a known name keeps its place), ", " and ": " separators, ASCII only. A NaN or
// infinite number anywhere fails with a ClientError: JSON cannot hold it.
std::string build_generate_body(const DoubaoSeedEditClient::GenerateParams& params);

// The result URL from the edit call's answer, decoded by the character set that `content_type`
// declares (UTF-8 when it declares none); throws ClientError with the failure text otherwise.
// A failure text quotes at most the first QUOTED_CHARACTERS characters of the answer, with every
// occurrence of `secret` (the key) replaced by "***".
std::string parse_generate_answer(long status, const std::string& request_id, const std::string& content_type,
                                  const std::string& body, std::string_view secret = {});

} // namespace vellumia
