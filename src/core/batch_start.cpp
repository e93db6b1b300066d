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

namespace {

std::optional<std::string> utf8_or_absent(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    return us(text);
}

}  // namespace

BatchJob batch_job_of(const SettingsValues& values, const QString& key, const std::vector<InputItem>& inputs,
                      const QStringList& prompts)
{
    BatchJob job;
    job.key = us(key);
    append_inputs(job, inputs);
    job.prompts = to_utf8(prompts);
    job.mask = utf8_or_absent(values.mask_url);
    if (const std::optional<QString> mask_path = local_mask_of(values.mask_url))
        job.mask_path = us(*mask_path);
    job.prompt_default = us(values.prompt_default);
    job.neg = utf8_or_absent(values.neg);
    job.strength = values.strength;
    job.wm = values.watermark;
    job.outdir = us(values.outdir);
    job.count = values.count;
    job.concurrency = static_cast<int>(values.concurrency);
    job.retries = static_cast<int>(values.retries);
    job.skip_done = values.skip_done;
    job.name_by_input = values.name_by_input;
    return job;
}

}  // namespace vellumia
