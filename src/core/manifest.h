#pragma once

#include "core/batch_job.h"

#include <QDateTime>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellumia {

// The results manifest: one CSV row per attempted image in the output folder, so that every
// result file can be traced back to its source URL, prompt and seed. It never holds the API key.
inline constexpr char MANIFEST_FILE_NAME[] = "vellumia_manifest.csv";

struct ManifestError : std::runtime_error {
    using std::runtime_error::runtime_error;  // what() is UTF-8
};

// ISO 8601 with milliseconds and the offset from UTC, "2024-05-01T09:30:00.125+08:00" (UTC as +00:00).
std::string manifest_time(const QDateTime& time);

// One field as spreadsheet programs read it: quoted when it holds a comma, a quotation mark, a
// line break or white space at either end, with quotation marks doubled.
std::string csv_field(std::string_view text);
// The fields joined by commas, ended by CR LF.
std::string csv_record(const std::vector<std::string>& fields);

std::vector<std::string> manifest_header();
// The row of one attempted image of `job`, which started at `batch`.
std::vector<std::string> manifest_fields(const BatchJob& job, const QDateTime& batch, const ImageReport& image);

// How long the rows of one batch may wait in all for the manifest's lock. A writer holds it only for
// one row, so a lock held longer belongs to a program that hangs; each row waiting its own 10 s
// would then stretch a batch of thousands by hours.
class ManifestLockBudget {
public:
    explicit ManifestLockBudget(std::chrono::milliseconds total = std::chrono::seconds(10)) : left_ms_(total.count()) {}

    std::chrono::milliseconds left() const { return std::chrono::milliseconds(left_ms_.load()); }
    void spend(std::chrono::milliseconds waited) { left_ms_ -= std::min<std::int64_t>(waited.count(), left_ms_.load()); }

private:
    std::atomic<std::int64_t> left_ms_;
};

// Appends the row of `image` to the manifest in job.outdir. A manifest that does not exist yet (or is empty) is
// started with a UTF-8 byte-order mark and the header. The folder is not created.
// A row goes in whole or not at all: a write that falls short (a full disk) is cut back to the
// previous length. Writers in other threads and other programs take turns through a lock on the
// file, so a shared folder gets one header and rows that never interleave.
// Only a regular file is written: a FIFO or a device in the manifest's place is neither waited on
// nor written into ("清单不是普通文件：{path}"), and a file whose first line is not the manifest's
// header (a table re-saved by a spreadsheet program) is left as it is ("清单表头不符：{path}").
// The lock is waited for as long as `budget` has left, which the wait then uses up; without one,
// 10 s. Throws ManifestError with the file system's text.
void append_manifest_row(const BatchJob& job, const QDateTime& batch, const ImageReport& image,
                         ManifestLockBudget* budget = nullptr);

// Why a batch into `outdir` must not start, if it must not, from the manifest's type, size and
// first line: with skipping on, a manifest that exists but cannot be read (not a regular file, over
// MANIFEST_READ_LIMIT, unreadable, a header that is not ours) would have every image paid for
// again; without it, rows would go into a file that is not ours. A missing manifest refuses nothing.
std::optional<std::string> manifest_refusal(const std::string& outdir, bool skip_done);

}  // namespace vellumia
