#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/db_handle.h"
#include "core/store/gate_records.h"
#include "core/store/sqlite.h"

namespace kivo_core::store {

// The gates table and its pending index; every statement is IF NOT EXISTS.
extern const std::string_view kGateSchema;
// Adds the column that rows written before action classes existed lack.
inline constexpr std::string_view kGateActionClassMigration =
    "ALTER TABLE gates ADD COLUMN action_class TEXT NOT NULL DEFAULT ''";

// What an insert found: the id of the row holding the tool_use_id, and whether this insert
// wrote it. A row it did not write belongs to another request that carried the same id.
struct GateInsert {
    int64_t id = 0;
    bool created = false;
    bool operator==(const GateInsert&) const = default;
};

// Where the row of one request stands: "pending", "allowed" or "denied"; once decided, the
// denial's message (none for an allowance) and who or what decided it (resolved_by).
struct GateRowState {
    std::string status;
    std::optional<std::string> message;
    std::optional<std::string> resolved_by;
    bool operator==(const GateRowState&) const = default;
};

// The gate table as the gate registry sees it. Rows are never deleted; only a pending row
// ever changes, once.
class GateStore {
  public:
    virtual ~GateStore() = default;

    // Stores `request` unless its tool_use_id is already stored (that row stays as it is);
    // answers the row's id either way, and whether this call wrote it.
    virtual std::expected<GateInsert, Error> insert(const gate::GateRequest& request) = 0;
    // Records the decision on the pending row of `tool_use_id`; true only when this call
    // changed it (Deny stores "denied" and its message, the others "allowed").
    virtual std::expected<bool, Error> resolve(std::string_view tool_use_id,
                                               const gate::GateDecision& decision,
                                               std::string_view resolved_by) = 0;
    // Every pending gate of every session, ascending id; stored input that is not JSON
    // reads as null.
    virtual std::expected<std::vector<gate::GateRequest>, Error> list_pending() = 0;
    // The row id of `tool_use_id`, none without a row.
    virtual std::expected<std::optional<int64_t>, Error> id_of(std::string_view tool_use_id) = 0;
    // The session key of `tool_use_id`'s row, none without a row.
    virtual std::expected<std::optional<std::string>, Error> session_of(
        std::string_view tool_use_id) = 0;
};

// The store of permission-gate rows over the shared database handle. Its `open` also opens
// the daemon's one connection, since the gate table is the first thing start-up needs.
class SqliteGateStore final : public GateStore {
  public:
    // Opens the daemon's read-write connection on `path` (WAL, synchronous NORMAL), creates
    // and migrates the gate table; answers the shared handle or the error (nothing stays open).
    static std::expected<DbHandle, Error> open(std::string_view path);
    // Creates and migrates the gate table on a fresh connection and wraps it as a handle;
    // on error the connection is closed.
    static std::expected<DbHandle, Error> ensure_schema(Connection conn);

    // A store working through `db` (a clone of the daemon's handle).
    explicit SqliteGateStore(DbHandle db) : db_(std::move(db)) {}

    // Each operation holds "gate db lock" for its statements; insert keeps it across its
    // insert and its read-back.
    std::expected<GateInsert, Error> insert(const gate::GateRequest& request) override;
    std::expected<bool, Error> resolve(std::string_view tool_use_id,
                                       const gate::GateDecision& decision,
                                       std::string_view resolved_by) override;
    std::expected<std::vector<gate::GateRequest>, Error> list_pending() override;
    std::expected<std::optional<int64_t>, Error> id_of(std::string_view tool_use_id) override;
    std::expected<std::optional<std::string>, Error> session_of(
        std::string_view tool_use_id) override;
    // How the row of `tool_use_id` stands; none without a row.
    std::expected<std::optional<GateRowState>, Error> state_of(std::string_view tool_use_id);

  private:
    DbHandle db_;
};

}  // namespace kivo_core::store
