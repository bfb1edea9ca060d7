/*
 * Sends requests to the goal routes through the GoalApi fixture and compares the replies with the
 * state they leave behind. A run can show up in the slot's run map, as a live handle and as a
 * goal_runs row, and several tests make these disagree on purpose. start_run sets up a run for the
 * routes to act on, while insert_row adds just the database row. Side effects are read back
 * through drain() for orchestrator ops and notifications() for sent events.
 */
#include "daemon/routes_goal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "daemon/goalstatus/build.h"
#include "daemon/notify.h"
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

// Used where single fields matter; tests that compare r.body directly also pin key order and
// spacing. parse throws on malformed JSON, which fails the test.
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
    // The expectation is taken from the slot's own record, so the test needs no copy of its fields
    // and still compares the whole body.
    auto expected = slot().current_run()->to_value();
    EXPECT_EQ(armed.body, expected.dump());  // the value form: keys sorted at every level
    EXPECT_EQ(body_of(armed)["phase"], "running");
    EXPECT_EQ(body_of(armed)["armed"], true);

    // Disarming touches neither the run nor its record. The reply turns to false while the stored
    // flag stays true, which shows that armed is filled in when the request is answered.
    control_->tables().disarm_in_memory();
    auto disarmed = send("GET", "/goal");
    ASSERT_EQ(disarmed.status, 200u);
    EXPECT_EQ(body_of(disarmed)["armed"], false);
    EXPECT_TRUE(slot().current_run()->armed);
}

TEST_F(GoalApi, LastModelsAreOneStoredRecordOrNull) {
    struct Case {
        // nullopt stands for no stored key at all, as opposed to a stored text that is unusable.
        std::optional<std::string> stored;
        std::string body;
    };
    // The second case goes in with review before executor and comes out sorted at both levels. The
    // third starts with a valid object, but the trailing {} spoils the whole text. "[]" parses,
    // yet is not an object. All the unusable texts give null with status 200, not an error.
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
        // The table outlives a loop pass, so the previous case's value is removed first.
        exec_sql(*db_, "DELETE FROM daemon_meta WHERE key = 'last_goal_models'");
        if (c.stored) ASSERT_TRUE(control_->tables().meta_set("last_goal_models", *c.stored));
        auto r = send("GET", "/goal/last-models");
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(GoalApi, HistoryListsParsableObjectsNewestFirstWithTheRowsTimes) {
    EXPECT_EQ(send("GET", "/goals").body, "[]");

    // The third argument is SQL text, hence "150" or "NULL" in quotes. The JSON here contradicts
    // the row on purpose: its ended_at of 1 must lose to the column's 150, and its armed:false to
    // the current armed state.
    insert_row("old", 100, "150", R"({"goal_id":"old","phase":"done","armed":false,"ended_at":1})");
    insert_row("broken", 200, "NULL", "{not json");
    // Valid JSON that is not an object is left out just like the unparsable row before it.
    insert_row("list", 250, "NULL", "[1,2]");
    insert_row("new", 300, "NULL", R"({"phase":"running","goal_id":"new","started_at":"x"})");
    insert_row("tie", 100, "NULL", R"({"goal_id":"tie"})");  // same start as "old", later row

    auto r = send("GET", "/goals");
    ASSERT_EQ(r.status, 200u);
    // Five rows give three items. "new" has its started_at "x" replaced by 300, and "tie" comes
    // before "old" because equal starts put the later row first. "tie" has no phase in its JSON
    // and none is added.
    EXPECT_EQ(r.body,
              R"([{"armed":true,"ended_at":null,"goal_id":"new","phase":"running","started_at":300},)"
              R"({"armed":true,"ended_at":null,"goal_id":"tie","started_at":100},)"
              R"({"armed":true,"ended_at":150,"goal_id":"old","phase":"done","started_at":100}])");

    control_->tables().disarm_in_memory();
    for (const auto& item : body_of(send("GET", "/goals"))) EXPECT_EQ(item["armed"], false);
}

TEST_F(GoalApi, StopKillsEachIssueSessionOnceInByteOrderAndSettlesTheRunAsStopped) {
    // A-2 is both in the wave and among the outcomes, so a stop that walked the two lists
    // separately would kill its session twice.
    GoalProgress progress;
    progress.outcomes.emplace("A-2", IssueOutcome::verified(Verdict::Pass));
    progress.outcomes.emplace("A-10", IssueOutcome::failed_needs_human());
    progress.outcomes.emplace("A-1", IssueOutcome::session_failed(1));
    progress.wave = {"A-2"};
    start_run("g-1", "ENG-1", progress);

    auto r = send("POST", "/goals/g-1/stop");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"phase":"stopped"})");

    auto kill = [](const char* key) {
        return orch::OrchestratorOp{orch::KillSessionOp{.key = key, .gen = std::nullopt}};
    };
    // Byte order compares character by character: "A-10" sorts before "A-2" because '1' is less
    // than '2'. ElementsAre also fixes the count at three, one op per issue.
    EXPECT_THAT(drain(), ElementsAre(kill("g-1:A-1"), kill("g-1:A-10"), kill("g-1:A-2")));
    EXPECT_FALSE(live("g-1"));

    // The stop rewrites the phase and empties the wave, but what the run was started with and its
    // three outcomes must survive.
    auto stored = slot().get_run("g-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->phase, "stopped");
    EXPECT_TRUE(stored->wave.empty());
    EXPECT_EQ(stored->autonomy, "safe");
    EXPECT_EQ(stored->warnings, std::vector<std::string>{"w1"});
    ASSERT_TRUE(stored->models && stored->models->executor);
    ASSERT_TRUE(stored->final_report);
    EXPECT_EQ(stored->final_report->state, "preparing");
    EXPECT_EQ(stored->outcomes.size(), 3u);

    // The phase is stored twice, inside report_json and in its own column, and the two have to
    // agree.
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
    // The reason is the same fixed text even though this request went to /goals/g-1/stop.
    EXPECT_EQ(sent[0]["reason"], "POST /goal/stop");
    EXPECT_EQ(sent[0]["report"]["phase"], "stopped");
    EXPECT_EQ(sent[0]["report"]["wave"], nlohmann::json::array());
}

TEST_F(GoalApi, StopWithoutARunIdStopsTheCurrentRunThenAnyOtherLiveOne) {
    EXPECT_EQ(send("POST", "/goal/stop").status, 409u);
    start_run("g-1", "ENG-1");  // current: the first status put into the slot
    start_run("g-2", "ENG-2");

    auto first = send("POST", "/goal/stop");
    EXPECT_EQ(first.status, 200u);
    EXPECT_FALSE(live("g-1"));
    EXPECT_TRUE(live("g-2"));

    // g-1 is still the current run but has no live handle any more, so the same request now falls
    // through to g-2.
    EXPECT_EQ(send("POST", "/goal/stop").status, 200u);
    EXPECT_FALSE(live("g-2"));
    EXPECT_EQ(slot().get_run("g-2")->phase, "stopped");

    auto third = send("POST", "/goal/stop");
    EXPECT_EQ(third.status, 409u);
    EXPECT_EQ(third.body, R"({"error":"нет активной цели"})");
    // Four stop requests were sent; the two refused with 409 add no notification.
    EXPECT_EQ(notifications().size(), 2u);
}

TEST_F(GoalApi, StopOfARunThatHasEndedIsRefusedAndDropsItsLeftoverHandle) {
    // Two ways for a run to be over while its handle is still there: "task-ended" has a finished
    // task but no end in its progress, "progress-ended" has the end recorded in its progress.
    // "never-started" has no handle at all and gets the same answer.
    GoalProgress ended;
    ended.end = kivo_core::scheduler::RunEnd::Converged;
    start_run("task-ended", "ENG-1", {}, /*already_ended=*/true);
    start_run("progress-ended", "ENG-2", ended);
    for (const char* id : {"task-ended", "progress-ended", "never-started"}) {
        SCOPED_TRACE(id);
        auto r = send("POST", fmt::format("/goals/{}/stop", id));
        EXPECT_EQ(r.status, 409u);
        EXPECT_EQ(r.body, R"({"error":"нет активной цели"})");
        EXPECT_FALSE(live(id));
    }
    EXPECT_EQ(slot().get_run("task-ended")->phase, "running");  // the goal task settles it
    // A refused stop has no side effects: no session is killed and nobody is notified.
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(notifications().empty());
}

TEST_F(GoalApi, ForgettingTheCurrentRunWaitsForItsStartAndItsStop) {
    auto none = send("DELETE", "/goal");
    EXPECT_EQ(none.status, 404u);
    EXPECT_EQ(none.body, R"({"error":"цель не запускалась"})");

    start_run("g-1", "ENG-1");
    auto running = send("DELETE", "/goal");
    EXPECT_EQ(running.status, 409u);
    // The raw string needs the x delimiter because the message itself contains )" and would
    // otherwise end the literal early.
    EXPECT_EQ(running.body, R"x({"error":"цель идёт — сначала останови её (/goal/stop)"})x");

    // The starting set is keyed by target, not by run id. g-1 is still live here, so the changed
    // message shows that a pending start is reported ahead of a running goal.
    slot().with_lock([](GoalSlotState& s) { s.starting.insert("ENG-1"); });
    auto starting = send("DELETE", "/goal");
    EXPECT_EQ(starting.status, 409u);
    EXPECT_EQ(starting.body, R"({"error":"цель запускается — нельзя убрать"})");
    slot().with_lock([](GoalSlotState& s) { s.starting.clear(); });

    ASSERT_EQ(send("POST", "/goal/stop").status, 200u);
    // The stop's notification is awaited before the delete, so the zero row counts below are taken
    // with it already done.
    wait_for_notifications();
    auto forgotten = send("DELETE", "/goal");
    EXPECT_EQ(forgotten.status, 200u);
    EXPECT_EQ(forgotten.body, R"({"ok":true})");
    EXPECT_EQ(send("GET", "/goal").status, 404u);
    EXPECT_EQ(stored_rows("g-1"), 0);
    EXPECT_EQ(query_int(*db_, "SELECT count(*) FROM goal_report_dossiers"), 0);
    // Forgetting is not idempotent: the second request finds no current run and gets 404.
    EXPECT_EQ(send("DELETE", "/goal").status, 404u);
}

TEST_F(GoalApi, ForgettingARunByIdRefusesOnlyALiveOne) {
    start_run("live", "ENG-1");
    auto refused = send("DELETE", "/goals/live");
    EXPECT_EQ(refused.status, 409u);
    // {run_id} is literal text in the message; the id from the request is not filled in.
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
    // The phase alone does not block the delete; what counts is a live handle, which "orphan"
    // lacks.
    EXPECT_EQ(send("DELETE", "/goals/orphan").status, 200u);
    EXPECT_FALSE(slot().get_run("orphan"));
    EXPECT_TRUE(live("live"));
}

TEST_F(GoalApi, AForgetTheStoreRefusesIsAnsweredAndTheRunStaysListed) {
    // The run is put in both the table and the slot. As the first status in the slot it is also
    // the current run, so the by-id route and /goal reach the same one.
    insert_row("kept", 10, "20", R"({"goal_id":"kept","phase":"done","target":"ENG-1"})");
    auto done = build_goal_status("kept", "ENG-1", {}, {});
    done.phase = "done";
    slot().put_run(done);
    // RAISE(ABORT) makes each delete of a goal_runs row fail, and its text has to reach the client
    // in the 500 body.
    exec_sql(*db_,
             "CREATE TRIGGER keep_runs BEFORE DELETE ON goal_runs "
             "BEGIN SELECT RAISE(ABORT, 'runs are kept'); END");
    kivo_test::LogCapture log;
    // The second pass depends on the first having changed nothing: had the failed delete dropped
    // the run from the slot, /goal would find no current run.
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
    // One error line per refused delete, so two routes give two lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], testing::HasSubstr("ERROR kivo_daemon::routes"));
    EXPECT_THAT(lines[0], testing::HasSubstr("run_id=kept"));
}

}  // namespace
}  // namespace kivo_daemon::routes
