#include "core/util/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "core/util/oneshot.h"
#include "tests/support/process_group.h"

namespace kivo_core::util {
namespace {

TEST(Channel, DeliversInOrderThenClosedOnceEverySenderIsGone) {
    auto [tx, rx] = channel<int>(4);
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1, {}));
    ASSERT_TRUE(tx2.send(2, {}));
    { Sender<int> gone = std::move(tx); }
    ASSERT_TRUE(tx2.send(3, {}));
    EXPECT_EQ(rx.recv({}, no_wait), 1);
    tx2 = Sender<int>();  // the last sender: what is queued still comes out
    EXPECT_EQ(rx.recv({}), 2);
    EXPECT_EQ(rx.recv({}), 3);
    EXPECT_EQ(rx.recv({}), std::unexpected(WaitError::closed));
    EXPECT_EQ(rx.recv({}), std::unexpected(WaitError::closed));
}

TEST(Channel, ReceiverWaitingWhileLastSenderDropsWakesClosed) {
    auto [tx, rx] = channel<int>(4);
    std::jthread t([&rx] { EXPECT_EQ(rx.recv({}), std::unexpected(WaitError::closed)); });
    tx = Sender<int>();
}

TEST(Channel, OfferNeverWaitsAndSaysWhyItDropped) {
    auto [tx, rx] = channel<int>(1);
    EXPECT_EQ(tx.offer(1), Offer::sent);
    EXPECT_EQ(tx.offer(2), Offer::full);  // returns at once; no receiver activity needed
    EXPECT_EQ(rx.recv({}), 1);
    EXPECT_EQ(rx.recv({}, no_wait), std::unexpected(WaitError::timed_out));
    EXPECT_FALSE(tx.closed());
    rx = Receiver<int>();
    EXPECT_TRUE(tx.closed());
    EXPECT_EQ(tx.offer(3), Offer::closed);
    EXPECT_EQ(tx.send(4, {}), std::unexpected(WaitError::closed));
    EXPECT_EQ(Sender<int>().offer(1), Offer::closed);

    auto [utx, urx] = unbounded_channel<int>();
    for (int i = 0; i < 10'000; ++i) ASSERT_EQ(utx.offer(i), Offer::sent);
    EXPECT_EQ(urx.size(), 10'000u);
}

// A closed receiver hands over what was queued, and every send after it fails: an item is
// either taken or its sender told.
TEST(Channel, CloseHandsOverWhatWasQueuedAndRefusesLaterSends) {
    auto [tx, rx] = channel<int>(2);
    ASSERT_TRUE(tx.send(1, {}));
    ASSERT_TRUE(tx.send(2, {}));
    std::jthread waiting([&tx] { EXPECT_EQ(tx.send(3, {}), std::unexpected(WaitError::closed)); });
    EXPECT_EQ(rx.close(), (std::deque<int>{1, 2}));
    waiting.join();
    EXPECT_TRUE(tx.closed());
    EXPECT_EQ(tx.offer(4), Offer::closed);
    EXPECT_EQ(rx.recv({}, no_wait), std::unexpected(WaitError::closed));
    EXPECT_TRUE(rx.close().empty());
}

TEST(Channel, SendWaitsForRoom) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.send(1, {}));
    EXPECT_EQ(tx.send(2, {}, no_wait), std::unexpected(WaitError::timed_out));
    std::jthread t([&tx] { EXPECT_TRUE(tx.send(2, {})); });
    EXPECT_EQ(rx.recv({}), 1);
    EXPECT_EQ(rx.recv({}), 2);
}

TEST(Channel, SenderWaitingForRoomWakesClosedWhenReceiverGoes) {
    auto [tx, rx] = channel<std::shared_ptr<int>>(1);
    auto item = std::make_shared<int>(7);
    ASSERT_TRUE(tx.send(item, {}));
    std::jthread t([&tx] { EXPECT_EQ(tx.send(nullptr, {}), std::unexpected(WaitError::closed)); });
    rx = Receiver<std::shared_ptr<int>>();
    t.join();
    EXPECT_EQ(item.use_count(), 1);  // queued items die with the receiver
}

TEST(Channel, DroppedReceiverDropsQueuedReplyHandles) {
    // A queued request carries the sender of its reply: the requester must learn that nobody
    // will answer when the queue's reader goes away.
    auto [tx, rx] = channel<OneshotSender<int>>(4);
    auto [reply_tx, reply_rx] = oneshot<int>();
    ASSERT_TRUE(tx.send(std::move(reply_tx), {}));
    rx = Receiver<OneshotSender<int>>();
    EXPECT_EQ(reply_rx.recv({}), std::unexpected(WaitError::closed));
}

TEST(Channel, StopWakesWaitsAndBlocksFurtherSends) {
    auto [tx, rx] = channel<int>(1);
    std::stop_source stop;
    std::jthread t([&] { EXPECT_EQ(rx.recv(stop.get_token()), std::unexpected(WaitError::stopped)); });
    stop.request_stop();
    t.join();
    // There is room, yet a stopped caller sends nothing.
    EXPECT_EQ(tx.send(1, stop.get_token()), std::unexpected(WaitError::stopped));
    EXPECT_EQ(rx.size(), 0u);
}

TEST(Channel, ManyProducersLoseNothingAndKeepEachProducersOrder) {
    constexpr int kProducers = 4;
    constexpr int kEach = 5'000;
    auto [tx, rx] = channel<std::pair<int, int>>(8);
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, tx = tx] mutable {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}, {}));
        });
    }
    tx = Sender<std::pair<int, int>>();
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto item = rx.recv({})) {
        auto [p, i] = *item;
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
        ++total;
    }
    EXPECT_EQ(total, kProducers * kEach);
}

TEST(Channel, SendersThatGiveUpNeverStrandTheOthers) {
    // Each freed slot wakes one waiting sender: one that leaves (stopped, out of time) without
    // taking it must not leave the others asleep beside a free slot.
    constexpr int kSenders = 8;
    constexpr int kEach = 300;
    auto [tx, rx] = channel<int>(1);
    std::vector<std::stop_source> quitters(kSenders / 2);
    std::vector<std::jthread> senders;
    for (int p = 0; p < kSenders; ++p) {
        senders.emplace_back([p, &quitters, tx = tx] mutable {
            const bool quitter = p < kSenders / 2;
            for (int i = 0; i < kEach; ++i) {
                if (quitter) {
                    // Short deadlines and a stop half-way: these leave while others wait.
                    (void)tx.send(p, quitters[p].get_token(), deadline_in(std::chrono::microseconds(50)));
                } else {
                    ASSERT_TRUE(tx.send(p, {}));
                }
            }
        });
    }
    tx = Sender<int>();
    std::vector<int> got(kSenders, 0);
    for (int total = 0;; ++total) {
        if (total == kEach) {
            for (auto& q : quitters) q.request_stop();
        }
        auto item = rx.recv({}, deadline_in(kivo_test::kReadyLimit));
        if (!item) {
            ASSERT_EQ(item.error(), WaitError::closed) << "a sender was left waiting beside room";
            break;
        }
        ++got[*item];
    }
    for (int p = kSenders / 2; p < kSenders; ++p) EXPECT_EQ(got[p], kEach) << "sender " << p;
}

TEST(Channel, TakeWhileMovesTheWaitingRunInOrderAndWakesASenderPerFreedSlot) {
    auto [tx, rx] = channel<int>(3);
    std::vector<int> out;
    EXPECT_EQ(rx.take_while(out, 8, [](int) { return true; }), 0u);  // never waits
    for (int i : {1, 2, -3}) ASSERT_TRUE(tx.send(i, {}));
    // Stops before the first refused item, which stays queued.
    EXPECT_EQ(rx.take_while(out, 8, [](int v) { return v > 0; }), 2u);
    EXPECT_EQ(out, (std::vector<int>{1, 2}));
    EXPECT_EQ(rx.recv({}, no_wait), -3);

    // A full queue with more senders waiting than one take frees: each freed slot lets one
    // sender in, and the rest go on waiting for the next take.
    for (int i : {10, 11, 12}) ASSERT_TRUE(tx.send(i, {}));
    std::vector<std::jthread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([tx = tx, i] mutable { EXPECT_TRUE(tx.send(100 + i, {})); });
    }
    tx = Sender<int>();
    // Time for the four to block on the full queue; were one still on its way, it would find
    // room by itself and the check below would only be weaker, never wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out.clear();
    EXPECT_EQ(rx.take_while(out, 2, [](int) { return true; }), 2u);
    EXPECT_EQ(out, (std::vector<int>{10, 11}));
    // No receive in between: only the take's own wake-ups can fill the two slots again.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rx.size() < 3 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(rx.size(), 3u) << "a sender was left waiting beside room";
    std::vector<int> rest;
    while (auto item = rx.recv({}, deadline_in(std::chrono::seconds(20)))) rest.push_back(*item);
    ASSERT_EQ(rest.size(), 5u);
    EXPECT_EQ(rest.front(), 12);
    std::sort(rest.begin() + 1, rest.end());
    EXPECT_EQ(rest, (std::vector<int>{12, 100, 101, 102, 103}));
}

}  // namespace
}  // namespace kivo_core::util
