#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// What every benchmark prints: one line per figure, then one verdict line that scripts/bench
// collects. Figures of a baseline come from the same run, so only the ratio carries the verdict.
namespace vellumia::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

inline std::string join(const std::vector<double>& values, const char* format = "%.1f")
{
    std::string out;
    char buffer[64];
    for (const double v : values) {
        std::snprintf(buffer, sizeof buffer, format, v);
        out += out.empty() ? "" : " ";
        out += buffer;
    }
    return out;
}

inline void figure(const char* bench, const char* name, const std::string& value)
{
    std::printf("[%s] %-44s %s\n", bench, name, value.c_str());
    std::fflush(stdout);
}

inline void figure(const char* bench, const char* name, double value, const char* unit)
{
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%.2f %s", value, unit);
    figure(bench, name, std::string(buffer));
}

// The value of a "kB" line of /proc/self/status, -1 when it cannot be read.
inline long status_kb(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string wanted = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(wanted, 0) == 0)
            return std::stol(line.substr(wanted.size()));
    }
    return -1;
}

// Returns the process's exit code: 0 when the goal is met.
inline int verdict(const char* bench, bool met, const std::string& goal)
{
    std::printf("[%s] RESULT %s (goal: %s)\n", bench, met ? "PASS" : "FAIL", goal.c_str());
    std::fflush(stdout);
    return met ? 0 : 1;
}

}  // namespace vellumia::bench
