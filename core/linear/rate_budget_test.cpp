/*
 * Checks the budget against a clock that the tests move by hand, so token counts and waits can be
 * worked out in advance. The fixture's drain helper empties the bucket down to the level a kind of
 * call may reach. The waiting tests add a sleeper that advances the same clock, which lets waits
 * of a minute or more finish at once. Real threads appear only where shared use of one budget is
 * tested.
 */
#include "core/linear/rate_budget.h"

#include <gtest/gtest.h>

#include <thread>

namespace kivo_core::linear {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

double secs(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

const RateBudgetConfig kDefault = rate_budget_config(std::nullopt);

TEST(RateBudgetConfig, ReadsRequestsPerHour) {
    // 3600 requests an hour are one per second, and a fifth of them, 720, is the reserve. The
    // structs are compared exactly, doubles included.
    const RateBudgetConfig per3600{.capacity = 3600, .refill_per_sec = 1.0, .reserve = 720,
                                   .disabled = false};
    const RateBudgetConfig off{.capacity = 1, .refill_per_sec = 0, .reserve = 0, .disabled = true};
    // Surrounding Unicode spaces are trimmed as well, but a space between digits makes the text
    // invalid. 4294967296 is one more than a u32 holds and must give the default instead of
    // wrapping to 0, which would disable the budget.
    const std::pair<std::optional<std::string_view>, RateBudgetConfig> cases[] = {
        {std::nullopt, kDefault},
        {"+3600", per3600},
        {" 3600\t", per3600},
        {"\u00a03600\u3000", per3600},
        {"0", off},
        {"+0", off},
        {"-5", kDefault},
        {"abc", kDefault},
        {"   ", kDefault},
        {"", kDefault},
        {"+", kDefault},
        {"4294967296", kDefault},
        {"36 00", kDefault},
        // A one-request bucket keeps no reserve, or background calls could never take it.
        {"1", {.capacity = 1, .refill_per_sec = 1.0 / 3600, .reserve = 0, .disabled = false}},
        {"4294967295",
         {.capacity = 4294967295.0, .refill_per_sec = 4294967295.0 / 3600,
          .reserve = 0.2 * 4294967295.0, .disabled = false}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(rate_budget_config(text), expected) << (text ? *text : "<unset>");
    }
    EXPECT_EQ(kDefault.capacity, 2500);
    EXPECT_EQ(kDefault.reserve, 500);
    EXPECT_DOUBLE_EQ(kDefault.refill_per_sec, 2500.0 / 3600);
}

class RateBudgetTest : public ::testing::Test {
protected:
    // Declared before the budget, which keeps a reference to it: members are built in this order
    // and destroyed in reverse.
    util::ManualClock clock;
    RateBudget budget{kDefault, clock};

    // Takes tokens until the first refusal; answers how many were taken and the wait.
    std::pair<int, nanoseconds> drain(bool background) {
        int taken = 0;
        while (true) {
            // The loop ends because the clock stands still meanwhile, so no token comes back
            // between two calls.
            if (auto wait = budget.acquire(background)) return {taken, *wait};
            ++taken;
        }
    }
};

TEST_F(RateBudgetTest, ForegroundEmptiesTheBucketThenWaitsForOneToken) {
    const auto [taken, wait] = drain(false);
    EXPECT_EQ(taken, 2500);
    EXPECT_NEAR(secs(wait), 1.44, 1e-5);
    EXPECT_DOUBLE_EQ(budget.used_fraction(), 1.0);

    // Sleeping exactly the returned wait must be enough for one token. The rounding adds about a
    // microsecond, far too little for a second one.
    clock.advance(wait);
    EXPECT_EQ(budget.acquire(false), std::nullopt);
    EXPECT_TRUE(budget.acquire(false).has_value());
}

TEST_F(RateBudgetTest, BackgroundLeavesTheReserve) {
    // Background calls stop at the reserve: 2500 - 500 = 2000 tokens, which is 0.8 of the bucket.
    // The next one needs 501 tokens, so the wait is again that for a single token.
    const auto [taken, wait] = drain(true);
    EXPECT_EQ(taken, 2000);
    EXPECT_NEAR(secs(wait), 1.44, 1e-5);
    EXPECT_NEAR(budget.used_fraction(), 0.8, 1e-12);

    clock.advance(720ms);  // half a token: 500.5 in the bucket
    const auto background = budget.acquire(true);
    ASSERT_TRUE(background.has_value());
    EXPECT_NEAR(secs(*background), 0.5 / (2500.0 / 3600), 1e-5);  // about 0.72 s
    // The reserve binds background calls only, so a foreground call still takes its token from the
    // 500.5.
    EXPECT_EQ(budget.acquire(false), std::nullopt);
}

TEST_F(RateBudgetTest, WaitsAreNeverShorterThanOneMillisecond) {
    drain(false);
    // The missing 100 us would be the computed wait; it is raised to 1 ms. The upper bound of the
    // check leaves room for the microsecond added by rounding.
    clock.advance(1440ms - 100us);  // 0.99993 of a token
    const auto wait = budget.acquire(false);
    ASSERT_TRUE(wait.has_value());
    EXPECT_GE(*wait, 1ms);
    EXPECT_LT(*wait, 1ms + 2us);
}

TEST_F(RateBudgetTest, ObservedRemainingOnlyLowersTheBucket) {
    budget.observe_remaining(10);
    EXPECT_NEAR(budget.used_fraction(), 1 - 10.0 / 2500, 1e-12);
    const auto wait = budget.acquire(true);
    ASSERT_TRUE(wait.has_value());
    // The 491 missing tokens at 1.44 s each take about 707 s.
    EXPECT_NEAR(secs(*wait), 491 / (2500.0 / 3600), 1e-3);  // until 501 tokens again

    // The refused acquire took nothing, so the bucket still holds 10, and the larger count must
    // not change that.
    budget.observe_remaining(100000);
    EXPECT_NEAR(budget.used_fraction(), 1 - 10.0 / 2500, 1e-12);
}

TEST_F(RateBudgetTest, PausesKeepTheLaterEndAndRefillWhenOver) {
    budget.pause_for(60s);
    clock.advance(1s);
    // This pause would end at 11 s, before the first one's 60 s, so 59 s remain.
    budget.pause_for(10s);
    EXPECT_EQ(budget.acquire(false), std::optional<nanoseconds>(59s));
    EXPECT_EQ(budget.used_fraction(), 1.0);

    clock.advance(58s);
    EXPECT_EQ(budget.acquire(true), std::optional<nanoseconds>(1s));
    // The clock now stands exactly at the end of the pause, which counts as over. The bucket is
    // full again, so even a background call gets a token at once, leaving 2499.
    clock.advance(1s);
    EXPECT_EQ(budget.acquire(true), std::nullopt);
    EXPECT_NEAR(budget.used_fraction(), 1.0 / 2500, 1e-12);
}

TEST_F(RateBudgetTest, AnEndedPauseNotYetClearedCountsFromTheEmptiedBucket) {
    ASSERT_EQ(budget.acquire(false), std::nullopt);  // last refill: now
    budget.pause_for(10s);
    clock.advance(36s);  // the pause is over; 25 tokens' worth of refill since the last one
    EXPECT_NEAR(budget.used_fraction(), 1.0 - 25.0 / 2500, 1e-12);
    EXPECT_EQ(budget.acquire(false), std::nullopt);  // the pause ends with a full bucket
    EXPECT_NEAR(budget.used_fraction(), 1.0 / 2500, 1e-12);
}

TEST_F(RateBudgetTest, AHugePauseSaturatesInsteadOfOverflowing) {
    budget.pause_for(nanoseconds::max());
    // The first pause already ends at the last instant of the clock; the shorter one must not
    // bring that end forward.
    budget.pause_for(10s);
    const auto wait = budget.acquire(false);
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(*wait, util::MonoTime::max() - clock.mono_now());
    EXPECT_EQ(budget.used_fraction(), 1.0);
}

TEST(RateBudget, DisabledBudgetDoesNothing) {
    util::ManualClock clock;
    RateBudget budget(rate_budget_config("0"), clock);
    EXPECT_TRUE(budget.disabled());
    // On an enabled budget either of these two calls would empty the bucket and bring the used
    // fraction to 1.
    budget.pause_for(60s);
    budget.observe_remaining(0);
    EXPECT_EQ(budget.used_fraction(), 0.0);
    const auto w = budget.wait_for_token(true, {}, [](nanoseconds, std::stop_token) {
        ADD_FAILURE() << "a disabled budget never waits";
        return true;
    });
    EXPECT_EQ(w.result, RateBudget::TokenWait::Result::Acquired);
}

TEST(RateBudget, ConcurrentTakersNeverTakeMoreThanTheBucket) {
    util::ManualClock clock;
    RateBudget budget(rate_budget_config("1000"), clock);
    std::atomic<int> taken{0};
    std::vector<std::jthread> threads;
    // Eight threads make 1600 attempts on 1000 tokens while the clock stands still. A total of
    // exactly 1000 shows that no token is lost or handed out twice.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (!budget.acquire(false)) ++taken;
            }
        });
    }
    // Destroying the jthreads joins them, so the count is final when it is read.
    threads.clear();
    EXPECT_EQ(taken.load(), 1000);
}

class TokenWaitTest : public RateBudgetTest {
protected:
    std::vector<nanoseconds> slept;
    // Stands in for real sleeping: it records each wait and moves the clock by it. False means
    // that a stop was requested, which wait_for_token reports as Stopped.
    util::Sleeper sleeper = [this](nanoseconds d, std::stop_token stop) {
        if (stop.stop_requested()) return false;
        slept.push_back(d);
        clock.advance(d);
        return true;
    };
};

TEST_F(TokenWaitTest, SleepsUntilATokenIsFree) {
    budget.observe_remaining(0);
    const auto w = budget.wait_for_token(false, {}, sleeper);
    EXPECT_EQ(w.result, RateBudget::TokenWait::Result::Acquired);
    // A second entry would mean that the first wait was too short for a token.
    ASSERT_EQ(slept.size(), 1u);
    EXPECT_NEAR(secs(slept[0]), 1.44, 1e-5);
}

TEST_F(TokenWaitTest, GivesUpWhenTheWaitWouldPassTheLimit) {
    budget.pause_for(3600s);
    // 3600 - 120 = 3480 s of the pause remain, far over the background limit of 60 s, so the call
    // gives up without sleeping.
    clock.advance(120s);
    auto w = budget.wait_for_token(true, {}, sleeper);
    EXPECT_EQ(w.result, RateBudget::TokenWait::Result::LimitReached);
    EXPECT_EQ(w.wait, 3480s);
    EXPECT_TRUE(slept.empty());

    // A pause that fits the background limit is slept through.
    RateBudget other(kDefault, clock);
    // Exactly the background limit: only a wait longer than the time left is refused.
    other.pause_for(60s);
    w = other.wait_for_token(true, {}, sleeper);
    EXPECT_EQ(w.result, RateBudget::TokenWait::Result::Acquired);
    EXPECT_EQ(slept, std::vector<nanoseconds>{60s});

    // Foreground calls may wait up to 120 s, and the time already spent counts.
    other.pause_for(100s);
    w = other.wait_for_token(false, {}, sleeper);
    EXPECT_EQ(w.result, RateBudget::TokenWait::Result::Acquired);
    other.pause_for(121s);
    w = other.wait_for_token(false, {}, sleeper);
    EXPECT_EQ(w.result, RateBudget::TokenWait::Result::LimitReached);
    EXPECT_EQ(w.wait, 121s);
}

TEST_F(TokenWaitTest, StopsWhenTheStopTokenIsSignalled) {
    // The pause forces a wait. With a token free, the call would answer Acquired despite the stop
    // request, because the budget is asked before the sleeper.
    budget.pause_for(10s);
    std::stop_source stop;
    stop.request_stop();
    const auto w = budget.wait_for_token(false, stop.get_token(), sleeper);
    EXPECT_EQ(w.result, RateBudget::TokenWait::Result::Stopped);
}

TEST(RateBudget, ProcessWideBudgetIsOneObject) {
    const auto a = linear_rate_budget();
    std::shared_ptr<RateBudget> b;
    // The temporary thread is joined within the statement, so b is set before the comparison.
    std::jthread([&] { b = linear_rate_budget(); }).join();
    EXPECT_EQ(a.get(), b.get());
}

}  // namespace
}  // namespace kivo_core::linear
