#include "core/store/gate_store.h"

#include <string>

namespace kivo_core::store {

const std::string_view kGateSchema = R"sql(
CREATE TABLE IF NOT EXISTS gates (
    id               INTEGER PRIMARY KEY,
    session_key      TEXT NOT NULL,
    tool_use_id      TEXT NOT NULL UNIQUE,
    tool_name        TEXT NOT NULL,
    input_json       TEXT NOT NULL,
    status           TEXT NOT NULL DEFAULT 'pending'
                     CHECK (status IN ('pending','allowed','denied')),
    decision_message TEXT,
    resolved_by      TEXT,
    requested_at     INTEGER NOT NULL,
    resolved_at      INTEGER,
    action_class     TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS gates_pending ON gates(status) WHERE status = 'pending';
)sql";

namespace {

constexpr std::string_view kColumnProbe = "PRAGMA table_info(gates)";

// Walks the gate table's columns; a row or a name that cannot be read is passed over, as
// only an exact "action_class" matters.
std::expected<bool, Error> has_action_class_column(Connection& conn) {
    auto probe = conn.prepare(kColumnProbe);
    if (!probe) return std::unexpected(std::move(probe.error()));
    for (;;) {
        auto row = probe->step();
        if (!row || !*row) return false;
        auto name = probe->column_text(1);
        if (name && *name == "action_class") return true;
    }
}

}  // namespace

std::expected<DbHandle, Error> SqliteGateStore::open(std::string_view path) {
    auto conn = Connection::open(path, OpenMode::read_write_create);
    if (!conn) return std::unexpected(std::move(conn.error()));
    // Each pragma is one prepared statement; journal_mode answers with a row we do not need.
    for (std::string_view pragma :
         {"PRAGMA journal_mode = 'WAL'", "PRAGMA synchronous = 'NORMAL'"}) {
        auto stmt = conn->prepare(pragma);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        if (auto r = stmt->execute(); !r) return std::unexpected(std::move(r.error()));
    }
    return ensure_schema(std::move(*conn));
}

std::expected<DbHandle, Error> SqliteGateStore::ensure_schema(Connection conn) {
    if (auto r = conn.execute_batch(kGateSchema); !r) return std::unexpected(std::move(r.error()));
    auto has_column = has_action_class_column(conn);
    if (!has_column) return std::unexpected(std::move(has_column.error()));
    if (!*has_column) {
        if (auto r = conn.execute_batch(kGateActionClassMigration); !r) {
            return std::unexpected(std::move(r.error()));
        }
    }
    return DbHandle(std::move(conn));
}

}  // namespace kivo_core::store
