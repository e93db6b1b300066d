#pragma once

#include "batch/batch_events.h"
#include "core/batch_job.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>

namespace vellumia::cli {

// The events of --json, one object per line. Images carry the manifest's columns under the
// same names; numbers, the strength and the watermark as JSON numbers and truths.
nlohmann::json start_event(const BatchJob& job, const QDateTime& started);
nlohmann::json image_event(const BatchJob& job, const ImageReport& image);
// A probe ("head": a URL's status or a local picture's facts, or why neither came) and a retry.
nlohmann::json probe_event(const ProbeReport& probe);
nlohmann::json retry_event(const RetryReport& retry);

// The lines that end a batch with failures: the failed inputs, each once in the batch's order,
// the first `shown` of them and then how many more; nothing when none failed.
QStringList failed_inputs_lines(const QStringList& failed_inputs, int shown = 20);

}  // namespace vellumia::cli
