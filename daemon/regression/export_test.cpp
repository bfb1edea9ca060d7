/*
 * Exercises the role mappings and the fold on contexts built by hand, without opening a database.
 * Small helpers write the JSON of stream events and the ledger rows; most tests then run a table
 * of cases, each on a fresh context, and compare the part of the artifact they are about. The last
 * test fills in nearly every input and compares the complete artifact, followed by an empty
 * context for the defaults.
 */
#include "daemon/regression/export.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace kivo_daemon::regression {
namespace {

using kivo_core::store::ActionRow;
using kivo_core::store::StreamEventRow;

// The ends of the integer ranges, used to drive subtraction into overflow and sums into
// saturation.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Stream events get ascending seqs in the order they are listed.
std::vector<StreamEventRow> rows(std::vector<std::pair<std::string, std::string>> events) {
    std::vector<StreamEventRow> out;
    for (auto& [key, event] : events) {
        // The size is read before the row is added, so the first seq is 1. The fold goes by
        // position in the list and does not look at the seq.
        out.push_back({static_cast<std::int64_t>(out.size()) + 1, key, event});
    }
    return out;
}

// Pastes `at` into the JSON unquoted, so a case can also give a time that no int64 holds, such as
// 1.5 or 9223372036854775808. Doubled braces are fmt's escape for single ones.
std::string wave(std::string_view stage, std::string_view at) {
    return fmt::format(R"({{"at":{},"kind":"wave","stage":"{}","text":"t"}})", at, stage);
}

// The form for ordinary times. A literal 0 also lands here, since an integer conversion ranks
// above building a string_view from a null pointer constant.
std::string wave(std::string_view stage, std::int64_t at) {
    return wave(stage, std::to_string(at));
}

// The output tokens are fixed at 2, so result("10") is expected to count 12. The input count is
// passed as text to allow the largest unsigned 64-bit value.
std::string result(std::string_view tokens) {
    return fmt::format(
        R"({{"kind":"result","raw":{{"result":"ok","usage":{{"input_tokens":{},"output_tokens":2}}}}}})",
        tokens);
}

// Only the decision varies, because it is the one ledger column the fold reads; the other values
// are fillers.
ActionRow decided(std::string decision) {
    return {"1700000000", "", "", "", std::move(decision), "", "watchdog"};
}

TEST(RegressionExportTest, StagesAndSessionKeysMapToRoles) {
    // The first ten entries are the known stages. The rest must have no role: another case, a
    // trailing space, the empty string, a session kind that is no stage, and a wave event that is
    // counted but not timed.
    const std::map<std::string, std::optional<std::string_view>> stages = {
        {"spawn", "executor"},    {"fix", "executor"},
        {"fix-wave", "executor"}, {"review", "review"},
        {"coverage", "coverage"}, {"coverage-fix", "coverage"},
        {"verify", "verify"},     {"verify-retry", "verify"},
        {"merge", "merge"},       {"merge-fix", "merge"},
        {"Spawn", std::nullopt},  {"review-fix", std::nullopt},
        {"", std::nullopt},       {"human-blocker-restored", std::nullopt},
        {"merge ", std::nullopt},
    };
    for (const auto& [stage, role] : stages) {
        EXPECT_EQ(role_of_session_kind(stage), role) << stage;
    }

    // "G:" is an executor because an empty issue without a second colon still has the goal prefix,
    // whereas "G:A-1:" has an empty kind and is "other". "GG:A-1" and "G" check that the goal must
    // be followed directly by a colon.
    const std::map<std::string, std::string_view> keys = {
        {"G:A-1", "executor"},
        {"G:", "executor"},
        {"G:A-1:coverage", "coverage"},
        {"G:A-1:coverage-fix", "coverage"},
        {"G:A-1:review-fix", "review"},
        {"G:A-1:repair-create", "repair"},
        {"G:A-1:review", "other"},
        {"G:A-1:", "other"},
        {"G:A-1:coverage:x", "other"},
        {"G:A-1:Review-fix", "other"},
        {"X:A-1", "other"},
        {"GG:A-1", "other"},
        {"G", "other"},
        {"", "other"},
    };
    for (const auto& [key, role] : keys) {
        EXPECT_EQ(role_of_result_session("G", key), role) << key;
    }
}

TEST(RegressionExportTest, VerdictFollowsPhaseEndAndEveryOutcome) {
    struct Case {
        std::string phase;
        std::optional<std::string> end;
        std::map<std::string, std::string> outcomes;
        std::string want;
    };
    const std::map<std::string, std::string> all_pass = {{"A-1", "pass"}, {"A-2", "pass"}};
    // The first case is the one way to pass, and the others depart from it. The two "failed" cases
    // show that the phase decides before outcomes are looked at, and the case with no outcomes
    // that an empty set does not count as all passing. "PASS", "Done" and "converged_dry" pin the
    // exact spelling.
    const Case cases[] = {
        {"done", "converged", all_pass, "pass"},
        {"failed", "converged", all_pass, "error"},
        {"failed", std::nullopt, {}, "error"},
        {"stopped", "converged", all_pass, "fail"},
        {"running", "converged", all_pass, "fail"},
        {"done", "converged", {{"A-1", "pass"}, {"A-2", "fail"}}, "fail"},
        {"done", "converged", {{"A-1", "PASS"}}, "fail"},
        {"done", "converged", {}, "fail"},
        {"done", "converged_dry", all_pass, "fail"},
        {"done", std::nullopt, all_pass, "fail"},
        {"Done", "converged", all_pass, "fail"},
    };
    for (const Case& c : cases) {
        ExportContext ctx;
        ctx.status.phase = c.phase;
        ctx.status.end = c.end;
        ctx.status.outcomes = c.outcomes;
        // The verdict helper is local to the implementation, so it is reached through the fold.
        EXPECT_EQ(fold_run_events(ctx).run.verdict, c.want)
            << c.phase << " " << c.end.value_or("-") << " " << c.outcomes.size();
    }
}

// What the stream events fold into.
struct Folded {
    std::map<std::string, std::uint64_t> tokens{};
    std::map<std::string, std::uint32_t> sessions{};
    std::map<std::string, std::uint64_t> durations{};
    std::uint32_t open_intervals = 0;
    // Absent means that no wave event was folded; 0 means that there were some but none added
    // time. The cases below rely on this difference.
    std::optional<std::uint64_t> active_ms{};
    std::map<std::string, std::uint32_t> fix_waves{};
    std::uint32_t human_blockers_restored = 0;
    // Compares all members, so a value a case does not mention must come out of the fold at its
    // default.
    bool operator==(const Folded&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Folded. It makes a failed comparison print readable values instead of raw bytes.
void PrintTo(const Folded& f, std::ostream* os) {
    *os << fmt::format("tokens={} sessions={} durations={} open={} active={} fix_waves={} hbr={}",
                       fmt::join(f.tokens, ","), fmt::join(f.sessions, ","),
                       fmt::join(f.durations, ","), f.open_intervals,
                       f.active_ms ? std::to_string(*f.active_ms) : "none",
                       fmt::join(f.fix_waves, ","), f.human_blockers_restored);
}

// Runs event lists through the fold and compares all that events can change. In the case with two
// sessions, A-1 runs from 1000 to 2000 and A-2 from 1500 to 1600, giving 1000 + 100 = 1100 ms for
// executor. A-1 ends in "verify" and stays open; A-2 ends in "notify", which has no role, so one
// interval is open.
TEST(RegressionExportTest, StreamEventsFoldIntoRolesIntervalsAndCounts) {
    struct Case {
        const char* name;
        // Pairs of session key and event JSON, in the order in which the fold sees them.
        std::vector<std::pair<std::string, std::string>> events;
        Folded want;
    };
    // Unreadable times count as 0, so the four sessions of that case last 2500, 10, 20 and 30 ms,
    // together 2560. In the widest case, session a overflows and adds 0, while b, c and d each add
    // 2^63 - 1: the first two reach 2^64 - 2, the third hits the limit, and e's single millisecond
    // must not wrap it. For results, "other" is 52 + 62 = 114 tokens, and executor counts three
    // sessions though two of them bring no tokens.
    const Case cases[] = {
        {"no events", {}, {}},
        {"one session's stages charge the time to the next event",
         {{"G:A-1", wave("spawn", 1000)},
          {"G:A-1", wave("review", 4000)},
          {"G:A-1", wave("merge", 9000)}},
         {.durations = {{"executor", 3000}, {"review", 5000}},
          .open_intervals = 1,
          .active_ms = 8000}},
        {"a last stage without a role leaves nothing open",
         {{"G:A-1", wave("spawn", 1000)},
          {"G:A-1", wave("review", 4000)},
          {"G:A-1", wave("approval", 9000)}},
         {.durations = {{"executor", 3000}, {"review", 5000}},
          .open_intervals = 0,
          .active_ms = 8000}},
        {"sessions are timed apart, whatever comes between them",
         {{"G:A-1", wave("spawn", 1000)},
          {"G:A-2", wave("spawn", 1500)},
          {"G:A-1", wave("verify", 2000)},
          {"G:A-2", wave("notify", 1600)}},
         {.durations = {{"executor", 1100}}, .open_intervals = 1, .active_ms = 1100}},
        {"time running backwards adds nothing",
         {{"G:A-1", wave("spawn", 5000)}, {"G:A-1", wave("review", 2000)}},
         {.durations = {{"executor", 0}}, .open_intervals = 1, .active_ms = 0}},
        {"fix-wave counts for its issue and opens an executor interval",
         {{"G:A-1:fix", wave("fix-wave", 100)},
          {"G:A-2", wave("fix-wave", 100)},
          {"X:A-3", wave("fix-wave", 100)},
          {"G", wave("fix-wave", 100)}},
         {.open_intervals = 4, .active_ms = 0, .fix_waves = {{"A-1", 1}, {"A-2", 1}}}},
        {"restored human blockers are counted and have no role",
         {{"G:A-1", wave("human-blocker-restored", 1)},
          {"G:A-2", wave("human-blocker-restored", 2)}},
         {.active_ms = 0, .human_blockers_restored = 2}},
        {"result events count tokens and sessions by rule R",
         {{"G:A-1", result("10")},
          {"G:A-1:coverage", result("20")},
          {"G:A-1:review-fix", result("30")},
          {"G:A-1:repair-create", result("40")},
          {"G:A-1:review", result("50")},
          {"X:A-1", result("60")},
          {"G:A-2", R"({"kind":"result"})"},
          {"G:A-2", R"({"kind":"result","raw":{"usage":{"input_tokens":-5}}})"}},
         {.tokens =
              {{"coverage", 22}, {"executor", 12}, {"other", 114}, {"repair", 42}, {"review", 32}},
          .sessions =
              {{"coverage", 1}, {"executor", 3}, {"other", 2}, {"repair", 1}, {"review", 1}}}},
        {"token sums saturate",
         {{"G:A-1", result("18446744073709551615")}, {"G:A-1", result("7")}},
         {.tokens = {{"executor", kU64Max}}, .sessions = {{"executor", 2}}}},
        {"malformed events are skipped",
         {{"G:A-1", "not json"},
          {"G:A-1", "[1,2]"},
          {"G:A-1", R"({"kind":7,"stage":"spawn","at":1})"},
          {"G:A-1", R"({"stage":"spawn","at":1})"},
          {"G:A-1", R"({"kind":"wave","at":1})"},
          {"G:A-1", R"({"kind":"wave","stage":null,"at":1})"},
          {"G:A-1", R"({"kind":"assistant","stage":"spawn","at":1})"},
          {"G:A-1", R"({"kind":"wave","stage":"spawn","at":1} x)"}},
         {}},
        {"a time that is not a signed 64-bit integer reads as 0",
         {{"a", R"({"kind":"wave","stage":"spawn"})"},
          {"a", wave("review", 2500)},
          {"b", wave("spawn", "1.5")},
          {"b", wave("review", 10)},
          {"c", wave("spawn", "9223372036854775808")},
          {"c", wave("review", 20)},
          {"d", R"({"at":"30","kind":"wave","stage":"spawn"})"},
          {"d", wave("approval", 30)}},
         {.durations = {{"executor", 2560}}, .open_intervals = 3, .active_ms = 2560}},
        {"a span beyond the signed 64-bit range adds nothing",
         {{"a", wave("spawn", kMin)}, {"a", wave("merge", kMax)}},
         {.durations = {{"executor", 0}}, .open_intervals = 1, .active_ms = 0}},
        {"the widest spans: sums saturate",
         {{"a", wave("spawn", kMin)},
          {"a", wave("merge", kMax)},
          {"b", wave("spawn", 0)},
          {"b", wave("merge", kMax)},
          {"c", wave("spawn", -1)},
          {"c", wave("review", kMax - 1)},
          {"d", wave("spawn", 0)},
          {"d", wave("approval", kMax)},
          {"e", wave("spawn", kMax - 1)},
          {"e", wave("approval", kMax)}},
         {.durations = {{"executor", kU64Max}}, .open_intervals = 3, .active_ms = kU64Max}},
    };
    for (const Case& c : cases) {
        ExportContext ctx;
        // Some cases use keys such as "a" that lie outside this goal. Their wave events are timed
        // all the same, since the goal prefix matters just for result roles and fix-wave counts.
        ctx.status.goal_id = "G";
        ctx.events = rows(c.events);
        const RawRunArtifact a = fold_run_events(ctx);
        // Picks the event-driven fields out of the artifact, so that a case need not spell out the
        // rest.
        const Folded got{.tokens = a.tokens_by_role,
                         .sessions = a.sessions_by_role,
                         .durations = a.durations_by_role_ms,
                         .open_intervals = a.timing.open_intervals,
                         .active_ms = a.timing.active_ms,
                         .fix_waves = a.verify.fix_waves_by_issue,
                         .human_blockers_restored = a.operator_.human_blockers_restored};
        EXPECT_EQ(got, c.want) << c.name;
        // The flag follows the presence of rows, not their content: the case made up of malformed
        // events still expects true.
        EXPECT_EQ(a.checks.events_recorded, !c.events.empty()) << c.name;
    }
}

TEST(RegressionExportTest, TotalTimeNeedsBothEndsInOrderAndAFittingProduct) {
    struct Case {
        std::optional<std::int64_t> started;
        std::optional<std::int64_t> ended;
        std::optional<std::uint64_t> want;
    };
    // Equal times give 0, not an absent total, and negative times are fine as long as they are in
    // order: -5 to 5 is 10 seconds, or 10000 ms. The last two cases sit on either side of the
    // limit, as 18446744073709551 seconds still fit after the multiplication by 1000 and one more
    // does not.
    const Case cases[] = {
        {100, 700, 600000},
        {100, 100, 0},
        {100, std::nullopt, std::nullopt},
        {std::nullopt, 700, std::nullopt},
        {700, 100, std::nullopt},
        {kMin, kMax, std::nullopt},
        {-5, 5, 10000},
        {0, 18446744073709551, 18446744073709551000ULL},
        {0, 18446744073709552, std::nullopt},
    };
    for (const Case& c : cases) {
        ExportContext ctx;
        ctx.started_at = c.started;
        ctx.ended_at = c.ended;
        const TimingFacts t = fold_run_events(ctx).timing;
        EXPECT_EQ(t.total_ms, c.want) << c.started.value_or(-1) << ".." << c.ended.value_or(-1);
        // The raw times are copied even when no total can be formed from them.
        EXPECT_EQ(t.started_at, c.started);
        EXPECT_EQ(t.ended_at, c.ended);
        // The fold sets neither of these two, so they stay absent whatever the start and end are.
        EXPECT_EQ(t.operator_wait_ms, std::nullopt);
        EXPECT_EQ(t.terminal_to_report_ms, std::nullopt);
    }
}

// Inputs are given out of order on purpose, so the comparison also proves the sorting. Events are
// left empty here, because the test above covers them.
TEST(RegressionExportTest, StatusLedgerAndManifestFoldIntoTheWholeArtifact) {
    ExportContext ctx;
    auto& s = ctx.status;
    s.goal_id = "goal-7";  // not the id the export was asked for: the artifact names this one
    s.target = "PRJ";
    s.phase = "done";
    s.end = "converged";
    s.sweep = 4;
    s.autonomy = "safe";
    s.outcomes = {{"B-1", "pass"}, {"A-1", "pass"}};
    // Issues are unsorted within the first wave and the second wave is empty; the result must sort
    // the former and keep the latter.
    s.plan.waves = {{{.issue = "C-1"}, {.issue = "A-1"}, {.issue = "B-1"}}, {}, {{.issue = "D-1"}}};
    s.plan.max_wave = 2;
    // The highest spawned wave, 10, lies above the planned maximum of 2, so mixing up the two
    // fields would show.
    s.spawn_waves = {{"A-1", 0}, {"B-1", 2}, {"C-1", 2}, {"D-1", 10}};
    // The reason serves as a label that tells apart attempts equal in time, issue and number;
    // verdict, sweep and wave are the same for all.
    const auto attempt = [](std::string issue, std::uint32_t n, std::int64_t at,
                            std::string reason) {
        return dto::VerifyAttemptDto{.issue = std::move(issue),
                                     .sweep = 1,
                                     .wave = 1,
                                     .attempt = n,
                                     .verdict = "pass",
                                     .reason = std::move(reason),
                                     .at = at};
    };
    // Z-1 must come first by time. The other four share the time 500 and are ordered by issue and
    // then by attempt, while "first" and "second" tie completely and must keep this order.
    s.verify_history = {attempt("B-1", 1, 500, ""), attempt("A-1", 2, 500, ""),
                        attempt("A-1", 1, 500, "first"), attempt("A-1", 1, 500, "second"),
                        attempt("Z-1", 1, 100, "earliest")};
    s.escalations = {"b: later", "a: first"};
    s.parked = {"P-2", "P-1"};
    s.slot_waits = {{"B-1", 250}, {"A-1", 1}};
    s.models = dto::GoalModelsDto{.judge = dto::ModelSlotDto{.provider = "", .model = "opus"}};
    // The attempts add up to more than 64 bits, (2^64 - 2) + 9, so the expected sum is the maximum
    // and not the report's own 5.
    s.final_report = dto::FinalReportDto{
        .state = "ready",
        .tokens = 5,  // the report's own total is not what the export sums
        .attempts = {{.generation = 1, .attempt = 1, .state = "failed", .tokens = kU64Max - 1},
                     {.generation = 1, .attempt = 2, .state = "succeeded", .tokens = 9}}};
    ctx.started_at = 1700000000;
    ctx.ended_at = 1700000600;
    // The first row counts as a continue and a resume, the second as a restart, the third as a
    // restart and a hibernate. "Continue" fails on its capital letter and "spawn" names no
    // intervention, which leaves 1, 1, 1 and 2 for continues, hibernates, resumes and restarts.
    ctx.ledger = {decided("operator-continue-resume"), decided("restart"),
                  decided("watchdog-restart-after-hibernate"), decided("Continue"),
                  decided("spawn")};
    ctx.scenario = "two-waves";
    ctx.manifest_digest = "ab12";
    ctx.scenario_schema_version = 3;
    ctx.git_revision = "deadbeef";
    ctx.daemon_version = "0.28.0";
    ctx.mode = RunMode::deep;

    RawRunArtifact want;
    want.provenance = {.scenario = "two-waves",
                       .scenario_schema_version = 3,
                       .manifest_digest = "ab12",
                       .scorecard_version = std::nullopt,
                       .git_revision = "deadbeef",
                       .daemon_version = "0.28.0",
                       .mode = RunMode::deep,
                       .timing_baseline = "uncalibrated",
                       .model_slots = s.models};
    want.run = {.run_id = "goal-7",
                .target = "PRJ",
                .phase = "done",
                .end = "converged",
                .error = std::nullopt,
                .sweep = 4,
                .autonomy = "safe",
                .verdict = "pass",
                .outcomes = {{"A-1", "pass"}, {"B-1", "pass"}}};
    // Wave 2 holds B-1 and C-1, hence its size of 2; waves 0 and 10 hold one issue each.
    want.waves = {.planned = {{"A-1", "B-1", "C-1"}, {}, {"D-1"}},
                  .planned_max_wave = 2,
                  .actual = s.spawn_waves,
                  .actual_max_wave = 10,
                  .spawn_wave_sizes = {{0, 1}, {2, 2}, {10, 1}}};
    // The counts per issue include tied attempts, so A-1 has 3. The history is not empty, which
    // makes the legacy flag false.
    want.verify = {.attempts = {attempt("Z-1", 1, 100, "earliest"), attempt("A-1", 1, 500, "first"),
                                attempt("A-1", 1, 500, "second"), attempt("A-1", 2, 500, ""),
                                attempt("B-1", 1, 500, "")},
                   .attempts_by_issue = {{"A-1", 3}, {"B-1", 1}, {"Z-1", 1}},
                   .fix_waves_by_issue = {},
                   .legacy_no_verify_history = false};
    want.operator_ = {.escalations = {"a: first", "b: later"},
                      .parked = {"P-1", "P-2"},
                      .human_blockers_restored = 0,
                      .continues = 1,
                      .hibernates = 1,
                      .resumes = 1,
                      .restarts = 2,
                      .actions_recorded = true};
    // 600 seconds between start and end become 600000 ms. The active time is absent, not 0,
    // because the context has no wave events.
    want.timing = {.started_at = 1700000000,
                   .ended_at = 1700000600,
                   .total_ms = 600000,
                   .active_ms = std::nullopt,
                   .operator_wait_ms = std::nullopt,
                   .terminal_to_report_ms = std::nullopt,
                   .open_intervals = 0};
    want.reporter = {.attempts = 2, .tokens = kU64Max, .state = "ready"};
    want.checks = {.events_recorded = false,
                   .lingering_processes = std::nullopt,
                   .lingering_worktrees = std::nullopt};
    want.pool = {.slot_waits_ms = {{"A-1", 1}, {"B-1", 250}}};
    // One comparison of the whole artifact, so a value that ends up in a neighbouring group fails
    // as well.
    EXPECT_EQ(fold_run_events(ctx), want);

    // Nothing recorded at all: empty facts, not missing ones.
    ExportContext bare;
    // A default context must fold without any preparation; the missing history sets the legacy
    // flag, and the groups compared with a default value must stay untouched.
    const RawRunArtifact empty = fold_run_events(bare);
    EXPECT_EQ(empty.verify.attempts, std::vector<dto::VerifyAttemptDto>{});
    EXPECT_TRUE(empty.verify.legacy_no_verify_history);
    EXPECT_EQ(empty.waves.actual_max_wave, 0u);
    EXPECT_EQ(empty.operator_, OperatorFacts{});
    EXPECT_EQ(empty.reporter, ReporterFacts{});
    EXPECT_EQ(empty.provenance.model_slots, std::nullopt);
    EXPECT_FALSE(empty.checks.events_recorded);
    // Changed only after the full comparison above, which expects "uncalibrated".
    ctx.calibrated = true;
    EXPECT_EQ(fold_run_events(ctx).provenance.timing_baseline, "calibrated");
}

}  // namespace
}  // namespace kivo_daemon::regression
