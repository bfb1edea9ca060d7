#include "core/util/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivo_core::util {
namespace {

using namespace std::chrono_literals;

TEST(ParseDurationSetting, ReadsTrimmedCountsAndRefusesWhatDoesNotFit) {
    // 9223372036854775807 s is the largest duration; 153722867280912930 minutes is the most
    // that still fits after × 60.
    const std::pair<std::string, std::optional<std::chrono::seconds>> minutes[] = {
        {"15", 900s},
        {" +2\t", 120s},
        {"0", 0s},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"abc", std::nullopt},
        {"153722867280912930", std::chrono::seconds(9223372036854775800)},
        {"153722867280912931", std::nullopt},
        {"307445734561825861", std::nullopt},  // wraps u64 after × 60
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& [text, want] : minutes) {
        EXPECT_EQ(parse_duration_setting(text, 60s), want) << text;
    }
    EXPECT_EQ(parse_duration_setting("9223372036854775807", 1s),
              std::chrono::seconds(9223372036854775807));
    EXPECT_EQ(parse_duration_setting("9223372036854775808", 1s), std::nullopt);
}

}  // namespace
}  // namespace kivo_core::util
