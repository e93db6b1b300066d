#include "core/batch_start.h"

#include "core/file_access.h"
#include "core/fs_text.h"
#include "core/limits.h"
#include "core/manifest.h"
#include "core/text_lists.h"
#include "core/text_util.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <exception>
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

// The first piece of an inputs field that reads as a path on the disk and names nothing there: a
// file:// URL, an absolute path, one that starts with ./ or ../, holds a backslash or a folder
// whose name is no host name, or a bare file name with a picture or text extension. A URL without
// its scheme ("example.com/a.jpg", "127.0.0.1:8080/a.png") does not. The whole field counts as one
// piece first, since a path with blanks may have been typed without quotes.
std::optional<QString> missing_local_path(const QString& field)
{
    const auto looks_local = [](const QString& piece) {
        if (piece.startsWith(QStringLiteral("file://"), Qt::CaseInsensitive))
            return true;
        static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[\\\\/]"));
        if (drive.match(piece).hasMatch() || piece.startsWith(u'/') || piece.startsWith(u'\\'))
            return true;
        if (piece.contains(u':'))
            return false;
        if (piece.startsWith(QStringLiteral("./")) || piece.startsWith(QStringLiteral("../")) || piece.contains(u'\\'))
            return true;
        static const QRegularExpression extension(QStringLiteral("\\.(jpe?g|png|txt)$"),
                                                  QRegularExpression::CaseInsensitiveOption);
        const qsizetype slash = piece.indexOf(u'/');
        if (slash < 0)
            return extension.match(piece).hasMatch();
        return !piece.left(slash).contains(u'.');
    };
    const auto exists = [](const QString& piece) {
        const std::optional<QString> from_url = path_from_file_url(piece);
        return QFileInfo::exists(from_url ? *from_url : piece);
    };
    if (exists(field))
        return std::nullopt;  // it names something, only nothing to send
    QStringList pieces{field};
    pieces.append(split_input_field(field));
    for (QString piece : pieces) {
        if (piece.size() >= 2 && piece.startsWith(u'"') && piece.endsWith(u'"'))
            piece = piece.mid(1, piece.size() - 2);
        piece = trim_text(piece);
        if (!piece.isEmpty() && looks_local(piece) && !exists(piece))
            return piece;
    }
    return std::nullopt;
}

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

std::variant<BatchJob, BatchRefusal> start_batch(const BatchRequest& request, const BatchStartHooks& hooks)
{
    using Step = BatchRefusal::Step;
    const auto refuse = [](Step step, QString text) { return BatchRefusal{step, std::move(text)}; };

    if (!key_long_enough(request.key))
        return refuse(Step::Key, QStringLiteral("请先保存或输入 Ark API Key。"));
    if (request.unread)
        return refuse(Step::Form, *request.unread);

    std::vector<InputItem> inputs;
    if (request.retry)
        inputs = request.retry->inputs;
    for (const QString& field : request.retry ? QStringList() : request.input_fields) {
        InputsRead read = read_inputs(trim_text(field));
        if (read.refusal)
            return refuse(Step::Inputs, *read.refusal);
        inputs.insert(inputs.end(), std::make_move_iterator(read.items.begin()),
                      std::make_move_iterator(read.items.end()));
    }
    if (inputs.empty()) {
        // A mistyped or moved path is told as such, not as a missing URL.
        for (const QString& field : request.input_fields) {
            if (const std::optional<QString> missing = missing_local_path(trim_text(field)))
                return refuse(Step::Inputs, QStringLiteral("找不到文件或文件夹：") + *missing);
        }
        return refuse(Step::Inputs, QStringLiteral("请提供至少一个图片 URL（或选择 URL TXT）。"));
    }

    // A name that does not exist gives no prompts and no message.
    QStringList prompts;
    const QString& prompt_file = request.values.prompt_txt;
    if (request.retry) {
        prompts = request.retry->prompts;
    } else if (!prompt_file.isEmpty() && QFileInfo::exists(prompt_file)) {
        PromptsRead read = read_prompts(prompt_file);
        if (read.refusal)
            return refuse(Step::Prompts, *read.refusal);
        if (read.note && hooks.note)
            hooks.note(*read.note);
        prompts = std::move(read.prompts);
    }

    if (hooks.save_settings) {
        try {
            hooks.save_settings(request.values);
        } catch (const std::exception& e) {
            return refuse(Step::Settings, QStringLiteral("保存设置失败：") + qs(e.what()));
        }
    }

    const QString& outdir = request.retry ? request.retry->outdir : request.values.outdir;
    if (const std::optional<QString> refused = output_refusal(outdir, request.values.skip_done))
        return refuse(Step::Output, *refused);

    BatchJob job = batch_job_of(request.values, request.key, inputs, prompts);
    if (request.retry) {
        // Numbered as in their batch, which is why the count and the folder are that batch's.
        job.outdir = us(request.retry->outdir);
        job.count = request.retry->count;
        job.variants = request.retry->variants;
    }
    return job;
}

}  // namespace vellumia
