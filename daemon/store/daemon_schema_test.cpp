/*
 * Checks what prepare_daemon_tables does to a database at daemon start, on a fresh file, on tables
 * of an older shape and on a leftover 'goal_report' value in daemon_meta. A test opens a database
 * in its own temporary directory, sets up the earlier state by hand, calls prepare and reads the
 * result back with SQL. Several tests call prepare twice, since a second start has to find nothing
 * left to do or has to turn a legacy value into a goal_runs row.
 */
#include "daemon/store/daemon_schema.h"

#include <gtest/gtest.h>

#include <string>

#include "core/store/gate_store.h"
#include "tests/support/db_probe.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon::store {
namespace {

using kivo_core::store::DbHandle;
using kivo_core::store::SqliteGateStore;
using kivo_test::exec_sql;
using kivo_test::query_int;
using kivo_test::query_text;

// Opening alone does not create the daemon tables, which is why tests can first create them in an
// older shape and then call prepare.
DbHandle open_db(const kivo_test::TempDir& dir) {
    auto db = SqliteGateStore::open(dir / "core.db");
    EXPECT_TRUE(db) << db.error().text();
    return std::move(*db);
}

// ASSERT_TRUE needs a function returning void, so a failure here ends this helper and marks the
// test failed. The lock is released on return, before the test goes on to query.
void prepare(const DbHandle& db) {
    auto guard = db.lock(kivo_core::store::kDaemonDbLock);
    auto r = prepare_daemon_tables(guard.conn());
    ASSERT_TRUE(r) << r.error().text();
}

// The schema text, which changes only when a statement actually changes something.
std::string schema_text(const DbHandle& db) {
    // The inner ORDER BY fixes the order of the concatenation, so two texts can be compared
    // directly. Automatic indexes have a NULL sql, which group_concat skips.
    return query_text(db, "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master "
                          "ORDER BY name)");
}

TEST(DaemonSchema, SecondStartChangesNothing) {
    kivo_test::TempDir dir;
    DbHandle db = open_db(dir);
    prepare(db);
    // A row in place shows whether the second start rebuilds or empties the table.
    exec_sql(db, "INSERT INTO daemon_work (key, repo) VALUES ('k1', 'r')");
    const std::string before = schema_text(db);
    // total_changes() counts rows inserted, updated or deleted on the connection but not schema
    // changes, so it complements the schema text: a row rewritten with the same values would show
    // up here alone.
    const int64_t changes_before = query_int(db, "SELECT total_changes()");
    prepare(db);
    EXPECT_EQ(schema_text(db), before);
    EXPECT_EQ(query_int(db, "SELECT total_changes()"), changes_before);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM daemon_work"), 1);
}

TEST(DaemonSchema, OldPidTableGainsBootIdAndKeepsRows) {
    kivo_test::TempDir dir;
    DbHandle db = open_db(dir);
    // The older shape, without boot_id. The positional INSERT fits these three columns and has to
    // run before prepare adds the fourth.
    exec_sql(db, "CREATE TABLE daemon_pids (key TEXT PRIMARY KEY, pid INTEGER NOT NULL, "
                 "start_time INTEGER NOT NULL);"
                 "INSERT INTO daemon_pids VALUES ('s1', 42, 7);");
    prepare(db);
    // Joining a NULL with || makes the whole text NULL, hence the ifnull around the new column,
    // which is NULL for rows that existed before it.
    EXPECT_EQ(query_text(db, "SELECT key || '/' || pid || '/' || start_time || '/' || "
                             "ifnull(boot_id, 'null') FROM daemon_pids"),
              "s1/42/7/null");
}

TEST(DaemonSchema, OldWorkTableGainsSpecJsonAndTheAgentSessionIdAndKeepsRows) {
    kivo_test::TempDir dir;
    DbHandle db = open_db(dir);
    // The older shape, lacking spec_json and agent_session_id. The status 'done' differs from the
    // column default 'open', so a migration that lost the value would be noticed.
    exec_sql(db, "CREATE TABLE daemon_work (key TEXT PRIMARY KEY, repo TEXT NOT NULL DEFAULT '', "
                 "issue TEXT NOT NULL DEFAULT '', dir TEXT NOT NULL DEFAULT '', prompt TEXT NOT "
                 "NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'open', updated_at INTEGER);"
                 "INSERT INTO daemon_work (key, repo, status) VALUES ('a', 'r1', 'done');");
    prepare(db);
    EXPECT_EQ(query_text(db, "SELECT type FROM pragma_table_info('daemon_work') "
                             "WHERE name = 'spec_json'"),
              "TEXT");
    // The column name is quoted because NOTNULL is an SQL keyword in SQLite. 0 means the column
    // accepts NULL, which the existing row needs.
    EXPECT_EQ(query_int(db, "SELECT \"notnull\" FROM pragma_table_info('daemon_work') "
                            "WHERE name = 'spec_json'"),
              0);
    EXPECT_EQ(query_text(db, "SELECT type FROM pragma_table_info('daemon_work') "
                             "WHERE name = 'agent_session_id'"),
              "TEXT");
    EXPECT_EQ(query_text(db, "SELECT repo || '/' || status || '/' || ifnull(spec_json, 'null') "
                             "|| '/' || ifnull(agent_session_id, 'null') "
                             "FROM daemon_work WHERE key = 'a'"),
              "r1/done/null/null");
    // Adding a column that exists already is an error in SQLite, so a second start must notice the
    // columns and leave the table as it is.
    const std::string after = schema_text(db);
    prepare(db);
    EXPECT_EQ(schema_text(db), after);
}

// A database from before forgotten runs were kept gains their table, empty, and keeps its runs.
TEST(DaemonSchema, ADatabaseWithoutTheForgottenRunsGainsTheirTable) {
    kivo_test::TempDir dir;
    DbHandle db = open_db(dir);
    // Only goal_runs exists beforehand, with one run whose row must survive while
    // goal_runs_forgotten is created beside it.
    exec_sql(db, "CREATE TABLE goal_runs (run_id TEXT PRIMARY KEY, target TEXT NOT NULL DEFAULT "
                 "'', autonomy TEXT NOT NULL DEFAULT '', started_at INTEGER, ended_at INTEGER, "
                 "phase TEXT NOT NULL DEFAULT '', end_reason TEXT, report_json TEXT NOT NULL "
                 "DEFAULT '');"
                 "INSERT INTO goal_runs (run_id, phase) VALUES ('g-1', 'stopped');");
    prepare(db);
    EXPECT_EQ(query_text(db, "SELECT group_concat(name || ':' || type, ',') FROM "
                             "pragma_table_info('goal_runs_forgotten')"),
              "run_id:TEXT,reported_at:INTEGER");
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM goal_runs_forgotten"), 0);
    EXPECT_EQ(query_text(db, "SELECT run_id || '/' || phase FROM goal_runs"), "g-1/stopped");
}

// One legacy value and the goal_runs row expected from it; the name labels a failure.
struct LegacyCase {
    const char* name;
    const char* stored;
    // run_id|target|started_at|ended_at|phase|end_reason, NULL shown as "-"
    const char* row;
};

TEST(DaemonSchema, LegacyReportBecomesOneGoalRun) {
    // A finished phase uses reported_at for both times, so 1700 gives 1700|1700, while "running"
    // leaves ended_at NULL. Without a string goal_id the run is called goal-legacy. A time that is
    // fractional or outside int64 counts as absent: 9223372036854775808 is one above the largest
    // value. An array is valid JSON, so it still yields a row, with empty fields.
    const LegacyCase cases[] = {
        {"done with time", R"({"goal_id":"g-7","target":"T","phase":"done","reported_at":1700})",
         "g-7|T|1700|1700|done|-"},
        {"running stays open", R"({"goal_id":"g-8","phase":"running","reported_at":1700})",
         "g-8||1700|-|running|-"},
        {"no id", R"({"phase":"failed","end":"stopped"})", "goal-legacy||-|-|failed|stopped"},
        {"error wins over end", R"({"phase":"failed","error":"boom","end":"x"})",
         "goal-legacy||-|-|failed|boom"},
        {"non-string error falls back to end", R"({"phase":"stopped","error":5,"end":"user"})",
         "goal-legacy||-|-|stopped|user"},
        {"fractional time", R"({"phase":"done","reported_at":1700.5})",
         "goal-legacy||-|-|done|-"},
        {"overflowing time", R"({"phase":"done","reported_at":-99999999999999999999})",
         "goal-legacy||-|-|done|-"},
        {"too large for i64", R"({"phase":"done","reported_at":9223372036854775808})",
         "goal-legacy||-|-|done|-"},
        {"non-string id and phase", R"({"goal_id":3,"phase":1,"reported_at":5})",
         "goal-legacy||5|-||-"},
        {"not an object", "[1,2]", "goal-legacy||-|-||-"},
    };
    // A new database for each case keeps goal_runs at one row, so the queries below need no WHERE;
    // several cases share the id goal-legacy and would collide otherwise.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::TempDir dir;
        DbHandle db = open_db(dir);
        // The first start creates daemon_meta, which the insert below needs; the second start does
        // the conversion.
        prepare(db);
        {
            // The inner block gives the lock back before prepare takes it again.
            auto guard = db.lock(kivo_core::store::kDaemonDbLock);
            // Binding the value keeps the JSON out of the SQL text, so its quotes need no
            // escaping.
            ASSERT_TRUE(kivo_core::store::execute(
                guard.conn(), "INSERT INTO daemon_meta (key, value) VALUES ('goal_report', ?1)",
                std::string_view(c.stored)));
        }
        prepare(db);
        EXPECT_EQ(query_text(db, "SELECT run_id || '|' || target || '|' || ifnull(started_at, '-')"
                                 " || '|' || ifnull(ended_at, '-') || '|' || phase || '|' || "
                                 "ifnull(end_reason, '-') FROM goal_runs"),
                  c.row);
        // The report is kept byte for byte, also when fields in it were unusable. Autonomy stays
        // empty, so the expected text ends in the bare slash.
        EXPECT_EQ(query_text(db, "SELECT report_json || '/' || autonomy FROM goal_runs"),
                  std::string(c.stored) + "/");
        // Conversion consumes the legacy value, so a later start does not meet it again.
        EXPECT_EQ(query_int(db, "SELECT count(*) FROM daemon_meta WHERE key = 'goal_report'"), 0);
    }
}

TEST(DaemonSchema, LegacyReportNeverReplacesAnExistingRun) {
    kivo_test::TempDir dir;
    DbHandle db = open_db(dir);
    prepare(db);
    // Without a goal_id both reports map to goal-legacy, which makes the second collide with the
    // first.
    exec_sql(db, R"(INSERT INTO daemon_meta (key, value) VALUES ('goal_report', '{"phase":"done","target":"first"}'))");
    prepare(db);
    exec_sql(db, R"(INSERT INTO daemon_meta (key, value) VALUES ('goal_report', '{"phase":"running","target":"second"}'))");
    prepare(db);
    EXPECT_EQ(query_text(db, "SELECT target || '/' || phase FROM goal_runs WHERE run_id = 'goal-legacy'"),
              "first/done");
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM goal_runs"), 1);
    // The second report is removed from daemon_meta as well, although its content was not taken
    // over.
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM daemon_meta"), 0);
}

TEST(DaemonSchema, LegacyValueThatIsNotJsonIsDeletedOnly) {
    kivo_test::TempDir dir;
    DbHandle db = open_db(dir);
    prepare(db);
    // The 'armed' row is a bystander: it shows that the cleanup removes the goal_report key and
    // not its neighbours.
    exec_sql(db, "INSERT INTO daemon_meta (key, value) VALUES ('goal_report', '{broken'), "
                 "('armed', '0')");
    prepare(db);
    // Text that does not parse gives no run at all, unlike the array case above, which parses and
    // gives an almost empty one.
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM goal_runs"), 0);
    EXPECT_EQ(query_text(db, "SELECT group_concat(key) FROM daemon_meta"), "armed");
}

}  // namespace
}  // namespace kivo_daemon::store
