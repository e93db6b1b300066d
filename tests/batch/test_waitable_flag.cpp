/*
 * Checks that a flag blocks and releases waiting threads, and that its listeners are called on
 * each set(). The tests use waiting() to learn that a thread has really blocked before they set
 * the flag, so the outcome does not hang on thread timing.
 */
#include "batch/waitable_flag.h"
#include "support/test_support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace vellumia::test {
namespace {

TEST(WaitableFlag, WaitBlocksUntilAnotherThreadSetsIt)
{
    WaitableFlag flag;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            flag.wait();
            ++woken;
        });
    // Without this, set() could come before the threads reach wait(), and the test would pass
    // without anyone having been woken.
    ASSERT_TRUE(wait_until([&] { return flag.waiting() == 2; }));
    EXPECT_EQ(woken.load(), 0);
    EXPECT_FALSE(flag.is_set());

    flag.set();  // wakes every waiter, not just one
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(flag.waiting(), 0);
}

TEST(WaitableFlag, SetFlagLetsWaitThroughAndClearHoldsAgain)
{
    WaitableFlag flag(true);
    EXPECT_TRUE(flag.is_set());
    flag.wait();  // returns at once
    EXPECT_EQ(flag.waiting(), 0);

    flag.clear();
    EXPECT_FALSE(flag.is_set());
    std::atomic<bool> through{false};
    std::thread waiter([&] {
        flag.wait();
        through = true;
    });
    ASSERT_TRUE(wait_until([&] { return flag.waiting() == 1; }));
    EXPECT_FALSE(through.load());
    flag.set();
    waiter.join();
    EXPECT_TRUE(through.load());
    EXPECT_TRUE(flag.is_set());
}

// The worker hears of Stop through a listener: every set() calls it on the setting thread, an
// already set flag included, and a handle that has gone calls nothing more.
TEST(WaitableFlag, ListenersHearEverySetUntilTheirHandleGoes)
{
    WaitableFlag flag;
    int first = 0;
    int second = 0;
    std::thread::id heard_on;
    WaitableFlag::Listening one = flag.listen([&] {
        ++first;
        heard_on = std::this_thread::get_id();
    });
    {
        WaitableFlag::Listening two = flag.listen([&] { ++second; });
        std::thread setter([&] { flag.set(); });
        // Taken before join(), since a joined std::thread gives back the empty id.
        const std::thread::id setter_id = setter.get_id();
        setter.join();
        EXPECT_EQ(heard_on, setter_id);
        flag.set();
        EXPECT_EQ(first, 2);
        EXPECT_EQ(second, 2);
    }
    flag.set();
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 2);

    // Moving the handle carries the registration along, so one set() adds one call (3 to 4), not
    // two. Assigning an empty handle over it then ends the listening.
    WaitableFlag::Listening moved = std::move(one);
    flag.clear();
    flag.set();
    EXPECT_EQ(first, 4);
    moved = WaitableFlag::Listening();
    flag.set();
    EXPECT_EQ(first, 4);
}

}  // namespace
}  // namespace vellumia::test
