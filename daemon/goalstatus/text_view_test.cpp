/*
 * Checks the goal-status view as literal text, either whole or by searching for lines in it. Each
 * test starts from running_status(), changes the fields it is about and renders with a fixed time,
 * so the ages are exact. In the renderer, text goes through one function that escapes control
 * bytes and ends the line, while a counter gathers the anomalies printed in the summary. The full
 * comparisons therefore also fix the order of sections and the blank line before each header: a
 * change of wording or spacing in the view has to be repeated here.
 */
#include "daemon/goalstatus/text_view.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

namespace kivo_daemon {
namespace {

using kivo_core::store::PendingRequest;

// Unix seconds, the unit of the view's now parameter and of reported_at.
constexpr std::uint64_t kNow = 1'700'000'000;

// A second copy of the closing note, because the renderer's own constant is local to its source
// file. The newline is part of this copy; in the view it is added when the line is written.
constexpr std::string_view kSummaryNote =
    "note: возраст отчёта = возраст застревания (строка report; TOVRA-2286). credit тут не "
    "показывается — только в /snapshot.\n";

// Leaves out all optional parts: no report time, autonomy, resumed run or final report, so their
// lines are absent unless a test sets them. armed is not set either, and the view's "armed:
// yes" relies on the DTO's default.
dto::GoalStatusDto running_status() {
    dto::GoalStatusDto s;
    s.goal_id = "goal-1";
    s.target = "ENG-1";
    s.phase = "running";
    s.stage = "waves";
    s.sweep = 2;
    return s;
}

// Members are initialized from top to bottom, so session_key reads issue before the next line
// moves it away; with the two swapped, the key could lose the issue. The view prints just the
// issue, request id and prompt; the remaining values are filler.
PendingRequest gate(std::string issue, std::string request_id, std::string prompt) {
    return PendingRequest{.request_id = std::move(request_id),
                          .session_key = "app:" + issue,
                          .issue = std::move(issue),
                          .prompt = std::move(prompt),
                          .verification = "v",
                          .seq = 1,
                          .requested_at = 0};
}

// Empty sections still appear, each with "(none)". The feed is different: nullopt removes its
// section entirely, header included.
TEST(GoalStatusTextView, RunningStatusWithNothingToShow) {
    EXPECT_EQ(render_goal_status(running_status(), {}, std::nullopt, kNow),
              std::string("═══ goal-status ═══\n"
                          "target:   ENG-1\n"
                          "goal:     goal-1\n"
                          "phase:    running  ·  stage waves\n"
                          "armed:    yes\n"
                          "sweep:    2\n"
                          "end:      (in-flight)\n"
                          "\n─── wave (in-flight) ───\n(none)\n"
                          "\n─── outcomes ───\n(none)\n"
                          "\n─── escalations ───\n(none)\n"
                          "\n─── parked ───\n(none)\n"
                          "\n─── pending gates ───\n(none)\n"
                          "\n─── summary ───\n"
                          "anomalies: 0\n") +
                  std::string(kSummaryNote));
}

// Puts the problems of a run into one view to fix which of them count as anomalies and how each is
// marked.
TEST(GoalStatusTextView, FailedDisarmedRunMarksAndCountsEveryProblem) {
    dto::GoalStatusDto s = running_status();
    s.phase = "failed";
    // An empty stage drops the "·  stage" suffix from the phase line. The error is unset as well,
    // so the line falls back to the text for an unknown reason.
    s.stage = "";
    s.armed = false;
    s.end = "interrupted";
    // 3725 s is 1 h, 2 min and 5 s; the seconds are dropped, giving "1h 02m". Gates are pending
    // below, but the hint about a hanging gate stays away because the run is not in phase
    // "running".
    s.reported_at = static_cast<std::int64_t>(kNow) - 3725;
    s.wave = {"ENG-4", "ENG-5"};
    // Given out of order, shown in the byte order of the map's keys: A-10 comes before A-9 because
    // '1' is less than '9', and B-2 comes last.
    s.outcomes = {{"B-2", "fail"}, {"A-10", "pass"}, {"A-9", "pass"}};
    s.escalations = {"no-progress: ENG-4"};
    s.parked = {"ENG-7"};
    // Runs of white space, line breaks included, shrink to one space and the ends are trimmed, so
    // a warning takes a single line.
    s.warnings = {"  first\n   warning  ", "second"};
    // The first prompt spans several lines and must end up on one. The second gate has no issue,
    // which the view shows as "?".
    const std::vector<PendingRequest> pending = {
        gate("ENG-4", "req-1", "Разрешить\n    запуск\n\tмиграции?\n"),
        gate("", "req-2", "ok"),
    };
    // failed, disarmed, B-2, one escalation, two gates; not the warnings or the parked item.
    EXPECT_EQ(
        render_goal_status(s, pending, std::nullopt, kNow),
        std::string(
            "═══ goal-status ═══\n"
            "target:   ENG-1\n"
            "goal:     goal-1\n"
            "phase:    ⚠ FAILED — причина неизвестна\n"
            "armed:    ⚠ NO — disarmed (killswitch/HARD-cap; re-arm: POST /arm)\n"
            "sweep:    2\n"
            "end:      interrupted\n"
            "report:   1h 02m назад\n"
            "\n─── wave (in-flight) ───\nENG-4\nENG-5\n"
            "\n─── outcomes ───\nA-10  pass\nA-9  pass\n⚠ B-2  fail\n"
            "\n─── escalations ───\n⚠ no-progress: ENG-4\n"
            "\n─── parked ───\nENG-7\n"
            "\n─── pending gates ───\n"
            "⏸ WAITING ENG-4 · req req-1 — Разрешить запуск миграции?\n"
            "⏸ WAITING ? · req req-2 — ok\n"
            "⚠ warning: first warning\n"
            "⚠ warning: second\n"
            "\n─── summary ───\n"
            "anomalies: 6\n") +
            std::string(kSummaryNote));

    s.error = "verify сломан";
    s.stage = "merge";
    // Rendered without the gates, so two of the six anomalies go: failed, disarmed, B-2 and the
    // escalation leave 4. Adding an error text changes the phase line but not the count.
    const std::string with_error = render_goal_status(s, {}, std::nullopt, kNow);
    EXPECT_NE(with_error.find("\nphase:    ⚠ FAILED — verify сломан  ·  stage merge\n"),
              std::string::npos)
        << with_error;
    EXPECT_NE(with_error.find("\nanomalies: 4\n"), std::string::npos) << with_error;
}

// The hint after the report age needs both a pending gate and phase "running"; this status has
// both, and the age itself plays no part in it.
TEST(GoalStatusTextView, FeedEntriesAndAHangingGate) {
    dto::GoalStatusDto s = running_status();
    s.reported_at = static_cast<std::int64_t>(kNow) - 59;
    // Entries 8 to 10 have no usable kind (missing, event not an object, not a string) and all
    // become "unknown". Entry 12 has is_error as the string "true", which is not a boolean, so it
    // gets no error mark, and its missing subtype leaves empty brackets. The six digits of 123456
    // overrun the five-character column and are not cut.
    const std::vector<dto::FeedEventDto> feed = {
        {.seq = 7, .session_key = "app:ENG-1", .event = {{"kind", "assistant"}}},
        {.seq = 8, .session_key = "app:ENG-1", .event = {{"raw", "no kind"}}},
        {.seq = 9, .session_key = "app:ENG-1", .event = nullptr},
        {.seq = 10, .session_key = "app:ENG-1", .event = {{"kind", 3}}},
        {.seq = 11,
         .session_key = "app:ENG-1",
         .event = {{"kind", "result"}, {"subtype", "success"}}},
        {.seq = 12,
         .session_key = "app:ENG-1",
         .event = {{"kind", "result"}, {"is_error", "true"}}},
        {.seq = 123456,
         .session_key = "api:ENG-2",
         .event = {{"kind", "result"}, {"is_error", true}, {"subtype", "error_during_execution"}}},
    };
    const std::vector<PendingRequest> pending = {gate("ENG-1", "req-9", "Можно?")};
    // The count is 1, for the gate: the failed result in the feed is marked in its line but is not
    // an anomaly.
    EXPECT_EQ(render_goal_status(s, pending, feed, kNow),
              std::string("═══ goal-status ═══\n"
                          "target:   ENG-1\n"
                          "goal:     goal-1\n"
                          "phase:    running  ·  stage waves\n"
                          "armed:    yes\n"
                          "sweep:    2\n"
                          "end:      (in-flight)\n"
                          "report:   59s назад  ⚠ (гейт висит?)\n"
                          "\n─── wave (in-flight) ───\n(none)\n"
                          "\n─── outcomes ───\n(none)\n"
                          "\n─── escalations ───\n(none)\n"
                          "\n─── parked ───\n(none)\n"
                          "\n─── pending gates ───\n"
                          "⏸ WAITING ENG-1 · req req-9 — Можно?\n"
                          "\n─── feed (last 7) ───\n"
                          "[    7] app:ENG-1  assistant\n"
                          "[    8] app:ENG-1  unknown\n"
                          "[    9] app:ENG-1  unknown\n"
                          "[   10] app:ENG-1  unknown\n"
                          "[   11] app:ENG-1  result [success]\n"
                          "[   12] app:ENG-1  result []\n"
                          "[123456] api:ENG-2  result ⚠ ERROR [error_during_execution]\n"
                          "\n─── summary ───\n"
                          "anomalies: 1\n") +
                  std::string(kSummaryNote));

    // The same gate once the run is over: no hint. An empty feed still has its section.
    s.phase = "done";
    // A feed that was requested but is empty differs from nullopt: the section stays, with a count
    // of 0 and a line saying there are no events.
    const std::string done = render_goal_status(s, pending, std::vector<dto::FeedEventDto>{}, kNow);
    EXPECT_NE(done.find("\nreport:   59s назад\n"), std::string::npos) << done;
    EXPECT_NE(done.find("\n\n─── feed (last 0) ───\n(no stream events)\n\n─── summary ───\n"),
              std::string::npos)
        << done;
}

// The view at the two moments where the status's own fields no longer describe the run: the
// proposed first wave while the plan waits, and the last sweep's stage once the run is over.
TEST(GoalStatusTextView, ApprovalShowsTheProposedWaveAndAnEndedRunItsFinalReport) {
    // The same status is changed step by step through waiting, done and stopped, so values set
    // earlier carry over unless they are overwritten.
    dto::GoalStatusDto s = running_status();
    s.stage = "awaiting_approval";
    s.wave = {"A-1"};
    const std::string waiting = render_goal_status(s, {}, std::nullopt, kNow);
    EXPECT_NE(waiting.find("phase:    running  ·  stage awaiting_approval\n"), std::string::npos)
        << waiting;
    // The header changes just for this stage of a running run; the issues below it are listed as
    // usual.
    EXPECT_NE(waiting.find("\n─── wave (awaiting approval) ───\nA-1\n"), std::string::npos)
        << waiting;

    s.phase = "done";
    // Set although the expected text has no stage: phase "done" hides it, so a leftover "planning"
    // does not look like current work.
    s.stage = "planning";
    s.wave.clear();
    s.end = "converged";
    s.outcomes = {{"A-1", "pass"}};
    // Line breaks in the summary and the attention item test that report texts are folded into
    // single lines, like the warnings.
    s.final_report = dto::FinalReportDto{.state = "ready",
                                         .provider = "claude",
                                         .model = "opus",
                                         .summary = "Two issues\n  merged.",
                                         .delivered = {"A-1 login"},
                                         .reworked = {"A-2 after review"},
                                         .attention = {"A-3 needs\na human"},
                                         .error = "first attempt timed out"};
    // The anomaly count stays 0 although the report has an attention item and an error: neither
    // adds to it.
    EXPECT_EQ(render_goal_status(s, {}, std::nullopt, kNow),
              std::string("═══ goal-status ═══\n"
                          "target:   ENG-1\n"
                          "goal:     goal-1\n"
                          "phase:    done\n"
                          "armed:    yes\n"
                          "sweep:    2\n"
                          "end:      converged\n"
                          "\n─── wave (in-flight) ───\n(none)\n"
                          "\n─── outcomes ───\nA-1  pass\n"
                          "\n─── escalations ───\n(none)\n"
                          "\n─── parked ───\n(none)\n"
                          "\n─── pending gates ───\n(none)\n"
                          "\n─── final report ───\n"
                          "state:    ready  ·  claude opus\n"
                          "summary:  Two issues merged.\n"
                          "delivered: A-1 login\n"
                          "reworked:  A-2 after review\n"
                          "⚠ attention: A-3 needs a human\n"
                          "error:    first attempt timed out\n"
                          "\n─── summary ───\n"
                          "anomalies: 0\n") +
                  std::string(kSummaryNote));

    // A report still being written says so; a stopped run keeps the stage it was stopped in.
    s.phase = "stopped";
    s.stage = "waves";
    // Provider, model, summary and lists are empty here, and each empty part prints nothing, not
    // even "(none)". The summary header therefore follows directly after the state line.
    s.final_report = dto::FinalReportDto{.state = "preparing"};
    const std::string stopped = render_goal_status(s, {}, std::nullopt, kNow);
    EXPECT_NE(stopped.find("phase:    stopped  ·  stage waves\n"), std::string::npos) << stopped;
    EXPECT_NE(stopped.find("\n─── final report ───\nstate:    preparing\n\n─── summary"),
              std::string::npos)
        << stopped;
}

// The autonomy the run was started with is shown under its id; a status from before it was
// recorded shows no such line.
TEST(GoalStatusTextView, TheAutonomyInForceFollowsTheRunId) {
    dto::GoalStatusDto s = running_status();
    s.autonomy = "all";
    const std::string view = render_goal_status(s, {}, std::nullopt, kNow);
    // Comparing from the start of the view fixes the position too: the line stands between the
    // goal id and the phase.
    EXPECT_TRUE(view.starts_with("═══ goal-status ═══\n"
                                 "target:   ENG-1\n"
                                 "goal:     goal-1\n"
                                 "autonomy: all\n"
                                 "phase:    running  ·  stage waves\n"))
        << view;
    EXPECT_EQ(render_goal_status(running_status(), {}, std::nullopt, kNow).find("autonomy:"),
              std::string::npos);
}

// A run the daemon started again after a restart is a new goal id: the view names the run it
// continues, so the operator can follow the chain back.
TEST(GoalStatusTextView, AResumedRunNamesTheRunItContinues) {
    dto::GoalStatusDto s = running_status();
    s.goal_id = "goal-1700000000000-0";
    s.resumed_from = "goal-1699999999999-3";
    const std::string view = render_goal_status(s, {}, std::nullopt, kNow);
    // With resumed_from set, the line comes right after the goal id, ahead of the phase.
    EXPECT_TRUE(view.starts_with("═══ goal-status ═══\n"
                                 "target:   ENG-1\n"
                                 "goal:     goal-1700000000000-0\n"
                                 "resumes:  goal-1699999999999-3\n"
                                 "phase:    running  ·  stage waves\n"))
        << view;
    EXPECT_EQ(render_goal_status(running_status(), {}, std::nullopt, kNow).find("resumes:"),
              std::string::npos);
}

// Tracker titles, agent and tracker texts reach the terminal as text: a title that sets the
// window title or clears the screen is shown escaped, the way session-log shows agent lines.
TEST(GoalStatusTextView, ControlCharactersOfEveryFieldAreShownEscaped) {
    // ESC ] 0 ; text BEL is the terminal sequence that sets the window title; the ESC [ 2 J below
    // clears the screen.
    const std::string osc = "\x1b]0;pwned\x07";
    const std::string clear = "\x1b[2J";
    // The literal is split because a hex escape takes as many hex digits as follow: in one piece,
    // the 3 and the 1 would become part of \x9b. The two bytes are the UTF-8 form of U+009B.
    const std::string csi = "\xc2\x9b" "31m";  // U+009B, a terminal's one-byte CSI
    dto::GoalStatusDto s = running_status();
    s.target = "Проект " + osc;
    s.goal_id = "goal-1\r";
    // Phase "failed" is needed for the error text to be printed at all.
    s.phase = "failed";
    s.stage = "waves" + clear;
    s.error = "linear: " + csi + "red";
    s.end = "failed" + clear;
    s.wave = {"A-1 " + osc};
    s.outcomes = {{"B-2" + clear, "fail" + csi}};
    s.escalations = {"A-1: title " + clear + " — merge"};
    s.parked = {"A-3\x7f"};
    s.warnings = {"w " + osc};
    s.final_report = dto::FinalReportDto{.state = "ready" + clear,
                                         .summary = "sum " + osc,
                                         .delivered = {"A-1 " + clear},
                                         .error = "e " + csi};
    const std::vector<PendingRequest> pending = {gate("A-1" + clear, "req" + osc, "p " + csi)};
    const std::vector<dto::FeedEventDto> feed = {dto::FeedEventDto{
        .seq = 3, .session_key = "k" + osc, .event = {{"kind", "a" + clear}}}};
    const std::string view = render_goal_status(s, pending, feed, kNow);

    // Newline is not in this list since the view writes it itself at the end of each line.
    for (const char raw : {'\x1b', '\x07', '\x7f', '\r'}) {
        EXPECT_EQ(view.find(raw), std::string::npos) << static_cast<int>(raw) << "\n" << view;
    }
    // Searched as a byte pair, because 0x9b alone is also a regular UTF-8 continuation byte, for
    // example in the Cyrillic letter Л (0xd0 0x9b).
    EXPECT_EQ(view.find("\xc2\x9b"), std::string::npos) << view;
    for (const std::string_view line : {
             "target:   Проект \\x1b]0;pwned\\x07\n",
             "goal:     goal-1\\r\n",
             "phase:    ⚠ FAILED — linear: \\u009b31mred  ·  stage waves\\x1b[2J\n",
             "end:      failed\\x1b[2J\n",
             "\n─── wave (in-flight) ───\nA-1 \\x1b]0;pwned\\x07\n",
             "⚠ B-2\\x1b[2J  fail\\u009b31m\n",
             "⚠ A-1: title \\x1b[2J — merge\n",
             "\n─── parked ───\nA-3\\x7f\n",
             "⏸ WAITING A-1\\x1b[2J · req req\\x1b]0;pwned\\x07 — p \\u009b31m\n",
             "⚠ warning: w \\x1b]0;pwned\\x07\n",
             "state:    ready\\x1b[2J\nsummary:  sum \\x1b]0;pwned\\x07\n"
             "delivered: A-1 \\x1b[2J\nerror:    e \\u009b31m\n",
             "[    3] k\\x1b]0;pwned\\x07  a\\x1b[2J\n",
         }) {
        EXPECT_NE(view.find(line), std::string::npos) << line << "\n" << view;
    }
}

TEST(GoalStatusTextView, ReportAge) {
    // The values sit on both sides of each change of unit: 59 and 60, 3599 and 3600, 86399 and
    // 86400. 90061 s is a day, an hour and 61 s, shown as "1d 01h", because ages of a day or more
    // stop at hours.
    const std::pair<std::int64_t, std::string_view> cases[] = {
        {0, "0s"},          {59, "59s"},      {60, "1m"},          {3599, "59m"},
        {3600, "1h 00m"},   {3725, "1h 02m"}, {86'399, "23h 59m"}, {86'400, "1d 00h"},
        {90'061, "1d 01h"}, {-5, "0s"},  // a report stamped in the future
    };
    for (const auto& [ago, text] : cases) {
        dto::GoalStatusDto s = running_status();
        // Subtracting -5 puts the stamp 5 s after now, which the view shows as an age of 0 instead
        // of a huge wrapped number.
        s.reported_at = static_cast<std::int64_t>(kNow) - ago;
        const std::string view = render_goal_status(s, {}, std::nullopt, kNow);
        EXPECT_NE(view.find(fmt::format("\nreport:   {} назад\n", text)), std::string::npos)
            << ago << "\n"
            << view;
    }
    EXPECT_EQ(render_goal_status(running_status(), {}, std::nullopt, kNow).find("report:"),
              std::string::npos);
}

// A negative stamp makes the age now plus its magnitude. With now at the uint64 maximum there is
// no room for any addition, so the age stays at that maximum instead of wrapping.
TEST(GoalStatusTextView, ExtremeReportStampsSaturate) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    dto::GoalStatusDto s = running_status();
    s.reported_at = std::numeric_limits<std::int64_t>::min();
    EXPECT_NE(render_goal_status(s, {}, std::nullopt, kMax)
                  .find(fmt::format("\nreport:   {} назад\n", format_report_age(kMax))),
              std::string::npos);
    // 18446744073709551615 s is 213503982334601 days with 25215 s left over, and 25215 / 3600
    // gives the 7 hours.
    EXPECT_EQ(format_report_age(kMax), "213503982334601d 07h");
    s.reported_at = std::numeric_limits<std::int64_t>::max();
    // The opposite extreme: the stamp lies as far ahead of now as it can, and the age is 0.
    EXPECT_NE(render_goal_status(s, {}, std::nullopt, 0).find("\nreport:   0s назад\n"),
              std::string::npos);
    // The oldest stamp seen from now: far back, but no wrap to a small age.
    s.reported_at = std::numeric_limits<std::int64_t>::min();
    // 2^63 + 1700000000 s still fits in 64 unsigned bits, so nothing saturates here:
    // 106751991186976 days and 49408 s, which is 13 full hours.
    EXPECT_NE(render_goal_status(s, {}, std::nullopt, kNow)
                  .find("\nreport:   106751991186976d 13h назад\n"),
              std::string::npos);
}

}  // namespace
}  // namespace kivo_daemon
