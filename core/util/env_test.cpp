#include "core/util/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivo_core::util {
namespace {

using namespace std::chrono_literals;

TEST(ParseDurationSetting, ReadsTrimmedCountsAndSaturatesWhatIsTooLong) {
    constexpr auto kCeiling = kLongestDurationSetting;
    const std::pair<std::string, std::optional<std::chrono::seconds>> minutes[] = {
        {"15", 900s},
        {" +2\t", 120s},
        {"0", 0s},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"abc", std::nullopt},
        {"52560000", kCeiling},  // a century of minutes exactly
        {"52560001", kCeiling},
        {"153722867280912930", kCeiling},  // the most minutes that fit in seconds
        {"307445734561825861", kCeiling},  // wraps u64 after × 60
        {"18446744073709551616", kCeiling},  // past u64 itself
    };
    for (const auto& [text, want] : minutes) {
        EXPECT_EQ(parse_duration_setting(text, 60s), want) << text;
    }
    EXPECT_EQ(parse_duration_setting("9223372036854775807", 1s), kCeiling);
    EXPECT_EQ(parse_duration_setting("3600", 1s), 3600s);
}

// A saturated setting is used as a wait from "now" on every clock: added to a time point and
// compared with an elapsed time, it must stay in the future instead of wrapping into the past.
TEST(ParseDurationSetting, TheCeilingNeverWrapsAClockItIsAddedTo) {
    const auto longest = *parse_duration_setting("9223372036854775807", 1s);
    const auto steady_now = std::chrono::steady_clock::now();
    EXPECT_GT(steady_now + longest, steady_now);
    const auto wall_now = std::chrono::system_clock::now();
    EXPECT_GT(wall_now + longest, wall_now);
    const std::chrono::nanoseconds waited = 1h;
    EXPECT_LT(waited, longest);
    EXPECT_FALSE(waited >= longest);
}

}  // namespace
}  // namespace kivo_core::util
