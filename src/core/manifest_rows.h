#pragma once

#include "core/limits.h"

#include <QByteArray>
#include <QDateTime>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vellumia {

// One row of a results manifest, every column as a value, for showing a past batch and retrying
// its failures. Absent negative prompts and masks are empty, as the manifest writes them.
struct ManifestEntry {
    std::size_t record = 0;   // its row as a spreadsheet program numbers it: the header is row 1
    std::string time_text;    // as written
    QDateTime time;           // invalid when time_text is no ISO 8601 time
    std::string batch_text;
    QDateTime batch;
    std::int64_t index = 0;   // the input's place in its batch's list, 1-based
    std::string url;          // as written: a local picture's canonical path
    std::int64_t variant = 0; // 1-based within its input
    std::int64_t count = 0;
    std::int64_t seed = 0;
    std::string prompt;
    std::string negative_prompt;
    double strength = limits::STRENGTH_DEFAULT;
    std::string strength_text;  // as written, which is what decides whether two rows asked alike
    bool watermark = limits::WATERMARK_DEFAULT;
    std::string mask_url;
    bool success = false;       // status "成功"; else "失败"
    std::string file;           // the result's name in the manifest's folder; empty for a failure
    std::string error;
};

struct ManifestRows {
    std::vector<ManifestEntry> rows;
    std::size_t left_out = 0;  // rows that did not parse, a cut last row among them; blank lines are no rows
    bool last_cut = false;     // the last row had no line end (a write cut short, or one under way)
    std::optional<std::string> error;  // set: nothing was read, and this says why
};

// The rows of a manifest's bytes; `path` only names the file in a refusal. A leading byte-order
// mark, CR LF and LF alone are all taken. Fails on a header that is not the manifest's and on more
// than `row_limit` rows.
ManifestRows parse_manifest_rows(std::string_view bytes, const std::string& path,
                                 std::size_t row_limit = limits::MANIFEST_ROW_LIMIT);

// The rows of the manifest at `path`, no more than `limit` bytes of it: a larger file, one that
// is not a regular file or cannot be read is refused, as is a missing one.
ManifestRows read_manifest_rows(const std::string& path, std::int64_t limit = limits::MANIFEST_READ_LIMIT,
                                std::size_t row_limit = limits::MANIFEST_ROW_LIMIT);

// The line that tells the operator rows of the manifest at `shown_path` were passed over: a damaged
// failed row is neither shown nor retried, so its silence would read as "nothing failed". Empty
// when every row was read.
std::string left_out_line(const ManifestRows& read, const std::string& shown_path);

// The failed images worth another try: the positions in `rows` of "失败" rows after which no
// "成功" row asked for the same image (input, variant, prompt, negative prompt, strength,
// watermark, mask). An image that failed several times comes once, by its last failure; in the
// order of those rows.
std::vector<std::size_t> rows_to_retry(const std::vector<ManifestEntry>& rows);

// The picked rows as batches to run again: rows that agree on the negative prompt, strength,
// watermark, mask and count make one batch, listing each input with its prompt once, in the order
// of the rows. Run with skipping on, each batch sends again only its variants not saved since.
struct RetryBatch {
    std::vector<std::string> inputs;   // as the rows name them: a URL or a local picture's path
    std::vector<std::string> prompts;  // parallel to inputs
    std::string negative_prompt;
    double strength = limits::STRENGTH_DEFAULT;
    bool watermark = limits::WATERMARK_DEFAULT;
    std::string mask_url;
    std::int64_t count = 1;
};
std::vector<RetryBatch> retry_batches(const std::vector<ManifestEntry>& rows, const std::vector<std::size_t>& picked);

// What reading a manifest shares with the skip list.
namespace manifest_detail {

// Column positions of manifest_header().
namespace columns {
enum Column : std::size_t {
    COL_TIME,
    COL_BATCH,
    COL_INDEX,
    COL_URL,
    COL_VARIANT,
    COL_COUNT,
    COL_SEED,
    COL_PROMPT,
    COL_NEGATIVE_PROMPT,
    COL_STRENGTH,
    COL_WATERMARK,
    COL_MASK_URL,
    COL_STATUS,
    COL_FILE,
    COL_ERROR,
    COLUMN_COUNT,
};
}  // namespace columns

// Length-prefixed, so that no choice of field contents can make two different requests collide.
std::string request_key(std::string_view url, std::string_view prompt, std::string_view negative_prompt,
                        std::string_view strength, std::string_view watermark, std::string_view mask_url);

// The input a row names, as claims name it: a local picture by its canonical path. Earlier
// versions wrote the path as it was listed; an absolute one still says which file it was, a
// relative path or a file:// URL does not, and stays as it is (so it matches no picture).
class RowInputs {
public:
    const std::string& of(const std::string& url);

private:
    std::unordered_map<std::string, std::string> resolved_;
};

// A whole positive number of at most 18 digits.
std::optional<std::int64_t> positive_integer(std::string_view text);

// Whether a row's file column names a result the program could have saved in the manifest's own
// folder: the manifest may have been edited or planted, and a row must not point at another file.
bool saved_result_name(const std::string& name);

// The bytes of the manifest at `path`, read as the limit allows; `missing` for no file at all.
struct ManifestBytes {
    QByteArray bytes;
    bool missing = false;
    std::optional<std::string> error;
};
ManifestBytes read_manifest_bytes(const std::string& path, std::int64_t limit);

}  // namespace manifest_detail

}  // namespace vellumia
