/*
 * Exercises the watch channel through its public calls: what counts as seen, when a send is
 * refused and how a wait ends. Calls with `no_wait` just look, so an expected timeout comes back
 * at once. Calls without a deadline count on a value, a departed sender or a stop to return.
 */
#include "core/util/watch.h"

#include <gtest/gtest.h>

#include <thread>

namespace kivo_core::util {
namespace {

TEST(Watch, ReaderThatMissedTwoValuesSeesOnlyTheSecond) {
    auto [tx, rx] = watch<int>(0);
    EXPECT_EQ(rx.version(), 0u);
    EXPECT_EQ(rx.changed({}, no_wait), std::unexpected(WaitError::timed_out));  // initial is seen
    tx.send(1);
    tx.send(2);
    EXPECT_EQ(rx.version(), 2u);
    EXPECT_EQ(rx.changed({}), 2);
    EXPECT_EQ(rx.changed({}, no_wait), std::unexpected(WaitError::timed_out));

    auto late = tx.subscribe();  // has seen 2 already
    EXPECT_EQ(late.changed({}, no_wait), std::unexpected(WaitError::timed_out));
    tx.send(3);
    // `get` marks version 3 as seen for `late` alone; `rx` keeps its own mark and still finds the
    // 3 below.
    EXPECT_EQ(late.get(), 3);
    EXPECT_EQ(late.changed({}, no_wait), std::unexpected(WaitError::timed_out));
    EXPECT_EQ(rx.changed({}), 3);
}

TEST(Watch, SendIfReceivedKeepsTheValueOnceEveryReaderIsGone) {
    auto [tx, rx] = watch<int>(0);
    {
        WatchReceiver<int> copy = rx;
        WatchReceiver<int> moved = std::move(rx);
        EXPECT_TRUE(tx.send_if_received(1));
        EXPECT_EQ(copy.get(), 1);
        // The move left `rx` empty, so it subscribes afresh: three readers are counted here, and
        // one once the block ends.
        rx = tx.subscribe();
    }
    EXPECT_TRUE(tx.send_if_received(2));  // the reader assigned back is still alive
    EXPECT_EQ(rx.get(), 2);
    rx = WatchReceiver<int>();
    EXPECT_FALSE(tx.send_if_received(3));
    auto late = tx.subscribe();
    EXPECT_EQ(late.get(), 2);
    EXPECT_EQ(late.version(), 2u);
}

TEST(Watch, SenderGoneEndsWaitsAfterTheLastUnseenValue) {
    auto [tx, rx] = watch<int>(0);
    tx.send(5);
    // Assigning an empty sender releases the old state first, while version 1 is still unseen by
    // `rx`.
    tx = WatchSender<int>();
    EXPECT_EQ(rx.changed({}), 5);
    EXPECT_EQ(rx.changed({}), std::unexpected(WaitError::closed));
    EXPECT_EQ(rx.get(), 5);  // the last value stays readable
}

TEST(Watch, WaitForAConditionOrTheSenderGoing) {
    // The exit-confirmation pattern: true, or the sender gone, both mean "ended".
    {
        auto [tx, rx] = watch<bool>(false);
        std::jthread t([&tx] {
            tx.send(false);
            tx.send(true);
        });
        EXPECT_EQ(rx.wait_for([](bool b) { return b; }, {}), true);
    }
    {
        auto [tx, rx] = watch<bool>(false);
        std::jthread t([&tx] { tx = WatchSender<bool>(); });
        EXPECT_EQ(rx.wait_for([](bool b) { return b; }, {}), std::unexpected(WaitError::closed));
    }
    {
        auto [tx, rx] = watch<bool>(true);
        EXPECT_EQ(rx.wait_for([](bool b) { return b; }, {}, no_wait), true);  // already holds
        tx.send(false);
        EXPECT_EQ(rx.wait_for([](bool b) { return b; }, {}, no_wait),
                  std::unexpected(WaitError::timed_out));
        std::stop_source stop;
        // The stop may land before or during the wait; both orders must end as `stopped`.
        std::jthread t([&] { stop.request_stop(); });
        EXPECT_EQ(rx.wait_for([](bool b) { return b; }, stop.get_token()),
                  std::unexpected(WaitError::stopped));
    }
}

}  // namespace
}  // namespace kivo_core::util
