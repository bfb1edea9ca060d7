/*
 * Checks the budget's arithmetic, its arrival order, giving up a wait, and the lifetime of leases,
 * each with a cap of 10. Single-threaded checks use `no_wait` to turn a wait into an immediate
 * `timed_out`; the threaded ones poll `waiting()` until a thread is queued, so that arrival order
 * is fixed before the next step.
 */
#include "core/util/byte_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_group.h"

namespace kivo_core::util {
namespace {

TEST(ByteBudget, TakesWhatFitsUnderTheCapAndALoneOversizedTakeAtOnce) {
    struct Case {
        std::string name;
        std::vector<std::uint64_t> held;  // leases taken before
        std::uint64_t want;
        bool goes;
    };
    // The cap is 10 in each case. A held 25 can be set up because a take of any size goes through
    // while nothing is taken; after it even a take of 0 must wait, since 25 is already past the
    // cap.
    const Case cases[] = {
        {"up to the cap", {}, 10, true},
        {"filling the cap", {4}, 6, true},
        {"one byte past the cap", {4}, 7, false},
        {"past the cap, nothing taken", {}, 11, true},
        {"past the cap, one byte taken", {1}, 11, false},
        {"anything, the cap full", {10}, 1, false},
        {"anything, over the cap", {25}, 1, false},
        {"nothing, over the cap", {25}, 0, false},
    };
    for (const auto& c : cases) {
        auto budget = ByteBudget::create(10);
        std::vector<ByteBudget::Lease> held;
        for (std::uint64_t bytes : c.held) {
            auto lease = budget->take(bytes, {}, no_wait);
            ASSERT_TRUE(lease) << c.name;
            held.push_back(std::move(*lease));
        }
        auto got = budget->take(c.want, {}, no_wait);
        EXPECT_EQ(got.has_value(), c.goes) << c.name;
        if (!c.goes) EXPECT_EQ(got.error(), WaitError::timed_out) << c.name;
        // Both the held leases and the one just won must go before the count can be 0; assigning
        // to `got` also replaces the error of a refused case.
        held.clear();
        got = {};
        EXPECT_EQ(budget->taken(), 0u) << c.name << ": everything given back";
    }
}

TEST(ByteBudget, AGiveBackWakesTheWaitersInArrivalOrder) {
    auto budget = ByteBudget::create(10);
    auto first = budget->take(8, {});
    ASSERT_TRUE(first);

    // The large waiter came first: the small one, which would fit now, waits behind it.
    std::optional<ByteBudget::Lease> large;
    std::jthread large_waiter([&] {
        auto lease = budget->take(6, {});
        ASSERT_TRUE(lease);
        large = std::move(*lease);
    });
    // The small waiter may start only once the large one is queued, or their order would be left
    // to the scheduler.
    ASSERT_TRUE(kivo_test::eventually([&] { return budget->waiting() == 1; }));
    std::jthread small_waiter([&] { EXPECT_TRUE(budget->take(2, {})); });
    ASSERT_TRUE(kivo_test::eventually([&] { return budget->waiting() == 2; }));
    // 8 + 1 is within the cap, so only the two tickets ahead can hold this take back.
    EXPECT_FALSE(budget->take(1, {}, no_wait)) << "no overtaking either";

    *first = ByteBudget::Lease();
    large_waiter.join();
    small_waiter.join();  // 6 + 2 fit together
    // The small waiter's lease was a temporary that ended within its own thread, so only the large
    // one's 6 bytes remain.
    EXPECT_EQ(budget->taken(), 6u);
    large.reset();
    EXPECT_EQ(budget->taken(), 0u);
}

TEST(ByteBudget, AStoppedWaiterReturnsAndLetsTheNextOneIn) {
    auto budget = ByteBudget::create(10);
    auto held = budget->take(5, {});
    ASSERT_TRUE(held);

    std::stop_source stop;
    // 5 + 9 passes the cap, so this waiter stays at the front until the stop reaches it.
    std::jthread stopped([&] { EXPECT_EQ(budget->take(9, stop.get_token()).error(), WaitError::stopped); });
    ASSERT_TRUE(kivo_test::eventually([&] { return budget->waiting() == 1; }));
    std::jthread next([&] { EXPECT_TRUE(budget->take(5, {})); });
    ASSERT_TRUE(kivo_test::eventually([&] { return budget->waiting() == 2; }));

    stop.request_stop();
    stopped.join();
    // 5 + 5 just fills the cap. No bytes are given back here, so the wake-up has to come from the
    // stopped waiter leaving the queue.
    next.join();  // it fitted all along, behind the stopped one
    EXPECT_EQ(budget->waiting(), 0u);
    EXPECT_EQ(budget->taken(), 5u);

    // A stop already requested wins even where the bytes would fit.
    EXPECT_EQ(budget->take(1, stop.get_token()).error(), WaitError::stopped);
}

TEST(ByteBudget, LeasesGiveBackOnceWhenMovedOrDroppedEvenAfterTheBudgetsLastOtherOwner) {
    auto budget = ByteBudget::create(10);
    auto a = budget->take(3, {});
    auto b = budget->take(4, {});
    ASSERT_TRUE(a && b);
    // Moving out of `*a` leaves the expected itself holding a value, an empty lease, so it can
    // still be assigned to.
    ByteBudget::Lease moved = std::move(*a);
    *a = ByteBudget::Lease();  // a moved-from lease holds nothing
    EXPECT_EQ(budget->taken(), 7u);
    // `moved` gives back its own 3 bytes before taking over the 4 of `b`: 7 - 3 = 4.
    moved = std::move(*b);  // the bytes it held go back
    EXPECT_EQ(budget->taken(), 4u);
    EXPECT_EQ(moved.bytes(), 4u);

    std::weak_ptr<ByteBudget> weak = budget;
    budget.reset();
    ASSERT_FALSE(weak.expired()) << "the lease keeps its budget";
    // Replacing the last lease that holds bytes drops the last shared owner, which destroys the
    // budget.
    moved = ByteBudget::Lease();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kivo_core::util
