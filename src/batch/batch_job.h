#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumia {

// The parameters of one batch, fixed when Start is pressed. Texts are UTF-8.
struct BatchJob {
    std::string key;
    std::vector<std::string> urls;     // at least one
    std::vector<std::string> prompts;  // entry i belongs to URL i; may be empty
    std::optional<std::string> mask;
    std::string prompt_default;
    std::optional<std::string> neg;
    double strength = 0.6;  // in [0, 1]
    bool wm = false;
    std::string outdir;
    std::int64_t count = 1;  // at least 1
};

// Start's readings of the two free-text spin boxes.
double parse_strength(const QString& text);                  // 0.6 when not a number, then clamped to [0, 1]
std::optional<std::int64_t> parse_count(const QString& text);  // cut toward zero, at least 1; nullopt: not a number

}  // namespace vellumia
