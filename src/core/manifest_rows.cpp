/*
 * Turns the CSV bytes of a results manifest into typed rows, then works out which failed images to
 * ask for again and groups them into batches. Bytes come from a size-limited read, pass to the
 * record parser, and each record becomes an entry, is skipped as blank or is counted as left out;
 * a refusal of the whole file comes back as an error with no rows. Retrying takes two calls in
 * order: rows_to_retry gives positions in the row vector, and retry_batches needs those positions
 * with the same, unchanged vector. Both tell requests apart by one length-prefixed key.
 */
#include "core/manifest_rows.h"

#include "core/csv_records.h"
#include "core/fs_text.h"
#include "core/local_inputs.h"
#include "core/manifest.h"
#include "core/result_names.h"
#include "core/text_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace vellumia {

namespace manifest_detail {

namespace {

// Writes the length in bytes, a colon and the bytes. The parts "a", "bc" give "1:a2:bc" while
// "ab", "c" give "2:ab1:c", so text that moves from one field to the next changes the key. An
// empty part still leaves "0:" and keeps its place.
void append_part(std::string& key, std::string_view part)
{
    key += std::to_string(part.size());
    key += ':';
    key += part;
}

bool is_web_url(std::string_view url)
{
    const std::string head = ascii_lower(url.substr(0, 8));
    return head.starts_with("http://") || head.starts_with("https://");
}

std::string too_large(std::int64_t limit, const std::string& path)
{
    // A limit of 2097152 reads "2 MiB"; 1500000 is no whole number of MiB and is written out in
    // bytes.
    const std::string size = limit % (std::int64_t{1} << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                                                  : std::to_string(limit) + " 字节";
    return "清单过大（超过 " + size + "）：" + path;
}

}  // namespace

// Parts carry no field name, just their position, so keys can be compared only between calls that
// fill the six places alike. retry_batches puts other fields in them and keeps those keys in
// separate maps.
std::string request_key(std::string_view url, std::string_view prompt, std::string_view negative_prompt,
                        std::string_view strength, std::string_view watermark, std::string_view mask_url)
{
    std::string key;
    for (const std::string_view part : {url, prompt, negative_prompt, strength, watermark, mask_url})
        append_part(key, part);
    return key;
}

// May return the argument itself, so the result must not outlive `url`. A cached string stays
// valid as long as this object: unordered_map does not move its elements when it grows.
const std::string& RowInputs::of(const std::string& url)
{
    if (url.empty() || is_web_url(url) || !QDir::isAbsolutePath(qs(url)))
        return url;
    // The empty string goes in first and is filled just below, so canonical_path runs once for
    // each distinct path, even when its answer is empty.
    auto [at, added] = resolved_.try_emplace(url);
    if (added)
        at->second = us(canonical_path(qs(url)));
    return at->second;
}

// Both kinds of slash and the colon are refused on every platform, since a manifest can be read on
// another system than the one that wrote it. A NUL is refused because C path calls stop there:
// "a.png", NUL, "x" would name a.png.
bool saved_result_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos &&
           name.find('\0') == std::string::npos && is_result_file_name(name);
}

std::optional<std::int64_t> positive_integer(std::string_view text)
{
    // Eighteen nines are still below the 64-bit maximum of about 9.22e18, so the loop needs no
    // overflow test.
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::int64_t value = 0;
    // A sign or a blank fails the digit test. Leading zeros pass: "042" gives 42. "0" gets through
    // the loop and is refused at the end.
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value >= 1 ? std::optional(value) : std::nullopt;
}

ManifestBytes read_manifest_bytes(const std::string& path, std::int64_t limit)
{
    ManifestBytes out;
    const QString qpath = qs(path);
    const QFileInfo info(qpath);
    if (!info.exists()) {
        // Not an error at this level: the caller decides what a missing manifest means, and
        // read_manifest_rows makes it a refusal.
        out.missing = true;
        return out;
    }
    // A FIFO or a device would block the read or never end.
    if (!info.isFile()) {
        out.error = "清单不是普通文件：" + path;
        return out;
    }
    // Turns an oversized file away before it is opened. The size may change before the read, which
    // is why the bytes are measured again afterwards.
    if (info.size() > limit) {
        out.error = too_large(limit, path);
        return out;
    }
    QFile file(qpath);
    if (!file.open(QIODevice::ReadOnly)) {
        out.error = "无法读取文件：" + path + "（" + us(file.errorString()) + "）";
        return out;
    }
    // The file may grow while it is read (another batch appending): read no more than the limit.
    out.bytes = file.read(limit + 1);
    // The one extra byte asked for shows that the file went past the limit; a file of exactly
    // `limit` bytes passes.
    if (out.bytes.size() > limit)
        out.error = too_large(limit, path);
    else if (file.error() != QFileDevice::NoError)
        out.error = "无法读取文件：" + path + "（" + us(file.errorString()) + "）";
    // What was read before a failure is dropped, so a caller does not take part of a manifest for
    // the whole.
    if (out.error)
        out.bytes.clear();
    return out;
}

}  // namespace manifest_detail

namespace {

using manifest_detail::positive_integer;
using namespace manifest_detail::columns;


// Unlike positive_integer this takes zero and a leading minus. from_chars refuses a plus sign and
// leading blanks and reports a value too large for 64 bits; comparing `at` with the end refuses
// trailing text such as "12x".
std::optional<std::int64_t> whole_number(std::string_view text)
{
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, failed] = std::from_chars(text.data(), end, value);
    if (text.empty() || failed != std::errc() || at != end)
        return std::nullopt;
    return value;
}

// from_chars ignores the locale, so "0.5" reads the same on every system. It also accepts "nan",
// which would pass both range tests because comparisons with NaN are false; isfinite stops it.
std::optional<double> strength_of(std::string_view text)
{
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [at, failed] = std::from_chars(text.data(), end, value);
    if (text.empty() || failed != std::errc() || at != end || !std::isfinite(value) ||
        value < limits::STRENGTH_MIN || value > limits::STRENGTH_MAX)
        return std::nullopt;
    return value;
}

// The digits at [at, at + n) as a number; -1 when one is no digit.
int digits(std::string_view text, std::size_t at, std::size_t n)
{
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Reads the times of many rows: the writer's own form ("2024-05-01T09:30:00.125+08:00") by hand,
// since Qt's general ISO parse costs more than the rest of a row; any other form through Qt's.
class TimeReader {
public:
    QDateTime of(std::string_view text)
    {
        static constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd";
        // Once each position fits the shape, the digits() calls below cannot return -1, and the
        // fixed offsets into the text are in range.
        bool ours = text.size() == SHAPE.size();
        for (std::size_t i = 0; ours && i < SHAPE.size(); ++i) {
            if (SHAPE[i] == 'd')
                ours = text[i] >= '0' && text[i] <= '9';
            else if (SHAPE[i] == '+')
                ours = text[i] == '+' || text[i] == '-';
            else
                ours = text[i] == SHAPE[i];
        }
        if (!ours)
            return QDateTime::fromString(qs(std::string(text)), Qt::ISODateWithMs);
        const QDate date(digits(text, 0, 4), digits(text, 5, 2), digits(text, 8, 2));
        const QTime time(digits(text, 11, 2), digits(text, 14, 2), digits(text, 17, 2), digits(text, 20, 3));
        // "+08:00" gives 28800 seconds and "-05:30" gives -19800: the sign covers the minutes as
        // well as the hours.
        const int offset = (text[23] == '-' ? -1 : 1) * (digits(text, 24, 2) * 3600 + digits(text, 27, 2) * 60);
        // Anything out of the ordinary is Qt's to judge (24:00, say, is the next day's midnight).
        if (!date.isValid() || !time.isValid() || digits(text, 27, 2) > 59 || std::abs(offset) > 14 * 3600)
            return QDateTime::fromString(qs(std::string(text)), Qt::ISODateWithMs);
        // Times in a row with the same offset share one zone object. The test on zone_ matters for
        // the first time read: offset_ starts at 0, which would otherwise pass for a cached UTC
        // zone.
        if (!zone_ || offset != offset_) {
            zone_ = QTimeZone(offset);
            offset_ = offset;
        }
        return QDateTime(date, time, *zone_);
    }

private:
    std::optional<QTimeZone> zone_;
    int offset_ = 0;
};

// The row's values, or nullopt when a column holds what the manifest never writes there.
std::optional<ManifestEntry> entry_of(std::vector<std::string>& fields, std::size_t record)
{
    // Must come first: the column indexes below are in range only when the count fits.
    if (fields.size() != COLUMN_COUNT)
        return std::nullopt;
    const auto index = positive_integer(fields[COL_INDEX]);
    const auto variant = positive_integer(fields[COL_VARIANT]);
    const auto count = positive_integer(fields[COL_COUNT]);
    const auto seed = whole_number(fields[COL_SEED]);
    const auto strength = strength_of(fields[COL_STRENGTH]);
    const std::string& watermark = fields[COL_WATERMARK];
    const std::string& status = fields[COL_STATUS];
    // One bad column drops the whole row, and nothing has been moved out of `fields` at this
    // point.
    if (!index || !variant || !count || !seed || !strength || (watermark != "true" && watermark != "false") ||
        (status != "成功" && status != "失败"))
        return std::nullopt;
    ManifestEntry entry;
    entry.record = record;
    entry.index = *index;
    entry.variant = *variant;
    entry.count = *count;
    entry.seed = *seed;
    entry.strength = *strength;
    entry.watermark = watermark == "true";
    entry.success = status == "成功";
    // From here the text columns are moved out, so the caller must not read them from `fields`
    // again until the next record fills it. The strength was parsed above, before its text goes.
    entry.time_text = std::move(fields[COL_TIME]);
    entry.batch_text = std::move(fields[COL_BATCH]);
    entry.url = std::move(fields[COL_URL]);
    entry.prompt = std::move(fields[COL_PROMPT]);
    entry.negative_prompt = std::move(fields[COL_NEGATIVE_PROMPT]);
    entry.strength_text = std::move(fields[COL_STRENGTH]);
    entry.mask_url = std::move(fields[COL_MASK_URL]);
    entry.file = std::move(fields[COL_FILE]);
    entry.error = std::move(fields[COL_ERROR]);
    return entry;
}

}  // namespace

// Empty input, or a byte-order mark alone, gives no rows and no error. Damaged records are counted
// and passed over, while a wrong header or too many rows refuses the whole manifest.
ManifestRows parse_manifest_rows(std::string_view bytes, const std::string& path, std::size_t row_limit)
{
    ManifestRows out;
    bytes = without_bom(bytes);
    CsvRecords records(bytes);
    std::vector<std::string> fields;
    bool bad = false;
    std::size_t record = 0;
    const std::vector<std::string> expected_header = manifest_header();
    // One batch's rows share its start time: parsed once.
    std::string last_batch_text;
    QDateTime last_batch;
    TimeReader times;
    while (records.next(fields, bad)) {
        // Counted before anything is skipped, so blank and damaged records keep their numbers and
        // entry.record matches the row a spreadsheet program shows.
        ++record;
        if (record == 1) {
            if (bad || fields != expected_header) {
                out.error = "清单表头不符：" + path;
                return out;
            }
            continue;
        }
        // A blank line (a spreadsheet program's last one, say) is no row at all.
        if (!bad && fields.size() == 1 && fields.front().empty())
            continue;
        std::optional<ManifestEntry> entry = bad ? std::nullopt : entry_of(fields, record);
        if (!entry) {
            ++out.left_out;
            continue;
        }
        entry->time = times.of(entry->time_text);
        // Only the previous row's batch is remembered: a run of 200 rows from one batch costs one
        // parse, and rows of two batches that alternate are parsed at each change.
        if (entry->batch_text != last_batch_text || record == 2) {
            last_batch_text = entry->batch_text;
            last_batch = times.of(last_batch_text);
        }
        entry->batch = last_batch;
        // Refused rather than cut: a later row may say an earlier failure was saved since.
        if (out.rows.size() >= row_limit) {
            // A fresh result, so the rows gathered so far do not go out with the error. Left-out
            // rows do not count towards the limit: with a limit of 3 it is the fourth good row
            // that ends up here.
            ManifestRows refused;
            refused.error = "清单行数过多（超过 " + std::to_string(row_limit) + " 行）：" + path;
            return refused;
        }
        out.rows.push_back(std::move(*entry));
    }
    // Bytes without a whole header are no manifest of ours, or one cut while its first row was written.
    if (record == 0 && !bytes.empty()) {
        out.error = "清单表头不符：" + path;
        return out;
    }
    // Adding the cut record to left_out lets left_out_line report it along with the damaged ones.
    if (records.cut()) {
        out.last_cut = true;
        ++out.left_out;
    }
    return out;
}

ManifestRows read_manifest_rows(const std::string& path, std::int64_t limit, std::size_t row_limit)
{
    manifest_detail::ManifestBytes read = manifest_detail::read_manifest_bytes(path, limit);
    if (read.missing) {
        ManifestRows out;
        out.error = "找不到清单：" + path;
        return out;
    }
    if (read.error) {
        ManifestRows out;
        out.error = std::move(read.error);
        return out;
    }
    // The view points into `read`, which lives until the parse returns; the entries own their
    // strings and do not depend on it.
    return parse_manifest_rows(std::string_view(read.bytes.constData(), static_cast<std::size_t>(read.bytes.size())),
                               path, row_limit);
}

std::string left_out_line(const ManifestRows& read, const std::string& shown_path)
{
    if (read.left_out == 0)
        return {};
    return "清单中有 " + std::to_string(read.left_out) + " 行无法读取，已略过：" + shown_path;
}

// For failure A, success A, failure B, failure B at positions 0 to 3, the walk picks 3, finds 2
// settled, settles A by the success at 1 and passes over 0: the result is {3}. Count and seed are
// not in the key, so a success from a batch with another count settles the image too.
std::vector<std::size_t> rows_to_retry(const std::vector<ManifestEntry>& rows)
{
    manifest_detail::RowInputs inputs;
    // Walking backwards, the first row met of an image is its last: a failure then is picked,
    // and every earlier row of that image is settled.
    std::unordered_map<std::string, std::unordered_map<std::int64_t, bool>> settled;
    std::vector<std::size_t> picked;
    for (std::size_t i = rows.size(); i-- > 0;) {
        const ManifestEntry& row = rows[i];
        const std::string key = manifest_detail::request_key(inputs.of(row.url), row.prompt, row.negative_prompt,
                                                             row.strength_text, row.watermark ? "true" : "false",
                                                             row.mask_url);
        // Presence in the inner map is what counts; the stored bool is not read. A success has to
        // be entered as well, or an older failure would be picked.
        const bool first_met = settled[key].try_emplace(row.variant, true).second;
        if (first_met && !row.success)
            picked.push_back(i);
    }
    // Positions were collected from last to first, so reversing them restores the order of the
    // rows.
    return {picked.rbegin(), picked.rend()};
}

// Several failed variants of one input become a single entry: variants 2 and 3 failing out of a
// count of 4 list the input once in a batch with count 4. A position outside `rows` makes at()
// throw.
std::vector<RetryBatch> retry_batches(const std::vector<ManifestEntry>& rows, const std::vector<std::size_t>& picked)
{
    std::vector<RetryBatch> batches;
    std::unordered_map<std::string, std::size_t> batch_of;  // by the batch-wide fields
    std::unordered_map<std::string, bool> listed;           // by batch and input with its prompt
    for (const std::size_t at : picked) {
        const ManifestEntry& row = rows.at(at);
        // The strength goes in as text, so "0.5" and "0.50" make two batches although their
        // numbers are equal.
        std::string key = manifest_detail::request_key(row.negative_prompt, row.strength_text, row.watermark ? "true" : "false",
                                                       row.mask_url, std::to_string(row.count), {});
        // batches.size() is the index the new batch gets from the push_back below; for a known key
        // the stored index stays.
        auto [found, added] = batch_of.try_emplace(std::move(key), batches.size());
        if (added) {
            RetryBatch batch;
            batch.negative_prompt = row.negative_prompt;
            batch.strength = row.strength;
            batch.watermark = row.watermark;
            batch.mask_url = row.mask_url;
            batch.count = row.count;
            batches.push_back(std::move(batch));
        }
        const std::size_t b = found->second;
        // The batch number in front lets the same input and prompt be listed once in each of two
        // batches. The URL is compared as written here, not by its canonical path.
        const std::string input_key = std::to_string(b) + ":" + manifest_detail::request_key(row.url, row.prompt, {}, {}, {}, {});
        if (!listed.try_emplace(input_key, true).second)
            continue;
        // Both lists grow together, which keeps each prompt at its input's index.
        batches[b].inputs.push_back(row.url);
        batches[b].prompts.push_back(row.prompt);
    }
    return batches;
}

}  // namespace vellumia
