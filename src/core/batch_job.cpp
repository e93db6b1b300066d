/*
 * Reads settings text into bounded numbers and answers questions about a batch's inputs by their
 * index. The per-input lists may be shorter than the list of URLs, and an index past their end
 * reads as no entry. The image total is built on the same variant choice that is given out for
 * each input, so the two agree.
 */
#include "core/limits.h"
#include "core/batch_job.h"

#include "core/text_util.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellumia {

namespace {

// Keeps URLs × count far from overflowing the 64-bit progress counters.
constexpr std::int64_t MAX_COUNT = std::numeric_limits<std::int32_t>::max();

// The text as a whole number, cut toward zero, held inside [low, high]; nullopt when it is no number.
std::optional<std::int64_t> read_whole(const QString& text, std::int64_t low, std::int64_t high)
{
    const QString trimmed = trim_text(text);
    bool ok = false;
    // Whole numbers are read exactly first, so that a long integer keeps every digit.
    std::int64_t whole = trimmed.toLongLong(&ok, 10);
    if (!ok) {
        const std::optional<double> real = read_finite_real(trimmed);
        if (!real)
            return std::nullopt;
        const double cut = std::trunc(*real);
        // The bounds are compared as doubles before the cast, because casting a double that int64
        // cannot hold is undefined. Within them 2.9 becomes 2.
        whole = cut >= static_cast<double>(high) ? high
                : cut <= static_cast<double>(low) ? low
                                                  : static_cast<std::int64_t>(cut);
    }
    return std::clamp<std::int64_t>(whole, low, high);
}

}  // namespace

// Nullopt means no choice was listed; an empty vector means one was, but nothing in it lies in
// 1..count. With count 4, {3, 1, 3, 9} gives {1, 3}.
std::optional<std::vector<std::int64_t>> BatchJob::chosen_variants(std::size_t index) const
{
    if (index >= variants.size() || variants[index].empty())
        return std::nullopt;
    std::vector<std::int64_t> chosen;
    for (const std::int64_t n : variants[index]) {
        if (n >= 1 && n <= count)
            chosen.push_back(n);
    }
    // unique drops only neighbouring duplicates, so the sort must come first.
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
}

// With count 3 and three URLs, the second choosing only variant 1, the total is 3 + 1 + 3 = 7.
std::int64_t BatchJob::image_total() const
{
    const std::int64_t each = std::max<std::int64_t>(1, count);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        const std::optional<std::vector<std::int64_t>> chosen = chosen_variants(i);
        const std::int64_t here = chosen ? static_cast<std::int64_t>(chosen->size()) : each;
        // Tested before adding, since signed overflow is undefined; the total stays at the maximum
        // instead.
        if (total > std::numeric_limits<std::int64_t>::max() - here)
            return std::numeric_limits<std::int64_t>::max();
        total += here;
    }
    return total;
}

// Text that is no number gives the default here, where the parsers below return nullopt.
double parse_strength(const QString& text)
{
    const double value = read_finite_real(text).value_or(limits::STRENGTH_DEFAULT);
    return std::clamp(value, limits::STRENGTH_MIN, limits::STRENGTH_MAX);
}

std::optional<std::int64_t> parse_count(const QString& text)
{
    return read_whole(text, limits::COUNT_MIN, MAX_COUNT);
}

std::optional<int> parse_concurrency(const QString& text)
{
    const auto value = read_whole(text, limits::CONCURRENCY_MIN, limits::CONCURRENCY_MAX);
    return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

std::optional<int> parse_retries(const QString& text)
{
    const auto value = read_whole(text, limits::RETRIES_MIN, limits::RETRIES_MAX);
    return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

const std::string& BatchJob::local_path(std::size_t index) const
{
    // Static, so that the returned reference outlives the call.
    static const std::string none;
    return index < local_paths.size() ? local_paths[index] : none;
}

const std::string& BatchJob::local_refusal(std::size_t index) const
{
    static const std::string none;
    return index < local_refusals.size() ? local_refusals[index] : none;
}

}  // namespace vellumia
