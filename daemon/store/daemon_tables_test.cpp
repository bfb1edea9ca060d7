/*
 * Checks the daemon's SQLite tables through DaemonTables on a real database file: the armed flag,
 * work items, goal runs and the frozen report dossiers. The fixture opens core.db in a temporary
 * directory for each test, and RunStore, DaemonTables and the raw SQL probes share that one
 * database. So a test can write through the class and read back with plain SQL, or plant a row
 * with SQL and see what the class makes of it. Failures are provoked by dropping or rebuilding a
 * table, or by planting an unreadable value. Time comes from a manual clock, so stamps are
 * compared as exact numbers.
 */
#include "daemon/store/daemon_tables.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/store/gate_store.h"
#include "daemon/final_report/fallback.h"
#include "daemon/store/daemon_schema.h"
#include "tests/support/db_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon::store {
namespace {

using kivo_core::store::RunStore;
using kivo_core::store::SqliteGateStore;
using kivo_test::exec_sql;
using kivo_test::query_int;
using kivo_test::query_text;
using std::chrono::seconds;

// Where the manual clock starts, in Unix seconds; tests give other times as offsets from it, such
// as kT0 + 10.
constexpr int64_t kT0 = 1'700'000'000;

// Members are destroyed in reverse order of declaration, so tables_ and runs_ go before the clock
// and the directory they were built on. Keep dir_ and clock_ above them.
class DaemonTablesTest : public testing::Test {
  protected:
    // Goes from the file up: open the database, build the run store on it, create the daemon's
    // tables, then construct DaemonTables. A fatal failure in SetUp keeps googletest from running
    // the test body, so the bodies can use the two optionals without checking them.
    void SetUp() override {
        auto db = SqliteGateStore::open(dir_ / "core.db");
        ASSERT_TRUE(db) << db.error().text();
        auto runs = RunStore::create(*db);
        ASSERT_TRUE(runs) << runs.error().text();
        runs_.emplace(std::move(*runs));
        {
            // The guard lives only in this inner block, so the connection lock is released before
            // DaemonTables is built and the tests start taking locks themselves.
            auto guard = db->lock(kivo_core::store::kDaemonDbLock);
            auto made = create_daemon_tables(guard.conn());
            ASSERT_TRUE(made) << made.error().text();
        }
        tables_.emplace(*db, clock_);
    }
    DaemonTables& tables() { return *tables_; }
    const RunStore& runs() const { return *runs_; }
    // The raw SQL helpers get the run store's own handle, so what they read and change is the
    // database tables_ works on.
    const DbHandle& db() const { return runs_->handle(); }
    // tables_ reads this same clock, so the next stamp it writes takes the new time. The time may
    // also go back: the listing test moves from kT0 + 5 to kT0.
    void at(int64_t unix_secs) {
        clock_.set_wall(kivo_core::util::WallTime{seconds{unix_secs}});
    }

    kivo_test::TempDir dir_;
    kivo_core::util::ManualClock clock_{kivo_core::util::WallTime{seconds{kT0}}};
    // Optional because neither object can be constructed until SetUp has an open database.
    std::optional<RunStore> runs_;
    std::optional<DaemonTables> tables_;
};

// A minimal report with one issue and no outcomes, end or error; tests set the fields they are
// about. The title is Cyrillic, so the JSON and SQLite round trips cover multi-byte text too.
GoalStatusDto status(std::string_view id, std::string_view phase) {
    GoalStatusDto s;
    s.goal_id = std::string(id);
    s.target = "ENG-1";
    s.phase = std::string(phase);
    s.autonomy = "safe";
    s.issues = {{"ENG-1", "Задача", "Todo"}};
    return s;
}

// Only the exact text "0" disarms through the row: "false", "00", an empty string and a missing
// row leave the daemon armed. The memory flag wins over the row, so a stored "1" with a memory
// disarm is still disarmed.
TEST_F(DaemonTablesTest, ArmedIsFalseOnlyForAStoredZeroOrAnInMemoryDisarm) {
    struct Case {
        std::optional<std::string> stored;
        bool memory_disarm;
        bool armed;
    };
    const Case cases[] = {
        {std::nullopt, false, true}, {"0", false, false}, {"1", false, true},
        {"false", false, true},      {"00", false, true}, {"", false, true},
        {"1", true, false},          {std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        // A new object per case starts with a clear memory flag, so a disarm in one case cannot
        // reach the next. The row lives in the shared database and has to be deleted separately.
        DaemonTables fresh(db(), clock_);
        exec_sql(db(), "DELETE FROM daemon_meta");
        if (c.stored) ASSERT_TRUE(fresh.meta_set("armed", *c.stored));
        if (c.memory_disarm) fresh.disarm_in_memory();
        EXPECT_EQ(fresh.is_armed(), c.armed)
            << c.stored.value_or("<no row>") << " memory=" << c.memory_disarm;
    }
}

// Two sources decide the armed state, the stored row and the flag in memory. The steps take them
// apart by changing the row with plain SQL, behind the object's back.
TEST_F(DaemonTablesTest, SetArmedWritesTheRowAndOnlyASuccessfulArmClearsTheMemoryFlag) {
    ASSERT_TRUE(tables().set_armed(false));
    EXPECT_EQ(query_text(db(), "SELECT value FROM daemon_meta WHERE key = 'armed'"), "0");
    EXPECT_FALSE(tables().is_armed());

    // Disarming by the store alone leaves memory clear: the row decides again once it says "1".
    exec_sql(db(), "UPDATE daemon_meta SET value = '1' WHERE key = 'armed'");
    EXPECT_TRUE(tables().is_armed());

    // The row already says "1" here, so the memory flag alone disarms. set_armed(true) has to
    // clear that flag, or is_armed would stay false below.
    tables().disarm_in_memory();
    ASSERT_TRUE(tables().set_armed(true));
    EXPECT_EQ(query_text(db(), "SELECT value FROM daemon_meta WHERE key = 'armed'"), "1");
    EXPECT_TRUE(tables().is_armed());

    // With the table gone the write cannot succeed, and set_armed has to report that instead of
    // claiming the daemon is armed.
    tables().disarm_in_memory();
    exec_sql(db(), "DROP TABLE daemon_meta");
    EXPECT_FALSE(tables().set_armed(true));
    EXPECT_FALSE(tables().is_armed());
}

// A failed read is not treated like a missing row: no row means armed, while a read error means
// disarmed. The warning is what tells the two disarmed states, a stored "0" and a broken store,
// apart.
TEST_F(DaemonTablesTest, AnUnreadableArmedFlagAnswersDisarmedWithOneWarning) {
    exec_sql(db(), "DROP TABLE daemon_meta");
    kivo_test::LogCapture log;
    EXPECT_FALSE(tables().is_armed());
    // Lines are found by the message text, so rewording that message means changing it here too.
    // The line must also carry SQLite's own error, which names the missing table.
    auto lines = log.lines_with("armed-флаг не прочитан");
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("no such table: daemon_meta"), std::string::npos) << lines[0];
}

// meta_get answers none both for a key that was never set and for a failed read, so a caller
// cannot tell them apart; meta_set does return its error. An empty string is a stored value of its
// own, not none.
TEST_F(DaemonTablesTest, MetaValuesRoundTripAndFailuresReadAsNone) {
    EXPECT_EQ(tables().meta_get("regression_batch"), std::nullopt);
    ASSERT_TRUE(tables().meta_set("regression_batch", "{\"id\":1}"));
    // Setting a key again replaces its value: the JSON text written just before gives way to the
    // empty string.
    ASSERT_TRUE(tables().meta_set("regression_batch", ""));
    EXPECT_EQ(tables().meta_get("regression_batch"), "");
    ASSERT_TRUE(tables().meta_set("last_goal_models", "m"));
    EXPECT_EQ(tables().meta_get("last_goal_models"), "m");

    exec_sql(db(), "DROP TABLE daemon_meta");
    // The value was readable a moment ago; with the table gone the same call answers none instead
    // of an error.
    EXPECT_EQ(tables().meta_get("last_goal_models"), std::nullopt);
    auto failed = tables().meta_set("k", "v");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("no such table"), std::string::npos);
}

// The rows are inserted with a key only and count as open from the start, which is why b and c are
// the two that get closed.
TEST_F(DaemonTablesTest, WorkItemsChangeStatusAndOpenOnesAreKilledTogether) {
    exec_sql(db(), "INSERT INTO daemon_work (key) VALUES ('a'), ('b'), ('c')");
    ASSERT_TRUE(tables().set_work_status("a", "done"));
    // A key without a row is not an error and creates no row: the listing below still holds a, b
    // and c alone.
    ASSERT_TRUE(tables().set_work_status("missing", "failed"));
    EXPECT_GT(query_int(db(), "SELECT updated_at FROM daemon_work WHERE key = 'a'"), 0);

    auto closed = tables().close_open_work();
    ASSERT_TRUE(closed) << closed.error().text();
    // Of the three items a is already done, so two are closed, and a keeps "done" rather than
    // turning into "killed".
    EXPECT_EQ(*closed, 2);
    // The inner query sorts the rows first, because group_concat by itself promises no order and
    // the comparison is on the whole string.
    EXPECT_EQ(query_text(db(), "SELECT group_concat(key || '=' || status, ',') FROM "
                               "(SELECT key, status FROM daemon_work ORDER BY key)"),
              "a=done,b=killed,c=killed");
    // Nothing is open any more, so a second call closes none. The fallback of -1 keeps an error
    // from passing as a count of zero.
    EXPECT_EQ(tables().close_open_work().value_or(-1), 0);

    // One item: only an open one is closed, and only it.
    exec_sql(db(), "INSERT INTO daemon_work (key) VALUES ('d'), ('e')");
    // The answer says whether this call closed the item. It is true for d once, then false, since
    // d is killed by then; a finished item and an unknown key answer false as well.
    EXPECT_EQ(tables().close_open_work_item("d"), true);
    EXPECT_EQ(tables().close_open_work_item("d"), false);
    EXPECT_EQ(tables().close_open_work_item("a"), false);
    EXPECT_EQ(tables().close_open_work_item("missing"), false);
    EXPECT_EQ(query_text(db(), "SELECT group_concat(key || '=' || status, ',') FROM "
                               "(SELECT key, status FROM daemon_work ORDER BY key)"),
              "a=done,b=killed,c=killed,d=killed,e=open");
}

// b is inserted before a, yet a comes first in the result, so the order is by key and not by
// insertion. The finished c is left out.
TEST_F(DaemonTablesTest, OpenWorkIsListedByKeyAndOneUnreadableRowFailsTheRead) {
    exec_sql(db(), "INSERT INTO daemon_work (key, repo, issue, dir, prompt, status, spec_json) "
                   "VALUES ('b', 'r', 'ENG-2', '/w', 'go', 'open', NULL), "
                   "('a', 'r', 'ENG-1', '/v', 'hi', 'open', '{\"model\":\"opus\"}'), "
                   "('c', 'r', 'ENG-3', '/x', 'no', 'done', NULL)");
    auto open = tables().list_open_work();
    ASSERT_TRUE(open) << open.error().text();
    // A NULL spec_json arrives as nullopt, while a present one arrives as the exact text that was
    // stored.
    EXPECT_EQ(*open, (std::vector<DaemonWorkRow>{
                         {"a", "r", "ENG-1", "/v", "hi", "open", R"({"model":"opus"})"},
                         {"b", "r", "ENG-2", "/w", "go", "open", std::nullopt}}));
    // SQLite keeps a blob as a blob even in a text column, so this prompt cannot be read as text.
    // The whole call then fails, though row a is still readable; a caller never gets a list that
    // is silently short.
    exec_sql(db(), "UPDATE daemon_work SET prompt = x'00' WHERE key = 'b'");
    EXPECT_FALSE(tables().list_open_work());
}

// The session id an agent reported belongs to the open item it works on: a closed item takes
// none, and an item opened again for a new session starts without the earlier one's.
TEST_F(DaemonTablesTest, TheAgentSessionIdIsKeptForTheOpenItemUntilItIsOpenedAgain) {
    const WorkItem item{.key = "a", .repo = "r", .issue = "ENG-1", .dir = "/v", .prompt = "hi",
                        .spec_json = "{}"};
    ASSERT_TRUE(tables().upsert_open_work(item));
    exec_sql(db(), "INSERT INTO daemon_work (key, status) VALUES ('b', 'done')");
    // The three calls succeed alike, but only the first changes a row: b is closed and "missing"
    // does not exist. Success therefore does not mean that an id was stored.
    ASSERT_TRUE(tables().set_agent_session_id("a", "sess-1"));
    ASSERT_TRUE(tables().set_agent_session_id("b", "sess-2"));
    ASSERT_TRUE(tables().set_agent_session_id("missing", "sess-3"));
    auto open = tables().list_open_work();
    ASSERT_TRUE(open) << open.error().text();
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ(open->at(0).agent_session_id, "sess-1");
    EXPECT_EQ(query_int(db(), "SELECT count(*) FROM daemon_work WHERE agent_session_id IS NULL "
                              "AND key = 'b'"),
              1);

    // The same item under the same key is opened a second time. The upsert has to clear the
    // session id explicitly, or the new session would be listed with "sess-1".
    ASSERT_TRUE(tables().upsert_open_work(item));
    open = tables().list_open_work();
    ASSERT_TRUE(open) << open.error().text();
    EXPECT_EQ(open->at(0).agent_session_id, std::nullopt);
}

// A new conversation (a hand-off's) replaces the one the open item holds, with the prompt it
// begins with; a row that holds another conversation by then (a new task's, none yet) is left.
TEST_F(DaemonTablesTest, ANewConversationReplacesOnlyTheOneItWasBegunFor) {
    // One row per case: a holds the conversation the caller names, b holds none although the
    // caller names one, c holds none and the caller expects none, and d matches but is closed.
    exec_sql(db(), "INSERT INTO daemon_work (key, prompt, status, agent_session_id) VALUES "
                   "('a', 'task a', 'open', 'sess-1'), ('b', 'new task b', 'open', NULL), "
                   "('c', 'task c', 'open', NULL), ('d', 'task d', 'done', 'sess-4')");
    // The second argument is the conversation the caller believes the row holds, the third the new
    // prompt. On a match the prompt is replaced and the session id goes back to none, since the
    // new conversation has not reported one yet.
    ASSERT_TRUE(tables().set_new_conversation("a", "sess-1", "/linear:resume A"));
    ASSERT_TRUE(tables().set_new_conversation("b", "sess-2", "/linear:resume B"));
    // An expected nullopt has to match a stored NULL. A plain SQL "=" does not do that, as NULL =
    // NULL is not true.
    ASSERT_TRUE(tables().set_new_conversation("c", std::nullopt, "/linear:resume C"));
    ASSERT_TRUE(tables().set_new_conversation("d", "sess-4", "/linear:resume D"));
    ASSERT_TRUE(tables().set_new_conversation("missing", "sess-5", "/linear:resume E"));
    // coalesce prints a NULL id as "-". Without it the whole joined text of that row would be
    // NULL, and group_concat would leave the row out.
    EXPECT_EQ(query_text(db(), "SELECT group_concat(key || '=' || prompt || '/' || "
                               "coalesce(agent_session_id, '-'), ' ') FROM "
                               "(SELECT * FROM daemon_work ORDER BY key)"),
              "a=/linear:resume A/- b=new task b/- c=/linear:resume C/- d=task d/sess-4");
}

// A setting changed after the spawn replaces the spawn's in the open item's launch settings and
// leaves the others; a closed item, and one whose settings cannot be read, take it alone.
TEST_F(DaemonTablesTest, ASettingChangedAfterTheSpawnIsKeptForTheOpenItem) {
    exec_sql(db(), "INSERT INTO daemon_work (key, repo, issue, dir, prompt, status, spec_json) "
                   "VALUES ('a', 'r', 'ENG-1', '/v', 'hi', 'open', "
                   "'{\"extra_args\":[\"--x\"],\"model\":\"opus\"}'), "
                   "('b', 'r', 'ENG-2', '/w', 'go', 'open', NULL), "
                   "('c', 'r', 'ENG-3', '/x', 'no', 'open', 'not json'), "
                   "('d', 'r', 'ENG-4', '/y', 'no', 'done', '{}')");
    // The same change is made on rows in different states. Each call succeeds, also for the closed
    // d and for a key without a row.
    for (const char* key : {"a", "b", "c", "d", "missing"}) {
        ASSERT_TRUE(tables().set_work_setting(key, "model", "sonnet")) << key;
    }
    // A setting the item did not have yet is added beside the ones already there, so a ends with
    // both changes and its extra_args.
    ASSERT_TRUE(tables().set_work_setting("a", "permission_mode", "plan"));
    // b had NULL and c had text that is not JSON; both end up with an object holding just the new
    // setting. The closed d keeps its {} and "missing" adds no row. The comparison is on exact
    // text, so key order and compact spacing count.
    EXPECT_EQ(query_text(db(), "SELECT group_concat(key || '=' || coalesce(spec_json, 'NULL'), ' ') "
                               "FROM (SELECT key, spec_json FROM daemon_work ORDER BY key)"),
              R"(a={"extra_args":["--x"],"model":"sonnet","permission_mode":"plan"} )"
              R"(b={"model":"sonnet"} c={"model":"sonnet"} d={})");
}

// One run reports three times: running at kT0, done at kT0 + 10, running again at kT0 + 20. The
// row keeps the first start and the first end, while the phase follows the latest report.
TEST_F(DaemonTablesTest, GoalRunKeepsItsFirstStartAndFirstEndTimes) {
    GoalStatusDto s = status("goal-1", "running");
    // The upsert stamps the caller's own record, which is why it needs a variable it can change
    // and why reported_at can be read from s afterwards.
    tables().upsert_goal_run(s);
    EXPECT_EQ(s.reported_at, kT0);

    at(kT0 + 10);
    s.phase = "done";
    s.end = "converged";
    s.autonomy = "";  // an empty autonomy keeps the stored one
    tables().upsert_goal_run(s);

    // Going back to running does not reopen the run's times: ended_at stays at kT0 + 10, though
    // the phase reads "running" again.
    at(kT0 + 20);
    s.phase = "running";
    tables().upsert_goal_run(s);
    EXPECT_EQ(s.reported_at, kT0 + 20);

    auto rows = tables().list_goal_runs(GoalRunListing::all_newest_first);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    const GoalRunRow& r = rows->front();
    EXPECT_EQ(r.run_id, "goal-1");
    // The column keeps "safe" from the first report, while report_json below holds the last report
    // as it was, with its empty autonomy.
    EXPECT_EQ(r.autonomy, "safe");
    EXPECT_EQ(r.started_at, kT0);
    EXPECT_EQ(r.ended_at, kT0 + 10);
    EXPECT_EQ(r.phase, "running");
    EXPECT_EQ(r.end_reason, "converged");
    // The stored report is the caller's record, stamp included.
    EXPECT_EQ(r.report_json, s.serialize());
    EXPECT_EQ(goal_report_from_str(r.report_json), s);
}

// The cases share one run id, so each report overwrites the row of the one before. The last case
// expects no reason right after "boom", so a report with neither error nor end clears the column;
// unlike ended_at, the reason is not kept.
TEST_F(DaemonTablesTest, EndReasonPrefersTheErrorThenTheEnd) {
    struct Case {
        std::optional<std::string> error, end;
        std::optional<std::string> reason;
    };
    const Case cases[] = {{"boom", "converged", "boom"},
                          {std::nullopt, "converged", "converged"},
                          {"boom", std::nullopt, "boom"},
                          {std::nullopt, std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        GoalStatusDto s = status("goal-r", "failed");
        s.error = c.error;
        s.end = c.end;
        tables().upsert_goal_run(s);
        auto rows = tables().list_goal_runs(GoalRunListing::all_newest_first);
        ASSERT_TRUE(rows && rows->size() == 1u);
        EXPECT_EQ(rows->front().end_reason, c.reason);
    }
}

// goal-b starts at kT0 + 5; goal-c, goal-a and goal-d all start at kT0, in that order of
// insertion. The ties show what decides between equal start times.
TEST_F(DaemonTablesTest, ListingsOrderRunsAndFailOnAnUnmappableRow) {
    at(kT0 + 5);
    GoalStatusDto b = status("goal-b", "running");
    tables().upsert_goal_run(b);
    at(kT0);
    GoalStatusDto a = status("goal-a", "running");
    GoalStatusDto c = status("goal-c", "running");
    GoalStatusDto done = status("goal-d", "stopped");
    tables().upsert_goal_run(c);
    tables().upsert_goal_run(a);  // same started_at as goal-c, inserted later
    tables().upsert_goal_run(done);

    // Returns the run ids of one listing. It uses EXPECT because googletest's ASSERT macros need a
    // function returning void, so a failed read has to be kept from being dereferenced by the
    // check below.
    auto ids = [&](GoalRunListing which) {
        std::vector<std::string> out;
        auto rows = tables().list_goal_runs(which);
        EXPECT_TRUE(rows) << rows.error().text();
        if (rows) {
            for (const auto& r : *rows) out.push_back(r.run_id);
        }
        return out;
    };
    // Equal start times keep insertion order, so goal-c comes before goal-a although its id sorts
    // later. The stopped goal-d is not open and is left out.
    EXPECT_EQ(ids(GoalRunListing::open_oldest_first),
              (std::vector<std::string>{"goal-c", "goal-a", "goal-b"}));
    // The exact reverse, ties included: after goal-b come goal-d, goal-a and goal-c, the last
    // inserted first.
    EXPECT_EQ(ids(GoalRunListing::all_newest_first),
              (std::vector<std::string>{"goal-b", "goal-d", "goal-a", "goal-c"}));

    // A row written by someone else with a NULL where text is required.
    exec_sql(db(), "CREATE TABLE loose AS SELECT * FROM goal_runs; DROP TABLE goal_runs;"
                   "CREATE TABLE goal_runs (run_id TEXT, target TEXT, autonomy TEXT, "
                   "started_at INTEGER, ended_at INTEGER, phase TEXT, end_reason TEXT, "
                   "report_json TEXT); INSERT INTO goal_runs SELECT * FROM loose;"
                   "UPDATE goal_runs SET target = NULL WHERE run_id = 'goal-a'");
    // One bad row fails the whole listing. The error names the column counted from zero, so 1 is
    // target, right after run_id.
    auto rows = tables().list_goal_runs(GoalRunListing::all_newest_first);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind, Error::Kind::invalid_column_type);
    EXPECT_EQ(rows.error().column, 1);
}

TEST_F(DaemonTablesTest, PersistFreezesTheFirstDossierAndStillUpdatesTheRun) {
    // The session key is the run id, the issue and a last part. The dossier builder strips
    // "goal-1:" and cuts at the next ':', which leaves ENG-1, the issue the status lists;
    // otherwise the summary would be dropped.
    ASSERT_TRUE(runs().insert_stream_event(
        "goal-1", "goal-1:ENG-1:exec", R"({"kind":"summary","text":"первая сводка"})"));
    GoalStatusDto s = status("goal-1", "stopped");
    tables().persist_goal_run_and_dossier(runs(), s);
    EXPECT_EQ(s.reported_at, kT0);
    const std::string first =
        query_text(db(), "SELECT dossier_json FROM goal_report_dossiers WHERE run_id = 'goal-1'");
    // The stored text equals a dossier built directly from the same status and store, so
    // persisting adds nothing of its own.
    EXPECT_EQ(first, build_report_dossier(s, runs()).serialize());
    EXPECT_NE(first.find("первая сводка"), std::string::npos);

    // The second report differs in phase and error, so a rebuilt dossier would differ from the
    // first. The run row takes both changes, but ended_at stays at kT0, when "stopped" first ended
    // the run.
    at(kT0 + 30);
    s.phase = "failed";
    s.error = "later";
    tables().persist_goal_run_and_dossier(runs(), s);
    EXPECT_EQ(query_text(db(), "SELECT dossier_json FROM goal_report_dossiers"), first);
    EXPECT_EQ(query_text(db(), "SELECT phase || '/' || end_reason FROM goal_runs"), "failed/later");
    EXPECT_EQ(query_int(db(), "SELECT ended_at FROM goal_runs"), kT0);

    // Loading answers the frozen dossier, not one built from the newer status.
    auto loaded = tables().freeze_or_load_dossier(runs(), s);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->serialize(), first);
}

// A goal killed three times runs as four runs, each restarted from the one before: the last
// run's dossier gives every issue the outcome the run that finished it recorded, so its report
// accounts for the whole goal, also through a run that never listed the goal's issues; an issue
// no run finished keeps the empty outcome.
TEST_F(DaemonTablesTest, AResumedRunsDossierCarriesTheOutcomesOfTheRunsItWentOnFrom) {
    // Builds one run of the chain. Each has the same four issues and differs in its id, the run it
    // resumed and the outcomes it recorded itself.
    const auto run = [](std::string_view id, std::optional<std::string> resumed_from,
                        std::map<std::string, std::string> outcomes) {
        GoalStatusDto s = status(id, "failed");
        s.issues = {{"ENG-1", "Первая", "Ready to Release"},
                    {"ENG-2", "Вторая", "Ready to Release"},
                    {"ENG-3", "Третья", "Ready to Release"},
                    {"ENG-4", "Четвёртая", "Todo"}};
        s.outcomes = std::move(outcomes);
        s.resumed_from = std::move(resumed_from);
        return s;
    };
    GoalStatusDto first = run("goal-a", std::nullopt, {{"ENG-1", "pass"}, {"ENG-2", "fail"}});
    tables().persist_goal_run_and_dossier(runs(), first);
    // goal-b records only ENG-2. Its own "pass" replaces the "fail" of goal-a, while ENG-1 has no
    // entry here and takes "pass" from the earlier run.
    GoalStatusDto second = run("goal-b", "goal-a", {{"ENG-2", "pass"}});
    tables().persist_goal_run_and_dossier(runs(), second);
    // Cut off before it read the goal's issues (its tracker did not answer): its dossier still
    // carries what the runs before it delivered.
    GoalStatusDto waited = run("goal-b2", "goal-b", {});
    waited.issues.clear();
    tables().persist_goal_run_and_dossier(runs(), waited);
    auto carried = tables().freeze_or_load_dossier(runs(), waited);
    ASSERT_TRUE(carried) << carried.error();
    std::vector<std::string> facts;
    for (const auto& fact : carried->issues) {
        facts.push_back(fact.identifier + " " + fact.title + " " + fact.outcome);
    }
    // With no issues of its own, the run gets just the carried facts, titles included. ENG-3 and
    // ENG-4 have no outcome yet, and facts with an empty outcome are not carried on.
    EXPECT_EQ(facts, (std::vector<std::string>{"ENG-1 Первая pass", "ENG-2 Вторая pass"}));
    // goal-b2 listed no issues itself, so ENG-1 and ENG-2 reach this run only through what was
    // carried from before it.
    GoalStatusDto last = run("goal-c", "goal-b2", {{"ENG-3", "pass"}});
    last.phase = "done";

    auto dossier = tables().freeze_or_load_dossier(runs(), last);
    ASSERT_TRUE(dossier) << dossier.error();
    std::map<std::string, std::string> outcomes;
    for (const auto& fact : dossier->issues) outcomes[fact.identifier] = fact.outcome;
    EXPECT_EQ(outcomes,
              (std::map<std::string, std::string>{
                  {"ENG-1", "pass"}, {"ENG-2", "pass"}, {"ENG-3", "pass"}, {"ENG-4", ""}}));

    // The report written without an agent says the same.
    dto::FinalReportDto report;
    final_report::fallback_final_report(report, *dossier, "reporter недоступен");
    // The fallback report counts the three issues with "pass" as delivered, two of which this run
    // did not finish itself, and puts ENG-4 under attention because its outcome is empty.
    EXPECT_EQ(report.delivered.size(), 3u);
    EXPECT_EQ(report.attention,
              std::vector<std::string>{"ENG-4 — Четвёртая: нет финального PASS."});

    // A run that resumed none has only its own outcomes.
    GoalStatusDto alone = run("goal-d", std::nullopt, {{"ENG-3", "pass"}});
    auto own = tables().freeze_or_load_dossier(runs(), alone);
    ASSERT_TRUE(own) << own.error();
    // Facts keep the order of the status's issues, so index 0 is ENG-1 and index 2 is ENG-3. ENG-1
    // stays empty although goal-a passed it: this run names no earlier run, and no verdict was
    // published in this test.
    EXPECT_EQ(own->issues[0].outcome, "");
    EXPECT_EQ(own->issues[2].outcome, "pass");
}

// A run started by hand that goes on with a goal (after a stop, a forget or an interruption of
// an earlier run, which it does not restart) reports an issue it settled nothing for as
// delivered when the last verdict another run published for it was a PASS; a later FAIL, or
// its own rows, do not count, and an issue it settled keeps its own outcome.
TEST_F(DaemonTablesTest, AHandStartsDossierCarriesWhatEarlierRunsDelivered) {
    // Publishes one verdict as an action row of the given run. The rows all carry the same "at",
    // so the order of the calls is what makes one verdict later than another.
    const auto published = [&](std::string_view run, std::string issue, std::string decision) {
        ASSERT_TRUE(runs().insert_action(
            run, {.at = "1", .repo = "app", .issue = std::move(issue), .request_id = "",
                  .decision = std::move(decision), .why = "", .auto_ = "verify"}));
    };
    // ENG-1 has a lone pass from another run and counts. ENG-2 passes in goal-a but then fails in
    // goal-b, so it does not.
    published("goal-a", "ENG-1", "verify-pass");
    published("goal-a", "ENG-2", "verify-pass");
    published("goal-b", "ENG-2", "verify-fail");
    published("goal-a", "ENG-3", "verify-pass");
    published("goal-c", "ENG-5", "verify-pass");  // the hand start's own
    GoalStatusDto hand = status("goal-c", "done");
    hand.issues = {{"ENG-1", "Первая", "Ready to Release"},
                   {"ENG-2", "Вторая", "In Progress"},
                   {"ENG-3", "Третья", "Ready to Release"},
                   {"ENG-4", "Четвёртая", "Todo"},
                   {"ENG-5", "Пятая", "Ready to Release"}};
    // ENG-3 was passed by goal-a, but this run settled it as "fail", and its own outcome has to
    // win.
    hand.outcomes = {{"ENG-3", "fail"}};

    // resumed_from is not set, so nothing comes from a resumed run; the one carried outcome,
    // ENG-1, stems from the published verdicts.
    auto dossier = tables().freeze_or_load_dossier(runs(), hand);
    ASSERT_TRUE(dossier) << dossier.error();
    std::map<std::string, std::string> outcomes;
    for (const auto& fact : dossier->issues) outcomes[fact.identifier] = fact.outcome;
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"ENG-1", "pass"},
                                                            {"ENG-2", ""},
                                                            {"ENG-3", "fail"},
                                                            {"ENG-4", ""},
                                                            {"ENG-5", ""}}));
    dto::FinalReportDto report;
    final_report::fallback_final_report(report, *dossier, "reporter недоступен");
    // Only ENG-1 is delivered. ENG-5 has a pass as well, but it is this run's own row without an
    // outcome in its status, so it stays empty.
    EXPECT_EQ(report.delivered,
              std::vector<std::string>{"ENG-1 — Первая: финальная проверка PASS."});
}

// Only the run table is missing, so the dossier could have been stored by itself. It must not be:
// no dossier may remain without the run row that belongs to it.
TEST_F(DaemonTablesTest, PersistIsOneTransaction) {
    exec_sql(db(), "DROP TABLE goal_runs");
    GoalStatusDto s = status("goal-1", "done");
    tables().persist_goal_run_and_dossier(runs(), s);
    EXPECT_EQ(query_int(db(), "SELECT count(*) FROM goal_report_dossiers"), 0);
}

TEST_F(DaemonTablesTest, FreezeBuildsStoresOrReportsWhatWentWrong) {
    GoalStatusDto s = status("goal-1", "done");
    // Nothing is stored yet, so the call builds the dossier, stores it and returns that same
    // content.
    auto built = tables().freeze_or_load_dossier(runs(), s);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->phase, "done");
    EXPECT_EQ(query_text(db(), "SELECT dossier_json FROM goal_report_dossiers"),
              built->serialize());

    // The stored JSON is cut off in the middle. The call reports the parse error and leaves the
    // text as it is; it neither rebuilds the dossier from the status nor overwrites the row.
    exec_sql(db(), "UPDATE goal_report_dossiers SET dossier_json = '{\"target\":'");
    auto corrupt = tables().freeze_or_load_dossier(runs(), s);
    ASSERT_FALSE(corrupt);
    EXPECT_TRUE(corrupt.error().starts_with("повреждён dossier: EOF while parsing"))
        << corrupt.error();
    EXPECT_EQ(query_text(db(), "SELECT dossier_json FROM goal_report_dossiers"), "{\"target\":");

    // A dossier that cannot be stored is not handed out either: the caller gets an error whose
    // prefix tells this case from the damaged text above.
    exec_sql(db(), "DROP TABLE goal_report_dossiers");
    auto unsaved = tables().freeze_or_load_dossier(runs(), s);
    ASSERT_FALSE(unsaved);
    EXPECT_TRUE(unsaved.error().starts_with("dossier persist: ")) << unsaved.error();
    EXPECT_NE(unsaved.error().find("no such table"), std::string::npos) << unsaved.error();
}

// A forgotten run leaves its dossier and row, and its id stays with the time of its last
// report; all of it in one step or none.
TEST_F(DaemonTablesTest, ForgetRemovesDossierAndRunAndKeepsTheIdAsForgotten) {
    using Forgotten = std::vector<std::pair<std::string, int64_t>>;
    GoalStatusDto s = status("goal-1", "done");
    tables().persist_goal_run_and_dossier(runs(), s);
    GoalStatusDto keep = status("goal-2", "done");
    tables().persist_goal_run_and_dossier(runs(), keep);

    ASSERT_TRUE(tables().forget_goal_run("goal-1", 700));
    // An id that never had a run is still recorded as forgotten. Without a time argument it is
    // listed with 0.
    ASSERT_TRUE(tables().forget_goal_run("never-was"));
    EXPECT_EQ(query_text(db(), "SELECT group_concat(run_id) FROM goal_runs"), "goal-2");
    EXPECT_EQ(query_text(db(), "SELECT group_concat(run_id) FROM goal_report_dossiers"), "goal-2");
    EXPECT_EQ(tables().list_forgotten_goal_runs(), (Forgotten{{"goal-1", 700}, {"never-was", 0}}));

    // The dossier goes first: when it cannot, the run stays, and is not kept as forgotten.
    exec_sql(db(), "DROP TABLE goal_report_dossiers");
    // goal-2 still has its row, so a partial forget would show: the run count below would fall to
    // 0 or a third id would join the list.
    EXPECT_FALSE(tables().forget_goal_run("goal-2", 800));
    EXPECT_EQ(query_int(db(), "SELECT count(*) FROM goal_runs"), 1);
    EXPECT_EQ(tables().list_forgotten_goal_runs(), (Forgotten{{"goal-1", 700}, {"never-was", 0}}));
    // Without the table of forgotten runs nothing is forgotten either.
    exec_sql(db(), "DROP TABLE goal_runs_forgotten");
    EXPECT_FALSE(tables().forget_goal_run("goal-2", 800));
    EXPECT_EQ(query_int(db(), "SELECT count(*) FROM goal_runs"), 1);
    // A missing table is an error here, not an empty list, so "nothing was forgotten" and "could
    // not read" stay distinct.
    EXPECT_FALSE(tables().list_forgotten_goal_runs());
}

// Whitespace around the record is accepted, but other text after it is an error, so a record with
// leftovers behind it is not taken for a whole one.
TEST(GoalReportFromStrTest, TakesOneWholeRecord) {
    GoalStatusDto s = status("goal-1", "done");
    EXPECT_EQ(goal_report_from_str(" " + s.serialize() + "\n\t"), s);
    auto trailing = goal_report_from_str(s.serialize() + " x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message, "trailing characters");
}

}  // namespace
}  // namespace kivo_daemon::store
