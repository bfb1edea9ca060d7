/*
 * Runs record_live_pid against a real SQLite file in a temporary directory and compares the whole
 * table as one line of text. Log capture shows that success is silent and that each failure gives
 * one warning.
 */
#include "daemon/boot/live_pids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/store/sqlite.h"
#include "daemon/store/daemon_schema.h"
#include "tests/support/db_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon {
namespace {

using kivo_core::store::Connection;
using kivo_core::store::DbHandle;
using kivo_core::store::OpenMode;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Without the tables the database opens normally but lacks daemon_pids, which makes the write
// itself fail.
DbHandle open_db(const kivo_test::TempDir& dir, bool with_tables = true) {
    auto conn = Connection::open(dir / "core.db", OpenMode::read_write_create);
    EXPECT_TRUE(conn.has_value());
    if (with_tables) EXPECT_TRUE(store::create_daemon_tables(*conn).has_value());
    return DbHandle(std::move(*conn));
}

// Each row reads key:pid:start_time:boot_id, in key order. ifnull is needed because joining NULL
// with || gives NULL, and group_concat would then drop the row; coalesce turns an empty table into
// an empty string.
std::string rows(const DbHandle& db) {
    return kivo_test::query_text(
        db, "SELECT coalesce(group_concat(key || ':' || pid || ':' || start_time || ':' || "
            "ifnull(boot_id, '-'), ' '), '') "
            "FROM (SELECT * FROM daemon_pids ORDER BY key)");
}

TEST(RecordLivePid, UpsertsOneRowPerKey) {
    kivo_test::TempDir dir;
    DbHandle db = open_db(dir);
    kivo_test::LogCapture log;
    record_live_pid(db, "s1", 100, 1'700'000'000'000, "boot-a");
    record_live_pid(db, "s2", 200, 5, std::nullopt);
    // The second write to s1 must replace pid, start time and boot id together; it also uses the
    // largest pid and start time that are accepted.
    record_live_pid(db, "s1", std::numeric_limits<uint32_t>::max(),
                    std::numeric_limits<int64_t>::max(), "boot-b");
    EXPECT_EQ(rows(db), "s1:4294967295:9223372036854775807:boot-b s2:200:5:-");
    EXPECT_THAT(log.text(), IsEmpty());
}

TEST(RecordLivePid, FailuresAreOneWarnAndLeaveRowsAlone) {
    kivo_test::TempDir dir;
    DbHandle db = open_db(dir);
    record_live_pid(db, "s1", 100, 7, "boot-a");
    {
        kivo_test::LogCapture log;
        // 2^63 is one more than the largest storable start time.
        record_live_pid(db, "s1", 101, uint64_t{1} << 63, "boot-a");
        EXPECT_THAT(log.lines_with("boot-reap"),
                    ElementsAre(HasSubstr("WARN kivo_daemon: record live pid для boot-reap "
                                          "провалился key=s1 pid=101 e=")));
    }
    // The refused write changed nothing: the pid is still 100, not 101.
    EXPECT_EQ(rows(db), "s1:100:7:boot-a");

    kivo_test::TempDir other;
    DbHandle broken = open_db(other, /*with_tables=*/false);
    kivo_test::LogCapture log;
    record_live_pid(broken, "s9", 9, 9, "boot-a");
    EXPECT_THAT(log.lines_with("boot-reap"),
                ElementsAre(AllOf(HasSubstr("key=s9 pid=9"), HasSubstr("no such table: daemon_pids"))));
}

}  // namespace
}  // namespace kivo_daemon
