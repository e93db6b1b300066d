// The gate that holds POSTs to the API, for tests that act while a client waits inside a call.
#include "stand_in_client.h"
#include "support/http_answer.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace vellumia::test;
using vellumia::stand_in::StandIn;

TEST(StandInHold, HeldPostsAreRecordedThenWaitBeforeAnyCheckUntilReleased)
{
    StandIn stand_in;
    const std::string body = edit_body(stand_in.sample_urls()[0]).dump();
    // The second key is wrong on purpose: its call must be held just like the good one, and be
    // refused only after the release.
    const httplib::Headers keys[] = {bearer(), bearer("wrong-key")};
    // Zero means that the caller has no answer yet. The values are atomic because the test reads
    // them while the callers are still running.
    std::atomic<int> statuses[2] = {0, 0};
    stand_in.hold_posts();
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i)
        callers.emplace_back([&, i] { statuses[i] = status_of(post_edit(stand_in, body, keys[i])); });

    // A plain EXPECT, so that a time-out here still reaches the release and the joins. Leaving the
    // test early would destroy joinable threads, which ends the program.
    EXPECT_TRUE(wait_until([&] { return stand_in.held_posts() == 2; }));
    EXPECT_EQ(stand_in.posts(), 2);
    EXPECT_EQ(stand_in.requests().size(), 2u);
    // Everything but those POSTs still answers meanwhile.
    EXPECT_EQ(status_of(fetch(stand_in.sample_urls()[1])), 200);
    EXPECT_EQ(status_of(httplib::Client(stand_in.api_base()).Get("/api/v3/models")), 404);
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 0);
    EXPECT_EQ(stand_in.held_posts(), 2);

    // Has to come before the joins, as the callers cannot return while the gate is shut.
    stand_in.release_posts();
    for (auto& caller : callers)
        caller.join();
    // The key check came after the gate.
    EXPECT_EQ(statuses[0], 200);
    EXPECT_EQ(statuses[1], 401);
    EXPECT_EQ(stand_in.held_posts(), 0);
    EXPECT_EQ(stand_in.result_urls().size(), 1u);
    EXPECT_EQ(status_of(post_edit(stand_in, body)), 200);  // released for good
}

TEST(StandInHold, ClosingDoesNotWaitForAHeldPost)
{
    auto stand_in = std::make_unique<StandIn>();
    const std::string api = stand_in->api_base();
    const std::string body = edit_body(stand_in->sample_urls()[0]).dump();
    stand_in->hold_posts();
    int status = 0;
    std::thread caller([&] {
        httplib::Client client(api);
        status = status_of(client.Post(vellumia::stand_in::GENERATIONS_PATH, bearer(), body, "application/json"));
    });
    EXPECT_TRUE(wait_until([&] { return stand_in->held_posts() == 1; }));

    const auto start = std::chrono::steady_clock::now();
    stand_in.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // The status is a plain int, so it may be read only after this join.
    caller.join();
    EXPECT_NE(status, 200);
    EXPECT_NE(status, 0);
}
