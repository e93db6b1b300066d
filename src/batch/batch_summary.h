#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumia {

// "{s} 秒" under a minute, else "{m} 分 {ss} 秒"; whole seconds, rounded down.
std::string elapsed_text(std::int64_t ms);

// The last line but one of a batch: "结果：成功 {a} 张，失败 {b} 张，跳过 {c} 张[，未开始 {k} 张]，用时 …。",
// the images never started named only after a Stop.
std::string summary_line(std::int64_t succeeded, std::int64_t failed, std::int64_t skipped,
                         std::optional<std::int64_t> not_started, std::int64_t elapsed_ms);

// A failure text on one line of at most `max_characters` code points: for an answer of the
// service, its status, error code and message ("HTTP 500 InternalError：busy"); else the text with
// its line breaks as blanks, cut with "…" where it is longer.
std::string brief_failure(std::string_view error, std::size_t max_characters);

}  // namespace vellumia
