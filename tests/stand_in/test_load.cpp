// The API under load: many calls at once, the account's quota, passing failures and latency
// jitter, and the counts of calls in flight.
#include "stand_in_client.h"
#include "support/http_answer.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif  // on Windows httplib.h has brought in winsock2.h

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace vellumia::test;
using vellumia::stand_in::Options;
using vellumia::stand_in::StandIn;
using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `calls` edit calls from `threads` threads, each thread on a connection of its own, and
// returns every call's result in order of arrival at the caller.
struct Outcome {
    int status = -1;  // -1: no answer at all
    std::string body;
    std::string retry_after;
    // Time from the start of the Post to its return, with or without an answer.
    milliseconds took{};
};

// The threads draw calls from one shared counter, so a fast thread may make more calls than a slow
// one, but together they make exactly the number asked for. Each Outcome is stored under the
// mutex, and all threads are joined before the list is returned, because they hold references to
// locals of this function.
std::vector<Outcome> call_many(const StandIn& stand_in, int calls, int threads,
                               const httplib::Headers& headers = bearer())
{
    const std::string body = edit_body(stand_in.sample_urls()[0]).dump();
    std::mutex mutex;
    std::vector<Outcome> outcomes;
    std::atomic<int> next{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&] {
            httplib::Client client(stand_in.api_base());
            // Each thread claims a call by raising the counter and stops once it reads a value of
            // `calls` or more. With 10 calls, the values 0 to 9 are worked on and each thread
            // leaves on a later one.
            while (next++ < calls) {
                const auto start = Clock::now();
                const auto answer = client.Post(vellumia::stand_in::GENERATIONS_PATH, headers, body,
                                                "application/json");
                Outcome outcome;
                // Measured before the mutex is taken, so waiting for another thread to store its
                // result does not count as the call's time.
                outcome.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
                if (answer) {
                    outcome.status = answer->status;
                    outcome.body = answer->body;
                    outcome.retry_after = answer->get_header_value("Retry-After");
                }
                std::lock_guard lock(mutex);
                outcomes.push_back(std::move(outcome));
            }
        });
    }
    for (auto& caller : callers)
        caller.join();
    return outcomes;
}

// Passing -1 counts the calls that got no answer.
int count_status(const std::vector<Outcome>& outcomes, int status)
{
    return static_cast<int>(
        std::count_if(outcomes.begin(), outcomes.end(), [&](const Outcome& o) { return o.status == status; }));
}

// Reads the counters over HTTP, as an outside client would. ADD_FAILURE is used because the fatal
// ASSERT macros work only in functions that return void.
json stats_of(const StandIn& stand_in)
{
    const auto answer = httplib::Client(stand_in.api_base()).Get("/stand-in/stats");
    if (!answer || answer->status != 200) {
        ADD_FAILURE() << "no stats";
        return json::object();
    }
    return json::parse(answer->body);
}

}  // namespace

TEST(StandInLoad, ServesManyEditCallsSideBySideAndCountsThoseInFlight)
{
    constexpr int CALLS = 24;
    StandIn stand_in;
    const std::string body = edit_body(stand_in.sample_urls()[0]).dump();
    // Connections that stay open idle must not keep later clients waiting.
    std::vector<std::unique_ptr<httplib::Client>> idle;
    // Each idle client makes one request, so its connection is really open, and keep-alive leaves
    // it open while the test runs.
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<httplib::Client>(stand_in.api_base()));
        idle.back()->set_keep_alive(true);
        ASSERT_EQ(status_of(idle.back()->Get("/stand-in/stats")), 200);
    }

    stand_in.hold_posts();
    // Each thread writes only its own element and the vector is never resized, so no lock is
    // needed; the elements are read after the joins.
    std::vector<int> statuses(CALLS, 0);
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLS; ++i)
        callers.emplace_back([&, i] { statuses[i] = status_of(post_edit(stand_in, body)); });
    // All of them inside the API at the same moment.
    EXPECT_TRUE(wait_until([&] { return stand_in.held_posts() == CALLS; }));
    EXPECT_EQ(stand_in.posts_in_flight(), CALLS);
    // The statistics must answer while all 24 POSTs are held. The count of posts is exactly 24
    // although 20 statistics requests came before, so those are not counted as posts.
    const json during = stats_of(stand_in);
    EXPECT_EQ(during["posts_in_flight"], CALLS);
    EXPECT_EQ(during["posts"], CALLS);

    stand_in.release_posts();
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(statuses, std::vector<int>(CALLS, 200));
    EXPECT_EQ(stand_in.posts_in_flight(), 0);
    // The peak is kept after the calls have ended, while the current count has gone back to zero.
    EXPECT_EQ(stand_in.max_posts_in_flight(), CALLS);
    EXPECT_EQ(stand_in.result_urls().size(), static_cast<std::size_t>(CALLS));
    const json after = stats_of(stand_in);
    EXPECT_EQ(after["posts_in_flight"], 0);
    EXPECT_EQ(after["max_posts_in_flight"], CALLS);
    EXPECT_EQ(after["rate_limited"], 0);

    // One caller after another is one at a time: the peak stays where it was.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(status_of(post_edit(stand_in, body)), 200);
    EXPECT_EQ(stand_in.max_posts_in_flight(), CALLS);
}

TEST(StandInLoad, CallsWithLatencyOverlapInsteadOfQueueing)
{
    constexpr int CALLS = 20;
    Options options;
    options.latency_ms = 1000;
    StandIn stand_in(options);
    const auto start = Clock::now();
    // One thread for each call, so the client side does not queue anything itself.
    const std::vector<Outcome> outcomes = call_many(stand_in, CALLS, CALLS);
    const auto took = Clock::now() - start;
    EXPECT_EQ(count_status(outcomes, 200), CALLS);
    // Overlap is checked directly here; the time limit below then shows that the whole batch fits
    // into less than two latencies of 1000 ms.
    EXPECT_EQ(stand_in.max_posts_in_flight(), CALLS);
    // Queued in a pool of 16, or behind a short listen backlog, they would take two latencies at least.
    EXPECT_LT(took, milliseconds(1900));
}

TEST(StandInLoad, TheQuotaAnswers429WithRetryAfterUntilItsBucketRefills)
{
    // A bucket holds `burst` calls and regains one every 60 / per_minute seconds. Retry-After is
    // that wait rounded up to whole seconds: 6 per minute gives 10, 120 per minute gives 0.5 and
    // so "1", and 7 per minute gives about 8.6 and so "9".
    const struct {
        int per_minute;
        int burst;
        int passing;              // of five quick calls in a row
        const char* retry_after;  // of the first refused one
    } cases[] = {
        {6, 1, 1, "10"},
        {1, 1, 1, "60"},
        {60, 2, 2, "1"},
        {120, 3, 3, "1"},
        {7, 0, 1, "9"},  // a burst below one is one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.per_minute << " per minute, burst " << c.burst);
        Options options;
        options.quota_per_minute = c.per_minute;
        options.quota_burst = c.burst;
        StandIn stand_in(options);
        const std::string body = edit_body(stand_in.sample_urls()[0]).dump();
        // A refused key takes nothing from the quota.
        EXPECT_EQ(status_of(post_edit(stand_in, body, bearer("wrong-key"))), 401);

        // The first calls run without latency, so that the bucket has hardly refilled when the
        // refused ones follow. At 120 per minute a new call is allowed after only half a second.
        std::vector<int> statuses;
        for (int i = 0; i < c.passing; ++i)
            statuses.push_back(status_of(post_edit(stand_in, body)));
        // Refusals come at once, before the service's latency.
        options.latency_ms = 3000;
        // The quota fields are unchanged, and changing options must not refill the bucket;
        // otherwise the next call would pass instead of getting 429.
        stand_in.set_options(options);
        std::optional<httplib::Result> refused;
        for (int i = c.passing; i < 5; ++i) {
            const auto start = Clock::now();
            auto answer = post_edit(stand_in, body);
            // Half of the 3000 ms latency: a refusal that had waited for the latency could not
            // come in under this limit.
            EXPECT_LT(Clock::now() - start, milliseconds(1500));
            statuses.push_back(status_of(answer));
            // Keeps the first refusal only, as the table's Retry-After is meant for that one. The
            // status has been stored before the answer is moved away.
            if (status_of(answer) == 429 && !refused)
                refused = std::move(answer);
        }
        // Five refusals with the first `passing` entries overwritten: for 60 per minute with a
        // burst of 2 this gives 200, 200, 429, 429, 429.
        std::vector<int> expected(5, 429);
        std::fill_n(expected.begin(), c.passing, 200);
        EXPECT_EQ(statuses, expected);
        ASSERT_TRUE(refused);
        // The first star opens the optional, the second the httplib result inside it.
        const auto& answer = **refused;
        EXPECT_EQ(answer.get_header_value("Retry-After"), c.retry_after);
        const json error = json::parse(answer.body)["error"];
        EXPECT_EQ(error["code"], "ModelAccountIpmRateLimitExceeded");
        EXPECT_EQ(error["type"], "TooManyRequests");
        EXPECT_NE(error["message"].get<std::string>().find(answer.get_header_value("X-Request-Id")),
                  std::string::npos);
        // Only refusals by the quota are counted; the earlier 401 is not among them.
        EXPECT_EQ(stand_in.rate_limited(), 5 - c.passing);
    }
}

TEST(StandInLoad, TheQuotaIsSpreadEvenlyOverTheMinute)
{
    // 10 images a second after a burst of 2: about 2 + 10 × 1.5 successes in 1.5 s, however
    // hard eight callers push.
    Options options;
    options.quota_per_minute = 600;
    options.quota_burst = 2;
    StandIn stand_in(options);
    const std::string body = edit_body(stand_in.sample_urls()[0]).dump();
    std::mutex mutex;
    std::vector<Clock::time_point> successes;
    std::atomic<bool> stop{false};
    // Shared zero point for the callers' stop time and for the windows counted below.
    const auto start = Clock::now();
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&] {
            httplib::Client client(stand_in.api_base());
            while (!stop) {
                const auto answer =
                    client.Post(vellumia::stand_in::GENERATIONS_PATH, bearer(), body, "application/json");
                if (status_of(answer) == 200) {
                    std::lock_guard lock(mutex);
                    successes.push_back(Clock::now());
                }
                // The first caller past 1.5 s stops all of them, but calls already under way still
                // finish, so a success can be stamped slightly after that time.
                if (Clock::now() - start >= milliseconds(1500))
                    stop = true;
            }
        });
    }
    for (auto& caller : callers)
        caller.join();
    // Counts the successes in a window that includes its start but not its end, so neighbouring
    // windows would not count one twice.
    const auto within = [&](milliseconds from, milliseconds to) {
        return std::count_if(successes.begin(), successes.end(),
                             [&](Clock::time_point t) { return t - start >= from && t - start < to; });
    };
    // The bounds lie around the expected 17, which is 2 from the burst and 15 from the refill, and
    // leave room for uneven scheduling.
    EXPECT_GE(successes.size(), 14u);
    EXPECT_LE(successes.size(), 19u);
    // Evenly: the second half second gets about as many as the third, not a new burst.
    EXPECT_GE(within(milliseconds(500), milliseconds(1000)), 3);
    // Half a second at 10 per second should give 5, so 3 to 7 are accepted.
    EXPECT_LE(within(milliseconds(500), milliseconds(1000)), 7);
    EXPECT_GT(stand_in.rate_limited(), 0);
    // Successes and quota refusals must account for every POST, so no call failed in some other
    // way or went uncounted.
    EXPECT_EQ(stand_in.rate_limited() + static_cast<int>(successes.size()), stand_in.posts());
}

TEST(StandInLoad, AShareOfPassingFailuresAnswers503OrNothing)
{
    const struct {
        const char* name;
        double share_503;
        double share_drop;
        int calls;
        // Shares of 0 and 1 leave nothing to chance, so their bounds are exact. With 0.33 of 240
        // calls about 79 are expected of each kind, and 50 to 110 leaves some 30 either way.
        std::pair<int, int> ok, unavailable, dropped;  // bounds, both included
    } cases[] = {
        {"all 503", 1.0, 0.0, 10, {0, 0}, {10, 10}, {0, 0}},
        {"all dropped", 0.0, 1.0, 10, {0, 0}, {0, 0}, {10, 10}},
        {"none", 0.0, 0.0, 10, {10, 10}, {0, 0}, {0, 0}},
        {"a third each", 0.33, 0.33, 240, {50, 110}, {50, 110}, {50, 110}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.share_503 = c.share_503;
        options.share_drop = c.share_drop;
        StandIn stand_in(options);
        const std::vector<Outcome> outcomes = call_many(stand_in, c.calls, 8);
        const int ok = count_status(outcomes, 200);
        const int unavailable = count_status(outcomes, 503);
        const int dropped = count_status(outcomes, -1);
        // Nothing but 200, 503 and no answer may occur.
        EXPECT_EQ(ok + unavailable + dropped, c.calls);
        EXPECT_GE(ok, c.ok.first);
        EXPECT_LE(ok, c.ok.second);
        EXPECT_GE(unavailable, c.unavailable.first);
        EXPECT_LE(unavailable, c.unavailable.second);
        EXPECT_GE(dropped, c.dropped.first);
        EXPECT_LE(dropped, c.dropped.second);
        for (const Outcome& o : outcomes) {
            if (o.status == 503) {
                EXPECT_EQ(json::parse(o.body)["error"]["code"], "ServiceUnavailable");
            }
        }
        // Dropped calls count as posts too, and the total also shows that the client did not
        // quietly send any of them again.
        EXPECT_EQ(stand_in.posts(), c.calls);
        // A dropped call's client may see the cut before its handler has returned.
        EXPECT_TRUE(wait_until([&] { return stand_in.posts_in_flight() == 0; }));
    }
}

TEST(StandInLoad, ADroppedCallGetsNotOneByteBack)
{
    Options options;
    options.share_drop = 1.0;
    StandIn stand_in(options);
    const std::string body = edit_body(stand_in.sample_urls()[0]).dump();
    // A complete request written by hand. Content-Length must match the body exactly, or the
    // server would wait for more bytes or leave some unread.
    const std::string request = std::string("POST ") + vellumia::stand_in::GENERATIONS_PATH +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                vellumia::stand_in::DEMO_API_KEY +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    // httplib's client would hide whether a status line came; read the socket itself.
    const std::string api = stand_in.api_base();
    const int port = std::stoi(api.substr(api.rfind(':') + 1));
    const socket_t sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(sock, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
    // Windows takes the receive time-out as a number of milliseconds, the other systems as a
    // timeval; both branches set five seconds.
    const DWORD limit_ms = 5000;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms), sizeof limit_ms);
#else
    const timeval limit{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#endif
    ASSERT_EQ(::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // One send has to take the whole request, since there is no loop for a remainder.
    ASSERT_EQ(::send(sock, request.data(), static_cast<int>(request.size()), 0), static_cast<int>(request.size()));
    const auto sent = Clock::now();
    std::string received;
    bool closed = false;
    for (;;) {
        char buffer[256];
        const auto n = ::recv(sock, buffer, static_cast<int>(sizeof buffer), 0);
        // Zero is an orderly close and a negative value an error. A reset arrives quickly, whereas
        // the time-out comes after about five seconds, so an error within four seconds counts as
        // closed.
        if (n <= 0) {
            closed = n == 0 || Clock::now() - sent < std::chrono::seconds(4);  // not the receive time-out
            break;
        }
        // Any byte kept here, even part of a status line, makes the comparison with the empty
        // string fail.
        received.append(buffer, static_cast<std::size_t>(n));
    }
#ifdef _WIN32
    ::closesocket(sock);
#else
    ::close(sock);
#endif
    EXPECT_TRUE(closed);
    EXPECT_EQ(received, "");
    EXPECT_EQ(stand_in.posts(), 1);
    ASSERT_EQ(stand_in.api_requests().size(), 1u);
    // A dropped call is still logged, with status 0 because no status was sent.
    EXPECT_EQ(stand_in.api_requests()[0].status, 0);
    EXPECT_TRUE(wait_until([&] { return stand_in.posts_in_flight() == 0; }));
    // The next call on a new connection is served the same way; nothing else changed.
    EXPECT_EQ(status_of(fetch(stand_in.sample_urls()[0])), 200);
}

TEST(StandInLoad, LatencyJittersAroundItsMiddle)
{
    constexpr int CALLS = 20;
    Options options;
    options.latency_ms = 300;
    options.latency_jitter_ms = 150;
    StandIn stand_in(options);
    // As many threads as calls, so each measured time is that of one call and not of a wait for a
    // free thread.
    const std::vector<Outcome> outcomes = call_many(stand_in, CALLS, CALLS);
    // Fatal, because the times of failed calls would say nothing about the jitter.
    ASSERT_EQ(count_status(outcomes, 200), CALLS);
    // Both start at the opposite extreme, so the first outcome replaces them.
    milliseconds low = milliseconds::max();
    milliseconds high = milliseconds::min();
    for (const Outcome& o : outcomes) {
        low = std::min(low, o.took);
        high = std::max(high, o.took);
    }
    // The shortest delay allowed is 300 - 150 = 150 ms; the longest is 300 + 150 = 450 ms, to
    // which the next line adds its margin.
    EXPECT_GE(low, milliseconds(150));
    EXPECT_LT(high, milliseconds(450 + 500));  // the edit itself and a loaded machine on top
    // Twenty even draws from ±150 ms all within 40 ms of each other would be no jitter.
    EXPECT_GE(high - low, milliseconds(40));
}
