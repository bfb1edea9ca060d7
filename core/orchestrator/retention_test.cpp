/*
 * Drives database_maintenance with chosen monotonic times, so hours pass without sleeping, and
 * judges it by what it leaves in the SQLite file: rows, free pages and the size of the write-ahead
 * log. Times are offsets from the orchestrator's construction or from its last_retention_at and
 * last_vacuum_at, the two stamps that decide whether a pass or a VACUUM is due. Failures are
 * provoked through SQL and seen only as log lines, since the call returns nothing. Each log
 * capture is set up before the passes whose lines it must hold.
 */
#include "core/orchestrator/retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/util/log.h"
#include "tests/support/db_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/orchestrator_rig.h"

namespace kivo_core::orchestrator {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// Repeats the constant in retention.cpp, which has internal linkage there; the two must stay
// equal, or the lines built with format_event no longer match.
constexpr std::string_view kTarget = "kivo_core::orchestrator::watchdog";

// The orchestrator is declared after the rig and so is destroyed before it. It is optional because
// it can only be built in SetUp, from the init the rig hands over.
struct Retention : ::testing::Test {
    kivo_test::OrchestratorRig rig;
    std::optional<Orchestrator> o;
    util::MonoTime built;

    void SetUp() override {
        o.emplace(std::move(*rig.init));
        // The stamp set at construction is the zero point of the tests' clock, so no test has to
        // read the real one.
        built = o->last_retention_at;
    }
    // Inserts the rows in one statement: the recursive query counts from 1 to n, and printf
    // repeats one letter `bytes` times as the event. It yields at least one row, even for n = 0.
    void add_events(std::string_view run_id, int n, int bytes = 1) {
        kivo_test::exec_sql(rig.db, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                                "WHERE i < {}) INSERT INTO stream_events (run_id, session_key, "
                                                "event) SELECT '{}', 'A', printf('%.{}c', 'e') FROM n",
                                                n, run_id, bytes));
    }
    int64_t count(std::string_view sql) { return kivo_test::query_int(rig.db, sql); }
    uintmax_t wal_size() { return std::filesystem::file_size(rig.tmp / "core.db-wal"); }
    // Leaves free pages that only a VACUUM gives back.
    void make_free_pages() {
        // About 1 MB under a run of its own, so that deleting it frees whole pages and leaves the
        // daemon's rows alone.
        add_events("scratch", 500, 2000);
        kivo_test::exec_sql(rig.db, "DELETE FROM stream_events WHERE run_id = 'scratch'");
        ASSERT_GT(count("PRAGMA freelist_count"), 0);
    }
    void add_record(const std::string& key, SessionState state) {
        kivo_test::add_record(*o, key, state);
    }
};

TEST_F(Retention, PrunesAndCheckpointsEveryFiveMinutesFromConstruction) {
    add_events("daemon", 50'010);
    ASSERT_GT(wal_size(), 0u);
    kivo_test::LogCapture logs;

    database_maintenance(*o, built + 299s);
    EXPECT_EQ(o->last_retention_at, built);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stream_events"), 50'010);
    EXPECT_GT(wal_size(), 0u);

    // 300 s is exactly the interval, and due() compares with >=. Of 50,010 events the newest
    // 50,000 stay, so the cut falls at seq 10; the marker is then written as seq 50,011.
    database_maintenance(*o, built + 300s);
    EXPECT_EQ(o->last_retention_at, built + 300s);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stream_events WHERE seq <= 10"), 0);
    EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT event FROM stream_events ORDER BY seq DESC LIMIT 1"),
              R"({"before_seq":10,"reason":"retention","type":"history_pruned"})");
    EXPECT_EQ(wal_size(), 0u);
    const auto pruned = logs.lines_with("sqlite retention prune");
    ASSERT_THAT(pruned, SizeIs(1));
    EXPECT_THAT(pruned[0], HasSubstr(log::format_event(log::Level::info, kTarget, "sqlite retention prune",
                                                       {{"stream_deleted", 10},
                                                        {"actions_deleted", 0},
                                                        {"before_seq", 10}})));

    // The next one counts from this run, not from construction; a clock behind it waits.
    add_events("daemon", 5);
    database_maintenance(*o, built + 599s);
    database_maintenance(*o, built + 100s);
    EXPECT_EQ(o->last_retention_at, built + 300s);
    EXPECT_GT(wal_size(), 0u);
    // The five events took seqs 50,012 to 50,016. Keeping the newest 50,000 of them all moves the
    // cut to 16, and since 1 to 10 are already gone, six rows (11 to 16) go.
    database_maintenance(*o, built + 600s);
    EXPECT_EQ(o->last_retention_at, built + 600s);
    EXPECT_EQ(wal_size(), 0u);
    // The five new events moved the cut on (the marker counts as a kept event).
    const auto again = logs.lines_with("sqlite retention prune");
    ASSERT_THAT(again, SizeIs(2));
    EXPECT_THAT(again[1], HasSubstr("stream_deleted=6 actions_deleted=0 before_seq=16"));
    EXPECT_THAT(logs.lines_with("WARN"), IsEmpty());
}

TEST_F(Retention, VacuumsHourlyAndOnlyWhileNoSessionRecordExists) {
    make_free_pages();
    database_maintenance(*o, built + 300s);  // retention, but no VACUUM before an hour
    EXPECT_GT(count("PRAGMA freelist_count"), 0);

    // Any record, even a finished one, keeps VACUUM away.
    for (SessionState state : {SessionState::running, SessionState::done, SessionState::hibernated}) {
        o->sessions.clear();
        add_record("A", state);
        // Five hours makes both retention and VACUUM due, so only the non-empty session map can
        // hold VACUUM back.
        database_maintenance(*o, o->last_retention_at + 5h);
        EXPECT_GT(count("PRAGMA freelist_count"), 0);
        // A skipped VACUUM must leave the stamp alone; otherwise a busy daemon would wait another
        // hour after its last session went.
        EXPECT_EQ(o->last_vacuum_at, built);
    }

    o->sessions.clear();
    // VACUUM is long overdue here, counted from construction, so the first pass with an empty map
    // runs it; only the 300 s of retention have to pass.
    const util::MonoTime at = o->last_retention_at + 300s;
    database_maintenance(*o, at);
    EXPECT_EQ(count("PRAGMA freelist_count"), 0);
    EXPECT_EQ(o->last_vacuum_at, at);

    // Retention goes on every five minutes, VACUUM waits for the hour.
    make_free_pages();
    database_maintenance(*o, at + 3599s);
    EXPECT_EQ(o->last_retention_at, at + 3599s);
    EXPECT_GT(count("PRAGMA freelist_count"), 0);
    // 300 s after the previous pass, so retention is due again, and 3899 s after the last VACUUM,
    // past its 3600. VACUUM is only considered inside a retention pass, so it can come later than
    // the full hour.
    database_maintenance(*o, at + 3899s);
    EXPECT_EQ(count("PRAGMA freelist_count"), 0);
    EXPECT_EQ(o->last_vacuum_at, at + 3899s);
}

TEST_F(Retention, AFailedPruneIsLoggedKeepsItsMarkerAndIsRetriedFiveMinutesLater) {
    add_events("daemon", 50'010);
    // The trigger refuses deletes but not inserts, so the prune gets as far as writing its marker
    // and then fails.
    kivo_test::exec_sql(rig.db, "CREATE TRIGGER no_delete BEFORE DELETE ON stream_events "
                                "BEGIN SELECT RAISE(ABORT, 'deletes refused'); END");
    kivo_test::LogCapture logs;

    database_maintenance(*o, built + 300s);
    const auto failed = logs.lines_with("sqlite prune failed");
    ASSERT_THAT(failed, SizeIs(1));
    EXPECT_THAT(failed[0], HasSubstr(log::format_event(log::Level::warn, kTarget, "sqlite prune failed",
                                                       {{"error", "store: deletes refused (code 1811)"}})));
    EXPECT_THAT(logs.lines_with("sqlite retention prune"), IsEmpty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM stream_events"), 50'011);  // the marker stayed
    EXPECT_EQ(o->last_retention_at, built + 300s);

    kivo_test::exec_sql(rig.db, "DROP TRIGGER no_delete");
    database_maintenance(*o, built + 599s);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stream_events"), 50'011);
    // The 50,011 rows left, old marker included, are cut to the newest 50,000, and the new marker
    // makes 50,001.
    database_maintenance(*o, built + 600s);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stream_events"), 50'001);
    EXPECT_THAT(logs.lines_with("sqlite retention prune"), SizeIs(1));
}

TEST_F(Retention, CheckpointAndVacuumErrorsAreOnlyLoggedAndVacuumWaitsAnotherHour) {
    // A transaction left open on the connection refuses both the checkpoint and VACUUM.
    kivo_test::exec_sql(rig.db, "BEGIN IMMEDIATE");
    kivo_test::LogCapture logs;
    // 3600 s from construction makes retention and VACUUM due in the same pass; the failed
    // checkpoint does not keep VACUUM from being tried.
    database_maintenance(*o, built + 3600s);
    const auto checkpoint = logs.lines_with("wal_checkpoint(TRUNCATE) failed");
    ASSERT_THAT(checkpoint, SizeIs(1));
    EXPECT_THAT(checkpoint[0], HasSubstr(" WARN kivo_core::orchestrator::watchdog: wal_checkpoint(TRUNCATE) failed "
                                         "error=\"store: database table is locked (code 6)\" elapsed_ms="));
    const auto failed = logs.lines_with("sqlite VACUUM failed");
    ASSERT_THAT(failed, SizeIs(1));
    EXPECT_THAT(failed[0], HasSubstr("WARN"));
    EXPECT_THAT(failed[0], HasSubstr("error=\"store: cannot VACUUM from within a transaction"));
    // The stamp moves although VACUUM failed, which is what holds the next attempt back for an
    // hour.
    EXPECT_EQ(o->last_vacuum_at, built + 3600s);

    database_maintenance(*o, built + 3900s);
    EXPECT_THAT(logs.lines_with("sqlite VACUUM failed"), SizeIs(1));  // not retried yet
    // The checkpoint has no stamp of its own and is tried again at every retention pass, hence a
    // second failure here.
    EXPECT_THAT(logs.lines_with("wal_checkpoint(TRUNCATE) failed"), SizeIs(2));
    kivo_test::exec_sql(rig.db, "COMMIT");
}

}  // namespace
}  // namespace kivo_core::orchestrator
