#include "core/util/interval.h"

#include <gtest/gtest.h>

namespace kivo_core::util {
namespace {

using namespace std::chrono_literals;

TEST(Interval, FirstTickAtOnceThenOnTheGridSkippingMissedTicks) {
    ManualClock clock;
    const MonoTime start = clock.mono_now();
    Interval tick(clock, 1s);
    EXPECT_TRUE(tick.poll());
    EXPECT_FALSE(tick.poll());
    EXPECT_EQ(tick.next_tick(), start + 1s);

    clock.advance(999ms);
    EXPECT_FALSE(tick.poll());
    clock.advance(1ms);
    EXPECT_TRUE(tick.poll());

    // A pass that ran 3.5 s: one overdue tick at once, none for the seconds it missed, then
    // back on the one-second grid.
    clock.advance(3500ms);
    EXPECT_TRUE(tick.poll());
    EXPECT_FALSE(tick.poll());
    EXPECT_EQ(tick.next_tick(), start + 5s);
    clock.advance(500ms);
    EXPECT_TRUE(tick.poll());
    EXPECT_EQ(tick.next_tick(), start + 6s);
}

TEST(Interval, TickWaitsOnlyWhenNothingIsDue) {
    ManualClock clock;
    Interval tick(clock, 1s);
    EXPECT_TRUE(tick.tick({}, no_wait));
    EXPECT_EQ(tick.tick({}, no_wait), std::unexpected(WaitError::timed_out));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(tick.tick(stop.get_token()), std::unexpected(WaitError::stopped));
    clock.advance(1s);
    EXPECT_TRUE(tick.tick({}));
}

TEST(Interval, RealClockTicksWithoutHelp) {
    Interval tick(system_clock(), 1ms);
    EXPECT_TRUE(tick.tick({}));
    EXPECT_TRUE(tick.tick({}));  // waits about a millisecond on the real clock
}

}  // namespace
}  // namespace kivo_core::util
