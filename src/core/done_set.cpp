#include "core/done_set.h"

#include "core/fs_text.h"
#include "core/manifest.h"
#include "core/json_text.h"
#include "core/local_inputs.h"
#include "core/result_names.h"
#include "core/text_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <utility>
#include <vector>

namespace vellumia {

namespace {

// Column positions of the manifest's header.
enum Column : std::size_t {
    COL_URL = 3,
    COL_VARIANT = 4,
    COL_PROMPT = 7,
    COL_NEGATIVE_PROMPT = 8,
    COL_STRENGTH = 9,
    COL_WATERMARK = 10,
    COL_MASK_URL = 11,
    COL_STATUS = 12,
    COL_FILE = 13,
    COLUMN_COUNT = 15,
};

void append_part(std::string& key, std::string_view part)
{
    key += std::to_string(part.size());
    key += ':';
    key += part;
}

std::string too_large(std::int64_t limit, const std::string& path)
{
    const std::string size = limit % (std::int64_t{1} << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                                                  : std::to_string(limit) + " 字节";
    return "清单过大（超过 " + size + "）：" + path;
}

// Length-prefixed, so that no choice of field contents can make two different requests collide.
std::string key_of(std::string_view url, std::string_view prompt, std::string_view negative_prompt,
                   std::string_view strength, std::string_view watermark, std::string_view mask_url)
{
    std::string key;
    for (const std::string_view part : {url, prompt, negative_prompt, strength, watermark, mask_url})
        append_part(key, part);
    return key;
}

std::optional<std::int64_t> positive_integer(std::string_view text)
{
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value >= 1 ? std::optional(value) : std::nullopt;
}

// A name inside the folder and nothing else: the manifest may have been edited or planted, and a
// row must not point the check (or the log) at some other file.
bool plain_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool is_web_url(std::string_view url)
{
    const std::string head = ascii_lower(url.substr(0, 8));
    return head.starts_with("http://") || head.starts_with("https://");
}

// The input a row names, as claims name it: a local picture by its canonical path. Earlier
// versions wrote the path as it was listed; an absolute one still says which file it was, a
// relative path or a file:// URL does not, and stays as it is (so it matches no picture).
class RowInputs {
public:
    const std::string& of(const std::string& url)
    {
        if (url.empty() || is_web_url(url) || !QDir::isAbsolutePath(qs(url)))
            return url;
        auto [at, added] = resolved_.try_emplace(url);
        if (added)
            at->second = us(canonical_path(qs(url)));
        return at->second;
    }

private:
    std::unordered_map<std::string, std::string> resolved_;
};

// Splits CSV records as the manifest writes them (RFC 4180, CR LF) and as a spreadsheet program
// may save them again (LF alone). A record with a stray quotation mark or a bare CR is marked bad
// and the reader goes on at the next line end; the last record counts only when its line end came.
class CsvRecords {
public:
    explicit CsvRecords(std::string_view text) : text_(text) {}

    // False at the end of the text. `bad` is set for a record that did not parse.
    bool next(std::vector<std::string>& fields, bool& bad)
    {
        fields.clear();
        bad = false;
        std::string field;
        bool quoted_field = false;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (field.empty() && !quoted_field && c == '"') {
                if (!read_quoted(field)) {
                    pos_ = text_.size();  // an open quotation mark at the end: a half row
                    return false;
                }
                quoted_field = true;
                continue;
            }
            if (c == ',') {
                fields.push_back(std::move(field));
                field.clear();
                quoted_field = false;
                ++pos_;
            } else if (c == '\n' || (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n')) {
                pos_ += c == '\r' ? 2 : 1;
                fields.push_back(std::move(field));
                return true;
            } else if (c == '\r' && pos_ + 1 == text_.size()) {
                ++pos_;  // the CR of a CR LF cut in two
                return false;
            } else if (quoted_field || c == '"' || c == '\r') {
                bad = true;
                skip_line();
                return ended_line_;
            } else {
                field += c;
                ++pos_;
            }
        }
        return false;  // no line end: the last row was cut short
    }

private:
    // At an opening quotation mark; false when the text ends before the field closes.
    bool read_quoted(std::string& field)
    {
        ++pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != '"') {
                field += c;
                ++pos_;
            } else if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
                field += '"';
                pos_ += 2;
            } else {
                ++pos_;
                return true;
            }
        }
        return false;
    }

    void skip_line()
    {
        const auto end = text_.find('\n', pos_);
        ended_line_ = end != std::string_view::npos;
        pos_ = ended_line_ ? end + 1 : text_.size();
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    bool ended_line_ = false;
};

}  // namespace

DoneSet::DoneSet(std::string outdir) : outdir_(std::move(outdir)) {}

std::string DoneSet::manifest_path() const
{
    return join_path(outdir_, MANIFEST_FILE_NAME);
}

std::optional<std::string> DoneSet::load(std::int64_t limit)
{
    {
        std::lock_guard lock(mutex_);
        done_.clear();
        rows_ = 0;
    }
    const std::string path = manifest_path();
    const QString qpath = qs(path);
    const QFileInfo info(qpath);
    if (!info.exists())
        return std::nullopt;
    // A FIFO or a device would block the read or never end.
    if (!info.isFile())
        return "清单不是普通文件：" + path;
    if (info.size() > limit)
        return too_large(limit, path);

    QFile file(qpath);
    if (!file.open(QIODevice::ReadOnly))
        return "无法读取文件：" + path + "（" + us(file.errorString()) + "）";
    // The file may grow while it is read (another batch appending): read no more than the limit.
    const QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit)
        return too_large(limit, path);
    if (file.error() != QFileDevice::NoError)
        return "无法读取文件：" + path + "（" + us(file.errorString()) + "）";
    return parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

std::optional<std::string> DoneSet::parse(std::string_view bytes)
{
    {
        std::lock_guard lock(mutex_);
        done_.clear();
        rows_ = 0;
    }
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    if (bytes.substr(0, BOM.size()) == BOM)
        bytes.remove_prefix(BOM.size());

    std::unordered_map<std::string, std::map<std::int64_t, Files>> done;
    std::size_t rows = 0;
    RowInputs inputs;
    CsvRecords records(bytes);
    std::vector<std::string> fields;
    bool bad = false;
    bool header = true;
    const std::vector<std::string> expected_header = manifest_header();
    while (records.next(fields, bad)) {
        if (header) {
            if (bad || fields != expected_header)
                return "清单表头不符：" + manifest_path();
            header = false;
            continue;
        }
        if (bad || fields.size() != COLUMN_COUNT || fields[COL_STATUS] != "成功" ||
            !plain_file_name(fields[COL_FILE]) || !is_result_file_name(fields[COL_FILE]))
            continue;
        const auto variant = positive_integer(fields[COL_VARIANT]);
        if (!variant)
            continue;
        Files& files = done[key_of(inputs.of(fields[COL_URL]), fields[COL_PROMPT], fields[COL_NEGATIVE_PROMPT], fields[COL_STRENGTH],
                                   fields[COL_WATERMARK], fields[COL_MASK_URL])][*variant];
        // A file named by two rows is still one result.
        bool known = false;
        for (const std::string& file : files)
            known = known || file == fields[COL_FILE];
        if (!known) {
            files.push_back(std::move(fields[COL_FILE]));
            ++rows;
        }
    }

    // Bytes without a whole header are no manifest of ours, or one cut while its first row was written.
    if (header && !bytes.empty())
        return "清单表头不符：" + manifest_path();

    std::lock_guard lock(mutex_);
    done_ = std::move(done);
    rows_ = rows;
    return std::nullopt;
}

std::optional<std::string> DoneSet::claim(const DoneImage& image)
{
    const std::string key =
        key_of(image.url, image.prompt, image.negative_prompt.value_or(std::string()),
               json_text::format_real(image.strength), image.watermark ? "true" : "false",
               image.mask_url.value_or(std::string()));
    std::lock_guard lock(mutex_);
    const auto by_key = done_.find(key);
    if (by_key == done_.end())
        return std::nullopt;
    const auto by_variant = by_key->second.find(image.variant);
    if (by_variant == by_key->second.end())
        return std::nullopt;
    Files& files = by_variant->second;
    while (!files.empty()) {
        std::string path = join_path(outdir_, files.front());
        files.pop_front();
        // A link could make any file elsewhere pass for a result, so only a file of the folder's own counts.
        const QFileInfo info(qs(path));
        if (info.isFile() && !info.isSymLink())
            return path;
    }
    return std::nullopt;
}

std::size_t DoneSet::size() const
{
    std::lock_guard lock(mutex_);
    return rows_;
}

}  // namespace vellumia
