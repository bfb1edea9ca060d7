#include "core/util/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kivo_core::util {
namespace {

using Err = SubscriptionError;

int next_value(Subscription<int>& s) {
    auto r = s.recv({}, no_wait);
    EXPECT_TRUE(r.has_value());
    return r ? **r : -1;
}

TEST(Broadcast, EverySubscriberGetsTheSameSharedItem) {
    Broadcast<std::string> b(4);
    auto s1 = b.subscribe();
    auto s2 = b.subscribe();
    EXPECT_EQ(b.send("hello"), 2u);
    auto a = s1.recv({});
    auto c = s2.recv({});
    ASSERT_TRUE(a && c);
    EXPECT_EQ(**a, "hello");
    EXPECT_EQ(a->get(), c->get());  // one item, not a copy per subscriber
}

TEST(Broadcast, LaggingSubscriberIsToldHowManyItMissedAndSenderNeverWaits) {
    Broadcast<int> b(2);
    auto slow = b.subscribe();
    auto fast = b.subscribe();
    for (int i = 1; i <= 5; ++i) {
        b.send(i);
        EXPECT_EQ(next_value(fast), i);
    }
    EXPECT_EQ(next_value(slow), 1);
    EXPECT_EQ(next_value(slow), 2);
    b.send(6);  // still counted as missed: the gap has not been reported yet
    auto lag = slow.recv({});
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error().kind, Err::lagged);
    EXPECT_EQ(lag.error().missed, 4u);
    EXPECT_EQ(slow.recv({}, no_wait).error().kind, Err::timed_out);
    b.send(7);  // resynced: new items arrive again
    EXPECT_EQ(next_value(slow), 7);
}

TEST(Broadcast, AWaitingSubscriberTakesItemsOnTheSendersThreadInTheirOrder) {
    Broadcast<int> b(8);
    auto sub = b.subscribe();
    Mutex mu{"test log"};
    std::vector<int> log;  // every item as the subscriber got it, taken or received
    std::atomic<int> taken = 0;
    sub.take_while_waiting([&](const int& v) {
        if (v < 0) return false;  // refused: queued and received as usual
        MutexLock lock(mu);
        log.push_back(v);
        ++taken;
        return true;
    });

    // Not waiting: the item is queued even though the subscriber would take it.
    EXPECT_EQ(b.send(100), 1u);
    EXPECT_EQ(next_value(sub), 100);
    EXPECT_EQ(taken.load(), 0);

    std::jthread reader([&] {
        for (;;) {
            auto item = sub.recv({});
            ASSERT_TRUE(item);
            if (**item < 0) return;
            MutexLock lock(mu);
            log.push_back(**item);
        }
    });
    // Sends, each item once the one before was got, until one went out while the reader
    // waited; the others it received.
    auto got = [&] {
        MutexLock lock(mu);
        return log.size();
    };
    int sent = 0;
    while (taken.load() == 0) {
        EXPECT_EQ(b.send(sent++), 1u);
        while (got() < static_cast<size_t>(sent)) std::this_thread::yield();
    }
    b.send(-1);
    reader.join();

    MutexLock lock(mu);
    ASSERT_EQ(log.size(), static_cast<size_t>(sent));
    for (int i = 0; i < sent; ++i) EXPECT_EQ(log[i], i);
}

TEST(Broadcast, CloseEndsEverySubscriptionAfterItsQueue) {
    Broadcast<int> b(4);
    auto waiting = b.subscribe();
    auto holding = b.subscribe();
    std::jthread t([&waiting] {
        auto first = waiting.recv({});
        ASSERT_TRUE(first);
        EXPECT_EQ(waiting.recv({}).error().kind, Err::closed);
    });
    b.send(1);
    b.close();
    t.join();
    EXPECT_EQ(next_value(holding), 1);
    EXPECT_EQ(holding.recv({}).error().kind, Err::closed);
    EXPECT_EQ(b.send(2), 0u);
    EXPECT_EQ(b.subscribe().recv({}).error().kind, Err::closed);
}

TEST(Broadcast, LastHandleGoneClosesAndDroppedSubscriptionsDetach) {
    auto b = std::make_unique<Broadcast<int>>(4);
    auto s = b->subscribe();
    {
        auto gone = b->subscribe();
        Broadcast<int> copy = *b;
        EXPECT_EQ(copy.subscribers(), 2u);
    }
    EXPECT_EQ(b->subscribers(), 1u);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(s.recv(stop.get_token()).error().kind, Err::stopped);
    b.reset();
    EXPECT_EQ(s.recv({}).error().kind, Err::closed);
}

}  // namespace
}  // namespace kivo_core::util
