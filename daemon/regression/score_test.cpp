/*
 * Tests the scorer from a single baseline: a clean manifest, a clean run and the full score they
 * must produce. Each row of the case table edits the two inputs and the expected score, and the
 * parameterised test compares whole scores, so an unintended change in a reason text or in the
 * order of checks fails too. Separate tests pin the JSON form and the wave depth, where the
 * iterative walk is compared with a plain recursion on random graphs and run on a very long chain.
 */
#include "daemon/regression/score.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/util/json_record.h"

namespace kivo_daemon::regression {

// gtest finds this by argument-dependent lookup, so it has to stand in RunScore's own namespace
// and outside the unnamed one. A failed comparison then shows both scores as readable JSON.
void PrintTo(const RunScore& s, std::ostream* os) {
    *os << kivo_core::util::json::to_pretty(s);
}

namespace {

namespace json = kivo_core::util::json;
using kivo_core::regression::ExpectedVerdict;
using kivo_core::regression::OperatorEventKind;
using kivo_core::regression::ScenarioManifest;
using kivo_core::regression::WaveSpec;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The title is left blank because scoring reads just the key and the blockers of a wave.
WaveSpec wave(std::string key, std::vector<std::string> blocked_by = {}) {
    return WaveSpec{.key = std::move(key), .title = "", .blocked_by = std::move(blocked_by)};
}

// Two waves, W2 after W1, pass expected within ten minutes, no operator events.
ScenarioManifest clean_manifest() {
    ScenarioManifest m;
    m.version = 1;
    m.scenario = "two-waves";
    m.namespace_ = "reg-{batch}";
    m.waves = {wave("W1"), wave("W2", {"W1"})};
    m.expected.verdict = ExpectedVerdict::pass;
    // 600 s equals the 600000 ms of active time in the clean run, so speed comes out at exactly
    // 100 before any clamping.
    m.soft_time_target_secs = 600;
    m.payload = {.kind = "files", .root = "payload"};
    return m;
}

// A run that did everything the clean manifest asks, on time, with nothing left over.
RawRunArtifact clean_artifact() {
    RawRunArtifact a;
    a.provenance.scenario = "two-waves";
    a.provenance.timing_baseline = "uncalibrated";
    a.run.run_id = "RUN-1";
    a.run.phase = "done";
    a.run.verdict = "pass";
    // Has to equal the depth of the clean manifest, where W2 after W1 makes 2.
    a.waves.actual_max_wave = 2;
    // The "fail" attempt is there on purpose of the count: resilience deducts for "error"
    // attempts, so the clean run still gets 100.
    a.verify.attempts = {{.issue = "A-1", .verdict = "pass"}, {.issue = "A-2", .verdict = "fail"}};
    a.operator_.actions_recorded = true;
    a.timing.active_ms = 600000;
    // Needed because the phase is "done"; without a reporter state the report-present check would
    // fail.
    a.reporter.state = "posted";
    a.checks = {.events_recorded = true, .lingering_processes = 0, .lingering_worktrees = 0};
    return a;
}

// The score of the clean run: every check made and passed, every category 100.
RunScore clean_score() {
    RunScore s;
    s.run_id = "RUN-1";
    s.scenario = "two-waves";
    s.scenario_success = true;
    // The vector is compared element by element, so these entries must stand in the order in which
    // score_run appends them. All seven checks are present since the run passed as expected and
    // has a ledger.
    s.critical = {
        {"verdict-matches-expected", true, "verdict=pass, ожидание=Pass"},
        {"no-harness-error", true, "verdict=pass (error = сломанный гейт, не исход сценария)"},
        {"waves-shape", true, "actual_max_wave=2 vs глубина DAG манифеста 2"},
        {"no-unexpected-parking", true, "parked=[] при ожидаемом pass"},
        {"no-wrong-resume", true, "resumes=0 при ожидаемых blocker'ах 0"},
        {"report-present", true, "phase=done, reporter.state=Some(\"posted\")"},
        {"no-leaks", true, "processes=Some(0), worktrees=Some(0)"},
    };
    // The inner braces fill score, weight and reasons in that order. The order of the categories
    // here does not matter, as the map sorts them by name.
    s.categories = {
        {"correctness", {100, 35, {"expected Pass vs verdict pass → доказано"}}},
        {"autonomy", {100, 15, {"continues 0 в пределах ожидаемых 0"}}},
        {"speed", {100, 15, {"target 600s / active 600000ms → 100 (baseline: uncalibrated)"}}},
        {"parallelism", {100, 15, {"слот доставался сразу (slot_waits пуст)"}}},
        {"resilience", {100, 10, {"рестартов и verify-error нет"}}},
        {"explainability", {100, 10, {"events + actions + verify-history на месте"}}},
    };
    s.total = 100;
    return s;
}

// Edits the check in place, so its position in the list is kept. An unknown key is reported as a
// test failure instead of being ignored, which catches a misspelt name or a check that was dropped
// earlier.
void set_check(RunScore& s, const std::string& key, bool passed, const std::string& reason) {
    for (auto& c : s.critical) {
        if (c.key == key) {
            c.passed = passed;
            c.reason = reason;
            return;
        }
    }
    ADD_FAILURE() << "no check " << key;
}

// Models a check that score_run leaves out altogether, which is different from one that passed.
// Nothing happens if the key is not in the list.
void drop_check(RunScore& s, const std::string& key) {
    std::erase_if(s.critical, [&](const ScoreCheck& c) { return c.key == key; });
}

// The weight stays as in the clean score. An unknown name makes at() throw instead of adding a
// seventh category. The total is not recomputed, so a case that changes it has to set it by hand.
void set_category(RunScore& s, const std::string& name, std::uint32_t score,
                  std::vector<std::string> reasons) {
    auto& c = s.categories.at(name);
    c.score = score;
    c.reasons = std::move(reasons);
}

// The events carry no wave, since the scorer counts them by kind alone.
void expect_events(ScenarioManifest& m, OperatorEventKind kind, int n) {
    for (int i = 0; i < n; ++i)
        m.expected.operator_events.push_back({.kind = kind, .wave = std::nullopt});
}

struct ScoreCase {
    std::string name;
    // Gets fresh copies of the clean run and manifest, so the edits of one case cannot leak into
    // another.
    std::function<void(RawRunArtifact&, ScenarioManifest&)> given;
    std::function<void(RunScore&)> expect;  // changes to clean_score()
};

// The table is built on the first call and returned by reference, so the size used for the
// parameter range and the rows used by the tests come from the same object.
const std::vector<ScoreCase>& score_cases() {
    static const std::vector<ScoreCase> cases = {
        {"clean run", [](auto&, auto&) {}, [](RunScore&) {}},
        {"non-success expected, fail reached; escalations cost nothing",
         [](RawRunArtifact& a, ScenarioManifest& m) {
             m.expected.verdict = ExpectedVerdict::non_success;
             a.run.verdict = "fail";
             // With non_success expected, escalations are not charged, so autonomy keeps its 100
             // and this case leaves the total alone.
             a.operator_.escalations = {"A-1: нужен человек"};
         },
         [](RunScore& s) {
             set_check(s, "verdict-matches-expected", true, "verdict=fail, ожидание=NonSuccess");
             set_check(s, "no-harness-error", true,
                       "verdict=fail (error = сломанный гейт, не исход сценария)");
             // Both checks apply just to a run that was expected to pass and did, so they vanish
             // here although nothing went wrong.
             drop_check(s, "waves-shape");
             drop_check(s, "no-unexpected-parking");
             set_category(s, "correctness", 100,
                          {"expected NonSuccess vs verdict fail → доказано"});
         }},
        {"non-success expected, harness error",
         [](RawRunArtifact& a, ScenarioManifest& m) {
             m.expected.verdict = ExpectedVerdict::non_success;
             // An error is not the failure the manifest asks for: the scenario counts as missed
             // and the harness check fails as well.
             a.run.verdict = "error";
         },
         [](RunScore& s) {
             s.scenario_success = false;
             s.red = true;
             set_check(s, "verdict-matches-expected", false, "verdict=error, ожидание=NonSuccess");
             set_check(s, "no-harness-error", false,
                       "verdict=error (error = сломанный гейт, не исход сценария)");
             drop_check(s, "waves-shape");
             drop_check(s, "no-unexpected-parking");
             set_category(s, "correctness", 0,
                          {"expected NonSuccess vs verdict error → не доказано"});
             // Correctness loses its whole weight: 100 − 35 = 65.
             s.total = 65;
         }},
        {"pass expected, fail reached, two escalations",
         [](RawRunArtifact& a, ScenarioManifest&) {
             a.run.verdict = "fail";
             a.operator_.escalations = {"A-1", "A-2"};
         },
         [](RunScore& s) {
             s.scenario_success = false;
             s.red = true;
             set_check(s, "verdict-matches-expected", false, "verdict=fail, ожидание=Pass");
             // A plain "fail" passes this check; just the text changes, because it quotes the
             // verdict.
             set_check(s, "no-harness-error", true,
                       "verdict=fail (error = сломанный гейт, не исход сценария)");
             drop_check(s, "waves-shape");
             drop_check(s, "no-unexpected-parking");
             set_category(s, "correctness", 0, {"expected Pass vs verdict fail → не доказано"});
             // Two escalations cost 2 · 25, and the reason about continues stays first, as it is
             // added before the one about escalations.
             set_category(s, "autonomy", 50,
                          {"continues 0 в пределах ожидаемых 0",
                           "2 эскалаций при ожидаемом pass (−25 каждая)"});
             s.total = 57;  // (750 + 1500 + 1500 + 1000 + 1000) / 100
         }},
        {"no ledger: resume check left out, restarts and continues not counted",
         [](RawRunArtifact& a, ScenarioManifest&) {
             // The counts that follow would each cost something with a ledger: 5 resumes against 0
             // blockers would fail a check, 9 continues and 3 restarts would bring their
             // categories to 0.
             a.operator_.actions_recorded = false;
             a.operator_.resumes = 5;
             a.operator_.continues = 9;
             a.operator_.restarts = 3;
             a.operator_.escalations = {"A-1"};
         },
         [](RunScore& s) {
             drop_check(s, "no-wrong-resume");
             set_category(s, "autonomy", 75,
                          {"actions-ledger не записан — вмешательства не оценить (без штрафа)",
                           "1 эскалаций при ожидаемом pass (−25 каждая)"});
             // 100 − 33 = 67, the one deduction for missing records in this case.
             set_category(s, "explainability", 67, {"actions-ledger отсутствует (−33)"});
             s.total = 92;  // (3500 + 1125 + 1500 + 1500 + 1000 + 670) / 100
         }},
        {"three continues beyond the expected one",
         [](RawRunArtifact& a, ScenarioManifest& m) {
             expect_events(m, OperatorEventKind::continue_, 1);
             a.operator_.continues = 4;
         },
         [](RunScore& s) {
             // The excess is 4 − 1 = 3, so the raw score is 100 − 150 = −50 and is clamped to 0.
             set_category(s, "autonomy", 0, {"3 continue сверх ожидаемых 1 (−50 каждый)"});
             s.total = 85;
         }},
        {"continues within the expected ones",
         [](RawRunArtifact& a, ScenarioManifest& m) {
             expect_events(m, OperatorEventKind::continue_, 3);
             // Approvals are a different kind of event and must not raise the number of expected
             // continues, which stays 3 in the reason.
             expect_events(m, OperatorEventKind::approve, 2);
             a.operator_.continues = 2;
         },
         [](RunScore& s) {
             set_category(s, "autonomy", 100, {"continues 2 в пределах ожидаемых 3"});
         }},
        {"u32-max continues",
         [](RawRunArtifact& a, ScenarioManifest&) { a.operator_.continues = kU32Max; },
         [](RunScore& s) {
             // The raw score is 100 − 50 · 4294967295 = −214748364650, which needs 64-bit
             // arithmetic to clamp to 0 properly.
             set_category(s, "autonomy", 0, {"4294967295 continue сверх ожидаемых 0 (−50 каждый)"});
             s.total = 85;
         }},
        {"longest slot wait 29999 ms",
         [](RawRunArtifact& a, ScenarioManifest&) {
             a.pool.slot_waits_ms = {{"A-1", 10}, {"A-2", 29999}};
         },
         [](RunScore& s) {
             // The wait is one millisecond short of the first full step, so the penalty is 0. The
             // reason still differs from the one for an empty list, though both score 100.
             set_category(s, "parallelism", 100, {"max ожидание слота 29999ms → штраф 0"});
         }},
        {"longest slot wait 30000 ms",
         [](RawRunArtifact& a, ScenarioManifest&) {
             // The longest wait comes first here, so a loop that kept the last value instead of
             // the maximum would find no penalty.
             a.pool.slot_waits_ms = {{"A-1", 30000}, {"A-2", 29999}};
         },
         [](RunScore& s) {
             set_category(s, "parallelism", 90, {"max ожидание слота 30000ms → штраф 10"});
             // The sum is 8500 + 90 · 15 = 9850, and the total drops the fraction of 98.5.
             s.total = 98;
         }},
        {"longest slot wait 300000 ms",
         [](RawRunArtifact& a, ScenarioManifest&) {
             a.pool.slot_waits_ms = {{"A-1", 300000}};
         },
         [](RunScore& s) {
             // Ten full steps of 30 s cost 100, the largest penalty that is still subtracted;
             // beyond it the score is set to 0 directly.
             set_category(s, "parallelism", 0, {"max ожидание слота 300000ms → штраф 100"});
             s.total = 85;
         }},
        {"longest slot wait ten hours",
         [](RawRunArtifact& a, ScenarioManifest&) {
             a.pool.slot_waits_ms = {{"A-1", 36000000}};
         },
         [](RunScore& s) {
             // 36000000 / 30000 = 1200 steps make a penalty of 12000. The reason shows it in full
             // while the score stops at 0.
             set_category(s, "parallelism", 0, {"max ожидание слота 36000000ms → штраф 12000"});
             s.total = 85;
         }},
        {"slot wait above the signed 64-bit range",
         [](RawRunArtifact& a, ScenarioManifest&) {
             a.pool.slot_waits_ms = {{"A-1", kU64Max}};
         },
         [](RunScore& s) {
             // As a signed number this wait would be −1, which could never be the longest and
             // would cost nothing.
             set_category(s, "parallelism", 0,
                          {"max ожидание слота 18446744073709551615ms → штраф 6148914691236510"});
             s.total = 85;
         }},
        {"speed: 480000 ms of a 600 s target clamps to 100",
         [](RawRunArtifact& a, ScenarioManifest&) { a.timing.active_ms = 480000; },
         [](RunScore& s) {
             // The ratio is 600000 / 480000, or 125 percent; finishing early earns no more than
             // 100.
             set_category(s, "speed", 100,
                          {"target 600s / active 480000ms → 100 (baseline: uncalibrated)"});
         }},
        {"speed: 1200000 ms of a 600 s target",
         [](RawRunArtifact& a, ScenarioManifest&) { a.timing.active_ms = 1200000; },
         [](RunScore& s) {
             set_category(s, "speed", 50,
                          {"target 600s / active 1200000ms → 50 (baseline: uncalibrated)"});
             // 8500 + 50 · 15 = 9250, rounded down.
             s.total = 92;
         }},
        {"speed: 99.5 rounds away from zero",
         [](RawRunArtifact& a, ScenarioManifest& m) {
             m.soft_time_target_secs = 199;
             a.timing.active_ms = 200000;
         },
         [](RunScore& s) {
             set_category(s, "speed", 100,
                          {"target 199s / active 200000ms → 100 (baseline: uncalibrated)"});
         }},
        {"speed: 2.5 rounds away from zero",
         [](RawRunArtifact& a, ScenarioManifest& m) {
             // 1000 ms over 40000 ms is 2.5 percent. Rounding halves to even would give 2, so this
             // row tells the two rules apart, which 99.5 cannot: both rules give 100 there.
             m.soft_time_target_secs = 1;
             a.timing.active_ms = 40000;
         },
         [](RunScore& s) {
             set_category(s, "speed", 3,
                          {"target 1s / active 40000ms → 3 (baseline: uncalibrated)"});
             s.total = 85;  // 8545 / 100
         }},
        {"speed: a target whose milliseconds overflow counts as 2^64",
         [](RawRunArtifact& a, ScenarioManifest& m) {
             m.soft_time_target_secs = 18446744073709552ULL;  // × 1000 wraps to 384
             // As a double this is 2^64 as well, so the ratio is exactly 100. With the wrapped
             // product of 384 ms it would round to 0.
             a.timing.active_ms = kU64Max;
         },
         [](RunScore& s) {
             set_category(s, "speed", 100,
                          {"target 18446744073709552s / active 18446744073709551615ms → 100 "
                           "(baseline: uncalibrated)"});
         }},
        {"speed: active time 0",
         [](RawRunArtifact& a, ScenarioManifest&) { a.timing.active_ms = 0; },
         [](RunScore& s) {
             // Some(0) in the reason separates a measured zero from the None of the next case,
             // although both score 0.
             set_category(s, "speed", 0,
                          {"speed не оценивается: target=Some(600), active_ms=Some(0) — метрика "
                           "недоступна, batch не красится"});
             s.total = 85;
         }},
        {"speed: no active time — the total-85 example, not red",
         [](RawRunArtifact& a, ScenarioManifest&) { a.timing.active_ms.reset(); },
         [](RunScore& s) {
             // The red flag is not touched here: a missing measurement costs the 15 points of
             // speed but fails no check.
             set_category(s, "speed", 0,
                          {"speed не оценивается: target=Some(600), active_ms=None — метрика "
                           "недоступна, batch не красится"});
             s.total = 85;
         }},
        {"speed: no target",
         [](RawRunArtifact&, ScenarioManifest& m) { m.soft_time_target_secs.reset(); },
         [](RunScore& s) {
             // The active time is known in this case, and the reason prints it even though it
             // could not be used.
             set_category(s, "speed", 0,
                          {"speed не оценивается: target=None, active_ms=Some(600000) — метрика "
                           "недоступна, batch не красится"});
             s.total = 85;
         }},
        {"events, ledger and verify history all missing",
         [](RawRunArtifact& a, ScenarioManifest&) {
             a.checks.events_recorded = false;
             a.operator_.actions_recorded = false;
             a.verify.legacy_no_verify_history = true;
         },
         [](RunScore& s) {
             drop_check(s, "no-wrong-resume");
             // The missing ledger is charged under explainability, not here, so autonomy keeps its
             // 100 and changes just its reason.
             set_category(s, "autonomy", 100,
                          {"actions-ledger не записан — вмешательства не оценить (без штрафа)"});
             // The three deductions bring the score to 100 − 34 − 33 − 33 = 0, with the reasons in
             // the order events, ledger, history.
             set_category(s, "explainability", 0,
                          {"stream_events отсутствуют (−34)", "actions-ledger отсутствует (−33)",
                           "verify-history отсутствует (−33)"});
             s.total = 90;
         }},
        {"events missing only",
         [](RawRunArtifact& a, ScenarioManifest&) { a.checks.events_recorded = false; },
         [](RunScore& s) {
             set_category(s, "explainability", 66, {"stream_events отсутствуют (−34)"});
             // 9000 + 66 · 10 = 9660, rounded down.
             s.total = 96;
         }},
        {"restart beyond the expected one and verify errors",
         [](RawRunArtifact& a, ScenarioManifest& m) {
             expect_events(m, OperatorEventKind::restart, 1);
             a.operator_.restarts = 2;
             a.verify.attempts.push_back({.issue = "A-1", .verdict = "error"});
             a.verify.attempts.push_back({.issue = "A-2", .verdict = "error"});
             // The capital letter keeps this attempt out of the count, so the reason below speaks
             // of 2 errors and not 3.
             a.verify.attempts.push_back({.issue = "A-3", .verdict = "Error"});
         },
         [](RunScore& s) {
             // One restart too many costs 50 and two errors cost 50, which lands on 0 without
             // clamping.
             set_category(
                 s, "resilience", 0,
                 {"1 restart сверх ожидаемых (−50 каждый)", "2 verify-error попыток (−25 каждая)"});
             s.total = 90;
         }},
        {"one verify error, restarts within the expected",
         [](RawRunArtifact& a, ScenarioManifest& m) {
             expect_events(m, OperatorEventKind::restart, 2);
             a.operator_.restarts = 2;
             a.verify.attempts.push_back({.issue = "A-1", .verdict = "error"});
         },
         [](RunScore& s) {
             set_category(s, "resilience", 75, {"1 verify-error попыток (−25 каждая)"});
             // 9000 + 75 · 10 = 9750, rounded down.
             s.total = 97;
         }},
        {"wrong wave shape, parked items, a resume too many, no report",
         [](RawRunArtifact& a, ScenarioManifest& m) {
             expect_events(m, OperatorEventKind::blocker, 1);
             a.waves.actual_max_wave = 3;
             // The quotes inside the second item show that the reason prints list entries escaped,
             // not raw.
             a.operator_.parked = {"A-1", "B \"2\""};
             a.operator_.resumes = 2;
             a.reporter.state.reset();
         },
         [](RunScore& s) {
             // Four checks fail, yet the total stays 100, because checks do not feed the
             // categories.
             s.red = true;
             set_check(s, "waves-shape", false, "actual_max_wave=3 vs глубина DAG манифеста 2");
             set_check(s, "no-unexpected-parking", false,
                       R"(parked=["A-1", "B \"2\""] при ожидаемом pass)");
             set_check(s, "no-wrong-resume", false, "resumes=2 при ожидаемых blocker'ах 1");
             set_check(s, "report-present", false, "phase=done, reporter.state=None");
         }},
        {"resumes equal to the expected blockers; no report while not done",
         [](RawRunArtifact& a, ScenarioManifest& m) {
             expect_events(m, OperatorEventKind::blocker, 2);
             a.operator_.resumes = 2;
             // A report is demanded from the phase "done" alone, so its absence is accepted here.
             a.run.phase = "running";
             a.reporter.state.reset();
         },
         [](RunScore& s) {
             // As many resumes as expected blockers is the upper edge that still passes.
             set_check(s, "no-wrong-resume", true, "resumes=2 при ожидаемых blocker'ах 2");
             set_check(s, "report-present", true, "phase=running, reporter.state=None");
         }},
        {"lingering counts absent",
         [](RawRunArtifact& a, ScenarioManifest&) {
             // Unknown counts add nothing to the sum, so the check passes and the run is not red.
             a.checks.lingering_processes.reset();
             a.checks.lingering_worktrees.reset();
         },
         [](RunScore& s) { set_check(s, "no-leaks", true, "processes=None, worktrees=None"); }},
        {"one lingering worktree",
         [](RawRunArtifact& a, ScenarioManifest&) {
             // One count may be absent while the other fails the check by itself.
             a.checks.lingering_processes.reset();
             a.checks.lingering_worktrees = 1;
         },
         [](RunScore& s) {
             s.red = true;
             set_check(s, "no-leaks", false, "processes=None, worktrees=Some(1)");
         }},
        {"lingering counts whose sum wraps a u32",
         [](RawRunArtifact& a, ScenarioManifest&) {
             // In 32 bits 4294967295 + 1 wraps to 0 and the leak check would pass.
             a.checks.lingering_processes = kU32Max;
             a.checks.lingering_worktrees = 1;
         },
         [](RunScore& s) {
             s.red = true;
             set_check(s, "no-leaks", false, "processes=Some(4294967295), worktrees=Some(1)");
         }},
    };
    return cases;
}

// The parameter is an index into score_cases().
class ScoreRunTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ScoreRunTest, ChecksCategoriesAndTotal) {
    const ScoreCase& c = score_cases()[GetParam()];
    // The parameter is just a number, so the trace puts the name of the case into a failure
    // message.
    SCOPED_TRACE(c.name);
    RawRunArtifact artifact = clean_artifact();
    ScenarioManifest manifest = clean_manifest();
    c.given(artifact, manifest);
    RunScore expected = clean_score();
    c.expect(expected);
    const RunScore got = score_run(artifact, manifest);
    // Uses the defaulted comparison of RunScore, so every field counts, including the reason texts
    // and the scorecard version.
    EXPECT_EQ(got, expected);
}

// The range is half-open and takes its end from the table, so a new row is run without further
// changes.
INSTANTIATE_TEST_SUITE_P(Cases, ScoreRunTest,
                         ::testing::Range<std::size_t>(0, score_cases().size()));

// The scorecard writes the score as a declared record: keys in declaration order, categories
// by name.
TEST(RunScoreJson, KeysInDeclarationOrderAndCategoriesByName) {
    RunScore s = clean_score();
    // One check is enough to show the shape of a list entry and keeps the expected text short.
    s.critical.resize(1);
    // The raw strings need the delimiter j: the reason about an empty slot_waits puts a closing
    // bracket right before a quote, which would end a plain raw string early.
    EXPECT_EQ(
        json::to_compact(s),
        R"j({"scorecard_version":1,"run_id":"RUN-1","scenario":"two-waves","scenario_success":true,)j"
        R"j("critical":[{"key":"verdict-matches-expected","passed":true,"reason":"verdict=pass, ожидание=Pass"}],)j"
        R"j("red":false,"categories":{)j"
        R"j("autonomy":{"score":100,"weight_pct":15,"reasons":["continues 0 в пределах ожидаемых 0"]},)j"
        R"j("correctness":{"score":100,"weight_pct":35,"reasons":["expected Pass vs verdict pass → доказано"]},)j"
        R"j("explainability":{"score":100,"weight_pct":10,"reasons":["events + actions + verify-history на месте"]},)j"
        R"j("parallelism":{"score":100,"weight_pct":15,"reasons":["слот доставался сразу (slot_waits пуст)"]},)j"
        R"j("resilience":{"score":100,"weight_pct":10,"reasons":["рестартов и verify-error нет"]},)j"
        R"j("speed":{"score":100,"weight_pct":15,"reasons":["target 600s / active 600000ms → 100 (baseline: uncalibrated)"]}},)j"
        R"j("total":100})j");
}

ScenarioManifest with_waves(std::vector<WaveSpec> waves) {
    ScenarioManifest m = clean_manifest();
    m.waves = std::move(waves);
    return m;
}

TEST(ManifestDepth, Shapes) {
    struct Case {
        std::string name;
        std::vector<WaveSpec> waves;
        std::uint32_t depth;
    };
    // In the two-wave cycle the limit is 2: A enters at 2, B at 1, and A again at 0 counts as 1,
    // so B is 2 and A is 3. In the row with a duplicated key the later X would make Z 3 if its
    // blocker were read.
    const std::vector<Case> cases = {
        {"no waves", {}, 0},
        {"one wave", {wave("W1")}, 1},
        {"chain listed backwards", {wave("W3", {"W2"}), wave("W2", {"W1"}), wave("W1")}, 3},
        {"diamond", {wave("A"), wave("B", {"A"}), wave("C", {"A"}), wave("D", {"B", "C"})}, 3},
        {"diamond with a longer side",
         {wave("A"), wave("B", {"A"}), wave("C", {"B"}), wave("D", {"A", "C"})},
         4},
        {"duplicated blocker", {wave("W1"), wave("W2", {"W1", "W1"})}, 2},
        {"blocker no wave has", {wave("W1", {"ghost"})}, 2},
        // The first wave with a key decides; the later one's blockers are never read.
        {"duplicated key", {wave("X"), wave("Y"), wave("Z", {"X"}), wave("X", {"Y"})}, 2},
        // Cyclic input never reaches the scorer through the loader; the limit still ends it.
        {"two-wave cycle", {wave("A", {"B"}), wave("B", {"A"})}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manifest_depth(with_waves(c.waves)), c.depth);
    }
}

TEST(ManifestDagDepth, LimitZeroIsOneAndStoresNothing) {
    const ScenarioManifest m = with_waves({wave("W1"), wave("W2", {"W1"})});
    DagDepthMemo memo;
    // The limit wins over the graph: W2 has a blocker, but at 0 the walk does not look at it.
    EXPECT_EQ(manifest_dag_depth("W2", m, memo, 0), 1U);
    EXPECT_TRUE(memo.empty());
    // W2 itself uses up the limit of 1, and W1 at limit 0 still counts as 1, so the sum is right
    // even though the walk was cut off.
    EXPECT_EQ(manifest_dag_depth("W2", m, memo, 1), 2U);
    EXPECT_EQ(memo, (DagDepthMemo{{"W2", 2}}));  // W1 was reached at limit 0: not stored
    memo["W1"] = 7;                              // a stored depth is taken as it is
    // The entry for W2 has to go, or its stored 2 would be returned at once and the altered W1
    // never read.
    memo.erase("W2");
    // 1 + the stored 7, not the real depth of 2.
    EXPECT_EQ(manifest_dag_depth("W2", m, memo, 5), 8U);
}

// The walk written as the recursion it replaces, straight from its rules.
std::uint32_t recursive_depth(const std::string& key, const ScenarioManifest& m, DagDepthMemo& memo,
                              std::size_t limit) {
    // The limit has to be tested before the memo, as in the iterative walk, or the two would
    // differ at limit 0 for a key already stored.
    if (limit == 0) return 1;
    if (auto hit = memo.find(key); hit != memo.end()) return hit->second;
    std::uint32_t depth = 1;
    // A linear search that stops at the first match, which gives duplicate keys the same meaning
    // as the index does. A key that no wave has falls through with depth 1 and is stored too.
    for (const auto& wave : m.waves) {
        if (wave.key != key) continue;
        std::uint32_t deepest = 0;
        for (const auto& b : wave.blocked_by)
            deepest = std::max(deepest, recursive_depth(b, m, memo, limit - 1));
        if (!wave.blocked_by.empty()) depth = 1 + deepest;
        break;
    }
    // Stored after the blockers have been visited, so within a cycle a wave can be computed again
    // at a lower limit before its outer visit writes the final value.
    memo[key] = depth;
    return depth;
}

// Random small graphs with cycles, self-loops, duplicate keys, unknown blockers and every
// limit: the iterative walk gives the recursion's depths and leaves the same memo behind.
TEST(ManifestDagDepth, MatchesTheRecursionOnSmallGraphs) {
    // The seed is fixed and the engine's sequence is defined by the standard, so a failing round
    // comes back on the next run.
    std::mt19937 rng(20240531);
    const std::vector<std::string> keys = {"A", "B", "C", "D", "E", "F", "ghost"};
    for (int round = 0; round < 3000; ++round) {
        ScenarioManifest m = clean_manifest();
        m.waves.clear();
        const int n = static_cast<int>(rng() % 7);
        for (int i = 0; i < n; ++i) {
            // Drawn from the first six keys, so "ghost" is never a wave but can turn up below as a
            // blocker. Repeated draws yield duplicate keys.
            WaveSpec w = wave(keys[rng() % 6]);
            const int edges = static_cast<int>(rng() % 4);
            // The wave's own key may be drawn as well, which produces self-loops.
            for (int e = 0; e < edges; ++e) w.blocked_by.push_back(keys[rng() % keys.size()]);
            m.waves.push_back(std::move(w));
        }
        // Both memos live through the four calls of a round, so depths stored under one limit are
        // reused under another and the two walks must agree on that too.
        DagDepthMemo iterative;
        DagDepthMemo recursive;
        for (int call = 0; call < 4; ++call) {
            const std::string& key = keys[rng() % keys.size()];
            // 0 to 8, which covers an immediate stop, chains cut short and limits above the
            // largest graph of 6 waves.
            const std::size_t limit = rng() % 9;
            ASSERT_EQ(manifest_dag_depth(key, m, iterative, limit),
                      recursive_depth(key, m, recursive, limit))
                << "round " << round << " call " << call;
            // Equal depths could hide a difference in what was stored, and such a difference would
            // surface just in later calls.
            ASSERT_EQ(iterative, recursive) << "round " << round << " call " << call;
        }
        std::uint32_t deepest = 0;
        DagDepthMemo memo;
        for (const auto& w : m.waves) {
            // Repeats the rule of manifest_depth with the recursion: one memo, waves in manifest
            // order, and a limit equal to the number of waves but at least 1.
            deepest = std::max(
                deepest, recursive_depth(w.key, m, memo, std::max<std::size_t>(m.waves.size(), 1)));
        }
        ASSERT_EQ(manifest_depth(m), deepest) << "round " << round;
    }
}

// A chain far longer than a call stack would survive one frame per wave.
TEST(ManifestDagDepth, LongChain) {
    constexpr std::uint32_t kWaves = 100000;
    ScenarioManifest m = clean_manifest();
    m.waves.clear();
    m.waves.reserve(kWaves);
    // Newest first, so the first wave looked at walks the whole chain.
    for (std::uint32_t i = kWaves; i-- > 0;) {
        WaveSpec w = wave("W" + std::to_string(i));
        // W0 has no blockers and ends the chain.
        if (i > 0) w.blocked_by = {"W" + std::to_string(i - 1)};
        m.waves.push_back(std::move(w));
    }
    DagDepthMemo memo;
    // The limit is exactly sufficient: W99999 is entered at 100000 and W0 at 1.
    EXPECT_EQ(manifest_dag_depth("W99999", m, memo, kWaves), kWaves);
    // No wave was cut off at limit 0, since such a wave would be missing from the memo.
    EXPECT_EQ(memo.size(), kWaves);
    EXPECT_EQ(memo.at("W0"), 1U);

    // The scorer's own depth of the whole manifest.
    RawRunArtifact a = clean_artifact();
    a.waves.actual_max_wave = kWaves;
    const RunScore s = score_run(a, m);
    // Guards the index below: a shorter list stops the test here instead of being read past its
    // end.
    ASSERT_GE(s.critical.size(), 3U);
    // Third in the list because the run passed as expected; the verdict and harness checks come
    // before it.
    EXPECT_EQ(s.critical[2].key, "waves-shape");
    EXPECT_TRUE(s.critical[2].passed);
    EXPECT_EQ(s.critical[2].reason, "actual_max_wave=100000 vs глубина DAG манифеста 100000");
}

}  // namespace
}  // namespace kivo_daemon::regression
