// The fault and timing options of the API origin and the samples.
#include "stand_in_client.h"
#include "support/http_answer.h"

#include <chrono>

using namespace vellumia::test;
using vellumia::stand_in::Options;
using vellumia::stand_in::StandIn;
using nlohmann::json;

TEST(StandInFaults, EveryNthPostAnswersTheFailStatus)
{
    Options options;
    options.fail_every_n = 3;
    options.fail_status = 503;
    StandIn stand_in(options);
    // The same body goes into every call, so only the position in the count can make the answers
    // differ.
    const std::string body = edit_body(stand_in.sample_urls()[0]).dump();
    std::vector<int> statuses;
    for (int i = 0; i < 8; ++i) {
        const auto answer = post_edit(stand_in, body);
        statuses.push_back(status_of(answer));
        // The injected failure must still look like one of the service's errors: a JSON code and a
        // request id in the header.
        if (status_of(answer) == 503) {
            EXPECT_EQ(json::parse(answer->body)["error"]["code"], "ServiceUnavailable");
            EXPECT_FALSE(answer->get_header_value("X-Request-Id").empty());
        }
    }
    // With fail_every_n at 3, posts 3 and 6 fail, and posts 7 and 8 fall short of the next
    // multiple.
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503, 200, 200, 503, 200, 200}));
    EXPECT_EQ(status_of(post_edit(stand_in, body, {})), 401);  // the 9th: the key check comes first
    // The six calls answered 200 each left one result; the two 503s and the 401 left none.
    EXPECT_EQ(stand_in.result_urls().size(), 6u);
}

TEST(StandInFaults, FaultsAnswerInTheChosenShape)
{
    enum class Shape { Json, Html, Truncated };
    // Builds options that fail only the calls whose prompt contains "[fail]".
    auto marker = [](int status, const char* body) {
        Options options;
        options.fail_marker = "[fail]";
        options.fail_marker_status = status;
        options.fail_body = body;
        return options;
    };
    // Builds options that fail every call whatever its prompt, since each count is a multiple of
    // 1.
    auto every = [](int status, const char* body) {
        Options options;
        options.fail_every_n = 1;
        options.fail_status = status;
        options.fail_body = body;
        return options;
    };
    // The status here is the one the client must see, which is not always the one set in the
    // options: the truncated case asks for 500 but arrives as 200 with a broken body. The code is
    // null wherever the body is not readable JSON, and only the Json branch reads it.
    const struct {
        const char* name;
        Options options;
        int status;
        Shape shape;
        const char* code;
    } cases[] = {
        {"marker, rate limit", marker(429, ""), 429, Shape::Json, "RateLimitExceeded.EndpointRPMExceeded"},
        {"marker, refused prompt", marker(400, ""), 400, Shape::Json, "InputTextSensitiveContentDetected"},
        {"marker, server error", marker(500, ""), 500, Shape::Json, "InternalServiceError"},
        {"marker, HTML page", marker(502, "html"), 502, Shape::Html, nullptr},
        {"every call, HTML page", every(500, "html"), 500, Shape::Html, nullptr},
        {"every call, cut JSON", every(500, "truncated"), 200, Shape::Truncated, nullptr},
        {"every call, key refused", every(401, ""), 401, Shape::Json, "AuthenticationError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn stand_in(c.options);
        const std::string sample = stand_in.sample_urls()[0];
        // For the marker cases, a prompt without the marker must pass first; this shows that the
        // marker, and not the option alone, causes the failure. The every-call cases skip this, as
        // they would fail here too.
        if (!c.options.fail_marker.empty()) {
            EXPECT_EQ(status_of(post_edit(stand_in, edit_body(sample, "换成海滩背景").dump())), 200);
        }
        // The marker sits in the middle of the prompt, so it has to be found anywhere in the text.
        // The every-call cases get the same prompt, where it makes no difference.
        const auto answer = post_edit(stand_in, edit_body(sample, "换成海滩背景 [fail] 请").dump());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_FALSE(answer->get_header_value("X-Request-Id").empty());
        switch (c.shape) {
        case Shape::Json:
            EXPECT_EQ(json::parse(answer->body)["error"]["code"], c.code) << answer->body;
            break;
        case Shape::Html:
            // Calling rfind with position 0 can match only at the very start, so this is a prefix
            // test. The same idiom is used for the content type and the cut JSON below.
            EXPECT_EQ(answer->body.rfind("<!DOCTYPE html>", 0), 0u) << answer->body;
            EXPECT_NE(answer->body.find(std::to_string(c.status)), std::string::npos);
            EXPECT_EQ(answer->get_header_value("Content-Type").rfind("text/html", 0), 0u);
            break;
        case Shape::Truncated:
            // The body begins like a normal answer but must not parse as a whole. A client that
            // trusts the 200 meets the fault only when it reads the JSON.
            EXPECT_EQ(answer->body.rfind("{\"model\":", 0), 0u) << answer->body;
            EXPECT_FALSE(json::accept(answer->body)) << answer->body;
            break;
        }
    }
}

TEST(StandInFaults, OptionsChangedWhileRunningTakeEffectAtOnce)
{
    StandIn stand_in;
    const std::string api = stand_in.api_base();
    const std::string body = edit_body(stand_in.sample_urls()[0], "坏 [x]").dump();
    EXPECT_EQ(status_of(post_edit(stand_in, body)), 200);
    // Starts from the options in force, so only the fields set below change.
    Options failing = stand_in.options();
    failing.fail_marker = "[x]";
    failing.fail_marker_status = 429;
    failing.api_port = 1;  // ports cannot change
    stand_in.set_options(failing);
    EXPECT_EQ(status_of(post_edit(stand_in, body)), 429);
    // Default options take the marker away again, so the body that just got 429 passes once more.
    stand_in.set_options(Options{});
    EXPECT_EQ(status_of(post_edit(stand_in, body)), 200);
    // The address is the one read at the start, although port 1 was asked for in between.
    EXPECT_EQ(stand_in.api_base(), api);
    EXPECT_EQ(stand_in.options().api_port, 0);
}

TEST(StandInFaults, LatencyDelaysEveryPost)
{
    Options options;
    options.latency_ms = 300;
    StandIn stand_in(options);
    const std::string body = edit_body(stand_in.sample_urls()[0]).dump();
    // The second turn sends no key at all. Its 401 must be as late as the 200, so the latency also
    // applies to refused calls.
    for (const auto& headers : {bearer(), httplib::Headers{}}) {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = post_edit(stand_in, body, headers);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
        EXPECT_EQ(status_of(answer), headers.empty() ? 401 : 200);
    }
    // Sample downloads are not POSTs to the API and must come back in less than one latency.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(status_of(fetch(stand_in.sample_urls()[0])), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(StandInFaults, HeadOnSamplesCanBeRefusedWith405)
{
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        Options options;
        options.head_405 = refuse;
        StandIn stand_in(options);
        ASSERT_EQ(stand_in.sample_urls().size(), 4u);
        for (const std::string& url : stand_in.sample_urls()) {
            const auto [origin, target] = split_url(url);
            httplib::Client client(origin);
            // GET goes before HEAD for each sample, which is why the recorded request at index 1
            // must be a HEAD.
            const auto got = client.Get(target);
            const auto head = client.Head(target);
            ASSERT_TRUE(got && head);
            EXPECT_EQ(got->status, 200);
            EXPECT_FALSE(decode(got->body).isNull());
            EXPECT_EQ(got->get_header_value("Content-Type"),
                      url.substr(url.size() - 4) == ".png" ? "image/png" : "image/jpeg");
            // The refusal names GET as the allowed method, while the GET above works in both
            // turns. When HEAD is accepted, it must announce the exact length of the GET body.
            if (refuse) {
                EXPECT_EQ(head->status, 405);
                EXPECT_EQ(head->get_header_value("Allow"), "GET");
            } else {
                EXPECT_EQ(head->status, 200);
                EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(got->body.size()));
            }
        }
        // Four samples with a GET and a HEAD each make eight requests. Refused HEADs are recorded
        // as well.
        EXPECT_EQ(stand_in.sample_requests().size(), 8u);
        EXPECT_EQ(stand_in.sample_requests()[1].method, "HEAD");
    }
}

// A far image host: the samples from an origin of their own, each new connection and each HEAD
// answered late, while the service reads its inputs from its near origin.
TEST(StandInFaults, AFarImageHostDelaysNewConnectionsAndHeads)
{
    // Without the option there is no far host, and its list of URLs is empty.
    EXPECT_TRUE(StandIn().image_host_urls().empty());
    Options options;
    options.head_delay_ms = 200;
    options.image_host = true;
    options.image_host_connection_delay_ms = 300;
    StandIn stand_in(options);
    ASSERT_EQ(stand_in.image_host_urls().size(), stand_in.sample_urls().size());
    ASSERT_NE(stand_in.image_host_base(), stand_in.sample_base());

    const auto [origin, target] = split_url(stand_in.image_host_urls()[0]);
    EXPECT_EQ(origin, stand_in.image_host_base());
    httplib::Client client(origin);
    // Needed for the timings below: without it the second HEAD would open a new connection and pay
    // the connection delay again, and the connection count would not stay at 1.
    client.set_keep_alive(true);
    // Runs one request, checks for a 200 and returns how long it took. The answer itself is
    // dropped.
    const auto timed = [&](const auto& request) {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = request();
        EXPECT_TRUE(answer && answer->status == 200);
        return std::chrono::steady_clock::now() - start;
    };
    // The first request pays both delays, 300 ms for the connection and 200 ms for the HEAD.
    EXPECT_GE(timed([&] { return client.Head(target); }), std::chrono::milliseconds(500));  // connection + HEAD
    EXPECT_GE(timed([&] { return client.Head(target); }), std::chrono::milliseconds(200));  // HEAD on the kept one
    const auto got = client.Get(target);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, fetch(stand_in.sample_urls()[0])->body);
    // Two HEADs and one GET have shared the single kept connection.
    EXPECT_EQ(stand_in.image_host_connections(), 1);

    // Taken after the comparison above, which has itself fetched a sample from the near origin.
    // That is why the count is compared with this value and not with a fixed number.
    const int sample_gets_before = static_cast<int>(stand_in.sample_requests().size());
    const auto answer = post_edit(stand_in, edit_body(stand_in.image_host_urls()[1]).dump());
    EXPECT_EQ(status_of(answer), 200);
    // The service's fetch went to the near origin, not to the far host.
    EXPECT_EQ(stand_in.image_host_requests().size(), 3u);
    EXPECT_EQ(static_cast<int>(stand_in.sample_requests().size()), sample_gets_before + 1);
}
