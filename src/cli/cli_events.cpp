/*
 * Turns what a batch reports into JSON objects, and its failed inputs into closing text lines.
 * Each event function builds a fresh object from its arguments alone and keeps no state between
 * calls, so the order of the output is the caller's affair. Image events take their keys and most
 * values from the manifest's header and fields, so a column added there shows up here as text
 * unless the loop gives it a type. Probe and retry events are filled key by key from their
 * reports.
 */
#include "cli/cli_events.h"

#include "batch/retry_policy.h"
#include "core/manifest.h"
#include "core/picture_check.h"
#include "core/text_util.h"

#include <QFileInfo>
#include <vector>

namespace vellumia::cli {

namespace {

// Text that is not a whole number, an empty field included, gives 0 rather than an error.
std::int64_t number(const QString& text) { return text.toLongLong(); }

}  // namespace

nlohmann::json start_event(const BatchJob& job, const QDateTime& started)
{
    nlohmann::json event;
    event["event"] = "start";
    event["time"] = manifest_time(started);
    event["urls"] = job.urls.size();
    event["count"] = job.count;
    // Widened before multiplying, so the product is worked out in signed 64 bits: 3 URLs with a
    // count of 2147483647 give 6442450941, which an int could not hold.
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
    // Names and values are paired by position, so both functions must keep the same column order;
    // the loop ends at the shorter list.
    const std::vector<std::string> values = manifest_fields(job, image.time, image);
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
        const std::string& name = names[i];
        if (name == "batch")
            continue;
        // These columns arrive as text and go out as numbers, "3" as 3. Strength and watermark
        // come from the job instead, which still holds them typed.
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

nlohmann::json probe_event(const ProbeReport& probe)
{
    nlohmann::json event;
    event["event"] = "head";
    event["index"] = probe.index;
    // The header is dereferenced only once it is known to be there, and it wins over a failure
    // text. A failure event carries the index but no url.
    if (probe.local && probe.header) {
        event["local"] = local_picture_facts(*probe.header);
        event["url"] = probe.url;
    } else if (!probe.failure.empty()) {
        event["error"] = probe.failure;
    } else {
        event["http_status"] = probe.http_status;
        event["url"] = probe.url;
    }
    return event;
}

nlohmann::json retry_event(const RetryReport& retry)
{
    nlohmann::json event;
    event["event"] = "retry";
    event["index"] = retry.index;
    event["variant"] = retry.variant;
    event["wait_seconds"] = retry_wait_seconds(retry.wait);
    event["retry"] = retry.retry;
    event["retries"] = retry.retries;
    // As brief as its line shows it.
    event["error"] = retry_line_failure(static_cast<std::size_t>(retry.index), static_cast<std::size_t>(retry.total),
                                        retry.variant, retry.count, retry.wait, retry.retry, retry.retries,
                                        retry.failure);
    return event;
}

QStringList failed_inputs_lines(const QStringList& failed_inputs, int shown)
{
    QStringList unique;
    // Inputs are compared exactly, case included, and the first occurrence sets the place: b, a, b
    // gives b, a.
    for (const QString& input : failed_inputs) {
        if (!unique.contains(input))
            unique.push_back(input);
    }
    if (unique.isEmpty())
        return {};
    QStringList lines{QStringLiteral("失败的输入（%1 个）：").arg(unique.size())};
    for (qsizetype i = 0; i < unique.size() && i < shown; ++i)
        lines.push_back(QStringLiteral("  ") + unique[i]);
    // With 23 different inputs and `shown` at 20, the result is the heading with 23, 20 inputs and
    // a last line for the other 3. With exactly 20 there is no last line.
    if (unique.size() > shown)
        lines.push_back(QStringLiteral("  ……另有 %1 个").arg(unique.size() - shown));
    return lines;
}

}  // namespace vellumia::cli
