// The HEAD probe of an input URL against a local server.
#include "net/head_probe.h"

#include "core/constants.h"
#include "support/dead_port.h"
#include "support/local_server.h"
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace vellumia {
namespace {

// Runs a local server whose routes give each test one kind of answer: a chosen status, a cookie, a
// redirect or a long silence. The /slow handler and the test share the released flag, which is
// read and written under the mutex.
class HeadProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1].str());
            res.set_content("body", "image/png");
        });
        // Offers a cookie that a client with a cookie store would send back on its next request.
        server.get("/cookie", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "session=abc; Path=/");
            res.set_content("body", "image/png");
        });
        server.get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/status/204");
        });
        // Holds the answer until the flag is set, for at most 10 seconds. The predicate also
        // covers a release that came before the wait began.
        server.get("/slow", [this](const httplib::Request&, httplib::Response&) {
            std::unique_lock lock(mutex);
            released_cv.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
        });
        server.start();
    }

    // Wakes a waiting /slow handler before stopping the server, so that the stop need not sit out
    // the rest of its 10 seconds.
    void TearDown() override
    {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        released_cv.notify_all();
        server.stop();
    }

    std::string url(const std::string& path) const { return server.url(path); }

    test::LocalServer server;
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
};

TEST_F(HeadProbeTest, ReportsTheFinalStatusWhateverItIs)
{
    // An error status such as 404 or 500 still counts as an answer, not a failure. For /moved the
    // status is that of the redirect's target, 204.
    const std::pair<std::string, long> cases[] = {
        {"/status/200", 200}, {"/status/404", 404}, {"/status/405", 405}, {"/status/500", 500}, {"/moved", 204},
    };
    for (const auto& [path, status] : cases) {
        SCOPED_TRACE(path);
        const HeadResult result = head_probe(url(path), APP_USER_AGENT, 5);
        ASSERT_TRUE(std::holds_alternative<HeadAnswer>(result)) << std::get<HeadFailure>(result).error;
        EXPECT_EQ(std::get<HeadAnswer>(result).status, status);
    }
}

TEST_F(HeadProbeTest, SendsAPlainHeadWithoutTheClientsHeaders)
{
    ASSERT_TRUE(std::holds_alternative<HeadAnswer>(head_probe(url("/moved"), APP_USER_AGENT, 5)));
    const std::vector<test::LocalServer::Seen> requests = server.seen();
    ASSERT_EQ(requests.size(), 2u); // the redirect and its target
    // Both hops are checked, since a client may change the method or headers when it follows a
    // redirect.
    for (const test::LocalServer::Seen& req : requests) {
        EXPECT_EQ(req.method, "HEAD");
        EXPECT_EQ(req.header("User-Agent"), APP_USER_AGENT);
        EXPECT_FALSE(req.has_header("Authorization"));
        EXPECT_NE(req.header("Accept"), "application/json");
        EXPECT_FALSE(req.has_header("Content-Type"));
    }
}

// A probe session keeps its connection for the next probe of the same host, and carries nothing from
// one probe to the next: no cookie, no header of the client's.
TEST_F(HeadProbeTest, ASessionKeepsItsConnectionAndNothingElse)
{
    HeadProbeSession session(APP_USER_AGENT, 5, {});
    for (const char* path : {"/cookie", "/status/404", "/moved"})
        ASSERT_TRUE(std::holds_alternative<HeadAnswer>(session.probe(url(path)))) << path;
    // A standalone probe has a connection of its own.
    ASSERT_TRUE(std::holds_alternative<HeadAnswer>(head_probe(url("/status/200"), APP_USER_AGENT, 5)));
    const std::vector<test::LocalServer::Seen> requests = server.seen();
    ASSERT_EQ(requests.size(), 5u);
    // The session's three probes make four requests, because /moved adds /status/204. An equal
    // remote port shows that they shared one connection, and the cookie offered by the first must
    // be missing from the later ones.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(requests[i].method, "HEAD");
        EXPECT_EQ(requests[i].remote_port, requests[0].remote_port) << requests[i].target;
        EXPECT_FALSE(requests[i].has_header("Cookie")) << requests[i].target;
        EXPECT_FALSE(requests[i].has_header("Authorization")) << requests[i].target;
    }
    // The session is still alive here, so its connection is not closed by the time the standalone
    // probe opens another.
    EXPECT_NE(requests[4].remote_port, requests[0].remote_port);
}

TEST_F(HeadProbeTest, FailsWithATextWhenNoAnswerComes)
{
    // A port that was just free: nothing listens there.
    const test::DeadPort closed(false);
    // In turn: a refused connection, a scheme other than HTTP, text that is no URL, and nothing at
    // all. Each has to come back as a failure with a text.
    const std::string cases[] = {
        closed.url("/a.png"),
        "ftp://127.0.0.1/a.png",
        "not a url",
        "",
    };
    for (const std::string& target : cases) {
        SCOPED_TRACE(target);
        const HeadResult result = head_probe(target, APP_USER_AGENT, 5);
        ASSERT_TRUE(std::holds_alternative<HeadFailure>(result));
        EXPECT_FALSE(std::get<HeadFailure>(result).error.empty());
    }
}

TEST_F(HeadProbeTest, GivesUpAfterTheTimeoutOrOnAbort)
{
    auto start = std::chrono::steady_clock::now();
    // The server would stay silent for 10 seconds, so returning in under 4 shows that the 1 second
    // timeout ended the probe.
    EXPECT_TRUE(std::holds_alternative<HeadFailure>(head_probe(url("/slow"), APP_USER_AGENT, 1)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

    auto abort = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> done{false};
    HeadResult result;
    // The probe blocks its caller, so it runs on a thread of its own while this one sets the abort
    // flag.
    std::thread prober([&] {
        result = head_probe(url("/slow"), APP_USER_AGENT, 30, abort);
        done = true;
    });
    // The timed-out probe above was the first request. Waiting for the second means the abort
    // strikes a probe already under way, not one yet to start.
    ASSERT_TRUE(test::wait_until([&] { return server.seen().size() == 2; }));
    start = std::chrono::steady_clock::now();
    abort->store(true);
    const bool finished = test::wait_until([&] { return done.load(); }, std::chrono::seconds(5));
    const auto took = std::chrono::steady_clock::now() - start;
    {
        std::lock_guard lock(mutex);
        // Lets the server answer, so that the join below ends soon even if the abort had no
        // effect.
        released = true;
    }
    released_cv.notify_all();
    prober.join();
    // Checked only after the join, because leaving the test with the thread still joinable would
    // end the process. The join also makes result ready to read here.
    ASSERT_TRUE(finished);
    // Far below both the 30 second timeout and the server's 10 second hold, so only the abort can
    // explain the return.
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_TRUE(std::holds_alternative<HeadFailure>(result));
}

} // namespace
} // namespace vellumia
