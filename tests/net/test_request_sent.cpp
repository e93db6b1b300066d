// Whether a failed POST had left whole, which decides whether an edit may be tried again: told
// from the bytes of the body that left, streamed from a source as well as held in memory.
#include "net/curl_session.h"

#include "support/local_server.h"
#include "support/test_support.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellumia {
namespace {

// A server that takes a POST's headers and then stalls: before reading any of the body
// ("/at-once"), or after reading all of it ("/after-body"), without ever answering. Its small
// receive buffer keeps a large body from vanishing into the kernel's buffers.
class StallingServer {
public:
    StallingServer()
    {
        server_.use_small_receive_buffer();
        server_.post_reading("/at-once",
                             [this](const httplib::Request&, httplib::Response&, const httplib::ContentReader&) {
                                 stall();
                             });
        server_.post_reading("/after-body",
                             [this](const httplib::Request&, httplib::Response&, const httplib::ContentReader& read) {
                                 read([](const char*, std::size_t) { return true; });
                                 stall();
                             });
        server_.start();
    }

    ~StallingServer()
    {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        server_.stop();
    }

    std::string url(const std::string& path) const { return server_.url(path); }

private:
    void stall()
    {
        std::unique_lock lock(mutex_);
        // Bounded, so that a failing test cannot hold the server's shutdown up for long.
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    }

    test::LocalServer server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

TEST(RequestSent, ToldFromTheBodyBytesThatLeftForStreamedAndHeldBodies)
{
    StallingServer server;
    const struct {
        const char* name;
        const char* path;
        bool streamed;
        std::size_t size;
        bool sent;
    } cases[] = {
        {"a streamed body stalled before it was through", "/at-once", true, 48u << 20, false},
        {"a held body stalled before it was through", "/at-once", false, 48u << 20, false},
        {"a streamed body that left whole, then no answer", "/after-body", true, 64u << 10, true},
        {"a held body that left whole, then no answer", "/after-body", false, 64u << 10, true},
    };
    // Side by side: each case waits out its time-out.
    HttpResult results[std::size(cases)];
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        threads.emplace_back([&, i] {
            const auto& c = cases[i];
            CurlSession session("vellumia-test");
            HttpRequest request;
            request.method = HttpRequest::Method::Post;
            request.url = server.url(c.path);
            request.headers = {"Content-Type: application/json", "Expect:"};
            request.timeout_s = 1;
            std::uint64_t offset = 0;
            if (c.streamed) {
                HttpRequest::BodySource source;
                source.size = c.size;
                source.read = [&](char* buffer, std::size_t max) -> std::int64_t {
                    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, c.size - offset));
                    std::memset(buffer, 'a', n);
                    offset += n;
                    return static_cast<std::int64_t>(n);
                };
                source.seek = [&](std::uint64_t to) {
                    offset = to;
                    return to <= c.size;
                };
                request.body_source = std::move(source);
            } else {
                request.body.assign(c.size, 'a');
            }
            results[i] = session.perform(request);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const HttpResult& result = results[i];
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.transport, TransportFailure::TimedOut) << result.error;
        EXPECT_EQ(result.answer.status, 0);
        EXPECT_EQ(result.request_sent, cases[i].sent);
    }
}

}  // namespace
}  // namespace vellumia
