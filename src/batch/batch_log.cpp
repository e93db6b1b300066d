/*
 * Turns each batch event into zero or more lines of log text. std::visit hands the event to the
 * lambda for its type, and the longer lines come from helpers such as probe_line and summary_line.
 * BatchStart gives no line but stores the two sizes that image lines print, so one BatchLog has to
 * see a batch's start before its images. Limit changes give no line either.
 */
#include "batch/batch_log.h"

#include "batch/batch_summary.h"
#include "batch/retry_policy.h"

namespace vellumia {

namespace {

std::string position(std::int64_t index, std::int64_t total)
{
    return "[" + std::to_string(index) + "/" + std::to_string(total) + "]";
}

// The end of an image's line: nothing, or that its result stands without a row.
std::string row_note(const ImageReport& image)
{
    if (image.row_error.empty())
        return {};
    // After a success the note says "but", after a failure "also", since the image itself was lost
    // too.
    return (image.outcome == ImageReport::Outcome::Success ? "，但清单行未写入：" : "；清单行也未写入：") +
           image.row_error;
}

// Inherits the call operator of each lambda, so overload resolution picks the one for the type the
// event holds. An event type that no lambda accepts fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Deduces the base types from the lambdas in the braces, whose types have no names to write out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string probe_line(const ProbeReport& probe)
{
    const auto index = static_cast<std::size_t>(probe.index);
    const auto total = static_cast<std::size_t>(probe.total);
    if (probe.local) {
        if (probe.header)
            return local_probe_line(index, total, *probe.header, probe.url);
        return local_probe_line(index, total, PictureReadFailure{probe.failure}, probe.url);
    }
    // The status is printed only when no failure was given, so the 0 of a missing answer does not
    // pass for a status.
    if (!probe.failure.empty())
        return position(probe.index, probe.total) + " HEAD 检查失败：" + probe.failure;
    return position(probe.index, probe.total) + " HEAD " + std::to_string(probe.http_status) + "  |  " + probe.url;
}

std::vector<LogLine> BatchLog::lines(const BatchEvent& event)
{
    return std::visit(
        Overloaded{
            [this](const BatchStart& start) -> std::vector<LogLine> {
                urls_ = start.urls;
                count_ = start.count;
                return {};
            },
            [](const ProbeReport& probe) -> std::vector<LogLine> { return {{probe_line(probe)}}; },
            [](const RetryReport& retry) -> std::vector<LogLine> {
                return {{retry_line(static_cast<std::size_t>(retry.index), static_cast<std::size_t>(retry.total),
                                    retry.variant, retry.count, retry.wait, retry.retry, retry.retries,
                                    retry.failure)}};
            },
            [this](const ImageReport& image) -> std::vector<LogLine> {
                // Image 2 of 5 URLs, variant 1 of 3, begins "  → [2/5] 第1/3张 ". The 5 and the 3
                // come from the stored BatchStart and would read 0 without it.
                const std::string start = "  → " + position(image.index, urls_) + " 第" +
                                          std::to_string(image.variant) + "/" + std::to_string(count_) + "张 ";
                switch (image.outcome) {
                case ImageReport::Outcome::Success: return {{start + "成功：" + image.path + row_note(image)}};
                case ImageReport::Outcome::Skipped: return {{start + "已完成，跳过：" + image.path}};
                case ImageReport::Outcome::Failure: break;
                }
                // Failure leaves the switch by its break and is the one image outcome whose line
                // carries the failure flag.
                return {{start + "失败：" + image.error + row_note(image), true}};
            },
            [](const BatchNotice& notice) -> std::vector<LogLine> {
                switch (notice.kind) {
                case BatchNotice::Kind::PartFilesRemoved:
                    return {{"已清理中断留下的临时文件 " + std::to_string(notice.count) + " 个（.part）。"}};
                case BatchNotice::Kind::ManifestUnreadable:
                    return {{"  → 清单读取失败，任务未开始：" + notice.failure}};
                case BatchNotice::Kind::SessionsFailed:
                    return {{"初始化 Provider 失败：" + notice.failure, true}};
                case BatchNotice::Kind::Stopped: return {{"任务被停止。"}};
                case BatchNotice::Kind::KeyRefused:
                    return {{"API Key 被服务拒绝（HTTP 401），任务已停止：请检查 Key 后重新开始。", true}};
                }
                // Reached only by a value outside the enumerators; it gives no line.
                return {};
            },
            [](const LimitChange&) -> std::vector<LogLine> { return {}; },
            [](const BatchEnd& end) -> std::vector<LogLine> {
                // One to three lines, in this order: the counts, the rows not written if there
                // were some, and the closing line unless the batch was stopped.
                std::vector<LogLine> out;
                out.push_back({summary_line(end.succeeded, end.failed, end.skipped, end.not_started, end.elapsed_ms)});
                if (end.rows_missing > 0)
                    out.push_back({"清单行未写入 " + std::to_string(end.rows_missing) + " 张。"});
                if (!end.stopped)
                    out.push_back({"全部完成。"});
                return out;
            },
        },
        event);
}

}  // namespace vellumia
