/*
 * Exercises select over channels, oneshots, watches and intervals, checking which index it returns
 * and that the item stays with its input until the caller takes it. A typical test makes one input
 * ready, selects, then consumes from that input, because an unconsumed input would be reported
 * again. An empty stop token and an empty deadline mean waiting without limit, while no_wait turns
 * select into a single look.
 */
#include "core/util/select.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "core/util/channel.h"
#include "core/util/interval.h"
#include "core/util/oneshot.h"
#include "core/util/watch.h"

namespace kivo_core::util {
namespace {

using namespace std::chrono_literals;

TEST(Select, ReportsTheReadyInputAndLeavesItsItemInPlace) {
    auto [atx, arx] = channel<int>(4);
    auto [btx, brx] = unbounded_channel<std::string>();
    ASSERT_TRUE(btx.send("b", {}));
    EXPECT_EQ(select({}, {}, arx, brx), 1u);
    EXPECT_EQ(select({}, {}, arx, brx), 1u);  // nothing taken yet
    EXPECT_EQ(brx.recv({}), "b");
    // Both senders are still alive, so the empty inputs give timed_out rather than closed.
    EXPECT_EQ(select({}, no_wait, arx, brx), std::unexpected(WaitError::timed_out));
}

TEST(Select, StartsFromARandomInput) {
    auto [atx, arx] = channel<int>(1);
    auto [btx, brx] = channel<int>(1);
    auto [ctx, crx] = channel<int>(1);
    ASSERT_TRUE(atx.send(1, {}) && btx.send(2, {}) && ctx.send(3, {}));
    std::set<size_t> chosen;
    // Stops as soon as all three indices have been seen. Nothing is received, so all inputs stay
    // ready and only the random start decides the result.
    for (int i = 0; i < 300 && chosen.size() < 3; ++i) chosen.insert(*select({}, {}, arx, brx, crx));
    EXPECT_EQ(chosen, (std::set<size_t>{0, 1, 2}));
}

TEST(Select, ClosedInputsAreReportedOnceThenSkipped) {
    auto [atx, arx] = channel<int>(1);
    auto [btx, brx] = channel<int>(1);
    // Replacing the only sender with an empty one closes the channel. The closure makes the input
    // ready until recv reports it; after that select skips it.
    atx = Sender<int>();
    EXPECT_EQ(select({}, {}, arx, brx), 0u);
    EXPECT_EQ(arx.recv({}), std::unexpected(WaitError::closed));
    EXPECT_EQ(select({}, no_wait, arx, brx), std::unexpected(WaitError::timed_out));
    btx = Sender<int>();
    EXPECT_EQ(select({}, {}, arx, brx), 1u);
    EXPECT_EQ(brx.recv({}), std::unexpected(WaitError::closed));
    EXPECT_EQ(select({}, {}, arx, brx), std::unexpected(WaitError::closed));
}

TEST(Select, StopWakesTheWait) {
    auto [tx, rx] = channel<int>(1);
    std::stop_source stop;
    // The stop may come before or during the wait; both must give `stopped`. The sender stays
    // alive, so nothing else can end this select.
    std::jthread t([&] { stop.request_stop(); });
    EXPECT_EQ(select(stop.get_token(), {}, rx), std::unexpected(WaitError::stopped));
}

TEST(Select, MixesOneshotWatchAndTick) {
    ManualClock clock;
    Interval tick(clock, 1s);
    auto [otx, orx] = oneshot<int>();
    auto [wtx, wrx] = watch<int>(0);
    // A new interval is due at once, and the manual clock then stands still, so once poll takes
    // this tick no other comes until advance.
    ASSERT_EQ(select({}, {}, orx, wrx, tick), 2u);
    ASSERT_TRUE(tick.poll());
    EXPECT_EQ(select({}, no_wait, orx, wrx, tick), std::unexpected(WaitError::timed_out));
    std::jthread t([&] { wtx.send(5); });
    EXPECT_EQ(select({}, {}, orx, wrx, tick), 1u);
    // Marks the value as seen; otherwise the watch would stay ready and compete with the oneshot
    // in the next select.
    EXPECT_EQ(wrx.changed({}), 5);
    otx.send(9);
    EXPECT_EQ(select({}, {}, orx, wrx, tick), 0u);
    EXPECT_EQ(orx.recv({}), 9);
    clock.advance(1s);
    EXPECT_EQ(select({}, {}, orx, wrx, tick), 2u);
}

TEST(Select, QueuesOfDifferentCapacitiesLoseNothingUnderLoad) {
    constexpr int kEach = 3'000;
    auto [tx1, rx1] = channel<int>(1);
    auto [tx2, rx2] = channel<int>(64);
    auto [tx3, rx3] = unbounded_channel<int>();
    std::vector<std::jthread> producers;
    // Each producer owns its sender, so its channel closes when the producer is done, and the loop
    // below ends once all three closures have been received.
    auto produce = [](Sender<int> tx) {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(i, {}));
    };
    producers.emplace_back(produce, std::move(tx1));
    producers.emplace_back(produce, std::move(tx2));
    producers.emplace_back(produce, std::move(tx3));
    std::vector<int> next(3, 0);
    for (;;) {
        auto ready = select({}, {}, rx1, rx2, rx3);
        if (!ready) {
            ASSERT_EQ(ready.error(), WaitError::closed);
            break;
        }
        Receiver<int>* rxs[] = {&rx1, &rx2, &rx3};
        // No waiting is needed: this thread is the only receiver, so what select saw is still
        // there. A closure also arrives this way, once per channel.
        auto item = rxs[*ready]->recv({}, no_wait);
        if (!item) {
            ASSERT_EQ(item.error(), WaitError::closed);
            continue;
        }
        // Each channel carries 0, 1, 2 and so on, so comparing with the next expected number
        // catches lost, repeated and reordered items.
        ASSERT_EQ(*item, next[*ready]);
        ++next[*ready];
    }
    EXPECT_EQ(next, (std::vector<int>{kEach, kEach, kEach}));
}

}  // namespace
}  // namespace kivo_core::util
