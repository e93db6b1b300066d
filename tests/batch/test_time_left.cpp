#include "batch/time_left.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vellumia {
namespace {

using std::chrono::milliseconds;
using Ms = milliseconds;

TEST(TimeLeft, EstimateFromThePaceOfTheLastImages)
{
    const struct {
        const char* name;
        std::vector<std::int64_t> marks;  // where the span begins, then one per finished image
        std::int64_t remaining;
        std::int64_t now;
        std::optional<std::int64_t> expected;  // ms
    } cases[] = {
        {"nothing finished yet", {0}, 10, 5000, std::nullopt},
        {"one image of 2 s, four left", {0, 2000}, 4, 2000, 8000},
        {"counts down since the last one", {0, 2000}, 4, 3500, 6500},
        {"several in flight finish together", {0, 3000, 3000, 3000}, 6, 3000, 6000},
        {"pace of the span, not of the batch", {10000, 11000, 12000}, 3, 12000, 3000},
        {"past what the pace foretold", {0, 1000}, 1, 1000 + 1000, std::nullopt},
        {"just before that", {0, 1000}, 1, 1999, 1},
        {"nothing remains", {0, 1000}, 0, 1000, std::nullopt},
        {"no time passed over the span", {500, 500, 500}, 3, 500, std::nullopt},
        {"a pace of years says nothing", {0, 1000}, 1000000000000, 1000, std::nullopt},
        {"a steady pace", {0, 1000, 2000, 3000}, 5, 3000, 5000},
        {"a third of a second rounds up", {0, 0, 0, 1000}, 1, 1000, 334},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<Ms> marks;
        for (std::int64_t m : c.marks)
            marks.emplace_back(m);
        const auto got = estimate_time_left(marks, c.remaining, Ms(c.now));
        if (c.expected)
            EXPECT_EQ(got, Ms(*c.expected));
        else
            EXPECT_EQ(got, std::nullopt);
    }
}

TEST(TimeLeft, TextInMinutesAndSecondsRoundedUp)
{
    const struct {
        std::int64_t ms;
        const char* text;
    } cases[] = {
        {1, "剩余约 1 秒"},
        {1000, "剩余约 1 秒"},
        {1001, "剩余约 2 秒"},
        {59000, "剩余约 59 秒"},
        {59001, "剩余约 1 分 00 秒"},
        {60000, "剩余约 1 分 00 秒"},
        {65000, "剩余约 1 分 05 秒"},
        {3599000, "剩余约 59 分 59 秒"},
        {7260000, "剩余约 121 分 00 秒"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(time_left_text(Ms(c.ms)).toStdString(), c.text) << c.ms;
}

// The clock stops while paused, skipped images count as done without setting the pace, and at
// most the last WINDOW images set it.
TEST(TimeLeft, FollowsPausesSkipsAndTheLatestImages)
{
    using Clock = TimeLeft::Clock;
    const Clock::time_point t0{};
    const auto at = [&](std::int64_t ms) { return t0 + Ms(ms); };

    TimeLeft left;
    left.start(at(0), 10);
    EXPECT_EQ(left.estimate(at(0)), std::nullopt);
    left.finished(at(10), true);  // skipped: done, but no pace yet
    EXPECT_EQ(left.estimate(at(10)), std::nullopt);
    left.finished(at(1000), false);  // 8 remain at 1 s each
    EXPECT_EQ(left.estimate(at(1000)), Ms(8000));

    left.pause(at(1500));
    EXPECT_EQ(left.estimate(at(1500)), std::nullopt);
    left.resume(at(61500));  // a minute paused is not part of the pace
    EXPECT_EQ(left.estimate(at(61500)), Ms(7500));
    left.finished(at(62000), false);  // two images over 2 s of running: 7 remain
    EXPECT_EQ(left.estimate(at(62000)), Ms(7000));

    TimeLeft window;
    window.start(at(0), 100);
    std::int64_t t = 0;
    for (std::size_t i = 0; i < TimeLeft::WINDOW; ++i)
        window.finished(at(t += 10000), false);  // slow at first
    for (std::size_t i = 0; i < TimeLeft::WINDOW; ++i)
        window.finished(at(t += 100), false);  // then fast: only these count
    EXPECT_EQ(window.estimate(at(t)), Ms(80 * 100));
}

}  // namespace
}  // namespace vellumia
