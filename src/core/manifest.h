#pragma once

#include "core/batch_job.h"

#include <QDateTime>
#include <cstdint>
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

// Appends the row of `image` to the manifest in job.outdir. A manifest that does not exist yet (or is empty) is
// started with a UTF-8 byte-order mark and the header. The folder is not created.
// A row goes in whole or not at all: a write that falls short (a full disk) is cut back to the
// previous length. Writers in other threads and other programs take turns through a lock on the
// file, so a shared folder gets one header and rows that never interleave.
// Throws ManifestError with the file system's text.
void append_manifest_row(const BatchJob& job, const QDateTime& batch, const ImageReport& image);

}  // namespace vellumia
