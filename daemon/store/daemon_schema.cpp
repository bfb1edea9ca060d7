/*
 * Brings the daemon's database to the current table layout at start-up. The schema batch creates
 * whatever tables are absent, then columns are added to tables that predate them, and finally a
 * single report kept in daemon_meta becomes a row of goal_runs. The tables must come first,
 * because both later steps work on them. The first error ends the sequence and is returned; a
 * later start can run everything again, since finished steps find nothing left to do.
 */
#include "daemon/store/daemon_schema.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/util/json_value.h"

namespace kivo_daemon::store {

// IF NOT EXISTS leaves an existing table exactly as it is, so a column added to this text reaches
// older databases only if kAddedColumns lists it too. In goal_runs, a NULL ended_at marks a run
// that has not ended.
const std::string_view kDaemonSchema = R"sql(
CREATE TABLE IF NOT EXISTS daemon_meta (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS daemon_work (
    key        TEXT PRIMARY KEY,
    repo       TEXT NOT NULL DEFAULT '',
    issue      TEXT NOT NULL DEFAULT '',
    dir        TEXT NOT NULL DEFAULT '',
    prompt     TEXT NOT NULL DEFAULT '',
    status     TEXT NOT NULL DEFAULT 'open',
    spec_json  TEXT,
    updated_at INTEGER,
    agent_session_id TEXT
);
-- Живые OS-pid процессов для boot-reap осиротевших claude-деревьев (TOVRA-1584):
-- демон мог упасть/быть SIGKILL'нут, оставив дерево живым; на старте до resume
-- реапим по persisted pid + start_time (guard от pid-reuse). Покрывает ВСЕ
-- спавны (desktop/goal/scheduler), не только daemon_work.
CREATE TABLE IF NOT EXISTS daemon_pids (
    key        TEXT PRIMARY KEY,
    pid        INTEGER NOT NULL,
    start_time INTEGER NOT NULL,
    boot_id    TEXT
);
-- История прогонов цели (TOVRA-2382, ADR-137): одна строка на запуск вместо
-- перезаписываемого daemon_meta.goal_report — история переживает рестарты,
-- гидрация/auto-resume идут по всем ended_at IS NULL.
CREATE TABLE IF NOT EXISTS goal_runs (
    run_id      TEXT PRIMARY KEY,
    target      TEXT NOT NULL DEFAULT '',
    autonomy    TEXT NOT NULL DEFAULT '',
    started_at  INTEGER,
    ended_at    INTEGER,
    phase       TEXT NOT NULL DEFAULT '',
    end_reason  TEXT,
    report_json TEXT NOT NULL DEFAULT ''
);
-- Замороженное terminal dossier итогового reporter (TOVRA-2577): retry и
-- ручная перегенерация читают тот же снимок, а не поздние Linear/session-данные.
CREATE TABLE IF NOT EXISTS goal_report_dossiers (
    run_id       TEXT PRIMARY KEY,
    dossier_json TEXT NOT NULL
);
-- Забытые прогоны: запись о прогоне убрана, а его деревья и ветки с работой
-- остаются, и их перенимает следующий прогон задачи. reported_at — время последнего
-- отчёта прогона (новейшая работа берётся первой).
CREATE TABLE IF NOT EXISTS goal_runs_forgotten (
    run_id      TEXT PRIMARY KEY,
    reported_at INTEGER NOT NULL DEFAULT 0
);
)sql";

std::expected<void, kivo_core::store::Error> create_daemon_tables(
    kivo_core::store::Connection& conn) {
    return conn.execute_batch(kDaemonSchema);
}

}  // namespace kivo_daemon::store

namespace kivo_daemon::store {

namespace {

using kivo_core::store::Connection;
using kivo_core::store::Error;
using kivo_core::store::Statement;

// The three texts are pasted into the SQL, because SQLite cannot bind identifiers as parameters.
// `type` follows the column name as is; NOT NULL there would also need a non-null default, or
// SQLite refuses to add the column.
struct AddedColumn {
    std::string_view table;
    std::string_view column;
    std::string_view type;
};

// Columns that later versions added to existing tables. The names are fixed texts, never input.
constexpr AddedColumn kAddedColumns[] = {
    {"daemon_work", "spec_json", "TEXT"},
    // The session id the work item's agent last reported: a restart resumes its conversation.
    {"daemon_work", "agent_session_id", "TEXT"},
    // The boot a pid's start time belongs to: start times count from the boot.
    {"daemon_pids", "boot_id", "TEXT"},
};

std::expected<void, Error> add_missing_columns(Connection& conn) {
    for (const auto& added : kAddedColumns) {
        auto names = kivo_core::store::query_rows<std::string>(
            conn, fmt::format("PRAGMA table_info({})", added.table),
            [](const Statement& row) { return row.column_text(1); });
        if (!names) return std::unexpected(std::move(names.error()));
        // SQLite's ADD COLUMN fails on a duplicate name, so this skip is what makes repeated
        // starts possible.
        if (std::ranges::find(*names, added.column) != names->end()) continue;
        auto altered = conn.execute_batch(
            fmt::format("ALTER TABLE {} ADD COLUMN {} {}", added.table, added.column, added.type));
        if (!altered) return altered;
    }
    return {};
}

// A missing key, a null and a value of another type all give none, without an exception; an empty
// string counts as present.
std::optional<std::string> string_at(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A whole number that fits a signed 64-bit value; fractions and overflows give none.
std::optional<int64_t> time_at(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return kivo_core::util::json::signed_integer(*it);
}

// A run already stored under the same id wins over the legacy report. That also makes the insert
// repeatable if the old row was not deleted after an earlier attempt.
constexpr std::string_view kLegacyInsertSql =
    "INSERT INTO goal_runs (run_id, target, autonomy, started_at, ended_at, phase, end_reason, "
    "report_json) VALUES (?1, ?2, '', ?3, ?4, ?5, ?6, ?7) ON CONFLICT(run_id) DO NOTHING";

// None is stored as NULL, not as 0, so an unfinished run stays distinguishable by its ended_at.
std::expected<void, Error> bind_optional(Statement& stmt, int index,
                                         const std::optional<int64_t>& v) {
    return v ? stmt.bind(index, *v) : stmt.bind_null(index);
}

std::expected<void, Error> bind_optional(Statement& stmt, int index,
                                         const std::optional<std::string>& v) {
    return v ? stmt.bind(index, std::string_view(*v)) : stmt.bind_null(index);
}

// The old report holds one time, which serves as the start and, for a finished run, also as the
// end. With phase "failed" and reported_at 100, both columns get 100; with phase "running",
// ended_at is NULL. `text` is stored unchanged as report_json, so fields without a column survive.
std::expected<void, Error> insert_legacy_run(Connection& conn, const std::string& text,
                                             const nlohmann::json& report) {
    const std::string run_id = string_at(report, "goal_id").value_or("goal-legacy");
    const std::string target = string_at(report, "target").value_or("");
    const std::string phase = string_at(report, "phase").value_or("");
    // "error" takes precedence over "end" when both are strings.
    std::optional<std::string> end_reason = string_at(report, "error");
    if (!end_reason) end_reason = string_at(report, "end");
    const std::optional<int64_t> at = time_at(report, "reported_at");
    const bool ended = phase == "done" || phase == "failed" || phase == "stopped";

    auto stmt = conn.prepare(kLegacyInsertSql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // All seven binds run while the list is built, and the loop then returns the first failure in
    // order. The indices must match the placeholders in kLegacyInsertSql, where autonomy is a
    // literal and has none.
    for (auto r : {stmt->bind(1, std::string_view(run_id)), stmt->bind(2, std::string_view(target)),
                   bind_optional(*stmt, 3, at),
                   bind_optional(*stmt, 4, ended ? at : std::nullopt),
                   stmt->bind(5, std::string_view(phase)), bind_optional(*stmt, 6, end_reason),
                   stmt->bind(7, std::string_view(text))}) {
        if (!r) return r;
    }
    auto done = stmt->execute();
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// With no 'goal_report' row this does nothing, the usual case after the first migration. A value
// such as `[]` is valid JSON without fields, so it becomes run "goal-legacy" with empty target and
// phase, and `[]` as its report.
std::expected<void, Error> migrate_legacy_report(Connection& conn) {
    auto rows = kivo_core::store::query_rows<std::string>(
        conn, "SELECT value FROM daemon_meta WHERE key = 'goal_report'",
        [](const Statement& row) { return row.column_text(0); });
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return {};
    const std::string& text = rows->front();
    // Not JSON: nothing to keep, but the row still goes so the next start finds nothing.
    const auto report = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!report.is_discarded()) {
        // Valid JSON that is no object carries none of the fields: it migrates with defaults.
        const auto fields = report.is_object() ? report : nlohmann::json::object();
        // The insert comes before the delete: if it fails, the early return leaves the old row for
        // the next start to try again.
        if (auto r = insert_legacy_run(conn, text, fields); !r) return r;
    }
    auto deleted = kivo_core::store::execute(conn, "DELETE FROM daemon_meta WHERE key = 'goal_report'");
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
}

}  // namespace

std::expected<void, Error> migrate_daemon_tables(Connection& conn) {
    if (auto r = add_missing_columns(conn); !r) return r;
    return migrate_legacy_report(conn);
}

std::expected<void, Error> prepare_daemon_tables(Connection& conn) {
    if (auto r = create_daemon_tables(conn); !r) return r;
    return migrate_daemon_tables(conn);
}

}  // namespace kivo_daemon::store
