/*
 * Pins down a channel that carries one value from a sender to a receiver. The cases cover either
 * end going away: a dropped sender ends the wait as closed, and a dropped receiver makes send
 * report false. They also cover a wait ended by a deadline or a stop, and a task aborted while it
 * may be waiting.
 */
#include "core/util/oneshot.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/util/channel.h"
#include "core/util/task.h"

namespace kivo_core::util {
namespace {

TEST(Oneshot, GivesTheValueOnce) {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_FALSE(tx.closed());
    EXPECT_TRUE(tx.send("ok"));
    EXPECT_TRUE(tx.closed());       // used up
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(rx.recv({}), "ok");
    EXPECT_EQ(rx.recv({}), std::unexpected(WaitError::closed));
}

TEST(Oneshot, SenderDroppedWithoutValueWakesTheWaiterClosed) {
    auto [tx, rx] = oneshot<int>();
    // The thread is declared after rx, so it is joined before the receiver it refers to is
    // destroyed.
    std::jthread t([&rx] { EXPECT_EQ(rx.recv({}), std::unexpected(WaitError::closed)); });
    tx = OneshotSender<int>();
}

TEST(Oneshot, SendToAGoneReceiverIsDiscarded) {
    auto [tx, rx] = oneshot<int>();
    rx = OneshotReceiver<int>();
    EXPECT_TRUE(tx.closed());
    EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, WaitEndsOnDeadlineOrStop) {
    auto [tx, rx] = oneshot<int>();
    // Nothing was sent and the sender is still alive, so only the deadline can end this wait.
    EXPECT_EQ(rx.recv({}, no_wait), std::unexpected(WaitError::timed_out));
    std::stop_source stop;
    stop.request_stop();
    // The value is ready before the wait starts, so the next check shows that a requested stop
    // wins over it.
    ASSERT_TRUE(tx.send(1));
    EXPECT_EQ(rx.recv(stop.get_token()), std::unexpected(WaitError::stopped));
    EXPECT_EQ(rx.recv({}), 1);  // the stop did not eat the value
}

TEST(Oneshot, AbortedTaskWaitingOnItSendsNothingAfterwards) {
    auto [reply_tx, reply_rx] = oneshot<int>();
    auto [out_tx, out_rx] = channel<int>(4);
    auto task = spawn("kivo_core::util::test",
                      [rx = std::move(reply_rx), out = std::move(out_tx)](std::stop_token stop) mutable {
                          // Deliberately careless: forwards whatever the wait gave.
                          auto v = rx.recv(stop);
                          // A wait that ended without a value becomes -1 here; the closed result
                          // below shows that it never reaches out_rx.
                          return out.send(v.value_or(-1), stop).has_value();
                      });
    task.abort();
    EXPECT_EQ(task.join({}), false);
    EXPECT_FALSE(reply_tx.send(42));  // the task and its receiver are gone
    EXPECT_EQ(out_rx.recv({}), std::unexpected(WaitError::closed));
}

}  // namespace
}  // namespace kivo_core::util
