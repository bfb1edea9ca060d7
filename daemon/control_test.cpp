/*
 * Tests what DaemonControl::create() makes of a database that an earlier daemon left behind, and
 * what the finished control hands out. A test plants goal runs in a temporary core.db, builds a
 * control over the same handle, then looks at the goal slot, the resume queue, the stored rows and
 * the log. Settings come from a map passed to build(), while the tracker keys are cleared in the
 * process environment. Neither the orchestrator nor the event task is started: the tests take the
 * parked inputs and drive the channel ends themselves.
 */
#include "daemon/control.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/store/gate_store.h"
#include "daemon/goal/restart.h"
#include "daemon/store/daemon_schema.h"
#include "tests/support/db_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon {
namespace {

using kivo_core::store::DbHandle;
using kivo_core::store::RunStore;
using kivo_test::exec_sql;
using kivo_test::query_int;
using kivo_test::query_text;

// The phase matters here: start-up resumes or fails an open run only when its stored phase is
// "running".
dto::GoalStatusDto running(std::string_view id, std::string_view target) {
    dto::GoalStatusDto s;
    s.goal_id = std::string(id);
    s.target = std::string(target);
    s.phase = "running";
    return s;
}

// A core.db with the daemon tables, on which open runs are planted before the control is
// built over it.
class DaemonControlTest : public testing::Test {
  protected:
    void SetUp() override {
        // No tracker settings: the control must still come up.
        env_.set("KIVO_LINEAR_API_KEY", std::nullopt).set("LINEAR_API_KEY", std::nullopt);
        auto db = kivo_core::store::SqliteGateStore::open(dir_ / "core.db");
        ASSERT_TRUE(db) << db.error().text();
        db_.emplace(*db);
        auto runs = RunStore::create(*db_);
        ASSERT_TRUE(runs) << runs.error().text();
        runs_.emplace(*runs);
        // The tables must exist before a test plants its rows, so they are prepared here as well
        // as in create(). The guard is released when SetUp returns, before a test uses the handle.
        auto guard = db_->lock(kivo_core::store::kDaemonDbLock);
        ASSERT_TRUE(store::prepare_daemon_tables(guard.conn()));
    }

    // Stores `s` as an open run started at `started_at`.
    void plant(dto::GoalStatusDto s, int64_t started_at) {
        // The status carries no start time, so the column is overwritten afterwards. This makes
        // the order of the runs depend on the test's numbers and not on the clock.
        store::DaemonTables(*db_).upsert_goal_run(s);
        exec_sql(*db_, "UPDATE goal_runs SET started_at = " + std::to_string(started_at) +
                           " WHERE run_id = '" + s.goal_id + "'");
    }

    // One such session is enough for start-up to continue the run under its own id instead of
    // starting it again under a new one.
    void hibernate(std::string_view run_id) {
        kivo_core::store::HibernatedSession h;
        h.run_id = std::string(run_id);
        h.key = "k-" + std::string(run_id);
        h.state = "hibernated";
        ASSERT_TRUE(runs_->hibernate_session(h));
    }

    DaemonControl build(std::map<std::string, std::string> vars = {}) {
        auto control = DaemonControl::create(
            *db_, *runs_, [vars](const char* name) -> std::optional<std::string> {
                auto it = vars.find(name);
                if (it == vars.end()) return std::nullopt;
                return it->second;
            });
        // ASSERT_ macros return without a value and so cannot be used in a function that returns a
        // control.
        EXPECT_TRUE(control) << control.error().text();
        return std::move(*control);
    }

    // Puts a run's stored outcome in one text: "running|-|0" is an open run without an end reason,
    // and a final 1 means ended_at is set. Without ifnull, a NULL reason would turn the whole
    // concatenation into NULL.
    std::string row(std::string_view run_id) {
        return query_text(*db_,
                          "SELECT phase || '|' || ifnull(end_reason, '-') || '|' || "
                          "(ended_at IS NOT NULL) FROM goal_runs WHERE run_id = '" +
                              std::string(run_id) + "'");
    }

    // The tracker client is built without the lookup given to build(), so its keys have to be
    // cleared in the real environment.
    kivo_test::ScopedEnv env_;
    // Members are destroyed in reverse order: declared before the handles, the directory outlives
    // the fixture's own hold on the database in it.
    kivo_test::TempDir dir_;
    std::optional<DbHandle> db_;
    std::optional<RunStore> runs_;
};

TEST_F(DaemonControlTest, WithoutAutoresumeRunningRunsEndFailedAndNothingIsQueued) {
    plant(running("g-1", "ENG-1"), 100);
    hibernate("g-1");  // sessions left behind do not matter when nothing is resumed
    // The spaces are deliberate: a padded zero has to switch autoresume off too.
    auto control = build({{"KIVO_GOAL_AUTORESUME", " 0 "}});
    // The row keeps the restart reason as its end reason, while the status read from the slot
    // below names the end "interrupted".
    EXPECT_EQ(row("g-1"), std::string("failed|") + std::string(kRestartNoResume) + "|1");
    auto status = control.goal_slot().get_run("g-1");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->phase, "failed");
    EXPECT_EQ(status->end, "interrupted");
    EXPECT_TRUE(status->final_report.has_value());
    EXPECT_EQ(query_int(*db_, "SELECT count(*) FROM goal_report_dossiers WHERE run_id = 'g-1'"), 1);
    // The queue belongs to the goal slot, so it is read under the slot's lock.
    EXPECT_TRUE(
        control.goal_slot().with_lock([](GoalSlotState& s) { return s.resume_queue.empty(); }));
}

TEST_F(DaemonControlTest, AutoresumeQueuesOldestFirstAndKeepsRunsWithHibernatedSessionsOpen) {
    // The runs are planted with start times 200, 100 and 300, so a queue in insertion order would
    // fail the test. This one has reached its waves, which counts as an approved plan.
    auto approved = running("g-2", "ENG-2");
    approved.stage = "waves";
    plant(approved, 200);
    auto waiting = running("g-1", "ENG-1");
    // Still waiting for approval and without any waves, so this run is queued as not approved.
    waiting.stage = "awaiting_approval";
    waiting.models = dto::GoalModelsDto{.executor = dto::ModelSlotDto{}};
    waiting.autonomy = "off";
    plant(waiting, 100);
    auto planned = running("g-3", "ENG-3");
    planned.stage = "awaiting_approval";
    // The stage still says awaiting_approval, but a recorded wave shows that the plan was
    // accepted, so this run is queued as approved.
    planned.spawn_waves = {{"ENG-3", 1}};
    plant(planned, 300);
    // Only g-2 has a session to wake, so it alone keeps its run id in the queue; g-1 and g-3 are
    // to be started again.
    hibernate("g-2");

    auto control = build({{"KIVO_GOAL_AUTORESUME", "on"}});
    // The queue is copied out under the lock, so the checks below need no lock.
    const auto queue =
        control.goal_slot().with_lock([](GoalSlotState& s) { return s.resume_queue; });
    ASSERT_EQ(queue.size(), 3u);
    // A run started again under a new id knows the run it resumes; one continued does not.
    // Each keeps the autonomy its request named.
    EXPECT_EQ(queue[0], (dto::ResumeTarget{.run_id = std::nullopt,
                                           .target = "ENG-1",
                                           .approved = false,
                                           .models = waiting.models,
                                           .resumed_from = "g-1",
                                           .autonomy = dto::Autonomy::off}));
    EXPECT_EQ(queue[1], (dto::ResumeTarget{.run_id = "g-2", .target = "ENG-2", .approved = true}));
    EXPECT_EQ(queue[2],
              (dto::ResumeTarget{.target = "ENG-3", .approved = true, .resumed_from = "g-3"}));
    // Every queued run stays open: one restarted under a new id is closed once that has started.
    EXPECT_EQ(row("g-1"), "running|-|0");
    EXPECT_EQ(row("g-2"), "running|-|0");
    EXPECT_EQ(row("g-3"), "running|-|0");
}

// A run restarted with its plan approved keeps that approval when it is cut off itself before
// its waves begin (a tracker that does not answer): the chain of restarts is read back through
// the stored runs. A chain that never reached its waves is asked again, and a chain that leads
// back to itself ends.
TEST_F(DaemonControlTest, ARestartedRunKeepsTheApprovalOfTheRunsItRestarted) {
    const auto run = [&](std::string_view id, std::string_view target, std::string_view phase,
                         std::string_view stage, std::optional<std::string> resumed_from,
                         int64_t started_at) {
        auto s = running(id, target);
        s.phase = std::string(phase);
        s.stage = std::string(stage);
        s.resumed_from = std::move(resumed_from);
        plant(s, started_at);
    };
    // g-3 stopped at planning, but it resumed g-2, which resumed g-1, and g-1 had reached its
    // waves: the approval is found two steps back.
    run("g-1", "ENG-1", "failed", "waves", std::nullopt, 100);
    run("g-2", "ENG-1", "failed", "planning", "g-1", 200);
    run("g-3", "ENG-1", "running", "planning", "g-2", 300);  // approved through g-2, g-1
    run("g-4", "ENG-4", "failed", "awaiting_approval", std::nullopt, 400);
    run("g-5", "ENG-4", "running", "planning", "g-4", 500);  // never approved
    // g-6 names g-7 and g-7 names g-6. Only g-6 is running, so the walk starts there and has to
    // stop on coming round again, with no approval found.
    run("g-7", "ENG-6", "failed", "planning", "g-6", 600);
    run("g-6", "ENG-6", "running", "planning", "g-7", 700);  // a chain back to itself

    auto control = build({{"KIVO_GOAL_AUTORESUME", "on"}});
    const auto queue =
        control.goal_slot().with_lock([](GoalSlotState& s) { return s.resume_queue; });
    std::map<std::string, bool> approved;
    // The key is the run being restarted. A target that continued under its own id would appear
    // under the empty key, and a failed run in the queue would add an entry; the exact comparison
    // rules out both.
    for (const auto& target : queue) approved[target.resumed_from.value_or("")] = target.approved;
    EXPECT_EQ(approved,
              (std::map<std::string, bool>{{"g-3", true}, {"g-5", false}, {"g-6", false}}));
}

TEST_F(DaemonControlTest, OpenRunsThatAreNotRunningOrUnreadableStayOpenWithAWarning) {
    // The rows are written directly because plant() stores well-formed running statuses. The first
    // report is readable but names no phase; the second is not valid JSON.
    exec_sql(*db_,
             "INSERT INTO goal_runs (run_id, started_at, report_json) VALUES "
             "('legacy', 5, '{\"goal_id\":\"legacy\"}'), ('broken', 6, '{nope')");
    // The capture has to exist before the control is built, since the warnings are logged inside
    // create().
    kivo_test::LogCapture log;
    auto control = build();
    EXPECT_EQ(query_int(*db_, "SELECT count(*) FROM goal_runs WHERE ended_at IS NULL"), 2);
    EXPECT_EQ(log.lines_with("legacy").size(), 1u);
    EXPECT_EQ(log.lines_with("broken").size(), 1u);
    EXPECT_TRUE(
        control.goal_slot().with_lock([](GoalSlotState& s) { return s.resume_queue.empty(); }));
}

TEST_F(DaemonControlTest, HistoryIsLoadedWithTheNewestRunCurrentAndNothingWritten) {
    // The newest run is planted in the middle, so neither the first nor the last row inserted can
    // pass for the current one by accident.
    for (auto [id, at] : {std::pair{"g-old", 100}, {"g-new", 300}, {"g-mid", 200}}) {
        auto s = running(id, "T");
        s.phase = "done";
        plant(s, at);
    }
    // This row is newer than g-new, but its report cannot be read. It must neither become the
    // current run nor be counted, hence three runs below.
    exec_sql(*db_,
             "INSERT INTO goal_runs (run_id, started_at, ended_at, report_json) "
             "VALUES ('junk', 400, 400, 'x')");
    // total_changes() counts the rows changed over this connection since it was opened. create()
    // works on the same handle, so an equal count shows that it wrote nothing, not even a row with
    // the same values.
    const int64_t before = query_int(*db_, "SELECT total_changes()");
    kivo_test::LogCapture log;
    auto control = build();
    EXPECT_EQ(query_int(*db_, "SELECT total_changes()"), before);
    EXPECT_EQ(control.goal_slot().current_run()->goal_id, "g-new");
    EXPECT_EQ(control.goal_slot().with_lock([](GoalSlotState& s) { return s.runs.size(); }), 3u);
    // The tracker client is asked for twice during start-up, but only the attempt for the
    // providers logs its failure; the one for the labels endpoint stays silent.
    EXPECT_EQ(log.lines_with("linear-клиент недоступен — handoff без чека статуса issue").size(),
              1u);
    EXPECT_FALSE(control.labels_client());
}

TEST_F(DaemonControlTest, ChannelsAndSlotsAreReadyForTheTasks) {
    auto control = build();
    EXPECT_TRUE(control.is_armed());
    EXPECT_EQ(control.snapshot()->run_id, "daemon");
    auto start = control.take_orchestrator_start();
    ASSERT_TRUE(start);
    // The first call emptied the field, so a second orchestrator cannot be given the same
    // channels.
    EXPECT_FALSE(control.take_orchestrator_start());
    EXPECT_EQ(start->values.run_id, std::string_view("daemon"));
    // No variables were passed to build(), so this is the default budget.
    EXPECT_EQ(start->values.credit_budget_tokens, 1'000'000u);
    // The control's ops sender reaches the orchestrator's receiver.
    ASSERT_TRUE(control.ops().send(kivo_core::orchestrator::ShutdownOp{}, {}));
    // With no_wait an op that did not arrive fails the test at once instead of blocking it.
    auto op = start->ops_rx.recv({}, kivo_core::util::no_wait);
    ASSERT_TRUE(op);
    EXPECT_TRUE(std::holds_alternative<kivo_core::orchestrator::ShutdownOp>(*op));

    // The reader is made before the request, so it has seen false and the request counts as a
    // change. A reader made afterwards would already have seen true.
    auto watch = control.shutdown_watch();
    control.request_shutdown();
    EXPECT_TRUE(watch.changed({}, kivo_core::util::no_wait));
    EXPECT_FALSE(control.take_orchestrator_handle());
}

TEST_F(DaemonControlTest, StoredEventsGoOnTheEventStreamBeforeTheSinkReturns) {
    auto control = build();
    // The subscription has to come first: the sink drops an event while nobody is subscribed.
    auto subscription = control.subscribe_events();
    auto start = control.take_orchestrator_start();
    ASSERT_TRUE(start);
    start->announcements({.key = "app:KIV-1", .event = R"({"type":"result","a":[1]})", .seq = 42});
    start->announcements({.key = "k", .event = "{broken", .seq = 43});
    // No other thread is involved: both frames wait on the subscription already.
    auto first = subscription.recv({}, kivo_core::util::no_wait);
    ASSERT_TRUE(first);
    // The keys of the event come out as "a" then "type", the reverse of the stored text: the event
    // was parsed and written again, not pasted in.
    EXPECT_EQ((*first)->text,
              "event: stream\nid: 42\ndata: {\"kind\":\"stream\",\"session_key\":\"app:KIV-1\","
              "\"seq\":42,\"event\":{\"a\":[1],\"type\":\"result\"}}\n\n");
    EXPECT_EQ((*first)->stream_seq, 42);
    auto second = subscription.recv({}, kivo_core::util::no_wait);
    ASSERT_TRUE(second);
    // The event that cannot be parsed becomes null, and its frame still carries id 43.
    EXPECT_EQ((*second)->text,
              "event: stream\nid: 43\ndata: {\"kind\":\"stream\",\"session_key\":\"k\","
              "\"seq\":43,\"event\":null}\n\n");
}

TEST_F(DaemonControlTest, ALockedDatabaseFailsConstruction) {
    // The legacy row makes the migration write, which the other connection's lock refuses.
    exec_sql(*db_, "INSERT INTO daemon_meta (key, value) VALUES ('goal_report', '{}')");
    // A second connection to the same file is needed, since a connection does not lock itself out.
    auto other = kivo_core::store::Connection::open(dir_ / "core.db",
                                                    kivo_core::store::OpenMode::read_write_create);
    ASSERT_TRUE(other);
    // BEGIN EXCLUSIVE takes the lock immediately and keeps it until the rollback at the end.
    ASSERT_TRUE(other->execute_batch("PRAGMA busy_timeout = 0; BEGIN EXCLUSIVE;"));
    // Without a timeout the refused write fails at once instead of waiting for the lock to be
    // released.
    exec_sql(*db_, "PRAGMA busy_timeout = 0");
    // build() expects success, so create() is called directly here.
    auto control = DaemonControl::create(*db_, *runs_, [](const char*) { return std::nullopt; });
    EXPECT_FALSE(control);
    (void)other->execute_batch("ROLLBACK");
}

}  // namespace
}  // namespace kivo_daemon

namespace kivo_daemon {
namespace {

TEST_F(DaemonControlTest, GoalsStartThroughTheInstalledLauncherWhichTestsMayReplace) {
    auto control = build();
    // The launcher that create() installed is in use here. With the tracker keys cleared it
    // refuses, and the refusal comes back as text, not as an exception.
    auto refused = control.launch_goal({.target = "ENG-1"}, {.run_id = "goal-1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "linear недоступен: linear: no API key (set KIVO_LINEAR_API_KEY) (нужен "
              "KIVO_LINEAR_API_KEY или ключница kivo:linear:api_key)");

    std::string seen;
    control.set_goal_launcher(
        [&seen](const dto::GoalRequestDto& request,
                GoalLaunchContext context) -> std::expected<GoalRunTask, std::string> {
            seen = request.target + "|" + context.run_id;
            return std::unexpected("занято");
        });
    // Copies share the launcher.
    DaemonControl copy = control;
    // The launcher was replaced through `control` but is called through the copy, which works
    // because both hold the same Shared. The text in `seen` shows that request and context arrive
    // unchanged.
    EXPECT_EQ(copy.launch_goal({.target = "ENG-2"}, {.run_id = "goal-2"}).error(), "занято");
    EXPECT_EQ(seen, "ENG-2|goal-2");
}

}  // namespace
}  // namespace kivo_daemon
