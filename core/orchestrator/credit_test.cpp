/*
 * Exercises the usage window with explicit times instead of a clock, so each boundary is hit to
 * the millisecond. The window tests follow pruning, saturation, peaks and pauses, and some read or
 * set the public fields directly to reach states the methods don't expose. Two tables cover the
 * hint and budget parsers.
 */
#include "core/orchestrator/credit.h"

#include <gtest/gtest.h>

namespace kivo_core::orchestrator {
namespace {

constexpr int64_t T = 1'700'000'000'000;
constexpr int64_t kHour = 3'600'000;

CreditStatus open_credit(uint64_t used, uint64_t total) {
    return CreditStatus{used, total, false, std::nullopt, std::nullopt};
}

TEST(TokenWindow, EmptyWindowShowsTheBudget) {
    TokenWindow w;
    const CreditStatus s = w.status(T);
    EXPECT_EQ(s, open_credit(0, 1'000'000));
}

TEST(TokenWindow, CountsFallOutAfterFiveHoursButNotAtExactlyFive) {
    TokenWindow w;
    w.record(T, 100);
    w.record(T + kHour, 50);
    // A zero count adds no entry, so the size below is 2, not 3.
    w.record(T + kHour, 0);
    EXPECT_EQ(w.entries.size(), 2u);
    // The cutoff is exactly T here, and an entry at the cutoff stays; one millisecond later it is
    // T + 1 and the 100 goes.
    EXPECT_EQ(w.status(T + 5 * kHour).used, 150u);
    EXPECT_EQ(w.status(T + 5 * kHour + 1).used, 50u);
    EXPECT_EQ(w.entries.size(), 1u);
}

TEST(TokenWindow, PruneSaturatesAtZero) {
    TokenWindow w;
    w.entries.emplace_back(T, 500);
    w.sum = 100;  // out of step, as after an earlier saturation
    w.prune(T + 6 * kHour);
    EXPECT_EQ(w.sum, 0u);
    EXPECT_TRUE(w.entries.empty());
}

TEST(TokenWindow, LimitPeakSetsTheTotalAndOnlyGrows) {
    TokenWindow w;
    w.record(T, 700'000);
    w.mark_limited(T, std::nullopt);
    EXPECT_EQ(w.status(T).total, 700'000u);
    w.record(T + 1, 100'000);
    EXPECT_EQ(w.status(T + 1).total, 800'000u);  // used above the peak
    w.mark_limited(T + 2, std::nullopt);
    EXPECT_EQ(w.limit_peak, 800'000u);
    // A later limit at a smaller sum keeps the peak.
    w.record(T + 6 * kHour, 10);
    // The cutoff is now T + 1 h, so both earlier counts are gone and the sum is 10, below the
    // stored peak.
    w.mark_limited(T + 6 * kHour, std::nullopt);
    EXPECT_EQ(w.limit_peak, 800'000u);
    EXPECT_EQ(w.status(T + 6 * kHour).total, 800'000u);
}

TEST(TokenWindow, LimitLastsTheCooldownAndKeepsAnEarlierHint) {
    TokenWindow w;
    w.mark_limited(T, "5pm");
    EXPECT_FALSE(w.limit_peak);  // nothing recorded: no peak
    EXPECT_EQ(w.status(T + 1'799'999),
              (CreditStatus{0, 1'000'000, true, T + 1'800'000, "5pm"}));
    // A second limit restarts the cooldown from its own time, moving the end ten milliseconds
    // later.
    w.mark_limited(T + 10, std::nullopt);
    EXPECT_EQ(w.status(T + 11).reset_hint, "5pm");
    EXPECT_EQ(w.status(T + 11).limited_until, T + 10 + 1'800'000);

    // Past its end the status already shows the pause over; the flag stays until expiry.
    const int64_t end = T + 10 + 1'800'000;
    EXPECT_EQ(w.status(end), open_credit(0, 1'000'000));
    EXPECT_TRUE(w.limited);
    EXPECT_FALSE(w.expire(end - 1));
    EXPECT_TRUE(w.expire(end));
    EXPECT_FALSE(w.limited);
    EXPECT_FALSE(w.reset_hint);
    // Expiry leaves the end time in place; with the flag cleared, the next call has nothing to end
    // and returns false.
    EXPECT_EQ(w.limited_until, end);
    EXPECT_FALSE(w.expire(end + 1));
}

TEST(TokenWindow, TotalIsNeverZero) {
    TokenWindow w(1);
    EXPECT_EQ(w.status(T).total, 1u);
    // Usage of 40 exceeds the budget of 1, so the total rises to the usage.
    w.record(T, 40);
    EXPECT_EQ(w.status(T).total, 40u);
}

// The pattern needs a digit after the word, so "reset later" gives no hint.
TEST(ResetHint, FindsTheFirstResetTime) {
    const struct {
        const char* text;
        std::optional<std::string> hint;
    } cases[] = {
        {"limit reached; resets 5pm", "5pm"},
        {"Resets at 10:30 am (UTC)", "10:30 am"},
        {"RESET 7", "7"},
        {"reset later", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(reset_hint(c.text), c.hint) << c.text;
}

// Blanks are not trimmed, so " 500000" falls back to the default, as does 2^64, which doesn't fit
// in 64 bits.
TEST(CreditBudget, ParsesTheRawSetting) {
    const struct {
        std::optional<std::string> raw;
        uint64_t budget;
    } cases[] = {
        {std::nullopt, 1'000'000}, {"250000", 250'000},     {"+42", 42},
        {"0", 1},                  {" 500000", 1'000'000},  {"500000 ", 1'000'000},
        {"", 1'000'000},           {"+", 1'000'000},        {"-5", 1'000'000},
        {"1e6", 1'000'000},        {"18446744073709551616", 1'000'000},
    };
    for (const auto& c : cases) EXPECT_EQ(credit_budget(c.raw), c.budget) << c.raw.value_or("(unset)");
}

}  // namespace
}  // namespace kivo_core::orchestrator
