#pragma once

#include "batch/batch_events.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vellumia {

// One line of the log, and whether it tells of a failure.
struct LogLine {
    std::string text;
    bool failure = false;
};

// The log's lines of a batch's events, as the window shows them and the command line prints them.
// It remembers the batch's size from its BatchStart, which the images' lines name.
class BatchLog {
public:
    std::vector<LogLine> lines(const BatchEvent& event);

private:
    std::int64_t urls_ = 0;
    std::int64_t count_ = 0;
};

// "[{index}/{total}] HEAD {status}  |  {url}", "[{index}/{total}] HEAD 检查失败：{failure}", or a local
// picture's line (local_probe_line).
std::string probe_line(const ProbeReport& probe);

}  // namespace vellumia
