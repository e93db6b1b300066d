/*
 * Checks how a batch's settings become the work it does: which variants of each input run, how
 * many images that makes, and how the text typed for strength, count, concurrency and retries
 * becomes a number. The parsers share a pattern, in which a readable number is brought into its
 * range. Unreadable text gives the default for strength and nullopt for the others.
 */
#include "core/batch_job.h"

#include <cmath>
#include <limits>
#include <optional>
#include <gtest/gtest.h>

namespace vellumia {
namespace {

// A job's chosen variants: an empty entry or none runs all, numbers outside 1..count and repeats
// are dropped, and the total counts what runs.
TEST(ChosenVariants, NameWhatRunsAndTheTotalCountsThem)
{
    using Variants = std::vector<std::int64_t>;
    // Inputs past the end of the list run all three variants, so {{2}} totals 1 + 3 + 3 = 7. In
    // the last row 0, 4 and -1 are all dropped, which leaves an empty choice that runs nothing,
    // unlike an entry that was empty from the start: 0 + 1 + 3 = 4.
    const struct {
        std::vector<Variants> variants;
        std::vector<std::optional<Variants>> chosen;  // per input of three
        std::int64_t total;
    } cases[] = {
        {{}, {std::nullopt, std::nullopt, std::nullopt}, 9},
        {{{2}}, {Variants{2}, std::nullopt, std::nullopt}, 7},
        {{{}, {3, 1, 3}}, {std::nullopt, Variants{1, 3}, std::nullopt}, 8},
        {{{0, 4, -1}, {2}, {1, 2, 3}}, {Variants{}, Variants{2}, Variants{1, 2, 3}}, 4},
    };
    for (const auto& c : cases) {
        BatchJob job;
        job.urls = {"a", "b", "c"};
        job.count = 3;
        job.variants = c.variants;
        SCOPED_TRACE(c.total);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(job.chosen_variants(i), c.chosen[i]) << i;
        EXPECT_EQ(job.image_total(), c.total);
    }
}

TEST(ChosenVariants, TotalIsHeldAtTheLargestInt64)
{
    BatchJob job;
    job.urls.assign(5, "u");
    // Two inputs come to one less than the largest value, so the third would already overflow a
    // plain sum.
    job.count = std::numeric_limits<std::int64_t>::max() / 2;
    EXPECT_EQ(job.image_total(), std::numeric_limits<std::int64_t>::max());
}

TEST(ParseStrength, ReadsARealElseDefaultsThenClamps)
{
    // Finite numbers are clamped to 0..1, but 1e400 does not fit a double and counts as
    // unreadable, giving 0.6 and not 1.0. The ideographic space U+3000 is trimmed like a blank.
    const struct {
        const char* text;
        double expected;
    } cases[] = {
        {"0.35", 0.35}, {"  0.8 \t", 0.8}, {"\u30000.25\u3000", 0.25},
        {"1", 1.0},     {"0", 0.0},        {"+0.5", 0.5},
        {"1e-1", 0.1},  {"1.5", 1.0},      {"-0.2", 0.0},
        {"", 0.6},      {"   ", 0.6},      {"strong", 0.6},
        {"0,5", 0.6},   {"0.5abc", 0.6},   {"NaN", 0.6},
        {"nan", 0.6},   {"inf", 0.6},      {"-inf", 0.6},
        {"1e400", 0.6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_strength(QString::fromUtf8(c.text)), c.expected) << '"' << c.text << '"';
}

TEST(ParseCount, CutsTowardZeroAndRaisesToOne)
{
    // The fraction is cut before the minimum applies: 0.9 becomes 0, then 1. Numbers too large are
    // held at 2147483647, while the text "inf" is refused.
    const struct {
        const char* text;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"3", 3},
        {" 120 ", 120},
        {"2.7", 2},
        {"2.9999", 2},
        {"0", 1},
        {"-5", 1},
        {"-0.5", 1},
        {"0.9", 1},
        {"+4", 4},
        {"1e3", 1000},
        {"100000", 100000},
        {"99999999999999999999999", 2147483647},
        {"1e30", 2147483647},
        {"-1e30", 1},
        {"", std::nullopt},
        {"five", std::nullopt},
        {"3 images", std::nullopt},
        {"2,5", std::nullopt},
        {"NaN", std::nullopt},
        {"inf", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_count(QString::fromUtf8(c.text)), c.expected) << '"' << c.text << '"';
}

// The two batch options read like the count, then stay inside their spin boxes' ranges.
TEST(ParseBatchOptions, CutTowardZeroAndHoldInsideTheirRanges)
{
    // Concurrency stays in 1..16 and retries in 0..5, so "0" gives 1 and 0, and " 8 " gives 8 and
    // 5.
    const struct {
        const char* text;
        std::optional<int> concurrency;
        std::optional<int> retries;
    } cases[] = {
        {"1", 1, 1},
        {" 8 ", 8, 5},
        {"3.9", 3, 3},
        {"0", 1, 0},
        {"-2", 1, 0},
        {"16", 16, 5},
        {"17", 16, 5},
        {"1e3", 16, 5},
        {"99999999999999999999999", 16, 5},
        {"-1e30", 1, 0},
        {"", std::nullopt, std::nullopt},
        {"many", std::nullopt, std::nullopt},
        {"NaN", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_concurrency(QString::fromUtf8(c.text)), c.concurrency) << '"' << c.text << '"';
        EXPECT_EQ(parse_retries(QString::fromUtf8(c.text)), c.retries) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace vellumia
