/*
 * Sends requests to the goal routes through the GoalApi fixture and compares the replies with what
 * the run slot, the goal_runs table and the notifications then hold. start_run gives a live run
 * with a handle, while put_run and insert_row place a run only in memory or only in the store. A
 * run is shared by its runner task, the goal task that follows the runner, and the route that
 * stops or forgets it. Where their order matters, the tests wait on the shared task or on a stored
 * status.
 */
#include "daemon/api/routes_goal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "daemon/goal/notify.h"
#include "daemon/goalstatus/build.h"
#include "tests/support/db_probe.h"
#include "tests/support/goal_api.h"
#include "tests/support/log_capture.h"

namespace kivo_daemon::routes {
namespace {

namespace orch = kivo_core::orchestrator;
namespace util = kivo_core::util;
using kivo_core::scheduler::GoalProgress;
using kivo_core::scheduler::IssueOutcome;
using kivo_core::scheduler::Verdict;
using kivo_test::exec_sql;
using kivo_test::query_int;
using kivo_test::GoalApi;
using testing::ElementsAre;

// Throws when the body is not JSON, so a test that reads a field through it also proves that the
// reply parsed.
nlohmann::json body_of(const kivo_test::RawResponse& r) {
    return nlohmann::json::parse(r.body);
}

TEST_F(GoalApi, CurrentStatusShowsTheArmedStateOfNowAndKeepsTheStoredOne) {
    auto none = send("GET", "/goal");
    EXPECT_EQ(none.status, 404u);
    EXPECT_EQ(none.body, R"({"error":"цель не запускалась"})");

    start_run("g-1", "ENG-1");
    auto armed = send("GET", "/goal");
    ASSERT_EQ(armed.status, 200u);
    // nlohmann::json keeps object keys ordered, so dumping the parsed value gives back the same
    // bytes only if the reply was already compact and sorted.
    const auto value = body_of(armed);
    EXPECT_EQ(armed.body, value.dump());  // the value form: keys sorted at every level
    EXPECT_EQ(value["goal_id"], "g-1");
    EXPECT_EQ(value["phase"], "running");
    EXPECT_EQ(value["armed"], true);
    EXPECT_EQ(value["models"], (nlohmann::json{{"executor", {{"model", "opus"}, {"provider", "claude"}}}}));

    // The flag in the reply follows the tables' present state. The run held in the slot must still
    // say armed afterwards, so the route may change only the copy it sends.
    control_->tables().disarm_in_memory();
    auto disarmed = send("GET", "/goal");
    ASSERT_EQ(disarmed.status, 200u);
    EXPECT_EQ(body_of(disarmed)["armed"], false);
    EXPECT_TRUE(slot().current_run()->armed);
}

TEST_F(GoalApi, LastModelsAreOneStoredRecordOrNull) {
    struct Case {
        // With nullopt no row is written at all, which differs from a row holding unreadable text,
        // though both must answer null.
        std::optional<std::string> stored;
        std::string body;
    };
    // The second case stores its keys out of order and expects them sorted. The third is a valid
    // object followed by a second document, so a reader that stops after the first value would
    // wrongly accept it. "[]" parses but is not an object.
    const Case cases[] = {
        {std::nullopt, R"({"models":null})"},
        {R"({"review":{"provider":"codex","model":"o3"},"executor":{"provider":"claude","model":"opus"}})",
         R"({"models":{"executor":{"model":"opus","provider":"claude"},"review":{"model":"o3","provider":"codex"}}})"},
        {R"({"executor":{"provider":"claude","model":"opus"}} {})", R"({"models":null})"},
        {"not json", R"({"models":null})"},
        {"[]", R"({"models":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<none>"));
        // The row outlives a loop pass, so without this delete a case could read the value of the
        // one before it.
        exec_sql(*db_, "DELETE FROM daemon_meta WHERE key = 'last_goal_models'");
        if (c.stored) ASSERT_TRUE(control_->tables().meta_set("last_goal_models", *c.stored));
        auto r = send("GET", "/goal/last-models");
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(GoalApi, HistoryListsParsableObjectsNewestFirstWithTheRowsTimes) {
    EXPECT_EQ(send("GET", "/goals").body, "[]");

    // The third argument is SQL text, hence "NULL" in quotes. The report's own armed and ended_at
    // disagree with the row on purpose: the reply must show 150 from the column, not the 1 inside
    // the JSON.
    insert_row("old", 100, "150", R"({"goal_id":"old","phase":"done","armed":false,"ended_at":1})");
    insert_row("broken", 200, "NULL", "{not json");
    insert_row("list", 250, "NULL", "[1,2]");
    // The report's started_at is a string here, and the row's 300 must replace it.
    insert_row("new", 300, "NULL", R"({"phase":"running","goal_id":"new","started_at":"x"})");
    insert_row("tie", 100, "NULL", R"({"goal_id":"tie"})");  // same start as "old", later row

    auto r = send("GET", "/goals");
    ASSERT_EQ(r.status, 200u);
    // Rows 200 and 250 are missing because their reports are not JSON objects. "tie" and "old"
    // both start at 100, so the later row comes first. "tie" has no phase in its report and gets
    // none in the reply: only the times and armed are filled in.
    EXPECT_EQ(r.body,
              R"([{"armed":true,"ended_at":null,"goal_id":"new","phase":"running","started_at":300},)"
              R"({"armed":true,"ended_at":null,"goal_id":"tie","started_at":100},)"
              R"({"armed":true,"ended_at":150,"goal_id":"old","phase":"done","started_at":100}])");

    // The flag belongs to the daemon as a whole, so turning it off shows on finished and open runs
    // alike.
    control_->tables().disarm_in_memory();
    for (const auto& item : body_of(send("GET", "/goals"))) EXPECT_EQ(item["armed"], false);
}

TEST_F(GoalApi, StopKillsEachIssueSessionOnceInByteOrderAndSettlesTheRunAsStopped) {
    // The outcomes are added out of order, and "A-10" is there because byte order puts it between
    // "A-1" and "A-2", where numeric order would not.
    GoalProgress progress;
    progress.outcomes.emplace("A-2", IssueOutcome::verified(Verdict::Pass));
    progress.outcomes.emplace("A-10", IssueOutcome::failed_needs_human());
    progress.outcomes.emplace("A-1", IssueOutcome::session_failed(1));
    // A-2 is in the wave and also has an outcome, so it would be killed twice if the two sources
    // were not merged.
    progress.wave = {"A-2"};
    start_run("g-1", "ENG-1", progress);
    // The goal task has stored what the runner published.
    ASSERT_EQ(run_when("g-1", [](const dto::GoalStatusDto& s) { return s.outcomes.size() == 3; })
                  ->outcomes.size(),
              3u);
    // The run's stage sessions are its own too; another run's are not.
    orch::OrchestratorSnapshot snapshot;
    // The first key repeats an issue session already known from the outcomes, and the second adds
    // a stage session. "g-10:A-1" begins with the text "g-1" but not with "g-1:", so matching
    // without the colon would kill another run's session.
    for (const char* key : {"g-1:A-2", "g-1:A-2:review-fix", "g-10:A-1"}) {
        snapshot.sessions.emplace_back().key = key;
    }
    snapshots_->send(std::make_shared<const orch::OrchestratorSnapshot>(std::move(snapshot)));

    auto r = send("POST", "/goals/g-1/stop");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"phase":"stopped"})");

    auto kill = [](const char* key) {
        return orch::OrchestratorOp{orch::KillSessionOp{.key = key, .gen = std::nullopt}};
    };
    // Four kills come from three outcomes, one wave entry and three snapshot sessions: A-2 is
    // merged into one, and the g-10 session is left out.
    EXPECT_THAT(drain(), ElementsAre(kill("g-1:A-1"), kill("g-1:A-10"), kill("g-1:A-2"),
                                     kill("g-1:A-2:review-fix")));
    EXPECT_FALSE(live("g-1"));

    // The stop changes the phase, empties the wave and opens a final report, but the outcomes,
    // models and autonomy gathered before it have to survive.
    auto stored = slot().get_run("g-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->phase, "stopped");
    EXPECT_TRUE(stored->wave.empty());
    EXPECT_EQ(stored->autonomy, "safe");
    ASSERT_TRUE(stored->models && stored->models->executor);
    ASSERT_TRUE(stored->final_report);
    EXPECT_EQ(stored->final_report->state, "preparing");
    EXPECT_EQ(stored->outcomes.size(), 3u);

    // The phase is stored twice, inside the report JSON and in its own column. Both are read,
    // since a stop that updated only one would leave the store contradicting itself.
    auto row = store::goal_report_from_str(
        kivo_test::query_text(*db_, "SELECT report_json FROM goal_runs WHERE run_id = 'g-1'"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->phase, "stopped");
    EXPECT_EQ(kivo_test::query_text(*db_, "SELECT phase FROM goal_runs WHERE run_id = 'g-1'"),
              "stopped");
    EXPECT_EQ(query_int(*db_, "SELECT count(*) FROM goal_report_dossiers WHERE run_id = 'g-1'"), 1);

    auto sent = notifications();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["event"], "goal_terminal");
    // The reason is this fixed text even though the request went to /goals/g-1/stop.
    EXPECT_EQ(sent[0]["reason"], "POST /goal/stop");
    EXPECT_EQ(sent[0]["report"]["phase"], "stopped");
    EXPECT_EQ(sent[0]["report"]["wave"], nlohmann::json::array());
}

TEST_F(GoalApi, StopWithoutARunIdStopsTheCurrentRunThenAnyOtherLiveOne) {
    // With no run at all the answer is a conflict, the same status as after the last live run has
    // been stopped.
    EXPECT_EQ(send("POST", "/goal/stop").status, 409u);
    start_run("g-1", "ENG-1");
    start_run("g-2", "ENG-2");  // current: the run started last

    auto first = send("POST", "/goal/stop");
    EXPECT_EQ(first.status, 200u);
    EXPECT_FALSE(live("g-2"));
    EXPECT_TRUE(live("g-1"));

    // g-2 is still the latest run but no longer live, so this stop has to fall back to g-1 instead
    // of refusing.
    EXPECT_EQ(send("POST", "/goal/stop").status, 200u);
    EXPECT_FALSE(live("g-1"));

    auto third = send("POST", "/goal/stop");
    EXPECT_EQ(third.status, 409u);
    EXPECT_EQ(third.body, R"({"error":"нет активной цели"})");
    for (const char* id : {"g-1", "g-2"}) {
        // The predicate accepts any status, so this reads the run as it stands and checks that its
        // phase is already final.
        EXPECT_EQ(run_when(id, [](const auto&) { return true; })->phase, "stopped") << id;
    }
    // Each stop announces its run's end; the goal tasks of stopped runs end quietly.
    EXPECT_EQ(notifications().size(), 2u);
}

// However the stop meets its run's goal task (still making its first status, waiting, or
// seeing the run's task end), the stop's status and announcement are the run's last.
TEST_F(GoalApi, AStopRightAfterTheStartIsTheRunsOnlyEnd) {
    std::vector<std::string> ids;
    std::vector<GoalRunTask> runners;
    // Repeating the start and stop lets the race fall out differently from one run to the next.
    for (int i = 0; i < 12; ++i) {
        ids.push_back(fmt::format("g-{}", i));
        start_run(ids.back(), fmt::format("ENG-{}", i));
        // The task is shared before the stop, while the handle is still in the slot; once the stop
        // has taken the handle, at() would have nothing to find.
        runners.push_back(slot().with_lock(
            [&](GoalSlotState& s) { return s.handles.at(ids.back()).task.share(); }));
        ASSERT_EQ(send("POST", fmt::format("/goals/{}/stop", ids.back())).status, 200u);
    }
    // The goal tasks follow the runners' ends.
    for (auto& runner : runners) {
        // The wait has a deadline, so a runner that never ends fails the test instead of hanging
        // it.
        ASSERT_TRUE(runner.outcome({}, util::deadline_in(kivo_test::kReadyLimit)));
    }
    auto sent = notifications();
    // A goal task that also announced its run's end would make this count larger than the number
    // of runs.
    EXPECT_EQ(sent.size(), ids.size());
    for (const auto& n : sent) {
        EXPECT_EQ(n["reason"], "POST /goal/stop") << n["report"]["goal_id"];
        EXPECT_EQ(n["report"]["phase"], "stopped") << n["report"]["goal_id"];
    }
    for (const auto& id : ids) {
        // Memory and store are checked separately, because a late write by the goal task could
        // overwrite the stop's phase in either one.
        EXPECT_EQ(slot().get_run(id)->phase, "stopped") << id;
        EXPECT_EQ(kivo_test::query_text(
                      *db_, fmt::format("SELECT phase FROM goal_runs WHERE run_id = '{}'", id)),
                  "stopped")
            << id;
    }
}

TEST_F(GoalApi, StopOfARunThatHasEndedIsRefusedAndDropsItsLeftoverHandle) {
    // An id that was never known gives 404 and a null active_run, unlike the 409 for a known run
    // that has already ended.
    auto r = send("POST", "/goals/never-started/stop");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body,
              R"({"active_run":null,"error":"прогон never-started не найден — активной цели нет"})");

    // The runner has published its end but not yet returned: the stop leaves it be.
    GoalProgress ended;
    // The published end is what makes the stop refuse, although the runner task itself is still
    // going.
    ended.end = kivo_core::scheduler::RunEnd::Converged;
    start_run("progress-ended", "ENG-1", ended);
    auto refused = send("POST", "/goals/progress-ended/stop");
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.body, R"({"error":"нет активной цели"})");
    // The refusal still has an effect: the handle is gone afterwards. No kill operations may
    // follow, as the run finished by itself.
    EXPECT_FALSE(live("progress-ended"));
    EXPECT_TRUE(drain().empty());

    // The runner returns by itself, and its goal task announces the end it published.
    drive("progress-ended", kivo_test::RunEnd{});
    auto sent = notifications(1);
    ASSERT_EQ(sent.size(), 1u);
    // A null reason marks an end the run reached by itself; a stop would have put its own text
    // here. Converged is reported as phase "done".
    EXPECT_EQ(sent[0]["reason"], nullptr);
    EXPECT_EQ(sent[0]["report"]["phase"], "done");
}

TEST_F(GoalApi, AStopRacingTheRunsEndLeavesTheRunSettledByItsGoalTask) {
    start_run("g-1", "ENG-1");
    // The share must be taken before the run is driven to its end, because the goal task may
    // remove the handle at any moment after that.
    auto task = slot().with_lock([](GoalSlotState& s) { return s.handles.at("g-1").task.share(); });
    drive("g-1", kivo_test::RunEnd{});
    // Waiting here ensures that the stop below comes after the runner's end, whatever the goal
    // task has done so far.
    ASSERT_TRUE(task.outcome({}, util::deadline_in(kivo_test::kReadyLimit)));

    // The stop may find the handle before the goal task takes it, or find none.
    auto r = send("POST", "/goals/g-1/stop");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"error":"нет активной цели"})");
    EXPECT_FALSE(live("g-1"));

    // The goal task may settle the run after the stop has been answered, so the phase is waited
    // for and not read at once.
    auto settled = run_when("g-1", [](const dto::GoalStatusDto& s) { return s.phase != "running"; });
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->phase, "done");
    auto sent = notifications(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["event"], "goal_terminal");
    EXPECT_EQ(sent[0]["reason"], nullptr);
}

TEST_F(GoalApi, ForgettingTheCurrentRunWaitsForItsStartAndItsStop) {
    auto none = send("DELETE", "/goal");
    EXPECT_EQ(none.status, 404u);
    EXPECT_EQ(none.body, R"({"error":"цель не запускалась"})");

    start_run("g-1", "ENG-1");
    auto running = send("DELETE", "/goal");
    EXPECT_EQ(running.status, 409u);
    // The raw string needs the x delimiter because the text itself contains a closing parenthesis
    // followed by a quote.
    EXPECT_EQ(running.body, R"x({"error":"цель идёт — сначала останови её (/goal/stop)"})x");

    // g-1 is still live here, yet the reply is expected to speak of the start: a target in
    // `starting` is checked ahead of a live run.
    slot().with_lock([](GoalSlotState& s) { s.starting.insert("ENG-1"); });
    auto starting = send("DELETE", "/goal");
    EXPECT_EQ(starting.status, 409u);
    EXPECT_EQ(starting.body, R"({"error":"цель запускается — нельзя убрать"})");
    // Left in place, this entry would keep refusing the forget after the stop as well.
    slot().with_lock([](GoalSlotState& s) { s.starting.clear(); });

    ASSERT_EQ(send("POST", "/goal/stop").status, 200u);
    // The stop's announcement is let through first, so the counts below are taken with that work
    // finished.
    wait_for_notifications();
    auto forgotten = send("DELETE", "/goal");
    EXPECT_EQ(forgotten.status, 200u);
    EXPECT_EQ(forgotten.body, R"({"ok":true})");
    EXPECT_EQ(send("GET", "/goal").status, 404u);
    // Forgetting has to remove the run's row and its dossier, not just the entry in memory.
    EXPECT_EQ(stored_rows("g-1"), 0);
    EXPECT_EQ(query_int(*db_, "SELECT count(*) FROM goal_report_dossiers"), 0);
    EXPECT_EQ(send("DELETE", "/goal").status, 404u);
}

TEST_F(GoalApi, ForgettingARunByIdRefusesALiveOneAndOneWaitingForItsRestart) {
    start_run("live", "ENG-1");
    auto refused = send("DELETE", "/goals/live");
    EXPECT_EQ(refused.status, 409u);
    // The braces are literal: this message keeps the placeholder, whereas the one for a queued
    // restart further down names the actual id.
    EXPECT_EQ(refused.body,
              R"x({"error":"цель идёт — сначала останови её (/goals/{run_id}/stop)"})x");

    auto unknown = send("DELETE", "/goals/nobody");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, R"({"error":"прогон не найден"})");

    // Known only from the store, as after a restart.
    insert_row("earlier", 10, "20", R"({"goal_id":"earlier","phase":"done"})");
    EXPECT_EQ(send("DELETE", "/goals/earlier").status, 200u);
    EXPECT_EQ(stored_rows("earlier"), 0);

    // Still "running" in the run map, but its handle is gone.
    slot().put_run(build_goal_status("orphan", "ENG-3", {}, {}));
    // An open phase alone does not block a forget; without a handle or a queued restart nothing is
    // left that could still write to the run.
    EXPECT_EQ(send("DELETE", "/goals/orphan").status, 200u);
    EXPECT_FALSE(slot().get_run("orphan"));
    EXPECT_TRUE(live("live"));

    // Runs the boot will still restart, under a new id or their own: the queue is filled before
    // the daemon serves, so no boot needs to have started for the refusal.
    for (const char* id : {"waiting", "asleep"}) {
        slot().put_run(build_goal_status(id, std::string("ENG-") + id, {}, {}));
    }
    slot().with_lock([](GoalSlotState& s) {
        // The two entries name their run in different fields: the first restarts "waiting" under a
        // new id, the second "asleep" under its own. The refusal has to look at both resumed_from
        // and run_id.
        s.resume_queue = {{.target = "ENG-waiting", .resumed_from = "waiting"},
                          {.run_id = "asleep", .target = "ENG-asleep"}};
    });
    for (const std::string id : {"waiting", "asleep"}) {
        SCOPED_TRACE(id);
        auto queued = send("DELETE", "/goals/" + id);
        EXPECT_EQ(queued.status, 409u);
        EXPECT_EQ(body_of(queued),
                  nlohmann::json({{"error", "прогон ждёт авто-перезапуска — сначала останови его "
                                            "(/goals/" + id + "/stop)"}}));
        EXPECT_TRUE(slot().get_run(id));
    }
    // Out of the queue (as a stop takes it), it is forgotten.
    slot().with_lock([](GoalSlotState& s) { s.resume_queue.clear(); });
    EXPECT_EQ(send("DELETE", "/goals/waiting").status, 200u);
    EXPECT_FALSE(slot().get_run("waiting"));
    slot().remove_run("asleep");
}

// Between the boot's start of a restart and its close of the interrupted run, that run is
// still open with its restart live: forgotten then, the restart would name a run nobody knows
// and its report would lack what that run merged. It is refused as a live run is until it is
// closed.
TEST_F(GoalApi, ForgettingAnInterruptedRunIsRefusedWhileItsRestartIsLiveAndItIsOpen) {
    // The interrupted run has no handle of its own, so the refusal below can come only from the
    // restart that names it in resumed_from.
    slot().put_run(build_goal_status("old", "ENG-1", {}, {}));
    auto started = kivo_daemon::start_goal(
        *control_, {.target = "ENG-1", .resumed_from = "old"}, std::string("new"));
    ASSERT_TRUE(started) << started.error().error;

    auto refused = send("DELETE", "/goals/old");
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(body_of(refused),
              nlohmann::json({{"error", "цель идёт — сначала останови её (/goals/{run_id}/stop)"}}));
    EXPECT_TRUE(slot().get_run("old"));

    // Closed, as the boot closes it once the restart is stored.
    slot().with_lock([](GoalSlotState& s) { s.runs.at("old").phase = "failed"; });
    EXPECT_EQ(send("DELETE", "/goals/old").status, 200u);
    EXPECT_FALSE(slot().get_run("old"));
}

TEST_F(GoalApi, AForgetTheStoreRefusesIsAnsweredAndTheRunStaysListed) {
    // The run is placed in the store and in the slot, so that a failed delete can be seen to leave
    // both untouched.
    insert_row("kept", 10, "20", R"({"goal_id":"kept","phase":"done","target":"ENG-1"})");
    auto done = build_goal_status("kept", "ENG-1", {}, {});
    done.phase = "done";
    slot().put_run(done);
    // The trigger makes SQLite abort the delete of a goal_runs row, which stands in for a store
    // failure without breaking reads.
    exec_sql(*db_,
             "CREATE TRIGGER keep_runs BEFORE DELETE ON goal_runs "
             "BEGIN SELECT RAISE(ABORT, 'runs are kept'); END");
    kivo_test::LogCapture log;
    // The run is forgotten by id and then as the current one; the second request also shows that
    // the first failure did not drop it.
    for (const char* route : {"/goals/kept", "/goal"}) {
        SCOPED_TRACE(route);
        auto r = send("DELETE", route);
        EXPECT_EQ(r.status, 500u);
        EXPECT_THAT(body_of(r)["error"].get<std::string>(), testing::HasSubstr("runs are kept"));
        EXPECT_TRUE(slot().get_run("kept"));
    }
    EXPECT_EQ(stored_rows("kept"), 1);
    EXPECT_EQ(body_of(send("GET", "/goals")).size(), 1u);
    auto lines = log.lines_with("forget_goal_run провалился — отчёт может воскреснуть на рестарте");
    // One error line is expected for each of the two refused requests.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], testing::HasSubstr("ERROR kivo_daemon::routes"));
    EXPECT_THAT(lines[0], testing::HasSubstr("run_id=kept"));
}

}  // namespace
}  // namespace kivo_daemon::routes
