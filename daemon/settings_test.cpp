/*
 * Checks how environment texts become daemon settings and, for some of them, orchestrator values.
 * The cases feed a map through a lookup callback instead of changing the process environment, so
 * they do not affect one another. Most are tables of text and expected result, with SCOPED_TRACE
 * or a message naming the row that failed. The on/off test also covers the goal-run reader, to
 * keep both readers to the same words.
 */
#include "daemon/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "daemon/goal/settings.h"
#include "tests/support/log_capture.h"

namespace kivo_daemon {
namespace {

using Env = std::map<std::string, std::string>;

// A name absent from the map gives nullopt, while a name mapped to "" gives an empty string, so
// unset and set-but-empty stay separate cases. The lambda borrows `vars`, which outlives the call.
DaemonSettings read(const Env& vars) {
    return read_daemon_settings([&](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

// The target is only filler: the callers here look at nothing but the switches.
GoalRunSettings goal_settings(const Env& vars) {
    return read_goal_settings({.target = "t"}, [&](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

TEST(DaemonSettings, DefaultsWhenNothingIsSet) {
    // The defaulted operator== compares every field, so a reader default that drifts from the
    // struct's own initialiser fails here, even for a field added later.
    EXPECT_EQ(read({}), DaemonSettings{});
    EXPECT_EQ(DaemonSettings{}.context_soft_cap_tokens, 500'000u);
    EXPECT_TRUE(DaemonSettings{}.goal_autoresume);
}

// A test build takes shorter waits for the watchdog's rules, so that tests through the real
// binary see them fire; any other build keeps the fixed ones whatever is set.
TEST(DaemonSettings, ATestBuildShortensTheWatchdogLimits) {
    // The five values all differ, so a limit copied into the wrong orchestrator field is caught.
    // That matters for d1800b and d1800, which share the default of 1800 and could be swapped
    // unseen outside a test build.
    const OrchestratorValues v = orchestrator_values(read({{"KIVO_TEST_HUMAN_WAIT_SECS", "7"},
                                                           {"KIVO_TEST_STALL_SECS", "3"},
                                                           {"KIVO_TEST_WALL_CLOCK_SECS", "40"},
                                                           {"KIVO_TEST_RESUME_INIT_SECS", "5"},
                                                           {"KIVO_TEST_HANDOFF_COMMIT_SECS", "6"}}));
#if defined(KIVO_TEST_BUILD)
    const std::chrono::seconds want[] = {std::chrono::seconds(7), std::chrono::seconds(3),
                                         std::chrono::seconds(40), std::chrono::seconds(5),
                                         std::chrono::seconds(6)};
#else
    const std::chrono::seconds want[] = {std::chrono::seconds(1800), std::chrono::seconds(300),
                                         std::chrono::seconds(1800), std::chrono::seconds(90),
                                         std::chrono::seconds(600)};
#endif
    EXPECT_EQ(v.d1800b, want[0]);
    EXPECT_EQ(v.d300, want[1]);
    EXPECT_EQ(v.d1800, want[2]);
    EXPECT_EQ(v.resume_init_timeout, want[3]);
    EXPECT_EQ(v.handoff_commit_timeout, want[4]);
    // An unreadable value keeps the fixed one.
    EXPECT_EQ(orchestrator_values(read({{"KIVO_TEST_STALL_SECS", "soon"}})).d300,
              std::chrono::seconds(300));
}

TEST(DaemonSettings, CreditBudgetIsReadUntrimmed) {
    // Zero is raised to 1 rather than turning the budget off. A leading space makes the text
    // invalid, so " 500" gives the default, while a plus sign is accepted. 18446744073709551616 is
    // 2^64, one more than uint64_t holds, and also gives the default.
    const std::pair<const char*, uint64_t> cases[] = {
        {"0", 1}, {" 500", 1'000'000}, {"500", 500}, {"+42", 42}, {"", 1'000'000},
        {"abc", 1'000'000}, {"18446744073709551616", 1'000'000}, {"-3", 1'000'000},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read({{"KIVO_CREDIT_BUDGET_TOKENS", text}}).credit_budget_tokens, want);
    }
}

TEST(DaemonSettings, ContextSoftCapIsTrimmedAndClamped) {
    // Numbers are pulled into 10'000 to 1'000'000: "5" rises to the lower bound and "2000000"
    // drops to the upper. Zero, signed or not, is taken before the clamp and turns the cap off;
    // text without digits gives the default of 500'000.
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"5", 10'000},        {"2000000", 1'000'000}, {"0", std::nullopt}, {"abc", 500'000},
        {"", 500'000},        {"+", 500'000},         {"-", 500'000},      {" 20000 ", 20'000},
        {"+0", std::nullopt}, {"10000", 10'000},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read({{"KIVO_CONTEXT_SOFT_CAP_TOKENS", text}}).context_soft_cap_tokens, want);
    }
}

TEST(DaemonSettings, SessionStreamBudgetIsReadInMebibytes) {
    // Shifting by 20 multiplies by 1'048'576, so the default of 64 MiB is 67'108'864 bytes.
    EXPECT_EQ(read({}).session_stream_budget_bytes, uint64_t{64} << 20);
    EXPECT_EQ(read({{"KIVO_SESSION_EVENT_BUDGET_MIB", "8"}}).session_stream_budget_bytes,
              uint64_t{8} << 20);
    EXPECT_EQ(read({{"KIVO_SESSION_EVENT_BUDGET_MIB", "0"}}).session_stream_budget_bytes,
              std::nullopt);
    EXPECT_EQ(orchestrator_values(read({{"KIVO_SESSION_EVENT_BUDGET_MIB", "3"}}))
                  .session_stream_budget_bytes,
              uint64_t{3} << 20);
}

// Every on/off setting takes the same words, read by the reader that serves it.
TEST(DaemonSettings, EveryOnOffSettingTakesTheSameWords) {
    // Only "0", "off" and "false" switch off, after trimming and lowering. Anything else leaves
    // the setting on, including "no", "00" and the empty text.
    const std::pair<const char*, bool> words[] = {
        {"0", false},     {" 0 ", false}, {"off", false}, {"OFF", false}, {"\tfalse\n", false},
        {"False", false}, {"1", true},    {"on", true},   {"no", true},   {"00", true},
        {"", true},       {"ｏｆｆ", true},  // only ASCII letters are lowered
    };
    using Reader = std::function<bool(const Env&)>;
    const std::pair<const char*, Reader> settings[] = {
        {"KIVO_GOAL_AUTORESUME", [](const Env& e) { return read(e).goal_autoresume; }},
        {"KIVO_REVIEW_ENABLED", [](const Env& e) { return goal_settings(e).review_enabled; }},
        {"KIVO_COVERAGE_ENABLED", [](const Env& e) { return goal_settings(e).coverage_enabled; }},
        {"KIVO_MERGE_ENABLED", [](const Env& e) { return goal_settings(e).merge_enabled; }},
    };
    for (const auto& [name, reader] : settings) {
        EXPECT_TRUE(reader({})) << name << " unset";
        for (const auto& [text, want] : words) {
            EXPECT_EQ(reader({{name, text}}), want) << name << "=" << text;
        }
    }
}

TEST(DaemonSettings, HardCapsWarnWhenZeroOrInvalid) {
    kivo_test::LogCapture log;
    // Unlike the credit budget, this cap tolerates surrounding spaces. Three minutes become 3 ×
    // 60'000 = 180'000 ms.
    auto s = read({{"KIVO_CREDIT_HARD_CAP_TOKENS", " +7000 "}, {"KIVO_CREDIT_HARD_CAP_WALL_MIN", "3"}});
    EXPECT_EQ(s.hard_cap_tokens, 7000u);
    EXPECT_EQ(s.hard_cap_wall_ms, 180'000);
    EXPECT_EQ(log.lines_with("HARD cap выключен (0/невалидное значение)").size(), 0u);

    // Zero and unreadable text both leave the cap off, with one warning per variable. The same
    // capture held none after the first read, so both lines come from this one.
    s = read({{"KIVO_CREDIT_HARD_CAP_TOKENS", "0"}, {"KIVO_CREDIT_HARD_CAP_WALL_MIN", "x"}});
    EXPECT_EQ(s.hard_cap_tokens, std::nullopt);
    EXPECT_EQ(s.hard_cap_wall_ms, std::nullopt);
    EXPECT_EQ(log.lines_with("HARD cap выключен (0/невалидное значение)").size(), 2u);
}

TEST(DaemonSettings, WallCapSaturatesInsteadOfWrapping) {
    // Minutes far beyond the millisecond range must not wrap into a small or negative cap
    // that fires on the first pass.
    const std::pair<const char*, int64_t> cases[] = {
        {"90", 5'400'000},
        {"153722867280912", 153'722'867'280'912 * 60'000},  // the largest exact product
        {"153722867280913", INT64_MAX},
        {"18446744073709551615", INT64_MAX},
        {"307445734561826", INT64_MAX},  // × 60000 wraps to a small positive value in 64 bits
    };
    // The largest exact product is 9'223'372'036'854'720'000, which is 55'807 below INT64_MAX, so
    // another minute of 60'000 ms cannot fit. The last row would wrap to 8'384 ms, a cap of about
    // eight seconds, if the product were taken modulo 2^64.
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read({{"KIVO_CREDIT_HARD_CAP_WALL_MIN", text}}).hard_cap_wall_ms, want);
    }
}

}  // namespace
}  // namespace kivo_daemon
