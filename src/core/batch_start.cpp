#include "core/batch_start.h"

#include "core/file_access.h"
#include "core/fs_text.h"
#include "core/limits.h"
#include "core/manifest.h"
#include "core/text_lists.h"
#include "core/text_util.h"

#include <filesystem>
#include <limits>
#include <system_error>

namespace vellumia {

bool key_long_enough(const QString& key)
{
    return key.toUcs4().size() >= limits::MIN_KEY_CHARS;
}

std::int64_t task_total(std::int64_t inputs, std::int64_t count)
{
    if (inputs > 0 && count > std::numeric_limits<std::int64_t>::max() / inputs)
        return std::numeric_limits<std::int64_t>::max();
    return inputs * count;
}

InputsRead read_inputs(const QString& field)
{
    InputsRead read;
    try {
        read.items = resolve_url_field(field);
    } catch (const TextListRefused& e) {
        read.refusal = qs(e.what());
    } catch (const TextListError& e) {
        read.refusal = QStringLiteral("读取 URL TXT 失败：") + qs(e.what());
    }
    return read;
}

PromptsRead read_prompts(const QString& path)
{
    PromptsRead read;
    try {
        read.prompts = read_lines(path);
    } catch (const TextListRefused& e) {
        read.refusal = qs(e.what());
    } catch (const TextListError& e) {
        read.note = QStringLiteral("提示词 TXT 读取失败，将使用默认提示词：") + qs(e.what());
    }
    return read;
}

std::optional<QString> output_refusal(const QString& outdir, bool skip_done)
{
    const std::filesystem::path out_path(outdir.toStdU16String());
    std::error_code made;
    std::filesystem::create_directories(out_path, made);
    if (made)
        return QStringLiteral("创建输出目录失败：") + qs(file_error_text("cannot create directories", out_path, made));
    if (const std::optional<QString> refused = probe_new_file(outdir))
        return QStringLiteral("输出目录不可写：") + *refused;
    // Skipping with a manifest it cannot read would pay for every image again; rows must not go
    // into a table that is not ours.
    if (const std::optional<std::string> refused = manifest_refusal(us(outdir), skip_done))
        return qs(*refused);
    return std::nullopt;
}

}  // namespace vellumia
