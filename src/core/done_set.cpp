#include "core/done_set.h"

#include "core/csv_records.h"
#include "core/fs_text.h"
#include "core/manifest.h"
#include "core/manifest_rows.h"
#include "core/json_text.h"
#include "core/result_names.h"
#include "core/text_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vellumia {

namespace {

using manifest_detail::positive_integer;
using manifest_detail::request_key;
using manifest_detail::RowInputs;
using namespace manifest_detail::columns;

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
    manifest_detail::ManifestBytes read = manifest_detail::read_manifest_bytes(manifest_path(), limit);
    if (read.missing)
        return std::nullopt;
    if (read.error)
        return read.error;
    return parse(std::string_view(read.bytes.constData(), static_cast<std::size_t>(read.bytes.size())));
}

std::optional<std::string> DoneSet::parse(std::string_view bytes)
{
    {
        std::lock_guard lock(mutex_);
        done_.clear();
        rows_ = 0;
    }
    bytes = without_bom(bytes);

    std::unordered_map<std::string, std::map<std::int64_t, Files>> done;
    // The files taken per image, beside its queue: a manifest of very many rows of one image would
    // make a scan of the queue quadratic.
    std::unordered_map<std::string, std::map<std::int64_t, std::unordered_set<std::string>>> taken;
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
            !manifest_detail::saved_result_name(fields[COL_FILE]))
            continue;
        const auto variant = positive_integer(fields[COL_VARIANT]);
        if (!variant)
            continue;
        std::string key = request_key(inputs.of(fields[COL_URL]), fields[COL_PROMPT], fields[COL_NEGATIVE_PROMPT],
                                      fields[COL_STRENGTH], fields[COL_WATERMARK], fields[COL_MASK_URL]);
        // A file named by two rows is still one result.
        if (!taken[key][*variant].insert(fields[COL_FILE]).second)
            continue;
        done[std::move(key)][*variant].push_back(std::move(fields[COL_FILE]));
        ++rows;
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
        request_key(image.url, image.prompt, image.negative_prompt.value_or(std::string()),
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
