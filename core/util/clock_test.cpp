/*
 * Checks the clock from two sides: a ManualClock, which moves only when the test moves it and so
 * allows exact comparisons, and the system clock, where only bounds and early returns can be
 * checked. The epoch helpers read the clock passed to them, or a default one when called without
 * an argument. The sleep tests share one result rule: true when the wait ran its full length,
 * false when a stop ended it.
 */
#include "core/util/clock.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

namespace kivo_core::util {
namespace {

using namespace std::chrono;

TEST(Clock, EpochHelpersTruncateAndClampBeforeTheEpoch) {
    // The 999 µs are cut off, not rounded up, so the millisecond count ends in 456; the second
    // count drops the 456 ms as well.
    ManualClock clock(WallTime{seconds{1'700'000'123} + milliseconds{456} + microseconds{999}});
    EXPECT_EQ(now_epoch_ms(clock), 1'700'000'123'456);
    EXPECT_EQ(now_unix(clock), 1'700'000'123u);
    EXPECT_EQ(now_epoch_secs_text(clock), "1700000123");

    clock.set_wall(WallTime{} - seconds{5});
    EXPECT_EQ(now_epoch_ms(clock), 0);
    EXPECT_EQ(now_unix(clock), 0u);
    EXPECT_EQ(now_epoch_secs_text(clock), "0");

    clock.set_wall(WallTime{});
    EXPECT_EQ(now_epoch_secs_text(clock), "0");
}

TEST(Clock, ManualClockMovesBothClocksOnlyWhenAdvanced) {
    ManualClock clock;
    MonoTime m0 = clock.mono_now();
    int64_t w0 = now_epoch_ms(clock);
    EXPECT_EQ(clock.mono_now(), m0);
    clock.advance(milliseconds{1500});
    EXPECT_EQ(clock.mono_now() - m0, milliseconds{1500});
    EXPECT_EQ(now_epoch_ms(clock) - w0, 1500);
}

TEST(Clock, ManualSleepsPassInstantlyAndMoveTheClock) {
    ManualClock clock;
    const MonoTime m0 = clock.mono_now();
    EXPECT_TRUE(clock.sleep_for(hours{2}, {}));
    EXPECT_EQ(clock.mono_now() - m0, hours{2});
    // A time already reached is a deadline that has passed; a later one has none.
    EXPECT_EQ(clock.steady_time_of(clock.mono_now()), MonoTime::min());
    EXPECT_EQ(clock.steady_time_of(clock.mono_now() + nanoseconds{1}), std::nullopt);

    std::stop_source stop;
    stop.request_stop();
    // A refused sleep must not move the clock: it stays two hours after m0, without the extra
    // minute.
    EXPECT_FALSE(clock.sleep_for(seconds{60}, stop.get_token()));
    EXPECT_EQ(clock.mono_now() - m0, hours{2});
}

TEST(Clock, SystemSleepEndsAtOnceOnStop) {
    std::stop_source stop;
    // The stop may land before the sleep begins or during it, and both must give false. The source
    // is declared first so that it outlives the thread that refers to it.
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_FALSE(system_clock().sleep_for(hours{1}, stop.get_token()));
    EXPECT_TRUE(system_clock().sleep_for(nanoseconds{0}, {}));
    const MonoTime t = system_clock().mono_now();
    EXPECT_EQ(system_clock().steady_time_of(t), t);
}

TEST(SleepUnlessStopped, ReturnsAtOnceWhenStopped) {
    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_FALSE(sleep_unless_stopped(hours(1), stop.get_token()));
    EXPECT_TRUE(sleep_unless_stopped(1ms, {}));
    // The program's sleeper is this function.
    const Sleeper sleeper = sleep_unless_stopped;
    EXPECT_TRUE(sleeper(1ms, {}));
}

TEST(Clock, SystemClockIsAfterTheEpoch) {
    EXPECT_GT(now_epoch_ms(), 1'600'000'000'000);
    EXPECT_EQ(now_epoch_secs_text(), std::to_string(now_unix()).substr(0, now_epoch_secs_text().size()));
}

}  // namespace
}  // namespace kivo_core::util
