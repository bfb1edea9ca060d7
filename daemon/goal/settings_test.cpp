/*
 * Table tests for the goal settings, the autonomy words and the model slot checks. Environments
 * are plain maps or single values behind a lookup lambda, so the process environment plays no
 * part. Expected settings start from a default GoalRunSettings and are compared whole, which also
 * catches a variable that moves a field it should not. Refusals are compared by their full text,
 * so a change of wording in settings.cpp has to be made here too.
 */
#include "daemon/goal/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/util/env.h"

namespace kivo_daemon {
namespace {

using namespace std::chrono_literals;
using kivo_core::scheduler::IdleTimeout;

using Env = std::map<std::string, std::string>;

// Runs read_goal_settings against a map instead of the real environment. A name missing from the
// map reads as unset, while an empty string in it would read as set but blank. The lambda holds
// `vars` by reference, which is enough because the settings are complete when the call returns.
GoalRunSettings settings_with(const Env& vars, const dto::GoalRequestDto& request = {}) {
    return read_goal_settings(request, [&](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

// The whole-struct comparison shows that nothing but the target departs from the member defaults.
// Both of its sides use those same defaults, so the literal values after it are what catches a
// changed default.
TEST(GoalSettings, DefaultsWithoutAnyVariable) {
    const GoalRunSettings s = settings_with({}, {.target = "ENG-1"});
    EXPECT_EQ(s, (GoalRunSettings{.target = "ENG-1"}));
    EXPECT_EQ(s.gate_wait, 1800s);
    EXPECT_EQ(s.fixed_interval, 120s);
    EXPECT_EQ(s.idle_timeout, IdleTimeout::unset());
    EXPECT_EQ(s.autonomy, dto::Autonomy::all);
    EXPECT_TRUE(s.review_enabled && s.coverage_enabled && s.fingerprint_guard && s.merge_enabled);
    EXPECT_EQ(s.review_max_rounds, 3u);
    EXPECT_EQ(s.verify_timeout, 900s);
}

// Each row sets one variable and names the one setting it moves.
TEST(GoalSettings, EachVariableByItsRule) {
    // The expectation is an edit rather than a value: an empty lambda states that the variable's
    // text is ignored and the defaults stand.
    struct Row {
        Env env;
        std::function<void(GoalRunSettings&)> expect;  // applied to the defaults
    };
    // The large numbers sit at overflow edges. 307445734561825861 minutes is 18446744073709551660
    // s, 44 past 2^64, so a wrapped product would be a 44 s wait. 153722867280912930 minutes is
    // 9223372036854775800 s, which still fits a signed 64-bit count yet must saturate as well.
    // 4294967296 rounds is one more than a 32-bit unsigned holds, so the default of 3 stays.
    const Row rows[] = {
        {{{"KIVO_GATE_WAIT_TIMEOUT_MIN", "0"}}, [](auto& s) { s.gate_wait = std::nullopt; }},
        {{{"KIVO_GATE_WAIT_TIMEOUT_MIN", "15"}}, [](auto& s) { s.gate_wait = 900s; }},
        {{{"KIVO_GATE_WAIT_TIMEOUT_MIN", " +15 "}}, [](auto& s) { s.gate_wait = 900s; }},
        {{{"KIVO_GATE_WAIT_TIMEOUT_MIN", "abc"}}, [](auto&) {}},
        {{{"KIVO_GATE_WAIT_TIMEOUT_MIN", "+"}}, [](auto&) {}},
        // Past a century a duration saturates: a huge wait means never, not a wrapped one.
        {{{"KIVO_GATE_WAIT_TIMEOUT_MIN", "307445734561825861"}},
         [](auto& s) { s.gate_wait = kivo_core::util::kLongestDurationSetting; }},
        {{{"KIVO_IDLE_TIMEOUT_MIN", "x"}}, [](auto&) {}},
        {{{"KIVO_IDLE_TIMEOUT_MIN", "0"}}, [](auto& s) { s.idle_timeout = IdleTimeout::off(); }},
        {{{"KIVO_IDLE_TIMEOUT_MIN", "2"}}, [](auto& s) { s.idle_timeout = IdleTimeout::of(120s); }},
        {{{"KIVO_IDLE_TIMEOUT_MIN", "153722867280912930"}},
         [](auto& s) { s.idle_timeout = IdleTimeout::of(kivo_core::util::kLongestDurationSetting); }},
        {{{"KIVO_VERIFY_TIMEOUT_SEC", "9223372036854775807"}},
         [](auto& s) { s.verify_timeout = kivo_core::util::kLongestDurationSetting; }},
        {{{"KIVO_GOAL_AUTONOMY", "safe"}}, [](auto& s) { s.autonomy = dto::Autonomy::safe; }},
        {{{"KIVO_GOAL_AUTONOMY", " off\n"}}, [](auto& s) { s.autonomy = dto::Autonomy::off; }},
        {{{"KIVO_GOAL_AUTONOMY", "OFF"}}, [](auto& s) { s.autonomy = dto::Autonomy::off; }},
        // A word the start refuses: read here alone, never the most permissive mode.
        {{{"KIVO_GOAL_AUTONOMY", "of"}}, [](auto& s) { s.autonomy = dto::Autonomy::off; }},
        {{{"KIVO_REVIEW_ENABLED", "FALSE"}}, [](auto& s) { s.review_enabled = false; }},
        {{{"KIVO_REVIEW_ENABLED", "  off "}}, [](auto& s) { s.review_enabled = false; }},
        {{{"KIVO_REVIEW_ENABLED", "0"}}, [](auto& s) { s.review_enabled = false; }},
        {{{"KIVO_REVIEW_ENABLED", "no"}}, [](auto&) {}},
        {{{"KIVO_COVERAGE_ENABLED", "Off"}}, [](auto& s) { s.coverage_enabled = false; }},
        {{{"KIVO_MERGE_ENABLED", "false"}}, [](auto& s) { s.merge_enabled = false; }},
        {{{"KIVO_MERGE_ENABLED", "ｏｆｆ"}}, [](auto&) {}},  // only ASCII letters are lowered
        {{{"KIVO_REVIEW_MAX_ROUNDS", "0"}}, [](auto&) {}},
        {{{"KIVO_REVIEW_MAX_ROUNDS", "-1"}}, [](auto&) {}},
        {{{"KIVO_REVIEW_MAX_ROUNDS", "5"}}, [](auto& s) { s.review_max_rounds = 5; }},
        {{{"KIVO_REVIEW_MAX_ROUNDS", "4294967296"}}, [](auto&) {}},
        {{{"KIVO_VERIFY_TIMEOUT_SEC", "0"}}, [](auto& s) { s.verify_timeout = std::nullopt; }},
        {{{"KIVO_VERIFY_TIMEOUT_SEC", "30"}}, [](auto& s) { s.verify_timeout = 30s; }},
    };
    for (const auto& row : rows) {
        // Rebuilt for each row, so one row's edit cannot leak into the next.
        GoalRunSettings want{.target = "t"};
        row.expect(want);
        EXPECT_EQ(settings_with(row.env, {.target = "t"}), want)
            << row.env.begin()->first << "=" << row.env.begin()->second;
    }
}

// The cap of 0 matters here: it shows that a requested zero is kept and not taken for an absent
// value, which would give 3. The autonomy is set on both sides to different words, so the result
// tells which source won.
TEST(GoalSettings, TheRequestWinsOverDefaultsAndVariables) {
    const GoalRunSettings s = settings_with(
        {{"KIVO_GOAL_AUTONOMY", "safe"}},
        {.target = "t", .fix_cap = 0, .no_progress_cap = 7, .autonomy = dto::Autonomy::off});
    EXPECT_EQ(s.fix_cap, 0u);
    EXPECT_EQ(s.no_progress_cap, 7u);
    EXPECT_EQ(s.autonomy, dto::Autonomy::off);
}

// The autonomy words read as the stage switches are: in any case, blanks around, off also as
// 0 or false; unset or blank is the default; any other word is refused, naming the words known.
TEST(GoalAutonomy, EachWordOfTheVariableAndTheRequestsOwnChoice) {
    using A = dto::Autonomy;
    // An empty `variable` means unset, which differs from a set but blank one even though both
    // lead to all. `requested` stays empty in the rows that test the variable's own words.
    struct Row {
        std::optional<std::string> variable;
        std::optional<A> requested;
        std::expected<A, std::string> want;
    };
    // Refusals carry the trimmed word, so " 1 " is reported as "1". The full-width letters stay
    // unknown because lowering touches ASCII only. In the last two rows the request decides:
    // "always" would be refused on its own but is not looked at, and a requested all beats off.
    const Row rows[] = {
        {std::nullopt, std::nullopt, A::all},
        {"", std::nullopt, A::all},
        {" \t", std::nullopt, A::all},
        {"all", std::nullopt, A::all},
        {"ALL", std::nullopt, A::all},
        {"safe", std::nullopt, A::safe},
        {" Safe ", std::nullopt, A::safe},
        {"off", std::nullopt, A::off},
        {"OFF", std::nullopt, A::off},
        {"Off", std::nullopt, A::off},
        {"0", std::nullopt, A::off},
        {"false", std::nullopt, A::off},
        {"FALSE\n", std::nullopt, A::off},
        {"ｏｆｆ", std::nullopt, std::unexpected(autonomy_refusal_text("ｏｆｆ"))},
        {"no", std::nullopt, std::unexpected(autonomy_refusal_text("no"))},
        {" 1 ", std::nullopt, std::unexpected(autonomy_refusal_text("1"))},
        {"all-safe", std::nullopt, std::unexpected(autonomy_refusal_text("all-safe"))},
        {"always", A::safe, A::safe},
        {"off", A::all, A::all},
    };
    for (const Row& row : rows) {
        const dto::GoalRequestDto request{.target = "t", .autonomy = row.requested};
        // Answers for this one name and reports others as unset, so a lookup under a different
        // name would yield all and fail the rows that expect something else.
        const auto got = goal_autonomy(request, [&](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) != "KIVO_GOAL_AUTONOMY") return std::nullopt;
            return row.variable;
        });
        EXPECT_EQ(got, row.want) << row.variable.value_or("<unset>");
    }
    // Spelled out in full because the refusal rows above build their expectation with the same
    // function and would follow a change of wording unnoticed.
    EXPECT_EQ(autonomy_refusal_text("x"),
              "KIVO_GOAL_AUTONOMY=\"x\" не распознан — допустимо off (также 0 или false), safe "
              "или all, в любом регистре; цель не запущена (autonomy в запросе важнее "
              "переменной)");
}

// The model table's own error text. The judge row expects it behind the slot prefix, which shows
// that the reason is passed on whole.
constexpr std::string_view kUnknownModel =
    "transport: unknown model gpt-5 (allowed: opus|sonnet|haiku|fable or their wire-id)";

// Order is tested by rows with two bad slots. The codex executor comes with a review slot on
// claude, and the executor's text is expected; the claude review comes with a reporter on "x", and
// the review's text is expected. A good reporter leaves no trace in the result, so its row expects
// an empty GoalSlotModels.
TEST(GoalModelSlots, ChecksEachSlotInOrderAndStopsAtTheFirstRefusal) {
    using Slot = dto::ModelSlotDto;
    // `want` holds either the chosen models or the exact refusal; `name` labels a failing row.
    struct Row {
        std::string name;
        dto::GoalModelsDto models;
        std::expected<GoalSlotModels, std::string> want;
    };
    const Row rows[] = {
        {"no slot", {}, GoalSlotModels{}},
        {"claude roles resolved, review kept as given",
         {.executor = Slot{"claude", "opus"},
          .judge = Slot{"", "sonnet"},
          .review = Slot{"", " gpt-5 "}},
         GoalSlotModels{
             .executor = "claude-opus-4-8", .judge = "claude-sonnet-4-6", .review = " gpt-5 "}},
        {"codex reviewer", {.review = Slot{"codex", "o3"}}, GoalSlotModels{.review = "o3"}},
        {"executor on codex",
         {.executor = Slot{"codex", "o3"}, .review = Slot{"claude", "x"}},
         std::unexpected("слот executor: провайдер 'codex' не поддерживается (роль ведёт claude)")},
        {"executor Claude is another provider",
         {.executor = Slot{"Claude", "opus"}},
         std::unexpected(
             "слот executor: провайдер 'Claude' не поддерживается (роль ведёт claude)")},
        {"judge model unknown",
         {.executor = Slot{"claude", "opus"}, .judge = Slot{"claude", "gpt-5"}},
         std::unexpected(fmt::format("слот judge: {}", kUnknownModel))},
        {"review on claude",
         {.review = Slot{"claude", "opus"}, .reporter = Slot{"x", ""}},
         std::unexpected("слот review: провайдер 'claude' не поддерживается (ревью ведёт codex)")},
        {"reporter codex without model",
         {.reporter = Slot{"codex", "  "}},
         std::unexpected("слот reporter: пустая codex-модель")},
        {"reporter provider refused",
         {.reporter = Slot{"Claude", "haiku"}},
         std::unexpected("слот reporter: провайдер 'Claude' не поддерживается")},
        {"reporter empty provider is claude", {.reporter = Slot{"", "haiku"}}, GoalSlotModels{}},
    };
    for (const auto& row : rows) EXPECT_EQ(check_goal_models(row.models), row.want) << row.name;
}

}  // namespace
}  // namespace kivo_daemon
