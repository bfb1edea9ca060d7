/*
 * Checks that copies of a handle share one connection and one poison flag, and that a guard
 * releases the mutex on a normal exit. The death test covers the other exit, by exception.
 */
#include "core/store/db_handle.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/store/sqlite.h"

namespace kivo_core::store {
namespace {

DbHandle memory_handle() {
    auto conn = Connection::open(":memory:", OpenMode::read_write_create);
    EXPECT_TRUE(conn.has_value());
    return DbHandle(std::move(*conn));
}

// Each open of ":memory:" creates a separate database, so reading the 7 through b proves that both
// handles use the same connection.
TEST(DbHandleTest, ClonesShareOneConnection) {
    DbHandle a = memory_handle();
    DbHandle b = a;
    ASSERT_TRUE(a.lock(kGateDbLock)
                    ->execute_batch("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7);"));
    auto guard = b.lock(kDaemonDbLock);
    auto stmt = guard->prepare("SELECT x FROM t");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    EXPECT_EQ(stmt->column_int64(0).value_or(0), 7);
}

TEST(DbHandleTest, AHolderThatReturnsNormallyLeavesTheMutexUsable) {
    DbHandle h = memory_handle();
    // The temporary guard dies with each pass's expression, so the next pass can lock again.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(h.lock(kRunDbLock)->execute_batch("SELECT 1"));
}

// Each site's text is what the process ends with, whichever site failed before.
class DbHandleDeathTest : public testing::TestWithParam<std::string_view> {};

TEST_P(DbHandleDeathTest, LockingAfterAFailedHolderEndsTheProcessWithTheLockingText) {
    const std::string_view text = GetParam();
    EXPECT_DEATH(
        {
            DbHandle h = memory_handle();
            DbHandle clone = h;
            try {
                // Unwinding destroys this guard before the catch body runs, which sets the poison
                // flag that the clone then meets.
                auto guard = h.lock(kGateDbLock);
                throw std::runtime_error("holder failed mid-operation");
            } catch (const std::runtime_error&) {
            }
            (void)clone.lock(text);
        },
        "^fatal: " + std::string(text) + "\n");
}

// The failing holder uses kGateDbLock, so the other two values show that the later locker's text
// is printed.
INSTANTIATE_TEST_SUITE_P(LockTexts, DbHandleDeathTest,
                         testing::Values(kGateDbLock, kRunDbLock, kDaemonDbLock));

}  // namespace
}  // namespace kivo_core::store
