/*
 * Runs the statement cache against real in-memory databases through short leases. Each test opens
 * its own connection, leases statements with prepare_cached_bound or prepare_cached, and lets
 * scope end give them back. What a lease leaves behind is judged by what the same connection can
 * do next.
 */
#include "core/store/sqlite.h"

#include <gtest/gtest.h>

#include <optional>

namespace kivo_core::store {
namespace {

// A ":memory:" database belongs to the connection that opened it, so tables made in one test don't
// appear in another.
Connection memory_connection() {
    auto conn = Connection::open(":memory:", OpenMode::read_write_create);
    EXPECT_TRUE(conn.has_value());
    return std::move(*conn);
}

TEST(CachedStatementTest, ALeaseLeavesNothingRunningAndNoBindingBehind) {
    Connection conn = memory_connection();
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2);"));
    {
        // Left after its first row: a statement still running would block the VACUUM below.
        auto stmt = prepare_cached_bound(conn, "SELECT x, ?1 FROM t ORDER BY x", int64_t{7});
        ASSERT_TRUE(stmt);
        // Stops on the first of two rows, so the lease ends with the statement still in progress.
        ASSERT_EQ((*stmt)->step(), true);
        EXPECT_EQ((*stmt)->column_int64(1), 7);
    }
    EXPECT_TRUE(conn.execute_batch("VACUUM;"));
    // Same text as before, so a cached statement can come back; row 1 and a null second column
    // show that it starts afresh.
    auto again = conn.prepare_cached("SELECT x, ?1 FROM t ORDER BY x");
    ASSERT_TRUE(again);
    ASSERT_EQ((*again)->step(), true);
    EXPECT_EQ((*again)->column_int64(0), 1);  // from the first row again
    auto bound = (*again)->column_optional_int64(1);
    ASSERT_TRUE(bound);
    EXPECT_EQ(*bound, std::nullopt);  // the binding was cleared
}

TEST(CachedStatementTest, TheSameTextLeasedTwiceGivesTwoIndependentStatements) {
    Connection conn = memory_connection();
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2);"));
    constexpr std::string_view kSql = "SELECT x FROM t WHERE x >= ?1 ORDER BY x";
    // Bound to 2 but not yet stepped; the inner lease of the same text, bound to 1, must neither
    // rebind nor reset it.
    auto outer = prepare_cached_bound(conn, kSql, int64_t{2});
    ASSERT_TRUE(outer);
    {
        auto inner = prepare_cached_bound(conn, kSql, int64_t{1});
        ASSERT_TRUE(inner);
        ASSERT_EQ((*inner)->step(), true);
        EXPECT_EQ((*inner)->column_int64(0), 1);
    }
    ASSERT_EQ((*outer)->step(), true);
    EXPECT_EQ((*outer)->column_int64(0), 2);
    // Both inserts share one text with different values, and each must report one changed row.
    EXPECT_EQ(execute_cached(conn, "INSERT INTO t VALUES (?1)", int64_t{3}), 1);
    EXPECT_EQ(execute_cached(conn, "INSERT INTO t VALUES (?1)", int64_t{4}), 1);
    EXPECT_FALSE(conn.prepare_cached("SELEC nonsense"));  // errors are values, nothing kept
}

}  // namespace
}  // namespace kivo_core::store
