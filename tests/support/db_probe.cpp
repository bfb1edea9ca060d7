/*
 * Opens SQLite stores for tests and runs plain SQL on them. Opening throws on failure, while the
 * SQL helpers record a gtest failure and return normally, so the calling test runs on. They hold
 * the handle's lock while their SQL runs.
 */
#include "tests/support/db_probe.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/store/sqlite.h"

namespace kivo_test {

kivo_core::store::DbHandle open_db(const std::string& path) {
    auto conn =
        kivo_core::store::Connection::open(path, kivo_core::store::OpenMode::read_write_create);
    if (!conn) throw std::runtime_error(conn.error().text());
    return kivo_core::store::DbHandle(std::move(*conn));
}

kivo_core::store::RunStore open_run_store(const std::string& path) {
    auto store = kivo_core::store::RunStore::create(open_db(path));
    if (!store) throw std::runtime_error(store.error().text());
    return std::move(*store);
}

using kivo_core::store::kRunDbLock;

int64_t query_int(const kivo_core::store::DbHandle& db, std::string_view sql) {
    auto guard = db.lock(kRunDbLock);
    // Declared after the guard, the statement is destroyed before the lock is released.
    auto stmt = guard->prepare(sql);
    if (!stmt) {
        ADD_FAILURE() << sql << ": " << stmt.error().text();
        return -1;
    }
    auto row = stmt->step();
    // An error from the step and a result without rows both end here, reported alike as "no row".
    if (!row || !*row) {
        ADD_FAILURE() << sql << ": no row";
        return -1;
    }
    auto v = stmt->column_int64(0);
    if (!v) ADD_FAILURE() << sql << ": " << v.error().text();
    // A stored -1 looks the same as a failure; only the recorded test failure tells them apart.
    return v.value_or(-1);
}

std::string query_text(const kivo_core::store::DbHandle& db, std::string_view sql) {
    auto guard = db.lock(kRunDbLock);
    auto stmt = guard->prepare(sql);
    if (!stmt) {
        ADD_FAILURE() << sql << ": " << stmt.error().text();
        return {};
    }
    auto row = stmt->step();
    if (!row || !*row) {
        ADD_FAILURE() << sql << ": no row";
        return {};
    }
    auto v = stmt->column_text(0);
    if (!v) ADD_FAILURE() << sql << ": " << v.error().text();
    return v.value_or("");
}

void exec_sql(const kivo_core::store::DbHandle& db, std::string_view sql) {
    // The temporary guard lives until the end of this statement, so the lock covers the whole
    // batch.
    auto r = db.lock(kRunDbLock)->execute_batch(sql);
    if (!r) ADD_FAILURE() << sql << ": " << r.error().text();
}

}  // namespace kivo_test
