/*
 * Drives WalCheckpointer on database files in temporary directories, once with a log that passes
 * the threshold and once with one that stays below it. Commits go through the store's handle,
 * while checkpoints run on the checkpointer's own thread and connection, so results are read from
 * stats() and the file's size.
 */
#include "core/store/wal_checkpointer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/store/gate_store.h"
#include "tests/support/db_probe.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::store {
namespace {

using kivo_test::query_int;

TEST(WalCheckpointerTest, TheWriterNeverCheckpointsAndTheBackgroundConnectionDoes) {
    kivo_test::TempDir tmp;
    const std::string path = tmp / "core.db";
    auto db = SqliteGateStore::open(path);
    ASSERT_TRUE(db) << db.error().text();
    kivo_test::exec_sql(*db, "CREATE TABLE t (x TEXT NOT NULL);");
    // The baseline for the growth check below, taken before any of the rows exist.
    const auto empty_file = std::filesystem::file_size(path);
    {
        auto checkpointer = WalCheckpointer::start(path, *db, 50);
        ASSERT_TRUE(checkpointer) << checkpointer.error().text();
        EXPECT_EQ(query_int(*db, "PRAGMA wal_autocheckpoint"), 0);
        // Each commit adds frames; only a checkpoint copies pages into the database file.
        for (int i = 0; i < 300; ++i) {
            kivo_test::exec_sql(*db, "INSERT INTO t VALUES (printf('%.2000c', 'x'));");
        }
        // The pass runs on another thread after a commit wakes it, so the test polls. The 300 rows
        // hold 600,000 bytes of text, and the file can only grow by that much once their pages are
        // copied into it.
        EXPECT_TRUE(kivo_test::eventually([&] {
            return (*checkpointer)->stats().passes > 0 &&
                   std::filesystem::file_size(path) > empty_file + 300 * 2000;
        }));
        const CheckpointStats stats = (*checkpointer)->stats();
        EXPECT_EQ(stats.failures, 0u);
        EXPECT_GT(stats.peak_frames, 50);
    }
    // Once it is gone, the writer checkpoints by itself again.
    EXPECT_EQ(query_int(*db, "PRAGMA wal_autocheckpoint"), 1000);
    // Counted after the checkpointer's thread has been joined: no row was lost on the way.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM t"), 300);
}

TEST(WalCheckpointerTest, BelowTheThresholdNothingIsCopied) {
    kivo_test::TempDir tmp;
    const std::string path = tmp / "core.db";
    auto db = SqliteGateStore::open(path);
    ASSERT_TRUE(db) << db.error().text();
    auto checkpointer = WalCheckpointer::start(path, *db, 100'000);
    ASSERT_TRUE(checkpointer) << checkpointer.error().text();
    kivo_test::exec_sql(*db, "CREATE TABLE t (x TEXT NOT NULL);");
    for (int i = 0; i < 20; ++i) kivo_test::exec_sql(*db, "INSERT INTO t VALUES ('x');");
    // No waiting is needed: the threshold is compared inside each commit, on this thread, and
    // 100'000 is never passed.
    EXPECT_EQ((*checkpointer)->stats().passes, 0u);
    // The table and 20 inserts make 21 commits of at least one frame each. With no checkpoint the
    // log keeps growing, and its peak is noted even below the threshold.
    EXPECT_GT((*checkpointer)->stats().peak_frames, 20);
}

}  // namespace
}  // namespace kivo_core::store
