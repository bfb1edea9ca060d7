/*
 * Runs the gate store, and the run store where the two share a database, against real SQLite files
 * in temporary directories. The first group opens files in various prior states and checks the
 * settings, the tables, the added columns and the reported errors. The second group goes through
 * GateDb: it writes with insert and resolve, then reads back through the store or through plain
 * SQL on the same handle, so stored columns are checked apart from the store's own readers. Plain
 * SQL also puts rows into states that the store calls in these tests do not produce, such as
 * broken JSON or a text timestamp.
 */
#include "core/store/gate_store.h"

#include <fmt/format.h>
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

// The id stays 0 because the table assigns it on insert; a test that compares with list_pending
// fills in the expected id itself. The other fixed values are read back literally by the insert
// test, so a change here has to be made there too.
gate::GateRequest request(std::string tool_use_id, nlohmann::json input = nlohmann::json::object(),
                          std::string session_key = "run1:issue-7") {
    return {.session_key = std::move(session_key),
            .tool_use_id = std::move(tool_use_id),
            .tool_name = "Bash",
            .action_class = "safe-reversible",
            .input = std::move(input),
            .id = 0,
            .requested_at = 1700000000};
}

// A fresh database with the gate table and a store over it.
struct GateDb {
    // Members are built in this order and destroyed in reverse: db needs the path from dir, store
    // needs db, and the directory outlives both.
    kivo_test::TempDir dir;
    // A failed open makes value() throw, so a test stops here instead of running on without a
    // database.
    DbHandle db = SqliteGateStore::open(dir / "core.db").value();
    SqliteGateStore store{db};

    // The column argument is pasted in as an SQL expression, so callers can join several columns
    // with '||'. One NULL part makes the whole joined value NULL, and this would then read 'NULL';
    // callers that expect a NULL part wrap that part in its own coalesce.
    std::string text(std::string_view column, std::string_view tool_use_id) {
        return query_text(db, fmt::format("SELECT coalesce({}, 'NULL') FROM gates WHERE "
                                          "tool_use_id = '{}'",
                                          column, tool_use_id));
    }
};

// The byte counts pin both texts, so a stray edit shows up here and an intended schema change has
// to update the number. The queued_turns schema is a separate text and is not covered.
TEST(GateStoreOpenTest, SchemaTextsAreTheStoredOnesWithOneLineFeedAround) {
    EXPECT_EQ(kGateSchema.size(), 609u);
    EXPECT_EQ(kRunSchema.size(), 2182u);
    for (std::string_view schema : {kGateSchema, kRunSchema}) {
        EXPECT_EQ(schema.front(), '\n');
        EXPECT_EQ(schema.back(), '\n');
        // The character before the last one must not be a line feed too, which leaves exactly one
        // at the end.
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
    // The version counter stays 0 after both stores have set up their tables. The run store
    // decides on its migration by looking for the column instead.
    EXPECT_EQ(query_int(*db, "PRAGMA user_version"), 0);
    // The list holds tables and indexes together. The filter drops SQLite's own entries, such as
    // the automatic primary key indexes and the sequence table that AUTOINCREMENT brings, and the
    // inner ORDER BY gives group_concat its rows by name.
    EXPECT_EQ(query_text(*db,
                         "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                         "WHERE name NOT LIKE 'sqlite_%' ORDER BY name)"),
              "actions,actions_by_request,gates,gates_pending,hibernated_sessions,"
              "pending_questions,queued_turns,runs,stream_events,stream_events_by_run,"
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
        // The old layout is built on a plain connection, without action_class. The block closes
        // that connection before the store opens the same file.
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
    // Joining NULL with text gives NULL in SQL, so "[]" shows that the old row reads as an empty
    // string and not as NULL.
    EXPECT_EQ(
        query_text(*db, "SELECT '[' || action_class || ']' FROM gates WHERE tool_use_id = 'tu-1'"),
        "[]");
    EXPECT_EQ(query_int(*db, "SELECT requested_at FROM gates WHERE tool_use_id = 'tu-1'"), 10);
}

// A file an older daemon made holds its waiting turns without the row each was handed over in:
// they read as never handed over, and a turn held now keeps its row.
TEST(GateStoreOpenTest, AnOldQueuedTurnsTableGetsForSeqAndItsRowsReadUnhanded) {
    kivo_test::TempDir dir;
    const std::string path = dir / "core.db";
    {
        auto conn = Connection::open(path, OpenMode::read_write_create);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute_batch(
            "CREATE TABLE queued_turns (row INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL,"
            " session_key TEXT NOT NULL, id INTEGER NOT NULL, image_count INTEGER NOT NULL DEFAULT 0,"
            " text TEXT NOT NULL);"
            "INSERT INTO queued_turns (run_id, session_key, id, text) VALUES ('daemon', 'k', 3, 'old');"));
    }
    auto db = SqliteGateStore::open(path);
    ASSERT_TRUE(db) << db.error().text();
    // The missing column is added in this call, not by the gate store's open. CREATE TABLE IF NOT
    // EXISTS leaves the old table as it is, and the ALTER TABLE that follows gives the existing
    // row the default 0.
    auto store = RunStore::create(*db);
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(store->hold_queued_turn("daemon", "k", 4, 0, "handed", 17));
    auto held = store->held_queued_turns();
    ASSERT_TRUE(held) << held.error().text();
    // Turns come back in row order: the old one has row 1, and the one held above was inserted
    // after it.
    ASSERT_EQ(held->size(), 2u);
    EXPECT_EQ((*held)[0].text, "old");
    EXPECT_EQ((*held)[0].for_seq, 0);
    EXPECT_EQ((*held)[1].text, "handed");
    EXPECT_EQ((*held)[1].for_seq, 17);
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
        // Read as the last step of the first session, once both stores have created their tables.
        // The block then drops the handle, so the second open starts from the file.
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
    // Three characters from the end is the spot before ".db", so the name becomes "core", a zero
    // byte, ".db". Handed on as a C string it would end at "core" and name a different file, which
    // is why the directory must still be empty afterwards.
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
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // on disk before the open.
    std::ofstream(path) << junk;
    // SQLite reads a file's header lazily, at the first statement that needs it. The test requires
    // that the failure still comes out of open and not out of some later call.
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
    // The read-only open does not look for tables, so a missing one shows up at the first query
    // that names it.
    auto events = ro->recent_stream_events();
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().message, "no such table: stream_events");
}

TEST(GateStoreTest, InsertWritesTheRowWithSortedCompactInputAndKeepsAnExistingOne) {
    GateDb g;
    // The keys go in as b, a and are stored as a, b: nlohmann's default object type keeps its keys
    // sorted, and the stored text has no spaces.
    auto first =
        g.store.insert(request("tu-1", nlohmann::json::parse(R"({"b":1,"a":[true,"é"]})")));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, (GateInsert{1, true}));
    EXPECT_EQ(g.text("input_json", "tu-1"), R"({"a":[true,"é"],"b":1})");
    EXPECT_EQ(g.text("session_key || '|' || tool_name || '|' || action_class || '|' || "
                     "requested_at || '|' || status",
                     "tu-1"),
              "run1:issue-7|Bash|safe-reversible|1700000000|pending");
    EXPECT_EQ(g.text("decision_message", "tu-1") + g.text("resolved_by", "tu-1") +
                  g.text("resolved_at", "tu-1"),
              "NULLNULLNULL");

    // This insert moves the connection's last row id on to 2. The repeated insert below must
    // therefore report the id of the existing row, 1, and not the last id handed out.
    ASSERT_TRUE(g.store.insert(request("tu-2")));
    // The same tool_use_id again, with other content: same id, first content kept.
    auto again = g.store.insert(request("tu-1", {{"other", 1}}, "other-session"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (GateInsert{1, false}));
    EXPECT_EQ(g.text("input_json", "tu-1"), R"({"a":[true,"é"],"b":1})");
    EXPECT_EQ(g.text("session_key", "tu-1"), "run1:issue-7");
}

TEST(GateStoreTest, ADecidedRowInsertedAgainKeepsItsIdAndStatusAndStaysOutOfTheList) {
    GateDb g;
    ASSERT_TRUE(g.store.insert(request("tu-1")));
    ASSERT_TRUE(g.store.insert(request("tu-2")));
    // Comparing the result with true demands both success and a changed row; an error compares
    // unequal and fails as well.
    ASSERT_EQ(g.store.resolve("tu-1", gate::Deny{"no"}, "operator"), true);

    auto again = g.store.insert(request("tu-1"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (GateInsert{1, false}));
    EXPECT_EQ(g.text("status || '|' || decision_message", "tu-1"), "denied|no");
    auto pending = g.store.list_pending();
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ(pending->front().tool_use_id, "tu-2");
}

TEST(GateStoreTest, ResolveStoresStatusAndMessageByDecisionKind) {
    struct Case {
        gate::GateDecision decision;
        std::string stored;  // status|message|resolved_by
    };
    // AllowWith is stored just like Allow: the input it carries leaves no trace in the three
    // columns compared here.
    const Case cases[] = {
        {gate::Allow{}, "allowed|NULL|auto"},
        {gate::AllowWith{{{"command", "ls"}}}, "allowed|NULL|auto"},
        {gate::Deny{"kivo: destructive (Bash)"}, "denied|kivo: destructive (Bash)|auto"},
    };
    GateDb g;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = fmt::format("tu-{}", i);
        ASSERT_TRUE(g.store.insert(request(id)));
        EXPECT_EQ(g.store.resolve(id, cases[i].decision, "auto"), true) << i;
        EXPECT_EQ(g.text("status || '|' || coalesce(decision_message, 'NULL') || '|' || "
                         "resolved_by",
                         id),
                  cases[i].stored)
            << i;
        // Stamped by SQLite at the update.
        EXPECT_GE(query_int(g.db, fmt::format("SELECT resolved_at - unixepoch() + 5 FROM gates "
                                              "WHERE tool_use_id = '{}'",
                                              id)),
                  0);
    }
}

TEST(GateStoreTest, OnlyTheFirstResolveOfAGateCounts) {
    GateDb g;
    ASSERT_TRUE(g.store.insert(request("tu-1")));
    EXPECT_EQ(g.store.resolve("tu-1", gate::Allow{}, "auto"), true);
    // Marks the first stamp so that a second write would show.
    exec_sql(g.db, "UPDATE gates SET resolved_at = 5 WHERE tool_use_id = 'tu-1'");
    // A gate that is already decided answers false, not an error, and neither the message nor the
    // resolver of the late call is written.
    EXPECT_EQ(g.store.resolve("tu-1", gate::Deny{"late"}, "operator"), false);
    EXPECT_EQ(g.text("status || '|' || coalesce(decision_message, 'NULL') || '|' || resolved_by "
                     "|| '|' || resolved_at",
                     "tu-1"),
              "allowed|NULL|auto|5");
    // An unknown id gives the same false as a decided one, and the count below shows that no row
    // was made for it.
    EXPECT_EQ(g.store.resolve("nobody", gate::Allow{}, "operator"), false);
    EXPECT_EQ(query_int(g.db, "SELECT COUNT(*) FROM gates"), 1);
}

TEST(GateStoreTest, ListPendingReadsEveryPendingRowInIdOrderWithBadInputAsNull) {
    GateDb g;
    ASSERT_TRUE(g.store.insert(request("tu-a", {{"command", "ls"}}, "s1")));
    ASSERT_TRUE(g.store.insert(request("tu-b", {}, "s2")));
    ASSERT_TRUE(g.store.insert(request("tu-c", nlohmann::json::array({1, 2}), "s1")));
    ASSERT_TRUE(g.store.resolve("tu-b", gate::Allow{}, "auto"));
    // Breaks the stored text behind the store's back. The row must still be listed, with a null
    // input, so that a damaged input does not hide a waiting gate.
    exec_sql(g.db, "UPDATE gates SET input_json = '{not json' WHERE tool_use_id = 'tu-c'");

    auto pending = g.store.list_pending();
    ASSERT_TRUE(pending) << pending.error().text();
    auto expected_a = request("tu-a", {{"command", "ls"}}, "s1");
    expected_a.id = 1;
    auto expected_c = request("tu-c", nullptr, "s1");
    // The id is 3 because tu-b took 2 before it was resolved and left the list.
    expected_c.id = 3;
    EXPECT_EQ(*pending, (std::vector<gate::GateRequest>{expected_a, expected_c}));
}

TEST(GateStoreTest, ListPendingIsAllOrNothing) {
    GateDb g;
    ASSERT_TRUE(g.store.insert(request("tu-a")));
    ASSERT_TRUE(g.store.insert(request("tu-b")));
    // SQLite keeps text that does not convert to a number as text, even in an integer column, so
    // reading this row as an integer fails. The good row tu-a must then not be returned either.
    exec_sql(g.db, "UPDATE gates SET requested_at = 'soon' WHERE tool_use_id = 'tu-b'");
    auto pending = g.store.list_pending();
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().kind, Error::Kind::invalid_column_type);
    // The error gives the position of the bad column in the query's result, not its name, so
    // reordering that select list changes this number.
    EXPECT_EQ(pending.error().column, 5);
}

TEST(GateStoreTest, LookupsOfAnUnknownToolUseIdAnswerNone) {
    GateDb g;
    ASSERT_TRUE(g.store.insert(request("tu-1", {}, "run1:issue-7")));
    EXPECT_EQ(g.store.id_of("tu-1").value(), std::optional<int64_t>(1));
    EXPECT_EQ(g.store.session_of("tu-1").value(), std::optional<std::string>("run1:issue-7"));
    // An unknown id is a successful answer holding nothing; an error would make value() throw.
    EXPECT_EQ(g.store.id_of("tu-9").value(), std::nullopt);
    EXPECT_EQ(g.store.session_of("tu-9").value(), std::nullopt);
}

TEST(GateStoreTest, EveryOperationReturnsTheSqliteError) {
    GateDb g;
    exec_sql(g.db, "DROP TABLE gates");
    // Generic because the five operations return different result types. A failed ASSERT leaves
    // just the lambda, so the remaining operations are still checked.
    const auto check = [](const auto& result, std::string_view what) {
        ASSERT_FALSE(result) << what;
        EXPECT_EQ(result.error().message, "no such table: gates") << what;
        EXPECT_EQ(gate::GateError::from_store(result.error()).text(),
                  "gate store: no such table: gates (code 1)")
            << what;
    };
    check(g.store.insert(request("tu-1")), "insert");
    check(g.store.resolve("tu-1", gate::Allow{}, "auto"), "resolve");
    check(g.store.list_pending(), "list_pending");
    check(g.store.id_of("tu-1"), "id_of");
    check(g.store.session_of("tu-1"), "session_of");
}

}  // namespace
}  // namespace kivo_core::store
