#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace vellumia {

// How long a running batch still needs, from the pace of its last few images.
//
// Time is counted only while the batch runs: a pause stops the clock, so that the minutes spent
// paused do not make the batch look slower. Skipped images take no time; they count as done but
// not into the pace, which would otherwise run far ahead of what the service can do.
class TimeLeft {
public:
    using Clock = std::chrono::steady_clock;
    using Ms = std::chrono::milliseconds;

    // The pace is taken over this many of the latest images.
    static constexpr std::size_t WINDOW = 10;

    void start(Clock::time_point now, std::int64_t total);
    void finished(Clock::time_point now, bool skipped);
    void pause(Clock::time_point now);
    void resume(Clock::time_point now);

    // nullopt while paused, before the first image that was not skipped, or when the batch has
    // already run past what its pace foretold.
    std::optional<Ms> estimate(Clock::time_point now) const;

private:
    Ms run_time(Clock::time_point now) const;

    std::int64_t remaining_ = 0;
    std::optional<Clock::time_point> paused_at_;
    Clock::time_point started_{};
    Ms paused_for_{0};
    // Run times of the latest finished images; the first entry is where their span begins (the
    // start, or the image before the window).
    std::deque<Ms> marks_;
};

// The estimate from `marks` (run times: where the span begins, then one per image finished in
// it, in order): the images that remain at the pace over that span, less the time since the last
// one. nullopt when there is no finished image, no time has passed over the span, or the result
// is not above zero.
std::optional<std::chrono::milliseconds> estimate_time_left(const std::deque<std::chrono::milliseconds>& marks,
                                                            std::int64_t remaining,
                                                            std::chrono::milliseconds now);

// "剩余约 {m} 分 {ss} 秒", or "剩余约 {s} 秒" under a minute, in whole seconds rounded up.
QString time_left_text(std::chrono::milliseconds left);

}  // namespace vellumia
