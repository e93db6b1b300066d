/*
 * Checks two things: when and how long to wait before a failed call is repeated, and how many
 * calls may run at once. The retry part is made of tables for functions whose time and random
 * value are passed in, so the results are exact. The limiter part starts slots, ends them with an
 * outcome and watches the limit: a rate limit halves it and holds new starts, a run of successes
 * raises it again. Most timing there uses a clock moved by hand, and a waiting thread has to be
 * woken after that clock moves. Threads are used where blocking, order and cancelling matter.
 */
#include "batch/retry_policy.h"

#include <QList>
#include <QString>
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace vellumia::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using T = TransportFailure;

// An edit may be repeated only when repeating it cannot cause a second image, while a download can
// be repeated more freely. That is why the same failure can have different answers for the two
// kinds of call.
TEST(RetryPolicy, WhichFailuresArePassing)
{
    // A failed attempt consists of HTTP status, transport failure and whether the request had
    // left. With status 0, a reset or time-out of an edit is passing only if the request had not
    // left; for downloads that flag changes nothing. A status of 429, 500, 502, 503 or 504 is
    // passing even if the answer broke off, and 200 broken off is passing only for downloads.
    // Aborted overrides the status, so 503 then aborted is final.
    const struct {
        const char* name;
        CallKind call;
        FailedAttempt failure;
        bool passing;
    } cases[] = {
        {"edit 429", CallKind::Edit, {429, T::None, true}, true},
        {"edit 500", CallKind::Edit, {500, T::None, true}, true},
        {"edit 502", CallKind::Edit, {502, T::None, true}, true},
        {"edit 503", CallKind::Edit, {503, T::None, true}, true},
        {"edit 504", CallKind::Edit, {504, T::None, true}, true},
        {"edit 501", CallKind::Edit, {501, T::None, true}, false},
        {"edit 505", CallKind::Edit, {505, T::None, true}, false},
        {"edit 400", CallKind::Edit, {400, T::None, true}, false},
        {"edit 401", CallKind::Edit, {401, T::None, true}, false},
        {"edit 403", CallKind::Edit, {403, T::None, true}, false},
        {"edit 404", CallKind::Edit, {404, T::None, true}, false},
        {"edit 408", CallKind::Edit, {408, T::None, true}, false},
        {"edit 200 with a bad answer", CallKind::Edit, {200, T::None, true}, false},
        {"edit 200 cut midway", CallKind::Edit, {200, T::Reset, true}, false},
        {"edit 503 cut midway", CallKind::Edit, {503, T::Reset, true}, true},
        {"edit refused", CallKind::Edit, {0, T::Refused, false}, true},
        {"edit reset before the request was through", CallKind::Edit, {0, T::Reset, false}, true},
        // The service may have made, and billed, the image before the connection closed.
        {"edit closed without an answer after the request left", CallKind::Edit, {0, T::Reset, true}, false},
        {"edit name not resolved", CallKind::Edit, {0, T::NameNotResolved, false}, true},
        {"edit TLS handshake", CallKind::Edit, {0, T::TlsHandshake, false}, true},
        {"edit time-out while connecting", CallKind::Edit, {0, T::TimedOut, false}, true},
        {"edit time-out after the request left", CallKind::Edit, {0, T::TimedOut, true}, false},
        {"edit time-out in the answer", CallKind::Edit, {200, T::TimedOut, true}, false},
        {"edit aborted", CallKind::Edit, {0, T::Aborted, false}, false},
        {"edit 503 then aborted", CallKind::Edit, {503, T::Aborted, true}, false},
        {"edit other transport failure", CallKind::Edit, {0, T::Other, true}, false},
        {"download 429", CallKind::Download, {429, T::None, false}, true},
        {"download 500", CallKind::Download, {500, T::None, false}, true},
        {"download 502", CallKind::Download, {502, T::None, false}, true},
        {"download 503", CallKind::Download, {503, T::None, false}, true},
        {"download 504", CallKind::Download, {504, T::None, false}, true},
        {"download 403", CallKind::Download, {403, T::None, false}, false},
        {"download 404", CallKind::Download, {404, T::None, false}, false},
        {"download 404 cut midway", CallKind::Download, {404, T::Reset, false}, false},
        {"download 304", CallKind::Download, {304, T::None, false}, false},
        {"download 200, not an image", CallKind::Download, {200, T::None, true}, false},
        {"download 200 broken off", CallKind::Download, {200, T::Reset, true}, true},
        {"download 200 stalled", CallKind::Download, {200, T::TimedOut, true}, true},
        {"download time-out before an answer", CallKind::Download, {0, T::TimedOut, true}, true},
        {"download refused", CallKind::Download, {0, T::Refused, false}, true},
        {"download reset", CallKind::Download, {0, T::Reset, true}, true},
        {"download name not resolved", CallKind::Download, {0, T::NameNotResolved, false}, true},
        {"download TLS handshake", CallKind::Download, {0, T::TlsHandshake, false}, true},
        {"download aborted", CallKind::Download, {200, T::Aborted, true}, false},
        {"download other transport failure", CallKind::Download, {0, T::Other, false}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_passing_failure(c.call, c.failure), c.passing) << c.name;
}

// 2026-12-18 21:00:00 UTC, plus `extra`.
std::chrono::system_clock::time_point fixed_now(milliseconds extra = {})
{
    // A fixed time makes the date cases independent of the machine's clock. The extra milliseconds
    // move now closer to, or past, the date in a header.
    return std::chrono::system_clock::time_point(seconds(1797627600)) + extra;
}

// A value is either a count of seconds or one of three date forms, and a date is turned into the
// time left from now. Results stay between 0 and 120 seconds.
TEST(RetryPolicy, RetryAfterForms)
{
    // No value means that the header could not be read, which is different from a wait of zero. In
    // the first case retry_wait falls back to the backoff, in the second it repeats at once.
    const std::optional<milliseconds> none;
    const struct {
        const char* value;
        milliseconds extra_now;
        std::optional<milliseconds> wait;
    } cases[] = {
        {"0", {}, milliseconds(0)},
        {"5", {}, seconds(5)},
        {" \t7\t ", {}, seconds(7)},
        {"120", {}, seconds(120)},
        {"121", {}, seconds(120)},
        {"000000000000000000000000000000000000000003", {}, seconds(3)},
        {"99999999999999999999999999999999999999999", {}, seconds(120)},
        {"", {}, none},
        {"  ", {}, none},
        {"-5", {}, none},
        {"+5", {}, none},
        {"5.5", {}, none},
        {"1e3", {}, none},
        {"5 s", {}, none},
        {"soon", {}, none},
        // The three date forms, 30 s after `now`.
        {"Fri, 18 Dec 2026 21:00:30 GMT", {}, seconds(30)},
        {"Friday, 18-Dec-26 21:00:30 GMT", {}, seconds(30)},
        {"Fri Dec 18 21:00:30 2026", {}, seconds(30)},
        {"Tue Dec  1 21:00:30 2026", {}, milliseconds(0)},  // a day of one digit, in the past
        {"Fri, 18 Dec 2026 21:00:30 GMT", milliseconds(29'250), milliseconds(750)},
        {"Fri, 18 Dec 2026 21:00:00 GMT", {}, milliseconds(0)},
        {"Fri, 18 Dec 2026 20:59:59 GMT", {}, milliseconds(0)},
        {"Thu, 01 Jan 1970 00:00:00 GMT", {}, milliseconds(0)},
        {"Fri, 18 Dec 2026 21:05:00 GMT", {}, seconds(120)},
        {"Fri, 31 Dec 9999 23:59:59 GMT", {}, seconds(120)},
        {"Fri, 18 Dec 2026 21:00:60 GMT", {}, seconds(60)},  // a leap second
        {"Sat, 19 Dec 2026 00:00:00 GMT", milliseconds(10'799'000), seconds(1)},
        // Two-digit years: the nearest one not more than 50 years ahead.
        {"Wednesday, 01-Jan-70 00:00:00 GMT", {}, seconds(120)},  // 2070
        {"Tuesday, 01-Jan-80 00:00:00 GMT", {}, milliseconds(0)},  // 1980
        // The grammar is exact: names, zero padding, spacing, the zone.
        {"Fri, 18 Dec 2026 21:00:30 UTC", {}, none},
        {"Fri, 18 Dec 2026 21:00:30 gmt", {}, none},
        {"Fri, 18 Dec 2026 21:00:30", {}, none},
        {"fri, 18 Dec 2026 21:00:30 GMT", {}, none},
        {"Fri, 18 dec 2026 21:00:30 GMT", {}, none},
        {"Fri 18 Dec 2026 21:00:30 GMT", {}, none},
        {"Fri, 8 Dec 2026 21:00:30 GMT", {}, none},
        {"Fri,  18 Dec 2026 21:00:30 GMT", {}, none},
        {"Fri, 18 Dec 26 21:00:30 GMT", {}, none},
        {"Fri, 18 Dec 2026 21:0:30 GMT", {}, none},
        {"Fri, 18 Dec 2026 21:00:30 GMT x", {}, none},
        {"Fri Dec 1 21:00:30 2026", {}, none},
        {"Fri Dec 18 21:00:30 2026 GMT", {}, none},
        {"Fri, 18-Dec-26 21:00:30 GMT", {}, none},
        {"Friday, 18 Dec 2026 21:00:30 GMT", {}, none},
        // Dates that do not exist.
        {"Fri, 00 Dec 2026 21:00:30 GMT", {}, none},
        {"Fri, 32 Dec 2026 21:00:30 GMT", {}, none},
        {"Sat, 29 Feb 2025 21:00:30 GMT", {}, none},
        {"Fri, 18 Dec 2026 24:00:00 GMT", {}, none},
        {"Fri, 18 Dec 2026 21:60:00 GMT", {}, none},
        {"Fri, 18 Dec 2026 21:00:61 GMT", {}, none},
        {"Thu, 29 Feb 2024 00:00:00 GMT", {}, milliseconds(0)},  // a leap day
    };
    // 10,799,000 ms after 21:00 is 23:59:59, so midnight is one second away. A now of 29.25 s past
    // the minute leaves 750 ms, so fractions are kept. For two-digit years, 70 is 44 years ahead
    // and means 2070, while 80 would be 54 ahead and means 1980. The year 9999 must give the cap
    // although a 64-bit clock counting nanoseconds ends in 2262.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto wait = parse_retry_after(c.value, fixed_now(c.extra_now));
        // Once both sides are known to agree on having a value, the check of wait alone is enough
        // to read both.
        ASSERT_EQ(wait.has_value(), c.wait.has_value());
        if (wait) {
            EXPECT_EQ(wait->count(), c.wait->count());
        }
    }
}

// The base is 2^(retry-1) seconds, limited to 60, and is then multiplied by 0.5 plus the unit and
// limited to 60 again. For retry 3 and unit 0.5 that gives 4 s × 1.0.
TEST(RetryPolicy, BackoffDoublesFromOneSecondWithJitterAndStaysUnderAMinute)
{
    // The largest double below 1, the upper end of what random_unit may return. The result is then
    // a hair under 1.5 s and still expected as 1500 ms, so it has to be rounded, not cut off.
    const double just_below_one = std::nextafter(1.0, 0.0);
    // Retry 7 with unit 0 gives 30 s and not 32, which shows that the base of 64 s is limited
    // before the jitter is applied. Retries below 1 count as the first, and very large ones must
    // not overflow the doubling. Units outside the range are pulled to its nearer end, and NaN
    // counts as 0.
    const struct {
        int retry;
        double unit;
        milliseconds wait;
    } cases[] = {
        {1, 0.5, seconds(1)},          {1, 0.0, milliseconds(500)},   {1, just_below_one, milliseconds(1500)},
        {1, 0.25, milliseconds(750)},  {2, 0.5, seconds(2)},          {2, 0.0, seconds(1)},
        {3, 0.5, seconds(4)},          {4, 0.5, seconds(8)},          {5, 0.5, seconds(16)},
        {6, 0.5, seconds(32)},         {6, 0.0, seconds(16)},         {6, just_below_one, milliseconds(48000)},
        {7, 0.5, seconds(60)},         {7, 0.0, seconds(30)},         {7, 0.9, seconds(60)},
        {8, 0.0, seconds(30)},         {1000, 0.5, seconds(60)},      {std::numeric_limits<int>::max(), 0.0, seconds(30)},
        {0, 0.5, seconds(1)},          {-3, 0.5, seconds(1)},         {1, -1.0, milliseconds(500)},
        {1, 7.0, milliseconds(1500)},  {1, std::nan(""), milliseconds(500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "retry " << c.retry << ", unit " << c.unit);
        EXPECT_EQ(backoff_delay(c.retry, c.unit).count(), c.wait.count());
    }
}

TEST(RetryPolicy, TheAnswersWaitWinsOverTheBackoff)
{
    EXPECT_EQ(retry_wait(1, seconds(7), 0.0), seconds(7));
    EXPECT_EQ(retry_wait(5, milliseconds(0), 0.9), milliseconds(0));
    EXPECT_EQ(retry_wait(1, seconds(500), 0.5), seconds(120));
    EXPECT_EQ(retry_wait(1, milliseconds(-5), 0.5), milliseconds(0));
    EXPECT_EQ(retry_wait(3, std::nullopt, 0.5), seconds(4));
}

TEST(RetryPolicy, RandomUnitsAreDrawnFromZeroToBelowOne)
{
    // Both start at the opposite end of the range, so the first draw already replaces them.
    double low = 1.0;
    double high = 0.0;
    // With uniform draws, the chance that 2000 of them all miss the lowest tenth is 0.9^2000,
    // about 10^-91, so the limits below do not make the test flaky.
    for (int i = 0; i < 2000; ++i) {
        const double unit = random_unit();
        ASSERT_GE(unit, 0.0);
        ASSERT_LT(unit, 1.0);
        low = std::min(low, unit);
        high = std::max(high, unit);
    }
    // 2000 uniform draws all inside a tenth of the range would be a broken source.
    EXPECT_LT(low, 0.1);
    EXPECT_GT(high, 0.9);
}

// Rounding up keeps the line from naming a shorter wait than the real one: 1001 ms reads 2 seconds
// and 1 ms reads 1. Only a wait of exactly zero is shown as 0.
TEST(RetryPolicy, RetryLinesRoundTheWaitUpToWholeSeconds)
{
    const struct {
        milliseconds wait;
        int retry;
        int retries;
        const char* error;
        const char* line;
    } cases[] = {
        {milliseconds(1500), 1, 3, "HTTP 503: busy", "  ↻ [2/7] 第1/2张 暂时失败，2 秒后重试（1/3）：HTTP 503: busy"},
        {seconds(1), 2, 3, "x", "  ↻ [2/7] 第1/2张 暂时失败，1 秒后重试（2/3）：x"},
        {milliseconds(1001), 3, 3, "x", "  ↻ [2/7] 第1/2张 暂时失败，2 秒后重试（3/3）：x"},
        {milliseconds(1), 1, 5, "", "  ↻ [2/7] 第1/2张 暂时失败，1 秒后重试（1/5）："},
        {milliseconds(0), 1, 1, "连接被拒绝", "  ↻ [2/7] 第1/2张 暂时失败，0 秒后重试（1/1）：连接被拒绝"},
        {seconds(120), 1, 1, "x", "  ↻ [2/7] 第1/2张 暂时失败，120 秒后重试（1/1）：x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(retry_line(2, 7, 1, 2, c.wait, c.retry, c.retries, c.error), c.line);
}

// An answer quoted whole (up to 2,000 characters) would fill the log; the retry line stays one
// line of at most 200 characters.
TEST(RetryPolicy, RetryLinesStayOnOneLineOfAtMostTwoHundredCharacters)
{
    // The quoted answer contains line breaks and a message of 1500 characters, so it violates both
    // rules unless the line is flattened and shortened.
    const std::string body = "[SeedEdit 调用失败] HTTP 503; rid=r1; body={\n  \"error\": {\"code\": \"ServerOverloaded\", "
                             "\"message\": \"" + std::string(1500, 'm') + "\"}\n}";
    const std::string line = retry_line(12, 340, 3, 10, seconds(4), 2, 5, body);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The limit is in characters. Converting to UCS-4 counts each Chinese character once, while
    // the size of the UTF-8 string would count it as three bytes.
    EXPECT_LE(QString::fromStdString(line).toUcs4().size(), 200);
    // rfind with position 0 succeeds only at the very start, so this is a prefix check. The
    // status, the error code and the start of the message must survive the shortening, since they
    // tell the reader what went wrong.
    EXPECT_EQ(line.rfind("  ↻ [12/340] 第3/10张 暂时失败，4 秒后重试（2/5）：HTTP 503 ServerOverloaded：mmm", 0), 0u) << line;
}

// A clock that moves only when the test says so.
class TestClock {
public:
    InFlightLimit::Clock::time_point now() const { return InFlightLimit::Clock::time_point(milliseconds(now_.load())); }
    // Only changes the time. A thread blocked in acquire() does not notice until wake() is called
    // on the limit.
    void advance(milliseconds by) { now_ += by.count(); }
    // The returned function refers to this object, so the clock must outlive the limiter. The
    // tests declare the clock first, which makes it the last to be destroyed.
    std::function<InFlightLimit::Clock::time_point()> function()
    {
        return [this] { return now(); };
    }

private:
    // Atomic because a thread waiting in the limiter may read the time while the test thread moves
    // it.
    std::atomic<long long> now_{1'000'000};
};

// Takes slots until the limiter refuses one, because the limit is reached or a hold is running.
// The slots stay in flight, and the caller has to finish them.
std::vector<InFlightLimit::Slot> start_all(InFlightLimit& limit)
{
    std::vector<InFlightLimit::Slot> taken;
    while (auto slot = limit.try_acquire())
        taken.push_back(*slot);
    return taken;
}

// Whether a 429 halves the limit depends on when its call was started. Calls that began before the
// last halving say nothing new about the lower limit, so they can only lengthen the hold.
TEST(InFlightLimit, ARateLimitHalvesTheLimitOnceAndHoldsEveryStartUntilItsWaitHasPassed)
{
    TestClock clock;
    InFlightLimit limit(16, clock.function());
    std::vector<InFlightLimit::Slot> taken = start_all(limit);
    ASSERT_EQ(taken.size(), 16u);
    EXPECT_EQ(limit.in_flight(), 16);

    // A burst of 429s from calls that were all in flight: one halving, the longest wait holds.
    limit.finish(taken[0], InFlightLimit::Outcome::RateLimited, seconds(2));
    EXPECT_EQ(limit.limit(), 8);
    limit.finish(taken[1], InFlightLimit::Outcome::RateLimited, seconds(5));
    limit.finish(taken[2], InFlightLimit::Outcome::RateLimited, seconds(1));
    // The longest wait counts, not the latest: the 1 s reported last does not shorten the 5 s
    // reported before it.
    EXPECT_EQ(limit.limit(), 8);
    // The remaining 13 calls finish well while the hold is running. They count towards growth
    // although they began before the halving: ten raise the limit from 8 to 9 and three are left
    // over.
    for (std::size_t i = 3; i < taken.size(); ++i)
        limit.finish(taken[i], InFlightLimit::Outcome::Success);
    EXPECT_EQ(limit.in_flight(), 0);
    EXPECT_EQ(limit.limit(), 9);  // 13 successes: one step

    // The value is read on the next line, so the test must stop here if there is no hold.
    ASSERT_TRUE(limit.held_until());
    EXPECT_EQ(*limit.held_until(), clock.now() + seconds(5));
    // One millisecond before the end a start is still refused. At exactly 5 s the hold is over and
    // held_until() is empty.
    clock.advance(milliseconds(4999));
    EXPECT_FALSE(limit.try_acquire());
    clock.advance(milliseconds(1));
    EXPECT_FALSE(limit.held_until());
    taken = start_all(limit);
    EXPECT_EQ(taken.size(), 9u);

    // A call started after the halving meets the limit again: that halves once more.
    limit.finish(taken[0], InFlightLimit::Outcome::RateLimited, seconds(1));
    EXPECT_EQ(limit.limit(), 5);  // nine halved, rounded up
    // This call came from the same batch as the one before, so it was started before the latest
    // halving and leaves the limit at 5.
    limit.finish(taken[1], InFlightLimit::Outcome::RateLimited, seconds(1));
    EXPECT_EQ(limit.limit(), 5);
    // The peak is the highest number ever in flight, so the later drop of the limit does not lower
    // it.
    EXPECT_EQ(limit.peak_in_flight(), 16);
}

// Every round starts its call after the previous halving, so each 429 counts. A maximum of 5 goes
// to 3, 2 and 1 and then stays there, because a limit of 0 would never let a call start again.
TEST(InFlightLimit, HalvingRoundsUpAndStopsAtOne)
{
    const struct {
        int maximum;
        std::vector<int> limits;  // after each 429 of a fresh start
    } cases[] = {
        {16, {8, 4, 2, 1, 1}},
        // Rounded down, three would fall to one: a quota that suits 2.2 in flight then runs at
        // half its pace until ten successes have passed.
        {5, {3, 2, 1, 1}},
        {3, {2, 1, 1}},
        {1, {1, 1}},
        {0, {1}},  // a maximum below one is one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maximum);
        TestClock clock;
        InFlightLimit limit(c.maximum, clock.function());
        // The maximum itself is raised to 1 when a smaller one is given, not just the current
        // limit.
        EXPECT_EQ(limit.maximum(), std::max(1, c.maximum));
        for (const int expected : c.limits) {
            const auto slot = limit.try_acquire();
            ASSERT_TRUE(slot);
            limit.finish(*slot, InFlightLimit::Outcome::RateLimited, milliseconds(10));
            EXPECT_EQ(limit.limit(), expected);
            EXPECT_FALSE(limit.try_acquire());  // held
            // Moves the clock by exactly the wait that was reported, so the hold is over when the
            // next round asks for a slot.
            clock.advance(milliseconds(10));
        }
    }
}

// The count starts again after each step, so 19 successes raise the limit once and 20 raise it
// twice.
TEST(InFlightLimit, TenSuccessesInARowGrowTheLimitByOneUpToTheMaximum)
{
    using O = InFlightLimit::Outcome;
    // With two other failures in between, the mixed run still has ten successes and reaches 3. In
    // the last case nine successes are lost to the 429, which halves 2 to 1, and the single
    // success after it is far from the next step.
    const struct {
        const char* name;
        std::vector<O> outcomes;  // after one 429 that took a maximum of 4 down to 2
        int limit;
    } cases[] = {
        {"nine successes", std::vector<O>(9, O::Success), 2},
        {"ten successes", std::vector<O>(10, O::Success), 3},
        {"nineteen successes", std::vector<O>(19, O::Success), 3},
        {"twenty successes", std::vector<O>(20, O::Success), 4},
        {"forty successes stop at the maximum", std::vector<O>(40, O::Success), 4},
        {"other failures neither count nor break the run",
         {O::Success, O::Success, O::Success, O::OtherFailure, O::Success, O::Success, O::Success, O::Success,
          O::OtherFailure, O::Success, O::Success, O::Success},
         3},
        {"a 429 breaks the run", {O::Success, O::Success, O::Success, O::Success, O::Success, O::Success,
                                  O::Success, O::Success, O::Success, O::RateLimited, O::Success},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        InFlightLimit limit(4, clock.function());
        // Reading the slot without a check is valid because nothing is in flight yet. The wait of
        // zero halves the limit without holding the starts that follow.
        limit.finish(*limit.try_acquire(), O::RateLimited, milliseconds(0));
        ASSERT_EQ(limit.limit(), 2);
        for (const O outcome : c.outcomes) {
            // Each call ends before the next begins, so a free slot is available even at a limit
            // of 1.
            const auto slot = limit.try_acquire();
            ASSERT_TRUE(slot);
            limit.finish(*slot, outcome, milliseconds(0));
        }
        EXPECT_EQ(limit.limit(), c.limit);
    }
}

// The number passed to acquire() decides who goes next, the lowest first, and not the time of
// arrival. The threads arrive as 3, 1, 2 and must start as 1, 2, 3.
TEST(InFlightLimit, BlockedStartsGoInTheirOrderAsSlotsFree)
{
    InFlightLimit limit(1);
    // Taking the only slot first makes all three threads wait. Without it the first to arrive
    // would start at once and the order would prove nothing.
    const auto first = limit.try_acquire();
    ASSERT_TRUE(first);
    std::mutex mutex;
    std::vector<int> started;
    std::vector<std::thread> threads;
    for (const int order : {3, 1, 2}) {
        // order is captured by value because each thread needs its own number after the loop has
        // moved on; the rest is shared by reference.
        threads.emplace_back([&, order] {
            const auto slot = limit.acquire(static_cast<std::uint64_t>(order));
            ASSERT_TRUE(slot);
            {
                std::lock_guard lock(mutex);
                // Recorded while the slot is still held. After finish() the next thread may start,
                // and the list could then show a different order from that of the starts.
                started.push_back(order);
            }
            EXPECT_EQ(limit.in_flight(), 1);
            limit.finish(*slot, InFlightLimit::Outcome::Success);
        });
        // One at a time, so that each is waiting before the next arrives.
        ASSERT_TRUE(wait_until([&] { return limit.waiting() == static_cast<int>(threads.size()); }));
    }
    EXPECT_FALSE(limit.try_acquire());  // others wait
    limit.finish(*first, InFlightLimit::Outcome::Success);
    for (auto& thread : threads)
        thread.join();
    // All threads have been joined, so the list can be read without the mutex.
    EXPECT_EQ(started, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(limit.peak_in_flight(), 1);
}

// Covers the two ways out of a blocked acquire(): the hold passes and a slot is handed out, or
// cancel() ends the wait without one.
TEST(InFlightLimit, AHoldEndsByTheClockAndCancelEndsEveryWait)
{
    TestClock clock;
    InFlightLimit limit(2, clock.function());
    // The 429 lowers the limit from 2 to 1 and holds starts for 30 s. Both effects are needed
    // further down.
    limit.finish(*limit.try_acquire(), InFlightLimit::Outcome::RateLimited, seconds(30));
    std::atomic<int> got{0};
    std::thread held([&] {
        if (limit.acquire(1))
            got = 1;
    });
    ASSERT_TRUE(wait_until([&] { return limit.waiting() == 1; }));
    // Waking alone must not end the hold. The thread looks at the clock, finds that no time has
    // passed and goes on waiting.
    limit.wake();
    EXPECT_EQ(limit.in_flight(), 0);
    clock.advance(seconds(30));
    // Needed after the clock was moved by hand, as this makes the blocked thread look at the time
    // again.
    limit.wake();
    // The slot is never finished, so after the join it still counts as in flight and blocks the
    // next start.
    held.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(limit.in_flight(), 1);

    // The limit is 1 now and its slot is taken: the next start waits until cancel().
    std::atomic<bool> refused{false};
    std::thread waiting([&] { refused = !limit.acquire(2); });
    ASSERT_TRUE(wait_until([&] { return limit.waiting() == 1; }));
    limit.cancel();
    waiting.join();
    EXPECT_TRUE(refused);
    EXPECT_EQ(limit.waiting(), 0);
    // Cancelling is permanent. Later calls get no slot and return at once; otherwise this line
    // would block the test.
    EXPECT_FALSE(limit.acquire(3));
    EXPECT_FALSE(limit.try_acquire());
}

// With the default clock no wake() is needed, since the waiting call has to notice the end of the
// hold by itself.
TEST(InFlightLimit, AHoldInRealTimeEndsOnItsOwn)
{
    InFlightLimit limit(1);
    // Taken before the hold begins, so the measured span cannot come out shorter than the hold.
    const auto start = std::chrono::steady_clock::now();
    limit.finish(*limit.try_acquire(), InFlightLimit::Outcome::RateLimited, milliseconds(250));
    const auto slot = limit.acquire(0);
    ASSERT_TRUE(slot);
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
    // The upper limit is generous on purpose: it catches a wait that does not end in time without
    // failing on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

}  // namespace
}  // namespace vellumia::test
