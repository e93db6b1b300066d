#pragma once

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

struct ManifestRow {
    QDateTime time;   // of the attempt
    QDateTime batch;  // the batch's start, shared by all its rows
    std::int64_t index = 0;
    std::string url;
    std::int64_t variant = 0;
    std::int64_t count = 0;
    std::int64_t seed = 0;
    std::string prompt;
    std::optional<std::string> negative_prompt;
    double strength = 0.0;
    bool watermark = false;
    std::optional<std::string> mask_url;
    bool success = false;
    std::string file;   // the result's file name; empty on failure
    std::string error;  // empty on success
};

// ISO 8601 with milliseconds and the offset from UTC, "2024-05-01T09:30:00.125+08:00" (UTC as +00:00).
std::string manifest_time(const QDateTime& time);

// One field as spreadsheet programs read it: quoted when it holds a comma, a quotation mark, a
// line break or white space at either end, with quotation marks doubled.
std::string csv_field(std::string_view text);
// The fields joined by commas, ended by CR LF.
std::string csv_record(const std::vector<std::string>& fields);

std::vector<std::string> manifest_header();
std::vector<std::string> manifest_fields(const ManifestRow& row);

// Appends `row` to the manifest in `outdir`. A manifest that does not exist yet (or is empty) is
// started with a UTF-8 byte-order mark and the header. The folder is not created.
// A row goes in whole or not at all: a write that falls short (a full disk) is cut back to the
// previous length. Writers in other threads and other programs take turns through a lock on the
// file, so a shared folder gets one header and rows that never interleave.
// Throws ManifestError with the file system's text.
void append_manifest_row(const std::string& outdir, const ManifestRow& row);

}  // namespace vellumia
