#include "core/util/broadcast.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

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
