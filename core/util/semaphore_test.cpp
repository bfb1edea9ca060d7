/*
 * Checks the parsing of the permit count, the process-wide instance, and the queueing and
 * ownership rules of the semaphore. The threaded tests first take the only permit, then start
 * waiters and poll `waiting()` until each is queued, so the outcome does not depend on scheduling.
 * Dropping the held permit then sets the queue moving, and joining the threads makes the final
 * counts stable.
 */
#include "core/util/semaphore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"

namespace kivo_core::util {
namespace {

using testing::ElementsAre;

TEST(VerifyParallelPermits, ReadsAPlusDecimalAndFallsBackToTwo) {
    struct Case {
        std::optional<std::string_view> text;
        std::uint64_t permits;
    };
    // Trimming touches only the ends: " 4\n" gives 4, while the inner space of "3 4" fails the
    // parse and gives the default 2.
    const Case cases[] = {
        {std::nullopt, 2},
        {"0", 1},
        {"+3", 3},
        {" 4\n", 4},
        {"-1", 2},
        {"abc", 2},
        {"", 2},
        {"+", 2},
        {"3 4", 2},
        {"18446744073709551615", Semaphore::kMaxPermits},  // above the bound: clamped
        {"18446744073709551616", 2},                       // not a 64-bit number at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify_parallel_permits(c.text), c.permits) << c.text.value_or("<unset>");
    }
}

// Needs to make the process's first call of `verify_semaphore`, because the count is fixed there:
// " +5 " gives 5, and the later "1" changes nothing.
TEST(VerifySemaphore, IsOneSemaphoreWithThePermitsReadAtItsFirstUse) {
    kivo_test::ScopedEnv env;
    env.set("KIVO_VERIFY_PARALLEL", " +5 ");
    Semaphore& first = verify_semaphore();
    env.set("KIVO_VERIFY_PARALLEL", "1");
    EXPECT_EQ(&verify_semaphore(), &first);
    EXPECT_EQ(first.available(), 5u);
    {
        auto permit = first.try_acquire();
        ASSERT_TRUE(permit);
        EXPECT_EQ(first.available(), 4u);
    }
    EXPECT_EQ(first.available(), 5u);
}

TEST(Semaphore, ServesWaitersInArrivalOrder) {
    Semaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);

    Mutex mu{"order lock"};
    std::vector<std::string> order;
    std::vector<std::jthread> waiters;
    for (std::string name : {"a", "b", "c"}) {
        // The next thread starts only once this one is queued (counts 1, 2, 3), which fixes the
        // arrival order.
        const std::size_t ahead = sem.waiting();
        waiters.emplace_back([&, name] {
            auto permit = sem.acquire({});
            ASSERT_TRUE(permit);
            // Declared after the permit, so the name is recorded before the permit goes back and
            // `order` shows the order of the grants.
            MutexLock lock(mu);
            order.push_back(name);
        });
        ASSERT_TRUE(kivo_test::eventually([&] { return sem.waiting() == ahead + 1; }));
    }
    held.reset();
    for (auto& w : waiters) w.join();

    EXPECT_THAT(order, ElementsAre("a", "b", "c"));
    EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, TryAcquireNeverOvertakesAQueuedWaiter) {
    Semaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    // The waiter keeps its permit until the check below is made: a permit it gave back
    // before then would rightly be free again.
    std::atomic<bool> checked = false;
    std::jthread waiter([&] {
        auto permit = sem.acquire({});
        EXPECT_TRUE(permit);
        while (!checked) std::this_thread::yield();
    });
    ASSERT_TRUE(kivo_test::eventually([&] { return sem.waiting() == 1; }));

    // The freed permit belongs to the waiter whether or not it has woken yet.
    held.reset();
    // Refused either way: a waiter still asleep keeps the queue non-empty, and one that has woken
    // holds the only permit.
    EXPECT_FALSE(sem.try_acquire());
    checked = true;
    waiter.join();
    EXPECT_TRUE(sem.try_acquire());
}

TEST(Semaphore, AWaiterThatGivesUpLeavesTheQueueAndLetsTheNextOneIn) {
    Semaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    // The only permit is held, so this call times out, and its ticket must not stay behind to
    // block later waiters.
    EXPECT_EQ(sem.acquire({}, no_wait).error(), WaitError::timed_out);
    EXPECT_EQ(sem.waiting(), 0u);

    std::stop_source first_stop;
    std::jthread first(
        [&] { EXPECT_EQ(sem.acquire(first_stop.get_token()).error(), WaitError::stopped); });
    ASSERT_TRUE(kivo_test::eventually([&] { return sem.waiting() == 1; }));
    // The permit is a temporary, given back at the end of the statement, so one is free again
    // after the join.
    std::jthread second([&] { EXPECT_TRUE(sem.acquire({})); });
    ASSERT_TRUE(kivo_test::eventually([&] { return sem.waiting() == 2; }));

    first_stop.request_stop();
    first.join();
    // Only the stopped waiter's ticket is gone; the second is still blocked by `held`.
    EXPECT_EQ(sem.waiting(), 1u);
    held.reset();
    second.join();
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.waiting(), 0u);
}

TEST(Semaphore, PermitsAreGivenBackOnceWhenMovedOrDropped) {
    Semaphore sem(2);
    auto a = sem.try_acquire();
    auto b = sem.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(sem.try_acquire());
    // The optional `a` still contains a permit object, but one without an owner, so resetting it
    // releases nothing.
    Semaphore::Permit moved = std::move(*a);
    a.reset();  // a moved-from permit holds nothing
    EXPECT_EQ(sem.available(), 0u);
    moved = std::move(*b);  // the permit it held goes back
    EXPECT_EQ(sem.available(), 1u);
    // `b` was emptied by the move; a second release here would show 2 instead of 1.
    b.reset();
    EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, HoldsAtMostItsBound) {
    // The largest 64-bit value, 2^64 - 1, is cut to 2^61 - 1 by the constructor.
    Semaphore sem(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(sem.available(), Semaphore::kMaxPermits);
}

}  // namespace
}  // namespace kivo_core::util
