#include "core/store/gate_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/store/run_store.h"
#include "tests/support/db_probe.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::store {
namespace {

using kivo_test::exec_sql;
using kivo_test::query_int;
using kivo_test::query_text;

TEST(GateStoreOpenTest, SchemaTextsAreTheStoredOnesWithOneLineFeedAround) {
    EXPECT_EQ(kGateSchema.size(), 609u);
    EXPECT_EQ(kRunSchema.size(), 2182u);
    for (std::string_view schema : {kGateSchema, kRunSchema}) {
        EXPECT_EQ(schema.front(), '\n');
        EXPECT_EQ(schema.back(), '\n');
        EXPECT_NE(schema.substr(schema.size() - 2, 1), "\n");
        EXPECT_EQ(schema.find('\t'), std::string_view::npos);
        EXPECT_EQ(schema.find(" \n"), std::string_view::npos);
    }
}

TEST(GateStoreOpenTest, OpenAppliesTheSettingsAndCreatesEveryTable) {
    kivo_test::TempDir dir;
    auto db = SqliteGateStore::open(dir / "core.db");
    ASSERT_TRUE(db) << db.error().text();
    auto store = RunStore::create(*db);
    ASSERT_TRUE(store) << store.error().text();

    EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_int(*db, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(query_int(*db, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(query_int(*db, "PRAGMA foreign_keys"), 0);
    EXPECT_EQ(query_int(*db, "PRAGMA user_version"), 0);
    EXPECT_EQ(query_text(*db,
                         "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                         "WHERE name NOT LIKE 'sqlite_%' ORDER BY name)"),
              "actions,actions_by_request,gates,gates_pending,hibernated_sessions,"
              "pending_questions,runs,stream_events,stream_events_by_run,"
              "stream_events_by_session,tabs");
    // The partial index serves only pending rows.
    EXPECT_NE(query_text(*db, "SELECT sql FROM sqlite_master WHERE name = 'gates_pending'")
                  .find("WHERE status = 'pending'"),
              std::string::npos);
}

TEST(GateStoreOpenTest, AnOldGatesTableGetsActionClassAndItsRowsReadEmpty) {
    kivo_test::TempDir dir;
    const std::string path = dir / "core.db";
    {
        auto conn = Connection::open(path, OpenMode::read_write_create);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute_batch(
            "CREATE TABLE gates (id INTEGER PRIMARY KEY, session_key TEXT NOT NULL,"
            " tool_use_id TEXT NOT NULL UNIQUE, tool_name TEXT NOT NULL, input_json TEXT NOT NULL,"
            " status TEXT NOT NULL DEFAULT 'pending', decision_message TEXT, resolved_by TEXT,"
            " requested_at INTEGER NOT NULL, resolved_at INTEGER);"
            "INSERT INTO gates (session_key, tool_use_id, tool_name, input_json, requested_at)"
            " VALUES ('A-1', 'tu-1', 'Bash', '{}', 10);"));
    }
    auto db = SqliteGateStore::open(path);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(
        query_int(*db,
                  "SELECT COUNT(*) FROM pragma_table_info('gates') WHERE name = 'action_class'"),
        1);
    EXPECT_EQ(
        query_text(*db, "SELECT '[' || action_class || ']' FROM gates WHERE tool_use_id = 'tu-1'"),
        "[]");
    EXPECT_EQ(query_int(*db, "SELECT requested_at FROM gates WHERE tool_use_id = 'tu-1'"), 10);
}

TEST(GateStoreOpenTest, OpeningAgainChangesNoSchemaAndKeepsRows) {
    kivo_test::TempDir dir;
    const std::string path = dir / "core.db";
    int64_t version = 0;
    {
        auto db = SqliteGateStore::open(path);
        ASSERT_TRUE(db);
        ASSERT_TRUE(RunStore::create(*db));
        exec_sql(*db, "INSERT INTO runs (run_id, target) VALUES ('r', 't')");
        version = query_int(*db, "PRAGMA schema_version");
    }
    auto db = SqliteGateStore::open(path);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(RunStore::create(*db));
    // A migration (or any other schema change) would have moved the schema cookie.
    EXPECT_EQ(query_int(*db, "PRAGMA schema_version"), version);
    EXPECT_EQ(query_text(*db, "SELECT target FROM runs WHERE run_id = 'r'"), "t");
}

TEST(GateStoreOpenTest, APathWithANulByteFailsBeforeAnyFileIsCreated) {
    kivo_test::TempDir dir;
    std::string path = dir / "core.db";
    path.insert(path.size() - 3, 1, '\0');
    auto db = SqliteGateStore::open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, Error::Kind::nul_in_path);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    auto ro = RunStore::open_read_only(path);
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().kind, Error::Kind::nul_in_path);
}

TEST(GateStoreOpenTest, AFileThatIsNoDatabaseFailsWithSqlitesMessageAndIsLeftAlone) {
    kivo_test::TempDir dir;
    const auto path = dir / "core.db";
    const std::string junk(4096, 'x');
    std::ofstream(path) << junk;
    auto db = SqliteGateStore::open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, Error::Kind::sqlite);
    EXPECT_EQ(db.error().code, 26);  // SQLITE_NOTADB
    EXPECT_EQ(db.error().message, "file is not a database");
    EXPECT_EQ(db.error().text(), "store: file is not a database (code 26)");
    std::ifstream in(path);
    std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left, junk);
}

TEST(GateStoreOpenTest, ReadOnlyOpenNeverCreatesAndFailsLaterOnMissingTables) {
    kivo_test::TempDir dir;
    auto missing = RunStore::open_read_only(dir / "core.db");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, 14);  // SQLITE_CANTOPEN
    EXPECT_FALSE(std::filesystem::exists(dir / "core.db"));

    // A database with only the gate table: the open works, run-store reads do not.
    ASSERT_TRUE(SqliteGateStore::open(dir / "core.db"));
    auto ro = RunStore::open_read_only(dir / "core.db");
    ASSERT_TRUE(ro) << ro.error().text();
    EXPECT_EQ(query_int(ro->handle(), "PRAGMA busy_timeout"), 5000);
    auto events = ro->recent_stream_events();
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().message, "no such table: stream_events");
}

}  // namespace
}  // namespace kivo_core::store
