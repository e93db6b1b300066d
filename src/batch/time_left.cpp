/*
 * Predicts how long a batch still needs by extending its recent pace in a straight line. start()
 * sets the zero point, finished() adds a run-time mark for an image that was not skipped, and
 * estimate() passes the marks and the remaining count to estimate_time_left(). Nothing here locks,
 * so calls from several threads need outside ordering.
 */
#include "batch/time_left.h"

#include <algorithm>
#include <cmath>

namespace vellumia {

namespace {

// Beyond about three years an estimate says nothing, and the arithmetic stays far from overflow.
constexpr double MAX_ESTIMATE_MS = 1e11;

}  // namespace

std::optional<std::chrono::milliseconds> estimate_time_left(const std::deque<std::chrono::milliseconds>& marks,
                                                            std::int64_t remaining, std::chrono::milliseconds now)
{
    if (marks.size() < 2 || remaining <= 0)
        return std::nullopt;
    const double span = static_cast<double>((marks.back() - marks.front()).count());
    if (span <= 0)
        return std::nullopt;
    // The first mark only opens the span, so marks 0, 4000 and 8000 mean two images at 4000 ms
    // each. With 3 remaining and now at 9000, 12000 - 1000 leaves 11000 ms.
    const double per_image = span / static_cast<double>(marks.size() - 1);
    const double since_last = static_cast<double>((now - marks.back()).count());
    const double left = per_image * static_cast<double>(remaining) - since_last;
    if (!(left > 0) || left > MAX_ESTIMATE_MS)
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(left)));
}

QString time_left_text(std::chrono::milliseconds left)
{
    const std::int64_t seconds = (std::max<std::int64_t>(0, left.count()) + 999) / 1000;
    if (seconds < 60)
        return QStringLiteral("剩余约 %1 秒").arg(seconds);
    return QStringLiteral("剩余约 %1 分 %2 秒").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void TimeLeft::start(Clock::time_point now, std::int64_t total)
{
    remaining_ = std::max<std::int64_t>(0, total);
    started_ = now;
    paused_at_.reset();
    paused_for_ = Ms(0);
    marks_.assign(1, Ms(0));
}

TimeLeft::Ms TimeLeft::run_time(Clock::time_point now) const
{
    // During a pause the run time stands still at its beginning; paused_for_ covers only pauses
    // already ended by resume().
    const Clock::time_point until = paused_at_ ? *paused_at_ : now;
    return std::chrono::duration_cast<Ms>(until - started_) - paused_for_;
}

void TimeLeft::finished(Clock::time_point now, bool skipped)
{
    remaining_ = std::max<std::int64_t>(0, remaining_ - 1);
    if (skipped || marks_.empty())
        return;
    marks_.push_back(run_time(now));
    // One mark more than WINDOW, since ten images need eleven marks to bound them.
    while (marks_.size() > WINDOW + 1)
        marks_.pop_front();
}

void TimeLeft::pause(Clock::time_point now)
{
    // A repeated pause keeps the first moment, so the time between the two still counts as paused.
    if (!paused_at_)
        paused_at_ = now;
}

void TimeLeft::resume(Clock::time_point now)
{
    if (!paused_at_)
        return;
    paused_for_ += std::chrono::duration_cast<Ms>(now - *paused_at_);
    paused_at_.reset();
}

std::optional<TimeLeft::Ms> TimeLeft::estimate(Clock::time_point now) const
{
    if (paused_at_)
        return std::nullopt;
    return estimate_time_left(marks_, remaining_, run_time(now));
}

}  // namespace vellumia
