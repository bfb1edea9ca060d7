#include "core/store/gate_store.h"

#include <string>
#include <utility>
#include <variant>

#include "core/util/json_write.h"

namespace kivo_core::store {

// The UNIQUE on tool_use_id is what the insert's ON CONFLICT clause relies on. IF NOT EXISTS
// leaves an existing table as it is, so a new column here also needs a migration in ensure_schema.
// The index covers pending rows only, so it stays small as decided rows pile up.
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

// The statement texts are fixed byte for byte, line breaks and indentation included: they
// show up as they are in SQLite traces and in statement-level tooling. Edit none of them.
constexpr std::string_view kInsertGate =
    "INSERT INTO gates\n"
    "               (session_key, tool_use_id, tool_name, input_json, requested_at, action_class)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "             ON CONFLICT(tool_use_id) DO NOTHING";

constexpr std::string_view kGateIdOf = "SELECT id FROM gates WHERE tool_use_id = ?1";

// The status condition lets the first decision win: a second one matches no row and leaves the
// stored result untouched.
constexpr std::string_view kResolveGate =
    "UPDATE gates\n"
    "             SET status = ?1, decision_message = ?2, resolved_by = ?3,\n"
    "                 resolved_at = unixepoch()\n"
    "             WHERE tool_use_id = ?4 AND status = 'pending'";

// map_pending_gate reads these columns by position, so their order must match its indexes.
constexpr std::string_view kListPendingGates =
    "SELECT id, session_key, tool_use_id, tool_name, input_json, requested_at, action_class\n"
    "             FROM gates WHERE status = 'pending' ORDER BY id";

constexpr std::string_view kGateSessionOf = "SELECT session_key FROM gates WHERE tool_use_id = ?1";

// read_state depends on this column order.
constexpr std::string_view kGateStateOf =
    "SELECT status, decision_message, resolved_by FROM gates WHERE tool_use_id = ?1";

std::expected<int64_t, Error> read_int(const Statement& row) {
    return row.column_int64(0);
}
std::expected<std::string, Error> read_text(const Statement& row) {
    return row.column_text(0);
}

// Column 0 of the first row of `sql` with `key` bound to ?1, read by `read`; none without
// a row.
template <class T, class Key, class Read>
std::expected<std::optional<T>, Error> first_of(Connection& conn, std::string_view sql,
                                                const Key& key, Read read) {
    // Three outcomes stay apart: an error from any step, an empty optional when step reports no
    // row, and the converted value. Only one step is taken.
    auto stmt = prepare_cached_bound(conn, sql, key);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<T>();
    auto value = read(**stmt);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
}

// A pending row has NULL in both optional columns, because the insert does not set them.
std::expected<GateRowState, Error> read_state(const Statement& row) {
    GateRowState out;
    auto status = row.column_text(0);
    if (!status) return std::unexpected(std::move(status.error()));
    out.status = std::move(*status);
    auto message = row.column_optional_text(1);
    if (!message) return std::unexpected(std::move(message.error()));
    out.message = std::move(*message);
    auto by = row.column_optional_text(2);
    if (!by) return std::unexpected(std::move(by.error()));
    out.resolved_by = std::move(*by);
    return out;
}

std::expected<gate::GateRequest, Error> map_pending_gate(const Statement& row) {
    gate::GateRequest out;
    auto id = row.column_int64(0);
    if (!id) return std::unexpected(std::move(id.error()));
    out.id = *id;
    // The required text columns share one loop; action_class is 6 because the input and the time
    // sit at 4 and 5.
    for (auto [index, field] : {std::pair{1, &out.session_key}, std::pair{2, &out.tool_use_id},
                                std::pair{3, &out.tool_name}, std::pair{6, &out.action_class}}) {
        auto text = row.column_text(index);
        if (!text) return std::unexpected(std::move(text.error()));
        *field = std::move(*text);
    }
    auto input = row.column_text(4);
    if (!input) return std::unexpected(std::move(input.error()));
    // Stored text that is not JSON is no reason to hide the gate from the operator.
    out.input = nlohmann::json::parse(*input, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a failed parse yields a discarded value; null replaces it so that
    // callers get an ordinary JSON value.
    if (out.input.is_discarded()) out.input = nullptr;
    auto requested_at = row.column_int64(5);
    if (!requested_at) return std::unexpected(std::move(requested_at.error()));
    out.requested_at = *requested_at;
    return out;
}

}  // namespace

std::expected<DbHandle, Error> SqliteGateStore::open(std::string_view path) {
    auto conn = Connection::open(path, OpenMode::read_write_create);
    if (!conn) return std::unexpected(std::move(conn.error()));
    // Each pragma is one prepared statement; journal_mode answers with a row we do not need.
    for (std::string_view pragma :
         {"PRAGMA journal_mode = 'WAL'", "PRAGMA synchronous = 'NORMAL'"}) {
        // The statement ends with each pass, so none is still alive when the connection is moved
        // below.
        auto stmt = conn->prepare(pragma);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        if (auto r = stmt->execute(); !r) return std::unexpected(std::move(r.error()));
    }
    return ensure_schema(std::move(*conn));
}

std::expected<DbHandle, Error> SqliteGateStore::ensure_schema(Connection conn) {
    if (auto r = conn.execute_batch(kGateSchema); !r) return std::unexpected(std::move(r.error()));
    // A table just created already has the column, and SQLite refuses to add a duplicate, so the
    // migration runs only when the column is missing. This also lets the function run on each
    // start. Older rows get the empty string as their class.
    auto has_class = has_column(conn, "gates", "action_class");
    if (!has_class) return std::unexpected(std::move(has_class.error()));
    if (!*has_class) {
        if (auto r = conn.execute_batch(kGateActionClassMigration); !r) {
            return std::unexpected(std::move(r.error()));
        }
    }
    return DbHandle(std::move(conn));
}

std::expected<GateInsert, Error> SqliteGateStore::insert(const gate::GateRequest& request) {
    // Serialised before locking, so that a large input does not lengthen the time the mutex is
    // held.
    const std::string input_json = util::json::dump_compact(request.input);
    auto guard = db_.lock(kGateDbLock);
    auto inserted =
        execute_cached(guard.conn(), kInsertGate, request.session_key, request.tool_use_id,
                       request.tool_name, input_json, request.requested_at, request.action_class);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // The id is looked up by key because a conflicting insert writes no row and so has no new id.
    // If "t1" is already stored as row 4, the insert changes 0 rows and the answer is {4, false};
    // a fresh row gives created = true. The guard spans both statements, so no other user of the
    // handle gets in between.
    auto id = first_of<int64_t>(guard.conn(), kGateIdOf, request.tool_use_id, read_int);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) return std::unexpected(Error::no_rows());
    return GateInsert{**id, *inserted == 1};
}

std::expected<bool, Error> SqliteGateStore::resolve(std::string_view tool_use_id,
                                                    const gate::GateDecision& decision,
                                                    std::string_view resolved_by) {
    // Null for both Allow and AllowWith, so the two are stored alike as "allowed"; the updated
    // input of AllowWith is not written to the row.
    const auto* deny = std::get_if<gate::Deny>(&decision);
    auto guard = db_.lock(kGateDbLock);
    auto cached = guard->prepare_cached(kResolveGate);
    if (!cached) return std::unexpected(std::move(cached.error()));
    Statement& stmt = **cached;
    std::expected<void, Error> bound = stmt.bind(1, deny ? "denied" : "allowed");
    // Each bind runs only if the one before succeeded, so the first error is the one returned.
    // Parameter 2 is bound on both branches, and an allowance stores NULL as its message.
    if (bound) bound = deny ? stmt.bind(2, deny->message) : stmt.bind_null(2);
    if (bound) bound = stmt.bind(3, resolved_by);
    if (bound) bound = stmt.bind(4, tool_use_id);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto changed = stmt.execute();
    if (!changed) return std::unexpected(std::move(changed.error()));
    // False covers both an unknown tool_use_id and a row already decided; state_of can tell them
    // apart.
    return *changed == 1;
}

std::expected<std::vector<gate::GateRequest>, Error> SqliteGateStore::list_pending() {
    // The guard lives until the whole list is built, so no decision made through this handle can
    // land halfway through.
    auto guard = db_.lock(kGateDbLock);
    return query_rows<gate::GateRequest>(guard.conn(), kListPendingGates, map_pending_gate);
}

std::expected<std::optional<int64_t>, Error> SqliteGateStore::id_of(std::string_view tool_use_id) {
    auto guard = db_.lock(kGateDbLock);
    return first_of<int64_t>(guard.conn(), kGateIdOf, tool_use_id, read_int);
}

std::expected<std::optional<std::string>, Error> SqliteGateStore::session_of(
    std::string_view tool_use_id) {
    auto guard = db_.lock(kGateDbLock);
    return first_of<std::string>(guard.conn(), kGateSessionOf, tool_use_id, read_text);
}

// Not part of the GateStore interface, so callers need the concrete type. It reads all three
// columns from one row in one query, which keeps status, message and decider consistent with each
// other.
std::expected<std::optional<GateRowState>, Error> SqliteGateStore::state_of(
    std::string_view tool_use_id) {
    auto guard = db_.lock(kGateDbLock);
    return first_of<GateRowState>(guard.conn(), kGateStateOf, tool_use_id, read_state);
}

}  // namespace kivo_core::store
