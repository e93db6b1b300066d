#pragma once

#include "core/batch_job.h"
#include "core/picture_check.h"

#include <QDateTime>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// What a batch reports, as plain values. The window's log, the command line's text and its --json
// output are each a formatter of these; no receiver reads a log line back. Every text in them is
// as the log shows it, the key replaced by "***".
namespace vellumia {

// The batch begins: before its sessions open, so every batch reports it first.
struct BatchStart {
    std::int64_t urls = 0;   // inputs, URLs and local pictures
    std::int64_t count = 0;  // variants per input
    std::int64_t total = 0;  // urls × count, held at the largest int64
    QDateTime time;          // as the batch's manifest rows name it
};

// The check of one input before its images: a URL's HEAD answer or why none came, or a local
// picture's header facts or why it could not be read.
struct ProbeReport {
    std::int64_t index = 0;  // 1-based
    std::int64_t total = 0;  // inputs in the batch
    std::string url;         // as listed; for a local picture, the text that listed it
    bool local = false;
    long http_status = 0;                 // a URL's answer; 0 when none came
    std::optional<PictureHeader> header;  // a local picture that could be read
    std::string failure;                  // no answer, or the picture could not be read; else empty
};

// A passing failure, and the wait before the image's next attempt.
struct RetryReport {
    std::int64_t index = 0;
    std::int64_t total = 0;
    std::int64_t variant = 0;
    std::int64_t count = 0;
    std::chrono::milliseconds wait{0};
    int retry = 0;  // 1-based
    int retries = 0;
    std::string failure;
};

// Something the batch itself went through, outside any one image.
struct BatchNotice {
    enum class Kind {
        PartFilesRemoved,    // `count` stale .part files of killed programs were removed
        ManifestUnreadable,  // skipping is on and the manifest could not be read: nothing starts
        SessionsFailed,      // the image-edit sessions could not be made: nothing starts
        Stopped,             // a Stop was seen: nothing new starts
        KeyRefused,          // the service refused the key: the batch stops as a Stop would
    };
    Kind kind = Kind::Stopped;
    std::int64_t count = 0;
    std::string failure;  // ManifestUnreadable, SessionsFailed
};

// The in-flight limit settled elsewhere: a 429 halved it, a run of successes grew it.
struct LimitChange {
    int limit = 0;
    int maximum = 0;
};

// The batch's end, when it ran to its images (not for one that never started them).
struct BatchEnd {
    std::int64_t succeeded = 0;
    std::int64_t failed = 0;
    std::int64_t skipped = 0;
    std::int64_t rows_missing = 0;  // images whose manifest row could not be written
    std::optional<std::int64_t> not_started;  // after a Stop: the images never started
    std::int64_t elapsed_ms = 0;
    bool stopped = false;
};

// An image finished (saved, failed, or skipped as done before) is an ImageReport.
using BatchEvent = std::variant<BatchStart, ProbeReport, RetryReport, ImageReport, BatchNotice, LimitChange, BatchEnd>;

}  // namespace vellumia
