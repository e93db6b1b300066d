/*
 * Writes the short texts that describe a batch's results: the line of counts, the time taken and a
 * shortened error. brief_failure() first looks for the service's own code and message in the
 * error, falls back to the whole error, then puts it on one line and cuts it. Lengths are counted
 * in code points, so a cut never splits a UTF-8 character.
 */
#include "batch/batch_summary.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace vellumia {

namespace {

// Counts the bytes that do not have the form 10xxxxxx, which continue a character: "é" is two
// bytes and counts once.
std::size_t code_points(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `max` code points of UTF-8 `text`.
std::string_view first_code_points(std::string_view text, std::size_t max)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Stops at the first byte of the character after the last one kept, so that one keeps
            // all its bytes.
            if (seen == max)
                return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

std::string one_line(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    for (char c : text) {
        const bool blank = c == '\n' || c == '\r' || c == '\t';
        // Line breaks and tabs become a space, dropped where one already stands: "a\r\n\tb" gives
        // "a b". Ordinary spaces are all kept.
        if (blank && !line.empty() && line.back() == ' ')
            continue;
        line += blank ? ' ' : c;
    }
    return line;
}

std::string text_member(const nlohmann::json& object, const char* name)
{
    const auto found = object.find(name);
    if (found == object.end())
        return {};
    if (found->is_string())
        return found->get<std::string>();
    // A numeric code is taken as its JSON text, 429 as "429"; other types count as absent.
    if (found->is_number())
        return found->dump();
    return {};
}

// "HTTP {status} {code}：{message}" out of the client's "… HTTP {status}; rid=…; body={json}".
std::optional<std::string> service_answer(std::string_view error)
{
    const std::size_t http = error.find("HTTP ");
    const std::size_t body = error.find("body=");
    if (http == std::string_view::npos || body == std::string_view::npos || body < http)
        return std::nullopt;
    std::size_t end = http + 5;
    while (end < error.size() && std::isdigit(static_cast<unsigned char>(error[end])))
        ++end;
    if (end == http + 5)
        return std::nullopt;
    // With exceptions off, malformed JSON gives a discarded value, which the is_object() test
    // turns away.
    const auto parsed = nlohmann::json::parse(error.substr(body + 5), nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    const auto inner = parsed.find("error");
    // The members may sit in a nested "error" object or at the top level.
    const nlohmann::json& details = inner != parsed.end() && inner->is_object() ? *inner : parsed;
    const std::string code = text_member(details, "code");
    const std::string message = text_member(details, "message");
    if (code.empty() && message.empty())
        return std::nullopt;
    std::string brief(error.substr(http, end - http));
    if (!code.empty())
        brief += " " + code;
    if (!message.empty())
        brief += "：" + message;
    return brief;
}

}  // namespace

std::string elapsed_text(std::int64_t ms)
{
    // Negative times count as 0 and part seconds are cut: 125999 ms is 125 s, shown as "2 分 05 秒".
    const std::int64_t s = std::max<std::int64_t>(0, ms) / 1000;
    if (s < 60)
        return std::to_string(s) + " 秒";
    const std::int64_t rest = s % 60;
    return std::to_string(s / 60) + " 分 " + (rest < 10 ? "0" : "") + std::to_string(rest) + " 秒";
}

std::string summary_line(std::int64_t succeeded, std::int64_t failed, std::int64_t skipped,
                         std::optional<std::int64_t> not_started, std::int64_t elapsed_ms)
{
    std::string line = "结果：成功 " + std::to_string(succeeded) + " 张，失败 " + std::to_string(failed) + " 张，跳过 " +
                       std::to_string(skipped) + " 张";
    if (not_started)
        line += "，未开始 " + std::to_string(*not_started) + " 张";
    return line + "，用时 " + elapsed_text(elapsed_ms) + "。";
}

std::string brief_failure(std::string_view error, std::size_t max_characters)
{
    std::string line = one_line(service_answer(error).value_or(std::string(error)));
    if (code_points(line) <= max_characters)
        return line;
    // Must precede the cut, where 0 - 1 would wrap to the largest size.
    if (max_characters == 0)
        return {};
    // The ellipsis takes one of the characters allowed: "abcdefg" at 5 becomes "abcd…".
    return std::string(first_code_points(line, max_characters - 1)) + "…";
}

}  // namespace vellumia
