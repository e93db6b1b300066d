#include "batch/retry_policy.h"
#include "batch/batch_summary.h"

#include "core/random_source.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vellumia {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool passing_status(int status)
{
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool connection_failed(TransportFailure transport)
{
    return transport == TransportFailure::Refused || transport == TransportFailure::Reset ||
           transport == TransportFailure::NameNotResolved || transport == TransportFailure::TlsHandshake;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms), so
// that no time zone or C library date function takes part.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t year_of_days(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

unsigned days_in_month(std::int64_t year, unsigned month)
{
    static constexpr std::array<unsigned, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// A strict left-to-right reader of one date form; every step fails for good once one failed.
class DateReader {
public:
    explicit DateReader(std::string_view text) : text_(text) {}

    bool literal(std::string_view expected)
    {
        if (!ok_ || text_.substr(pos_, expected.size()) != expected)
            return ok_ = false;
        pos_ += expected.size();
        return true;
    }

    // Exactly `width` digits.
    unsigned digits(std::size_t width)
    {
        unsigned value = 0;
        for (std::size_t i = 0; i < width && ok_; ++i) {
            if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') {
                ok_ = false;
                break;
            }
            value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
        }
        return value;
    }

    // The index of the name that stands next, or -1.
    template <std::size_t N>
    int name(const std::array<std::string_view, N>& names)
    {
        for (std::size_t i = 0; ok_ && i < N; ++i) {
            if (text_.substr(pos_, names[i].size()) == names[i]) {
                pos_ += names[i].size();
                return static_cast<int>(i);
            }
        }
        ok_ = false;
        return -1;
    }

    bool at_end() const { return ok_ && pos_ == text_.size(); }
    bool peek(char c) const { return ok_ && pos_ < text_.size() && text_[pos_] == c; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

constexpr std::array<std::string_view, 7> DAY_NAMES = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> LONG_DAY_NAMES = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                            "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> MONTH_NAMES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct DateParts {
    std::int64_t year = 0;
    unsigned month = 0;  // 1-based
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

void read_time(DateReader& in, DateParts& parts)
{
    parts.hour = in.digits(2);
    in.literal(":");
    parts.minute = in.digits(2);
    in.literal(":");
    parts.second = in.digits(2);
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate: short day names, blanks, four-digit year) or
// "Sunday, 06-Nov-94 08:49:37 GMT" (RFC 850: long day names, dashes, two-digit year, whose century
// the caller finds).
std::optional<DateParts> read_gmt_date(std::string_view text, const std::array<std::string_view, 7>& day_names,
                                       std::string_view separator, std::size_t year_digits)
{
    DateReader in(text);
    DateParts parts;
    in.name(day_names);
    in.literal(", ");
    parts.day = in.digits(2);
    in.literal(separator);
    parts.month = static_cast<unsigned>(in.name(MONTH_NAMES) + 1);
    in.literal(separator);
    parts.year = in.digits(year_digits);
    in.literal(" ");
    read_time(in, parts);
    in.literal(" GMT");
    return in.at_end() ? std::optional(parts) : std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<DateParts> read_asctime_date(std::string_view text)
{
    DateReader in(text);
    DateParts parts;
    in.name(DAY_NAMES);
    in.literal(" ");
    parts.month = static_cast<unsigned>(in.name(MONTH_NAMES) + 1);
    in.literal(" ");
    if (in.peek(' ')) {
        in.literal(" ");
        parts.day = in.digits(1);
    } else {
        parts.day = in.digits(2);
    }
    in.literal(" ");
    read_time(in, parts);
    in.literal(" ");
    parts.year = in.digits(4);
    return in.at_end() ? std::optional(parts) : std::nullopt;
}

// Seconds since 1970 (not a clock's time point: nanosecond clocks end in 2262, dates in 9999).
std::optional<std::int64_t> to_unix_seconds(const DateParts& parts)
{
    // A leap second (60) is allowed by the date grammar and lands on the next minute's first.
    if (parts.month < 1 || parts.month > 12 || parts.day < 1 || parts.day > days_in_month(parts.year, parts.month) ||
        parts.hour > 23 || parts.minute > 59 || parts.second > 60)
        return std::nullopt;
    const std::int64_t days = days_from_civil(parts.year, parts.month, parts.day);
    return days * 86400 + parts.hour * 3600 + parts.minute * 60 + parts.second;
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

bool is_passing_failure(CallKind call, const FailedAttempt& failure)
{
    if (failure.transport == TransportFailure::Aborted)
        return false;
    if (call == CallKind::Edit) {
        // Once an answer began, the service has decided; only its status tells whether it did the work.
        if (failure.http_status > 0)
            return passing_status(failure.http_status);
        // A time-out or a closed connection after the whole request left may come after the
        // service made, and billed, the image: only one before that is safe to try again.
        if (failure.transport == TransportFailure::TimedOut || failure.transport == TransportFailure::Reset)
            return !failure.request_sent;
        return connection_failed(failure.transport);
    }
    // A download costs nothing, so a transfer that stalled or broke off after a good status line is
    // worth another go; a final refusal (404, 403) is not.
    const bool good_start = failure.http_status == 0 || (failure.http_status >= 200 && failure.http_status < 300);
    if (!good_start)
        return passing_status(failure.http_status);
    return connection_failed(failure.transport) || failure.transport == TransportFailure::TimedOut;
}

std::optional<milliseconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now)
{
    value = trim_blanks(value);
    if (value.empty())
        return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Any count of digits: the clamp is reached long before an overflow could be.
        std::int64_t secs = 0;
        for (const char c : value) {
            secs = secs * 10 + (c - '0');
            if (secs * 1000 > RETRY_AFTER_MAX.count())
                return RETRY_AFTER_MAX;
        }
        return milliseconds(secs * 1000);
    }

    std::optional<DateParts> parts = read_gmt_date(value, DAY_NAMES, " ", 4);
    if (!parts) {
        parts = read_gmt_date(value, LONG_DAY_NAMES, "-", 2);
        if (parts) {
            // A two-digit year more than 50 years ahead is the latest past year with those digits.
            const auto days_now =
                std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() / 86400;
            const std::int64_t year_now = year_of_days(days_now);
            std::int64_t year = year_now - year_now % 100 + parts->year;
            if (year > year_now + 50)
                year -= 100;
            parts->year = year;
        }
    }
    if (!parts)
        parts = read_asctime_date(value);
    if (!parts)
        return std::nullopt;
    const auto when = to_unix_seconds(*parts);
    if (!when)
        return std::nullopt;
    const std::int64_t now_ms = std::chrono::ceil<milliseconds>(now.time_since_epoch()).count();
    return milliseconds(std::clamp<std::int64_t>(*when * 1000 - now_ms, 0, RETRY_AFTER_MAX.count()));
}

milliseconds backoff_delay(int retry, double unit)
{
    // 2^6 s already passes the cap, so larger exponents need not be computed.
    const int exponent = std::clamp(retry, 1, 7) - 1;
    const milliseconds nominal = std::min(BACKOFF_FIRST * (std::int64_t{1} << exponent), BACKOFF_MAX);
    if (!(unit >= 0.0))  // NaN too
        unit = 0.0;
    unit = std::min(unit, 1.0);
    const auto scaled = static_cast<std::int64_t>(std::llround(static_cast<double>(nominal.count()) * (0.5 + unit)));
    return std::min(milliseconds(scaled), BACKOFF_MAX);
}

milliseconds retry_wait(int retry, std::optional<milliseconds> retry_after, double unit)
{
    return retry_after ? std::clamp(*retry_after, milliseconds(0), RETRY_AFTER_MAX) : backoff_delay(retry, unit);
}

double random_unit()
{
    constexpr std::int64_t STEPS = std::int64_t{1} << 53;
    return static_cast<double>(random_int(0, STEPS - 1)) / static_cast<double>(STEPS);
}

std::int64_t retry_wait_seconds(milliseconds wait)
{
    const std::int64_t ms = std::max<std::int64_t>(0, wait.count());
    return (ms + 999) / 1000;
}

namespace {

std::string retry_line_start(std::size_t index, std::size_t total, std::int64_t n, std::int64_t count,
                             milliseconds wait, int retry, int retries)
{
    std::string line = "  ↻ [";
    line += std::to_string(index);
    line += '/';
    line += std::to_string(total);
    line += "] 第";
    line += std::to_string(n);
    line += '/';
    line += std::to_string(count);
    line += "张 暂时失败，";
    line += std::to_string(retry_wait_seconds(wait));
    line += " 秒后重试（";
    line += std::to_string(retry);
    line += '/';
    line += std::to_string(retries);
    line += "）：";
    return line;
}

// A retry is a passing event: one line, however long the answer was (the failure line after the
// last attempt keeps the whole text).
std::string brief_after(const std::string& start, std::string_view error)
{
    const std::size_t prefix = static_cast<std::size_t>(
        std::count_if(start.begin(), start.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    return brief_failure(error, MAX_RETRY_LINE > prefix ? MAX_RETRY_LINE - prefix : 0);
}

}  // namespace

std::string retry_line_failure(std::size_t index, std::size_t total, std::int64_t n, std::int64_t count,
                               milliseconds wait, int retry, int retries, std::string_view error)
{
    return brief_after(retry_line_start(index, total, n, count, wait, retry, retries), error);
}

std::string retry_line(std::size_t index, std::size_t total, std::int64_t n, std::int64_t count, milliseconds wait,
                       int retry, int retries, std::string_view error)
{
    std::string line = retry_line_start(index, total, n, count, wait, retry, retries);
    line += brief_after(line, error);
    return line;
}

InFlightLimit::InFlightLimit(int maximum, std::function<Clock::time_point()> clock)
    : maximum_(std::max(1, maximum)), clock_(std::move(clock)), limit_(std::max(1, maximum))
{
}

bool InFlightLimit::may_start(Clock::time_point now) const
{
    return !cancelled_ && in_flight_ < limit_ && now >= hold_until_;
}

InFlightLimit::Slot InFlightLimit::start()
{
    ++in_flight_;
    peak_ = std::max(peak_, in_flight_);
    return Slot{generation_};
}

std::optional<InFlightLimit::Slot> InFlightLimit::acquire(std::uint64_t order)
{
    std::unique_lock lock(mutex_);
    // Equal orders queue behind each other: a multiset inserts at the end of its equal range.
    const auto me = waiting_.insert(order);
    for (;;) {
        if (cancelled_) {
            waiting_.erase(me);
            changed_.notify_all();
            return std::nullopt;
        }
        const Clock::time_point now = clock_();
        if (me == waiting_.begin() && may_start(now)) {
            waiting_.erase(me);
            const Slot slot = start();
            changed_.notify_all();  // the next in order may start too
            return slot;
        }
        // The hold ends by the clock, which no one announces; everything else is notified.
        if (now < hold_until_)
            changed_.wait_for(lock, std::min<Clock::duration>(hold_until_ - now, RECHECK));
        else
            changed_.wait(lock);
    }
}

std::optional<InFlightLimit::Slot> InFlightLimit::try_acquire()
{
    std::lock_guard lock(mutex_);
    if (!waiting_.empty() || !may_start(clock_()))
        return std::nullopt;
    return start();
}

void InFlightLimit::finish(const Slot& slot, Outcome outcome, milliseconds wait)
{
    {
        std::lock_guard lock(mutex_);
        in_flight_ = std::max(0, in_flight_ - 1);
        switch (outcome) {
        case Outcome::Success:
            if (++successes_ >= SUCCESSES_PER_STEP) {
                successes_ = 0;
                limit_ = std::min(maximum_, limit_ + 1);
            }
            break;
        case Outcome::RateLimited:
            hold_until_ = std::max(hold_until_, clock_() + std::max(wait, milliseconds(0)));
            successes_ = 0;
            if (slot.generation == generation_) {
                // Rounded up: a batch that runs best between two limits (say 2.2 in flight) falls
                // back to the lower one, not below it, and keeps its pace.
                limit_ = std::max(1, (limit_ + 1) / 2);
                ++generation_;
            }
            break;
        case Outcome::OtherFailure:
            break;
        }
    }
    changed_.notify_all();
}

void InFlightLimit::cancel()
{
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
}

void InFlightLimit::wake()
{
    changed_.notify_all();
}

int InFlightLimit::limit() const
{
    std::lock_guard lock(mutex_);
    return limit_;
}

int InFlightLimit::in_flight() const
{
    std::lock_guard lock(mutex_);
    return in_flight_;
}

int InFlightLimit::waiting() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(waiting_.size());
}

std::optional<InFlightLimit::Clock::time_point> InFlightLimit::held_until() const
{
    std::lock_guard lock(mutex_);
    if (clock_() >= hold_until_)
        return std::nullopt;
    return hold_until_;
}

int InFlightLimit::peak_in_flight() const
{
    std::lock_guard lock(mutex_);
    return peak_;
}

}  // namespace vellumia
