#pragma once

#include <expected>
#include <string_view>

#include "core/store/db_handle.h"
#include "core/store/sqlite.h"

namespace kivo_core::store {

// The gates table and its pending index; every statement is IF NOT EXISTS.
extern const std::string_view kGateSchema;
// Adds the column that rows written before action classes existed lack.
inline constexpr std::string_view kGateActionClassMigration =
    "ALTER TABLE gates ADD COLUMN action_class TEXT NOT NULL DEFAULT ''";

// The store of permission-gate rows over the shared database handle. Its `open` also opens
// the daemon's one connection, since the gate table is the first thing start-up needs.
class SqliteGateStore {
  public:
    // Opens the daemon's read-write connection on `path` (WAL, synchronous NORMAL), creates
    // and migrates the gate table; answers the shared handle or the error (nothing stays open).
    static std::expected<DbHandle, Error> open(std::string_view path);
    // Creates and migrates the gate table on a fresh connection and wraps it as a handle;
    // on error the connection is closed.
    static std::expected<DbHandle, Error> ensure_schema(Connection conn);

    // A store working through `db` (a clone of the daemon's handle).
    explicit SqliteGateStore(DbHandle db) : db_(std::move(db)) {}

  private:
    DbHandle db_;
};

}  // namespace kivo_core::store
