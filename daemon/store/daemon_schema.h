#pragma once

#include <expected>
#include <string_view>

#include "core/store/sqlite.h"

namespace kivo_daemon::store {

// The daemon's own tables (daemon_meta, daemon_work, daemon_pids, goal_runs,
// goal_report_dossiers, goal_runs_forgotten); every statement is IF NOT EXISTS, so the batch
// runs at every start, and a database from before a table was added gains it there.
extern const std::string_view kDaemonSchema;

// Runs the schema batch on `conn`; the caller holds the connection's lock ("daemon db lock").
std::expected<void, kivo_core::store::Error> create_daemon_tables(
    kivo_core::store::Connection& conn);

// The steps that bring an older database up to the current tables, safe to repeat: columns
// added since a table was first created, then the one-off move of the legacy single goal
// report ('goal_report' in daemon_meta) into goal_runs. Caller holds the connection's lock.
std::expected<void, kivo_core::store::Error> migrate_daemon_tables(
    kivo_core::store::Connection& conn);

// The schema batch, then the migrations: what every daemon start runs first.
std::expected<void, kivo_core::store::Error> prepare_daemon_tables(
    kivo_core::store::Connection& conn);

}  // namespace kivo_daemon::store
