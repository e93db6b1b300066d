#include "cli/cli_events.h"

#include "core/manifest.h"
#include "core/text_util.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <vector>

namespace vellumia::cli {

namespace {

std::int64_t number(const QString& text) { return text.toLongLong(); }

}  // namespace

nlohmann::json start_event(const BatchJob& job, const QDateTime& started)
{
    nlohmann::json event;
    event["event"] = "start";
    event["time"] = manifest_time(started);
    event["urls"] = job.urls.size();
    event["count"] = job.count;
    event["total"] = static_cast<std::int64_t>(job.urls.size()) * job.count;
    event["outdir"] = job.outdir;
    event["concurrency"] = job.concurrency;
    event["retries"] = job.retries;
    event["skip_done"] = job.skip_done;
    return event;
}

nlohmann::json image_event(const BatchJob& job, const ImageReport& image)
{
    nlohmann::json event;
    switch (image.outcome) {
    case ImageReport::Outcome::Success: event["event"] = "success"; break;
    case ImageReport::Outcome::Failure: event["event"] = "failure"; break;
    case ImageReport::Outcome::Skipped: event["event"] = "skip"; break;
    }
    // The batch column is the worker's own start time, which only the manifest knows; the start
    // event has this program's.
    const std::vector<std::string> names = manifest_header();
    const std::vector<std::string> values = manifest_fields(job, image.time, image);
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
        const std::string& name = names[i];
        if (name == "batch")
            continue;
        if (name == "index" || name == "variant" || name == "count" || name == "seed")
            event[name] = number(qs(values[i]));
        else if (name == "strength")
            event[name] = job.strength;
        else if (name == "watermark")
            event[name] = job.wm;
        else
            event[name] = values[i];
    }
    if (image.outcome == ImageReport::Outcome::Skipped) {
        // A skipped image made no attempt: no time, seed or status of its own.
        event.erase("time");
        event.erase("seed");
        event.erase("status");
        event.erase("error");
        event["file"] = us(QFileInfo(qs(image.path)).fileName());
    }
    if (!image.path.empty())
        event["path"] = image.path;
    // Saved (or failed) but not in the manifest: a later --skip-done does not know of it.
    if (!image.row_error.empty())
        event["row_error"] = image.row_error;
    return event;
}

std::optional<nlohmann::json> event_of_log_line(const QString& line)
{
    // A name may hold anything, a line break or "  |  " included: the name is the rest of the line,
    // and the description before it never holds the separator.
    constexpr auto WHOLE = QRegularExpression::DotMatchesEverythingOption;
    static const QRegularExpression head_answer(QStringLiteral(R"(^\[(\d+)/(\d+)\] HEAD (\d+)  \|  (.*)$)"), WHOLE);
    static const QRegularExpression head_failed(QStringLiteral(R"(^\[(\d+)/(\d+)\] HEAD 检查失败：(.*)$)"), WHOLE);
    // A local picture's probe: "[i/n] 本地 JPEG 640×480 1.4 MB  |  path" or "[i/n] 本地文件无法读取：…".
    static const QRegularExpression local_read(QStringLiteral(R"(^\[(\d+)/(\d+)\] 本地 (.*?)  \|  (.*)$)"), WHOLE);
    static const QRegularExpression local_failed(QStringLiteral(R"(^\[(\d+)/(\d+)\] 本地文件无法读取：(.*)$)"), WHOLE);
    static const QRegularExpression retry(
        QStringLiteral(R"(^  ↻ \[(\d+)/(\d+)\] 第(\d+)/(\d+)张 暂时失败，(\d+) 秒后重试（(\d+)/(\d+)）：(.*)$)"), WHOLE);

    if (const QRegularExpressionMatch m = head_answer.match(line); m.hasMatch()) {
        nlohmann::json event;
        event["event"] = "head";
        event["index"] = number(m.captured(1));
        event["http_status"] = number(m.captured(3));
        event["url"] = us(m.captured(4));
        return event;
    }
    if (const QRegularExpressionMatch m = head_failed.match(line); m.hasMatch()) {
        nlohmann::json event;
        event["event"] = "head";
        event["index"] = number(m.captured(1));
        event["error"] = us(m.captured(3));
        return event;
    }
    if (const QRegularExpressionMatch m = local_read.match(line); m.hasMatch()) {
        nlohmann::json event;
        event["event"] = "head";
        event["index"] = number(m.captured(1));
        event["local"] = us(m.captured(3));
        event["url"] = us(m.captured(4));
        return event;
    }
    if (const QRegularExpressionMatch m = local_failed.match(line); m.hasMatch()) {
        nlohmann::json event;
        event["event"] = "head";
        event["index"] = number(m.captured(1));
        event["error"] = us(m.captured(3));
        return event;
    }
    if (const QRegularExpressionMatch m = retry.match(line); m.hasMatch()) {
        nlohmann::json event;
        event["event"] = "retry";
        event["index"] = number(m.captured(1));
        event["variant"] = number(m.captured(3));
        event["wait_seconds"] = number(m.captured(5));
        event["retry"] = number(m.captured(6));
        event["retries"] = number(m.captured(7));
        event["error"] = us(m.captured(8));
        return event;
    }
    return std::nullopt;
}

QStringList failed_inputs_lines(const QStringList& failed_inputs, int shown)
{
    QStringList unique;
    for (const QString& input : failed_inputs) {
        if (!unique.contains(input))
            unique.push_back(input);
    }
    if (unique.isEmpty())
        return {};
    QStringList lines{QStringLiteral("失败的输入（%1 个）：").arg(unique.size())};
    for (qsizetype i = 0; i < unique.size() && i < shown; ++i)
        lines.push_back(QStringLiteral("  ") + unique[i]);
    if (unique.size() > shown)
        lines.push_back(QStringLiteral("  ……另有 %1 个").arg(unique.size() - shown));
    return lines;
}

}  // namespace vellumia::cli
