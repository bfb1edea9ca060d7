#include "core/util/clock.h"

#include <gtest/gtest.h>

namespace kivo_core::util {
namespace {

using namespace std::chrono;

TEST(Clock, EpochHelpersTruncateAndClampBeforeTheEpoch) {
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

TEST(Clock, SystemClockIsAfterTheEpoch) {
    EXPECT_GT(now_epoch_ms(), 1'600'000'000'000);
    EXPECT_EQ(now_epoch_secs_text(), std::to_string(now_unix()).substr(0, now_epoch_secs_text().size()));
}

}  // namespace
}  // namespace kivo_core::util
