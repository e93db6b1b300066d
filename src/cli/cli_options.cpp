#include "cli/cli_options.h"

#include "core/batch_job.h"
#include "core/constants.h"
#include "core/fs_text.h"
#include "core/limits.h"
#include "core/local_inputs.h"
#include "core/manifest.h"
#include "core/manifest_rows.h"
#include "core/negative_prompt_templates.h"
#include "core/settings.h"
#include "core/text_util.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <array>
#include <limits>

namespace vellumia::cli {

namespace {

ParseOutcome usage_error(const QString& text)
{
    ParseOutcome outcome;
    outcome.text = with_usage_hint(text);
    outcome.exit_code = 2;
    return outcome;
}

// A whole number in [low, high], or nullopt.
std::optional<int> bounded_int(const QString& text, int low, int high)
{
    // toInt returns 0 on failure, which would pass as a valid number of retries, so the flag is
    // tested before the range. "3x" and "1.5" are refused, as is 17 when high is 16.
    bool ok = false;
    const int value = trim_text(text).toInt(&ok);
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

// QCommandLineParser words its errors in English only; the rest of the program speaks Chinese.
QString parse_error_text(const QCommandLineParser& parser)
{
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        const QString name = unknown.first();
        return QStringLiteral("未知的选项 / unknown option：") + (name.size() == 1 ? "-" : "--") + name;
    }
    static const QRegularExpression missing(QStringLiteral("^Missing value after '(.*)'\\.$"));
    static const QRegularExpression unexpected(QStringLiteral("^Unexpected value after '(.*)'\\.$"));
    const QString error = parser.errorText();
    if (const QRegularExpressionMatch m = missing.match(error); m.hasMatch())
        return QStringLiteral("选项缺少取值 / missing value after：") + m.captured(1);
    if (const QRegularExpressionMatch m = unexpected.match(error); m.hasMatch())
        return QStringLiteral("选项不接受取值 / unexpected value after：") + m.captured(1);
    return QStringLiteral("命令行有误 / bad command line：") + error;
}

// Reading the names from the table keeps the help and the unknown-template message in step with
// it.
QString template_names()
{
    QStringList names;
    for (const NegativePromptTemplate& row : NEGATIVE_PROMPT_TEMPLATES)
        names << QString::fromUtf8(row.name);
    return names.join(QStringLiteral("、"));
}

// Qt's help names the program by the path it was started with (a build folder, say); the help
// names it as the operator types it.
QString help_text(const QCommandLineParser& parser)
{
    QString text = parser.helpText();
    const qsizetype line_end = text.indexOf(u'\n');
    const QString first = text.left(line_end);
    const qsizetype options = first.indexOf(QStringLiteral(" ["));
    const qsizetype name_at = first.indexOf(u' ');
    if (name_at > 0 && options > name_at)
        text.replace(name_at + 1, options - name_at - 1, QStringLiteral("vellumia-cli"));
    return text;
}

// As the operator types it: "--name" or "-n".
QString option_name(const QCommandLineOption& option)
{
    QStringList names;
    for (const QString& name : option.names())
        names << (name.size() == 1 ? "-" : "--") + name;
    return names.join(QLatin1Char('/'));
}

// The batches that run the failed images of the manifest at `given` (the file, or the output
// folder that holds it) again, into its folder, each with its rows' own request.
ParseOutcome retry_request(CliRequest request, SettingsValues values, const QString& given)
{
    const QFileInfo info(given);
    QString folder = given;
    if (!info.isDir()) {
        // Rows go to the folder's own manifest, and skipping reads that one: another file would not be it.
        if (info.fileName() != QLatin1String(MANIFEST_FILE_NAME))
            return usage_error(QStringLiteral("--retry-failed 需要输出目录或其中的 %1：%2 / --retry-failed takes an "
                                              "output folder or its %1")
                                   .arg(QLatin1String(MANIFEST_FILE_NAME), given));
        folder = info.path();
    }
    const std::string manifest = join_path(us(folder), MANIFEST_FILE_NAME);
    const ManifestRows read = read_manifest_rows(manifest);
    if (read.error) {
        // A manifest it must not use: as the batch's own refusal, without the help's hint.
        ParseOutcome outcome;
        outcome.text = qs(*read.error);
        outcome.exit_code = 2;
        return outcome;
    }
    request.retry_manifest = qs(manifest);
    request.retry_left_out = left_out_line(read, manifest);
    values.outdir = folder;
    for (const RetryBatch& batch : retry_batches(read.rows, rows_to_retry(read.rows))) {
        std::vector<InputItem> inputs;
        for (const std::string& url : batch.inputs) {
            InputItem item;
            item.listed = qs(url);
            // The manifest names a local picture by its absolute path.
            const bool web = item.listed.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
                             item.listed.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
            if (!web && QDir::isAbsolutePath(item.listed))
                item.path = QDir::fromNativeSeparators(item.listed);
            inputs.push_back(item);
        }
        values.neg = qs(batch.negative_prompt);
        values.strength = batch.strength;
        values.watermark = batch.watermark;
        values.mask_url = qs(batch.mask_url);
        values.count = batch.count;
        QStringList prompts;
        for (const std::string& prompt : batch.prompts)
            prompts << qs(prompt);
        request.retry_jobs.push_back(batch_job_of(values, QString(), inputs, prompts));
    }
    request.batch.values = values;
    ParseOutcome outcome;
    outcome.request = std::move(request);
    return outcome;
}

}  // namespace

QString with_usage_hint(const QString& text)
{
    return text + QStringLiteral("\n（vellumia-cli --help 查看用法 / see vellumia-cli --help）");
}

ParseOutcome parse_command_line(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "用 SeedEdit 批量编辑图片，与窗口的批处理相同。Key 取自环境变量 ARK_API_KEY，或窗口保存的 Key。\n"
        "Batch image editing with SeedEdit, the same batch as the window's. The key comes from the\n"
        "ARK_API_KEY environment variable, or the key saved in the window.\n"
        "退出码 / exit codes: 0 全部成功或跳过 / all saved or skipped, 1 有失败 / some failed,\n"
        "2 用法错误或没有 Key / bad usage or no key, 130 被 Ctrl+C 停止 / stopped by Ctrl+C,\n"
        "143 被 SIGTERM 停止 / stopped by SIGTERM."));
    // Our own, so that their descriptions are bilingual like the rest.
    const QCommandLineOption help({"h", "help"}, "显示本帮助 / show this help");
    const QCommandLineOption version({"v", "version"}, "显示版本 / show the version");
    const QCommandLineOption prompt({"p", "prompt"}, "默认提示词 / default prompt", "text");
    const QCommandLineOption prompt_file("prompt-file", "提示词 TXT，第 i 行给第 i 个 URL / prompt list, line i for URL i",
                                         "file");
    const QCommandLineOption negative({"n", "negative"}, "负面提示 / negative prompt", "text");
    const QCommandLineOption neg_template("template",
                                          "负面提示模板 / negative prompt template: " + template_names(), "name");
    static_assert(limits::STRENGTH_DEFAULT == 0.6 && limits::CONCURRENCY_MIN == 1 && limits::CONCURRENCY_MAX == 16 &&
                      limits::CONCURRENCY_DEFAULT == 1 && limits::RETRIES_MAX == 5 && limits::RETRIES_DEFAULT == 0 &&
                      limits::CLIENT_TIMEOUT_S == 120,
                  "the help and refusal texts name the defaults and ranges");
    const QCommandLineOption strength({"s", "strength"}, "重绘强度 0–1（默认 0.6）/ strength 0–1 (default 0.6)", "x");
    const QCommandLineOption watermark("watermark", "加水印 / add a watermark");
    const QCommandLineOption mask("mask", "蒙版 URL 或本地 PNG/JPEG / mask URL or local PNG/JPEG", "url");
    const QCommandLineOption count({"c", "count"}, "每条生成数量（默认 1）/ images per URL (default 1)", "n");
    const QCommandLineOption out({"o", "out"}, "输出目录（默认 ./output）/ output folder (default ./output)", "dir");
    const QCommandLineOption concurrency({"j", "concurrency"}, "同时进行的图片数 1–16（默认 1）/ images in flight 1–16 (default 1)",
                                         "n");
    const QCommandLineOption retries("retries", "暂时失败的重试次数 0–5（默认 0）/ retries of passing failures 0–5 (default 0)",
                                     "n");
    const QCommandLineOption skip_done("skip-done", "跳过清单中已保存的图片 / skip images the manifest shows as saved");
    const QCommandLineOption timeout("timeout", "每次编辑调用的超时秒数（默认 120）/ seconds per edit call (default 120)",
                                     "s");
    const QCommandLineOption json("json", "每个事件一行 JSON 输出到标准输出 / one JSON object per event on standard output");
    const QCommandLineOption name_by_input(
        "name-by-input", "按原图命名：{原图名}_{序号}.扩展名 / name results after their input: {input}_{n}.ext");
    const QCommandLineOption quiet(
        {"q", "quiet"}, "只显示失败、结果和失败的输入 / show only failures, the summary and the failed inputs");
    const QCommandLineOption retry_failed(
        "retry-failed", "重试清单中失败的图片，参数取自清单各行 / retry the manifest's failed images with their rows' own parameters",
        "manifest|dir");
    for (const QCommandLineOption& option : {help, version, prompt, prompt_file, negative, neg_template, strength, watermark, mask, count,
                                             out, concurrency, retries, skip_done, name_by_input, timeout, json, quiet, retry_failed})
        parser.addOption(option);
    parser.addPositionalArgument("input", "图片 URL、URL TXT、本地图片或文件夹 / image URL, URL list file, local picture or folder", "INPUT...");

    if (!parser.parse(arguments))
        return usage_error(parse_error_text(parser));
    if (parser.isSet(help)) {
        ParseOutcome outcome;
        outcome.text = help_text(parser);
        return outcome;
    }
    if (parser.isSet(version)) {
        ParseOutcome outcome;
        outcome.text = QStringLiteral("vellumia-cli ") + QString::fromLatin1(APP_VERSION);
        return outcome;
    }

    // The window's first start: an empty settings record.
    const SettingsValues defaults = initial_values(SettingsRecord::object());
    CliRequest request;
    // The options fill what the form would, and become a batch as the form's values do.
    SettingsValues values = defaults;
    request.json = parser.isSet(json);
    request.quiet = parser.isSet(quiet);
    values.name_by_input = parser.isSet(name_by_input);

    QString prompt_default = parser.isSet(prompt) ? trim_text(parser.value(prompt)) : QString();
    if (prompt_default.isEmpty())
        prompt_default = defaults.prompt_default;
    values.prompt_default = prompt_default;

    // As in the form: a template replaces the negative prompt with its text, except the custom
    // row, whose text is empty and which leaves the prompt as it is.
    QString neg = defaults.neg;
    if (parser.isSet(neg_template)) {
        const std::optional<QString> text = template_text(parser.value(neg_template));
        if (!text)
            return usage_error(QStringLiteral("未知的模板 / unknown template：") + parser.value(neg_template) +
                               QStringLiteral("（") + template_names() + QStringLiteral("）"));
        if (!text->isEmpty()) {
            if (parser.isSet(negative))
                return usage_error(
                    QStringLiteral("-n/--negative 与 --template 只能选一个 / use either -n/--negative or --template"));
            neg = trim_text(*text);
        }
    }
    if (parser.isSet(negative))
        neg = trim_text(parser.value(negative));
    values.neg = neg;

    if (parser.isSet(strength)) {
        // The window reads a stray text as 0.6; a script's typo is better refused.
        const std::optional<double> value = read_finite_real(trim_text(parser.value(strength)));
        if (!value)
            return usage_error(QStringLiteral("强度必须是数字 / strength must be a number"));
        // The window holds the value inside 0–1; a script asking for 7 is better told.
        if (*value < limits::STRENGTH_MIN || *value > limits::STRENGTH_MAX)
            return usage_error(QStringLiteral("强度必须在 0 到 1 之间 / strength must be 0 to 1"));
        values.strength = parse_strength(parser.value(strength));
    }
    values.watermark = parser.isSet(watermark);
    // A local PNG or JPEG goes to the service as a data URL, as in the window.
    values.mask_url = parser.isSet(mask) ? trim_text(parser.value(mask)) : QString();

    if (parser.isSet(count)) {
        if (!parse_count(parser.value(count)))
            return usage_error(QStringLiteral("每条生成数量必须是整数。"));
        // The window cuts 2.5 to 2 and holds 0 at 1; a script's value is taken as written or refused.
        const std::optional<int> n = bounded_int(parser.value(count), 1, std::numeric_limits<int>::max());
        if (!n)
            return usage_error(QStringLiteral("每条生成数量必须是 1 到 2147483647 的整数 / count must be 1 to 2147483647"));
        values.count = *n;
    }
    if (parser.isSet(concurrency)) {
        const std::optional<int> n = bounded_int(parser.value(concurrency), limits::CONCURRENCY_MIN, limits::CONCURRENCY_MAX);
        if (!n)
            return usage_error(QStringLiteral("同时进行数必须是 1 到 16 的整数 / concurrency must be 1 to 16"));
        values.concurrency = *n;
    }
    if (parser.isSet(retries)) {
        const std::optional<int> n = bounded_int(parser.value(retries), limits::RETRIES_MIN, limits::RETRIES_MAX);
        if (!n)
            return usage_error(QStringLiteral("重试次数必须是 0 到 5 的整数 / retries must be 0 to 5"));
        values.retries = *n;
    }
    values.skip_done = parser.isSet(skip_done);
    if (parser.isSet(timeout)) {
        const std::optional<int> n = bounded_int(parser.value(timeout), 1, 24 * 3600);
        if (!n)
            return usage_error(QStringLiteral("超时必须是正整数秒 / timeout must be a positive number of seconds"));
        request.client_timeout = *n;
    }

    if (parser.isSet(retry_failed)) {
        // Each row brings its own inputs and request; only how the batches run is the command line's.
        for (const QCommandLineOption* own : {&prompt, &prompt_file, &negative, &neg_template, &strength, &watermark, &mask,
                                              &count, &out}) {
            if (parser.isSet(*own))
                return usage_error(QStringLiteral("--retry-failed 使用清单各行自己的参数，不能与 %1 同用 / --retry-failed "
                                                  "takes its rows' own parameters, not %1")
                                       .arg(option_name(*own)));
        }
        if (!parser.positionalArguments().isEmpty())
            return usage_error(QStringLiteral("--retry-failed 的图片取自清单，不能再给出输入 / --retry-failed takes its "
                                              "images from the manifest, not from inputs"));
        values.skip_done = true;
        return retry_request(std::move(request), values, trim_text(parser.value(retry_failed)));
    }

    QString outdir = parser.isSet(out) ? trim_text(parser.value(out)) : QString();
    if (outdir.isEmpty())
        outdir = defaults.outdir;
    values.outdir = outdir;

    // Unlike the window's field, a prompt list named here must be there. The inputs and the list
    // are read when the batch starts, each input as the window's URL field.
    if (parser.isSet(prompt_file)) {
        values.prompt_txt = trim_text(parser.value(prompt_file));
        if (!QFileInfo::exists(values.prompt_txt))
            return usage_error(QStringLiteral("提示词 TXT 不存在 / prompt file not found：") + values.prompt_txt);
    }
    request.batch.input_fields = parser.positionalArguments();
    // The key is found later, from the environment or the credential store.
    request.batch.values = values;
    ParseOutcome outcome;
    outcome.request = std::move(request);
    return outcome;
}

}  // namespace vellumia::cli
