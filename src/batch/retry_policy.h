#pragma once

#include "core/failed_attempt.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// When a batch tries an image again, and how long it waits first. Everything here is free of I/O
// so that the rules can be checked case by case; the worker fills `FailedAttempt` from what the
// HTTP layer saw.
namespace vellumia {

enum class CallKind {
    Edit,      // the edit call: retried only where the service cannot have done the work
    Download,  // the result's download: retried on any passing failure, time-outs included
};

// Whether another attempt may succeed where this one failed: HTTP 429, 500, 502, 503 or 504, or a
// connection that failed before any answer (for an edit, before the whole request had left). Other statuses (400, 401, 403 …), a bad answer and an
// abort never pass.
bool is_passing_failure(CallKind call, const FailedAttempt& failure);

inline constexpr std::chrono::milliseconds RETRY_AFTER_MAX{120'000};
inline constexpr std::chrono::milliseconds BACKOFF_FIRST{1'000};
inline constexpr std::chrono::milliseconds BACKOFF_MAX{60'000};

// The wait a Retry-After header asks for, relative to `now`: delta seconds ("120") or an HTTP date
// in any of its three forms (IMF-fixdate, RFC 850, asctime). At most RETRY_AFTER_MAX; a date in
// the past is no wait. nullopt for an empty or invalid value.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                           std::chrono::system_clock::time_point now);

// The wait before retry number `retry` (1-based) when the answer named none: 1 s, 2 s, 4 s …,
// each scaled by a jitter of ±50 % and never above BACKOFF_MAX. `unit` is a uniform draw from
// [0, 1): 0 gives half the nominal wait, 0.5 the nominal wait.
std::chrono::milliseconds backoff_delay(int retry, double unit);

// The answer's Retry-After when it named a wait, else backoff_delay(retry, unit).
std::chrono::milliseconds retry_wait(int retry, std::optional<std::chrono::milliseconds> retry_after, double unit);

// A uniform draw from [0, 1) from the process-wide pseudo-random source, for backoff_delay.
double random_unit();

// "  ↻ [{index}/{total}] 第{n}/{count}张 暂时失败，{s} 秒后重试（{retry}/{retries}）：{error}",
// with the wait in whole seconds rounded up, and {error} brief enough (brief_failure) for a line of
// at most MAX_RETRY_LINE characters.
inline constexpr std::size_t MAX_RETRY_LINE = 200;
std::string retry_line(std::size_t index, std::size_t total, std::int64_t n, std::int64_t count,
                       std::chrono::milliseconds wait, int retry, int retries, std::string_view error);
// The parts of that line: the wait as it shows it, and {error} as brief as it shows it.
std::int64_t retry_wait_seconds(std::chrono::milliseconds wait);
std::string retry_line_failure(std::size_t index, std::size_t total, std::int64_t n, std::int64_t count,
                               std::chrono::milliseconds wait, int retry, int retries, std::string_view error);

// The in-flight limit of one batch, which settles at the account's rate limit instead of
// hammering it: a 429 halves the limit (rounded up, so at least 1) and holds every new start
// until the wait that came with it has passed; after every SUCCESSES_PER_STEP successes in a row
// it grows by one, up to the configured maximum. Safe to use from any thread.
//
// Several calls that were already in flight when the limit was halved tend to meet the same rate
// limit; their 429s extend the hold but do not halve the limit once more, so one burst costs one
// halving. Failures other than 429 neither count as successes nor break a run of them: they say
// nothing about the rate.
class InFlightLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int SUCCESSES_PER_STEP = 10;

    // What one start holds until finish(); copyable, it only records when the start happened.
    struct Slot {
        std::uint64_t generation = 0;
    };

    enum class Outcome {
        Success,
        RateLimited,  // HTTP 429
        OtherFailure,
    };

    // `clock` is for tests. Waits are in real time either way: the end of a hold is looked for at
    // least every RECHECK by the clock, and at once after wake().
    explicit InFlightLimit(int maximum, std::function<Clock::time_point()> clock = Clock::now);

    InFlightLimit(const InFlightLimit&) = delete;
    InFlightLimit& operator=(const InFlightLimit&) = delete;

    // Blocks until a slot is free and no hold is in force. Among waiting callers the one with the
    // lowest `order` goes first (pass the image's place in the batch, so that a retry is not
    // overtaken by later images). nullopt once cancel() has been called.
    std::optional<Slot> acquire(std::uint64_t order);
    // As acquire(), without waiting: nullopt when a caller would have to wait or others wait.
    std::optional<Slot> try_acquire();

    // Ends a start. For RateLimited, `wait` is how long the answer asked to wait (its Retry-After
    // or the backoff) and holds every new start that long.
    void finish(const Slot& slot, Outcome outcome, std::chrono::milliseconds wait = {});

    // Every blocked and later acquire() returns nullopt (Stop, the window closing).
    void cancel();
    // Makes blocked callers look again at once, after a test moved its clock.
    void wake();

    int limit() const;
    int maximum() const { return maximum_; }
    int in_flight() const;
    int waiting() const;
    std::optional<Clock::time_point> held_until() const;  // nullopt when no hold is in force
    int peak_in_flight() const;

    static constexpr std::chrono::milliseconds RECHECK{100};

private:
    bool may_start(Clock::time_point now) const;
    Slot start();

    const int maximum_;
    const std::function<Clock::time_point()> clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int limit_;
    int in_flight_ = 0;
    int peak_ = 0;
    int successes_ = 0;
    std::uint64_t generation_ = 0;
    Clock::time_point hold_until_{};
    bool cancelled_ = false;
    std::multiset<std::uint64_t> waiting_;
};

}  // namespace vellumia
