/*
 * Drives parse_cap_env through a fake environment lookup and a log capture, checking the returned
 * cap and the logged warnings together. A table covers valid, zero, malformed and overflowing
 * values; a separate test covers an unset variable, which must give no cap and leave the log
 * empty.
 */
#include "core/orchestrator/cap_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/log.h"
#include "tests/support/log_capture.h"

namespace kivo_core::orchestrator {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* kVar = "KIVO_CREDIT_HARD_CAP_TOKENS";

// Answers kVar alone and reports other names as unset, so a parser that asked for the wrong
// variable would fail the valid cases.
EnvLookup only(std::optional<std::string> value) {
    return [value](const char* name) -> std::optional<std::string> {
        return std::string_view(name) == kVar ? value : std::nullopt;
    };
}

TEST(ParseCapEnv, ValidValuesAreReadTrimmedAndOthersWarnOnceWithTheRawValue) {
    const struct {
        const char* raw;
        std::optional<uint64_t> cap;
    } cases[] = {
        {"250000", 250'000},
        {" +250000 ", 250'000},
        {"\u3000" "18446744073709551615\u00a0", UINT64_MAX},  // Unicode blanks, the largest value
        {"0", std::nullopt},
        {"+0", std::nullopt},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"++1", std::nullopt},
        {"18446744073709551616", std::nullopt},  // 2^64
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        kivo_test::LogCapture logs;
        EXPECT_EQ(parse_cap_env(kVar, only(c.raw)), c.cap);
        const auto warns = logs.lines_with("HARD cap");
        if (c.cap) {
            EXPECT_THAT(warns, IsEmpty());
        } else {
            // ASSERT ends the test when no line was captured, so warns[0] is not read from an
            // empty list.
            ASSERT_THAT(warns, SizeIs(1));
            // For the value of three blanks the line must show all three, not the trimmed empty
            // text.
            EXPECT_THAT(warns[0], HasSubstr(log::format_event(
                                      log::Level::warn, "kivo_core::credit",
                                      "HARD cap выключен (0/невалидное значение)",
                                      {{"env", kVar}, {"value", c.raw}})));
        }
    }
}

TEST(ParseCapEnv, UnsetIsOffWithoutAWord) {
    kivo_test::LogCapture logs;
    EXPECT_EQ(parse_cap_env(kVar, only(std::nullopt)), std::nullopt);
    EXPECT_EQ(logs.text(), "");
}

}  // namespace
}  // namespace kivo_core::orchestrator
