/*
 * Pins how a scheduler's GoalProgress becomes a GoalStatusDto, and how that status changes when a
 * run fails or its final report begins and ends. Some tests run build_goal_status on a hand-filled
 * progress and compare the result with values written out by hand; others pass a built status on
 * to mark_goal_failed or begin_final_report. Report attempts live as timings in proof.phases:
 * push_report_attempt appends an open one and finish_report_attempt later fills in its duration,
 * so the push has to come first. Time comes from a ManualClock, which makes start stamps and
 * durations exact numbers.
 */
#include "daemon/goalstatus/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "daemon/goalstatus/text_view.h"

namespace kivo_daemon {
namespace {

namespace sched = kivo_core::scheduler;
using kivo_core::util::ManualClock;
using kivo_core::util::WallTime;

// The 250 ms at the end matter: a start stamp cut down to whole seconds would no longer equal this
// value in the final report tests.
constexpr std::int64_t kNowMs = 1'700'000'000'250;

// Takes milliseconds, the unit in which started_at and duration_ms are checked below, so expected
// values can be written without conversion.
ManualClock clock_at(std::int64_t ms) {
    return ManualClock(WallTime{std::chrono::milliseconds{ms}});
}

// A run in the middle of its second sweep, waiting for the operator, with something in every
// member.
sched::GoalProgress rich_progress() {
    sched::GoalProgress p;
    // The two records differ on purpose: the second has source_issue and repair_issue, the first
    // leaves them out, so both the set and the unset form are carried over. The -1 in at has to
    // arrive as -1, not as an unset or zero time.
    p.verify_history = {
        {.issue = "ENG-2", .sweep = 1, .wave = 1, .attempt = 1, .verdict = sched::Verdict::Fail,
         .reason = "Детерминированная проверка не прошла", .at = 1700000000123},
        {.issue = "ENG-9", .sweep = 2, .wave = 2, .attempt = 1, .verdict = sched::Verdict::Error,
         .reason = "Проверку не удалось выполнить", .at = -1, .source_issue = "ENG-2",
         .repair_issue = "ENG-9"},
    };
    // ENG-2 stands before ENG-1 so that a conversion which sorted the issues would fail the
    // comparison.
    p.issues = {{"ENG-2", "Заголовок", "In Progress"}, {"ENG-1", "Первая", "Done"}};
    p.proof_phases = {
        {.issue = "ENG-2", .phase = "executor", .attempt = 1, .started_at = 10, .duration_ms = 5},
        {.issue = "ENG-2", .phase = "verify", .attempt = 1, .started_at = 20},  // still open
    };
    p.proof_issues = {{"ENG-2", "full", "not_applicable", "первый прогон"},
                      {"ENG-9", "contract", "hit", std::nullopt}};
    p.escalations = {"no-progress: x", "plan-changed: y"};
    p.parked = {"ENG-7", "ENG-3"};
    // Wave 1 waits on ENG-2 and then ENG-1, again out of sorted order, and wave 0 has no waits_on
    // at all. The nesting (a list of waves, each a list of items) must survive too.
    p.plan.waves = {
        {{.issue = "ENG-2", .repo = "app", .bucket = sched::PlanBucket::Ready, .wave = 0}},
        {{.issue = "ENG-4", .repo = "api", .bucket = sched::PlanBucket::AutoLater, .wave = 1,
          .waits_on = {"ENG-2", "ENG-1"}}},
    };
    // ENG-3 gives no repo; the expected status spells this out as an empty string. Parked items
    // have wave -1, which is copied like other wave numbers.
    p.plan.parked = {
        {.issue = "ENG-7", .repo = "app", .bucket = sched::PlanBucket::ExternalStuck, .wave = -1,
         .waits_on = {"OPS-1"}},
        {.issue = "ENG-3", .bucket = sched::PlanBucket::Skipped, .wave = -1},
    };
    p.plan.done = {"ENG-1"};
    p.plan.max_wave = 1;
    // One outcome for each text form: a verdict, a failed session with an exit number, a failed
    // session without one, and a failure that needs a human. The number shows up in the text, -9
    // giving "session-failed(-9)", while nullopt drops the brackets altogether.
    p.outcomes = {{"ENG-1", sched::IssueOutcome::verified(sched::Verdict::Pass)},
                  {"ENG-5", sched::IssueOutcome::session_failed(-9)},
                  {"ENG-6", sched::IssueOutcome::session_failed(std::nullopt)},
                  {"ENG-8", sched::IssueOutcome::failed_needs_human()}};
    p.spawn_waves = {{"ENG-2", 2}, {"ENG-5", 1}};
    p.slot_waits = {{"ENG-2", 1500}};
    // Carried over without a shift: the status is expected to say 1 as well, although the history
    // above already has a record of sweep 2.
    p.sweep = 1;
    p.end = std::nullopt;
    // Sorted as text, ENG-10 would come before ENG-2, so this order also shows that the wave is
    // not re-sorted.
    p.wave = {"ENG-2", "ENG-10"};
    p.stage = sched::Stage::AwaitingApproval;
    return p;
}

// The expected DTO is written out field by field and compared as a whole, so a field that the
// builder sets unexpectedly fails the test just like one it forgets. A new member of the progress
// belongs in both rich_progress and here, or its conversion goes unchecked.
TEST(BuildGoalStatus, CopiesAndConvertsEveryMemberOfARunningProgress) {
    const auto progress = rich_progress();
    const auto got = build_goal_status("goal-1", "ENG-1", progress, {"w1", "w2"});

    dto::GoalStatusDto want;
    want.goal_id = "goal-1";
    want.target = "ENG-1";
    want.phase = "running";
    want.sweep = 1;
    want.wave = {"ENG-2", "ENG-10"};
    want.outcomes = {{"ENG-1", "pass"},
                     {"ENG-5", "session-failed(-9)"},
                     {"ENG-6", "session-failed"},
                     {"ENG-8", "failed-needs-human"}};
    want.spawn_waves = {{"ENG-2", 2}, {"ENG-5", 1}};
    want.verify_history = {
        {.issue = "ENG-2", .sweep = 1, .wave = 1, .attempt = 1, .verdict = "fail",
         .reason = "Детерминированная проверка не прошла", .at = 1700000000123},
        {.issue = "ENG-9", .sweep = 2, .wave = 2, .attempt = 1, .verdict = "error",
         .reason = "Проверку не удалось выполнить", .at = -1, .source_issue = "ENG-2",
         .repair_issue = "ENG-9"},
    };
    want.issues = {{"ENG-2", "Заголовок", "In Progress"}, {"ENG-1", "Первая", "Done"}};
    want.proof.phases = {
        {.issue = "ENG-2", .phase = "executor", .attempt = 1, .started_at = 10, .duration_ms = 5},
        {.issue = "ENG-2", .phase = "verify", .attempt = 1, .started_at = 20},
    };
    want.proof.issues = {{"ENG-2", "full", "not_applicable", "первый прогон"},
                         {"ENG-9", "contract", "hit", std::nullopt}};
    want.slot_waits = {{"ENG-2", 1500}};
    want.escalations = {"no-progress: x", "plan-changed: y"};
    want.parked = {"ENG-7", "ENG-3"};
    want.end = std::nullopt;
    want.warnings = {"w1", "w2"};
    want.plan.waves = {
        {{.issue = "ENG-2", .repo = "app", .bucket = "ready", .wave = 0}},
        {{.issue = "ENG-4", .repo = "api", .bucket = "auto_later", .wave = 1,
          .waits_on = {"ENG-2", "ENG-1"}}},
    };
    want.plan.parked = {
        {.issue = "ENG-7", .repo = "app", .bucket = "external_stuck", .wave = -1,
         .waits_on = {"OPS-1"}},
        {.issue = "ENG-3", .repo = "", .bucket = "skipped", .wave = -1},
    };
    want.plan.done = {"ENG-1"};
    want.plan.max_wave = 1;
    // Nothing filled in above speaks of arming; a freshly built status is expected to be armed.
    want.armed = true;
    want.stage = "awaiting_approval";
    // error, reported_at, models and final_report unset; autonomy empty.
    EXPECT_EQ(got, want);
    EXPECT_EQ(progress, rich_progress());
}

// An unset end gives phase "running"; a set end gives "done" plus its own text. The stage text is
// independent of that: a converged run still reports "waves" or "planning", whichever stage the
// progress holds.
TEST(BuildGoalStatus, EndAndStageTexts) {
    struct Case {
        std::optional<sched::RunEnd> end;
        sched::Stage stage;
        std::string phase;
        std::optional<std::string> end_text;
        std::string stage_text;
        // Whether the wave survives the conversion: it does while the run has no end, and is
        // emptied once an end is set, since nothing is in flight then.
        bool keeps_wave;
    };
    const Case cases[] = {
        {std::nullopt, sched::Stage::Planning, "running", std::nullopt, "planning", true},
        {std::nullopt, sched::Stage::Waves, "running", std::nullopt, "waves", true},
        {std::nullopt, sched::Stage::RateLimited, "running", std::nullopt, "rate_limited", true},
        {sched::RunEnd::Converged, sched::Stage::Waves, "done", "converged", "waves", false},
        {sched::RunEnd::ConvergedDry, sched::Stage::Planning, "done", "converged_dry",
         "planning", false},
        {sched::RunEnd::NoProgress, sched::Stage::Waves, "done", "no_progress", "waves", false},
    };
    for (const auto& c : cases) {
        // Rebuilt for each case, so the wave is non-empty at the start and an empty one in the
        // result must come from the conversion.
        auto progress = rich_progress();
        progress.end = c.end;
        progress.stage = c.stage;
        const auto s = build_goal_status("goal-1", "t", progress, {});
        SCOPED_TRACE(c.stage_text + " " + c.end_text.value_or("none"));
        EXPECT_EQ(s.phase, c.phase);
        EXPECT_EQ(s.end, c.end_text);
        EXPECT_EQ(s.stage, c.stage_text);
        EXPECT_EQ(s.wave, c.keeps_wave ? progress.wave : std::vector<std::string>{});
    }
}

// A default progress already counts as running in the planning stage, so a status can be built
// before the first plan exists.
TEST(BuildGoalStatus, FreshProgressGivesAnEmptyRunningStatus) {
    const auto s = build_goal_status("goal-2", "ENG-9", sched::GoalProgress{}, {});
    EXPECT_EQ(s.phase, "running");
    EXPECT_EQ(s.stage, "planning");
    EXPECT_TRUE(s.armed);
    EXPECT_EQ(s.plan, dto::WavePlanDto{});  // the plan of a run that has not planned
    EXPECT_TRUE(s.outcomes.empty() && s.wave.empty() && s.proof.phases.empty());
    EXPECT_FALSE(s.end || s.error || s.reported_at || s.models || s.final_report);
    EXPECT_EQ(s.autonomy, "");
}

// While the run's tracker requests fail and are retried, the status says so after the
// warnings it was given; a failure that may quote a credential is not kept.
TEST(BuildGoalStatus, TrackerTroubleIsTheLastWarning) {
    sched::GoalProgress progress;
    progress.tracker_trouble = "linear: server error (status 503)";
    auto s = build_goal_status("goal-1", "ENG-1", progress, {"слот исполнителя: opus"});
    // The trouble text gets a fixed prefix saying that requests are being repeated. It changes
    // neither phase nor error: a run with a failing tracker is still running.
    EXPECT_EQ(s.warnings,
              (std::vector<std::string>{"слот исполнителя: opus",
                                        "linear не отвечает — запросы повторяются: linear: server "
                                        "error (status 503)"}));
    EXPECT_EQ(s.phase, "running");
    EXPECT_EQ(s.error, std::nullopt);

    // The "authorization:" part makes the whole warning give way to the fixed notice, prefix
    // included, so nothing of the original text is left to read.
    progress.tracker_trouble = "linear: transport: send failed: authorization: x";
    EXPECT_EQ(
        build_goal_status("goal-1", "ENG-1", progress, {}).warnings,
        std::vector<std::string>{"Подробности проверки скрыты: строка может содержать секрет"});
}

// A session of the run waiting for a start slot is a warning of the status, after those it was
// given and before the tracker's trouble, and the text view shows it.
TEST(BuildGoalStatus, ASessionWaitingForASlotIsAWarningTheTextViewShows) {
    sched::GoalProgress progress;
    progress.wave = {"A-1"};
    progress.slot_waiting = {
        "сессия goal-1:A-1 не стартует дольше 60 с — ждёт слот: живых сессий 5 из 5 (a, b, c, "
        "d, e) — остановите одну"};
    // Set together with slot_waiting so that the order of the three sources can be seen: given
    // warnings, slot waits, tracker trouble.
    progress.tracker_trouble = "linear: server error (status 503)";
    const auto s = build_goal_status("goal-1", "ENG-1", progress, {"слот исполнителя: opus"});
    EXPECT_EQ(s.warnings,
              (std::vector<std::string>{"слот исполнителя: opus", progress.slot_waiting[0],
                                        "linear не отвечает — запросы повторяются: linear: server "
                                        "error (status 503)"}));
    // The newlines on both sides demand a complete line. Passing 0 as the time is harmless here,
    // because the built status has no reported_at and the view computes no age without one.
    EXPECT_THAT(render_goal_status(s, {}, std::nullopt, 0),
                testing::HasSubstr("\n⚠ warning: " + progress.slot_waiting[0] + "\n"));
}

// Phase and end are overwritten after the build, so the wave of the running progress stays in
// place even for a terminal phase. That gives mark_goal_failed something to empty, and lets a test
// pair a phase with an end of its choice.
dto::GoalStatusDto status_in(std::string phase, std::optional<std::string> end = std::nullopt) {
    auto s = build_goal_status("goal-1", "ENG-1", rich_progress(), {});
    s.phase = std::move(phase);
    s.end = std::move(end);
    return s;
}

// The new error replaces an older one, but the end works the other way round: one already set
// stays, and "interrupted" is filled in just where there was none.
TEST(MarkGoalFailed, FailsEmptiesTheWaveAndKeepsAnEndAlreadySet) {
    struct Case {
        std::optional<std::string> end_before;
        std::optional<std::string> error_before;
        std::string end_after;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "interrupted"},
        {"no_progress", std::nullopt, "no_progress"},
        {"converged", "старая ошибка", "converged"},
        {std::nullopt, "старая ошибка", "interrupted"},
    };
    for (const auto& c : cases) {
        auto s = status_in("running", c.end_before);
        s.error = c.error_before;
        mark_goal_failed(s, "прогон цели прерван");
        EXPECT_EQ(s.phase, "failed");
        EXPECT_EQ(s.error, "прогон цели прерван");
        EXPECT_TRUE(s.wave.empty());
        EXPECT_EQ(s.end, c.end_after);
    }
}

// The status is stored, served and read into the final report's prompt: an error, escalation
// or parking text that may quote a credential (a line break after "Bearer" included) is not
// kept; the others are kept as they are.
TEST(BuildGoalStatus, TextsThatMayHoldACredentialAreReplacedWhole) {
    const std::string hidden = "Подробности проверки скрыты: строка может содержать секрет";
    const std::string plain = "ENG-1: rebase упал:\n  конфликт";
    // The line break sits between the scheme word and the token, so a check that looks at single
    // lines or expects a space would miss it.
    const std::string bearer = "git: fatal: Bearer\nsk-live-1";
    sched::GoalProgress progress;
    progress.escalations = {plain, bearer};
    progress.parked = {"ENG-2: token=abc", "ENG-3: ждёт ENG-1"};
    auto s = build_goal_status("goal-1", "ENG-1", progress, {});
    EXPECT_EQ(s.escalations, (std::vector<std::string>{plain, hidden}));
    // Each entry is judged on its own: the first is replaced, the second stays, and the list keeps
    // its length and order.
    EXPECT_EQ(s.parked, (std::vector<std::string>{hidden, "ENG-3: ждёт ENG-1"}));

    // Called twice on the same status: the hidden notice from the first call does not stick, and
    // the second call stores its harmless text unchanged, line break included.
    mark_goal_failed(s, bearer);
    EXPECT_EQ(s.error, hidden);
    mark_goal_failed(s, plain);
    EXPECT_EQ(s.error, plain);
}

TEST(BeginFinalReport, ActsOnceOnTheFirstTerminalStatus) {
    const auto clock = clock_at(kNowMs);
    // The end is the same in all three rounds; the phase is what varies, and each of these three
    // starts a report.
    for (const std::string phase : {"done", "failed", "stopped"}) {
        auto s = status_in(phase, "converged");
        const auto phases_before = s.proof.phases;
        begin_final_report(s, clock);

        // The status has no models here, so these are the defaults. The requested pair starts out
        // equal to the pair in use.
        dto::FinalReportDto want;
        want.state = "preparing";
        want.provider = "claude";
        want.model = "haiku";
        want.requested_provider = "claude";
        want.requested_model = "haiku";
        want.generation = 1;
        EXPECT_EQ(s.final_report, want) << phase;
        auto want_phases = phases_before;
        // The issue field of a report attempt holds the goal id, not an issue key. The attempt
        // number is 1 because the phases built from rich_progress contain no report yet, and the
        // missing duration marks it as open.
        want_phases.push_back({.issue = "goal-1", .phase = "report", .attempt = 1,
                               .started_at = kNowMs});
        EXPECT_EQ(s.proof.phases, want_phases) << phase;

        // A second pass (the goal task applies it to every status it builds) changes nothing.
        const auto once = s;
        // The clock is 5 s later, so a second attempt or a moved start stamp would show up as a
        // difference from the first result.
        begin_final_report(s, clock_at(kNowMs + 5000));
        EXPECT_EQ(s, once) << phase;
    }

    // A running status must come back unchanged: no report and no new phase entry.
    auto running = status_in("running");
    const auto before = running;
    begin_final_report(running, clock);
    EXPECT_EQ(running, before);
}

TEST(BeginFinalReport, ReporterSlotChoosesProviderAndModel) {
    struct Case {
        std::optional<dto::ModelSlotDto> reporter;
        std::string provider;
        std::string model;
    };
    // An empty provider falls back to the default while the model of the slot is kept; the reverse
    // does not hold, as a named provider with an empty model gets no default model.
    const Case cases[] = {
        {dto::ModelSlotDto{"", "sonnet"}, "claude", "sonnet"},
        {dto::ModelSlotDto{"codex", ""}, "codex", ""},  // an empty model stays empty
        {dto::ModelSlotDto{"codex", "gpt-5"}, "codex", "gpt-5"},
        {std::nullopt, "claude", "haiku"},  // models without a reporter slot
    };
    for (const auto& c : cases) {
        auto s = status_in("done", "converged");
        s.models = dto::GoalModelsDto{};
        s.models->reporter = c.reporter;
        begin_final_report(s, clock_at(kNowMs));
        // Stops this test before the dereferences below if no report was created.
        ASSERT_TRUE(s.final_report);
        EXPECT_EQ(s.final_report->provider, c.provider);
        EXPECT_EQ(s.final_report->model, c.model);
        EXPECT_EQ(s.final_report->requested_provider, c.provider);
        EXPECT_EQ(s.final_report->requested_model, c.model);
    }
}

TEST(ReportAttempts, NumberPerRunAndCloseTheLatestOpenOne) {
    // Numbering looks at goal id and phase together: the verify entry of goal-1 and the two
    // reports of goal-2 do not count, so the first push for goal-1 gets attempt 1 and the next one
    // 2.
    std::vector<dto::ProofPhaseTimingDto> phases = {
        {.issue = "goal-1", .phase = "verify", .attempt = 1, .started_at = 1},   // other phase
        {.issue = "goal-2", .phase = "report", .attempt = 1, .started_at = 2},   // other run
        {.issue = "goal-2", .phase = "report", .attempt = 2, .started_at = 3},
    };
    push_report_attempt(phases, "goal-1", 100);
    push_report_attempt(phases, "goal-1", 200);
    // Fatal on a mismatch, since the checks below index up to element 4.
    ASSERT_EQ(phases.size(), 5u);
    EXPECT_EQ(phases[3], (dto::ProofPhaseTimingDto{.issue = "goal-1", .phase = "report",
                                                    .attempt = 1, .started_at = 100}));
    EXPECT_EQ(phases[4], (dto::ProofPhaseTimingDto{.issue = "goal-1", .phase = "report",
                                                    .attempt = 2, .started_at = 200}));

    dto::GoalStatusDto s;
    s.goal_id = "goal-1";
    s.proof.phases = phases;
    // Put last on purpose: closing simply the last open entry would hit this one of goal-2 instead
    // of the attempt of goal-1 before it.
    s.proof.phases.push_back({.issue = "goal-2", .phase = "report", .attempt = 3, .started_at = 9});
    // Closes the attempt started at 200, giving 1250 - 200 = 1050 ms, and leaves the one started
    // at 100 open.
    finish_report_attempt(s, clock_at(1250));
    EXPECT_EQ(s.proof.phases[4].duration_ms, 1050u);  // the later one of goal-1
    EXPECT_FALSE(s.proof.phases[3].duration_ms);
    EXPECT_FALSE(s.proof.phases[5].duration_ms);      // another run's open attempt

    // With the later attempt closed, the search reaches back to the earlier one: 1300 - 100 = 1200
    // ms. The 1050 already stored must not be recomputed.
    finish_report_attempt(s, clock_at(1300));  // now the earlier one is the latest open
    EXPECT_EQ(s.proof.phases[3].duration_ms, 1200u);
    EXPECT_EQ(s.proof.phases[4].duration_ms, 1050u);

    const auto closed = s;
    finish_report_attempt(s, clock_at(5000));  // none open
    EXPECT_EQ(s, closed);
}

TEST(ReportAttempts, ClockBehindTheStartGivesZero) {
    struct Case {
        std::int64_t started_at;
        std::int64_t now;
        std::uint64_t duration;
    };
    // A start at or after the clock gives 0 instead of a negative or wrapped duration. In the last
    // case 10 minus the smallest int64 is 2^63 + 10, which does not fit a signed 64-bit number, so
    // the result stops at the int64 maximum even though the field is unsigned.
    const Case cases[] = {
        {5000, 4000, 0},   // the clock went backwards
        {5000, 5000, 0},
        {std::numeric_limits<std::int64_t>::max(), 0, 0},
        {std::numeric_limits<std::int64_t>::min(), 10,
         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},  // saturates
    };
    for (const auto& c : cases) {
        dto::GoalStatusDto s;
        s.goal_id = "goal-1";
        push_report_attempt(s.proof.phases, "goal-1", c.started_at);
        finish_report_attempt(s, clock_at(c.now));
        EXPECT_EQ(s.proof.phases[0].duration_ms, c.duration) << c.started_at;
    }
}

}  // namespace
}  // namespace kivo_daemon
