#include "daemon/store/daemon_schema.h"

namespace kivo_daemon::store {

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
    updated_at INTEGER
);
-- Живые OS-pid процессов для boot-reap осиротевших claude-деревьев (TOVRA-1584):
-- демон мог упасть/быть SIGKILL'нут, оставив дерево живым; на старте до resume
-- реапим по persisted pid + start_time (guard от pid-reuse). Покрывает ВСЕ
-- спавны (desktop/goal/scheduler), не только daemon_work.
CREATE TABLE IF NOT EXISTS daemon_pids (
    key        TEXT PRIMARY KEY,
    pid        INTEGER NOT NULL,
    start_time INTEGER NOT NULL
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
)sql";

std::expected<void, kivo_core::store::Error> create_daemon_tables(
    kivo_core::store::Connection& conn) {
    return conn.execute_batch(kDaemonSchema);
}

}  // namespace kivo_daemon::store
