#pragma once

#include "core/limits.h"
#include "core/batch_job.h"
#include "core/failed_attempt.h"
#include "core/picture_check.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace vellumia {

// What the batch needs from the outside world, one image at a time. The worker sees the service
// only through this seam, so the core never includes the HTTP layer or a provider.

// The HEAD probe of an input URL: the final answer's status, or why none came.
struct HeadAnswer {
    long status = 0;
};
struct HeadFailure {
    std::string error;
};
using HeadResult = std::variant<HeadAnswer, HeadFailure>;

// A failed call, with what a retry decision needs. what() is the failure's text in UTF-8.
class CallFailure : public std::runtime_error {
public:
    CallFailure(const std::string& text, FailedAttempt attempt, std::optional<std::string> retry_after = std::nullopt)
        : std::runtime_error(text), attempt(attempt), retry_after(std::move(retry_after))
    {
    }

    FailedAttempt attempt;
    std::optional<std::string> retry_after; // the answer's Retry-After header, as sent
};

// The picture of one edit call: a URL, or a local file that the session sends as a data URL.
struct EditImage {
    std::string url;   // as listed; for a local picture the text the operator gave
    std::string path;  // a local picture's absolute path (UTF-8), empty for a URL
    PictureFormat format = PictureFormat::Unknown;  // a local picture's, as its pre-flight check read it
    std::optional<std::uint64_t> size;              // likewise: the size that the body announces

    bool is_local() const { return !path.empty(); }
};

// One HTTP session of a batch: one image at a time, on one thread. Failures are thrown as
// CallFailure (or any std::exception, which the worker treats as Kind::Other).
class EditSession {
public:
    virtual ~EditSession() = default;

    // The edited image's URL.
    virtual std::string generate(const BatchJob& job, const EditImage& image, const std::string& prompt,
                                 std::int64_t seed) = 0;
    // The saved file's path: the folder joined with the name the session chose, or, with `stem`,
    // "{stem}{ext}" or the first free "{stem}_{k}{ext}"; a file named so is never replaced.
    virtual std::string download(const std::string& result_url, const std::string& outdir,
                                 const std::optional<std::string>& stem) = 0;
};

// Probes of input URLs one after another on one thread, through connections that it keeps per
// origin. probe() never throws: a failure comes back as HeadFailure.
class ProbeSession {
public:
    virtual ~ProbeSession() = default;
    virtual HeadResult probe(const std::string& url) = 0;
};

struct SessionOptions {
    std::string key;
    int head_timeout = limits::HEAD_TIMEOUT_S;
    int client_timeout = limits::CLIENT_TIMEOUT_S;
    // Transfers in flight end soon after this becomes true.
    std::shared_ptr<const std::atomic<bool>> abort;
    // A probe session's transfers also end soon after this becomes true (the batch no longer
    // needs their answers).
    std::shared_ptr<const std::atomic<bool>> probe_abort;
};

// The outside world of one batch. `open_session` throws with the reason when it cannot make a
// session (no key, no HTTP layer); `probe` is a standalone request that carries none of a
// session's headers, so the key never goes to an image's host. `open_probe_session`, when given,
// makes sessions that do the same probes and keep their connections; it may throw, and the worker
// then probes through `probe`.
struct BatchServices {
    std::function<std::unique_ptr<EditSession>(const SessionOptions& options)> open_session;
    std::function<HeadResult(const std::string& url, const SessionOptions& options)> probe;
    std::function<std::unique_ptr<ProbeSession>(const SessionOptions& options)> open_probe_session;
};

} // namespace vellumia
