#pragma once

#include <expected>
#include <string_view>

#include "core/store/sqlite.h"

namespace kivo_daemon::store {

// The daemon's own tables (daemon_meta, daemon_work, daemon_pids, goal_runs,
// goal_report_dossiers); every statement is IF NOT EXISTS, so the batch runs at every start.
extern const std::string_view kDaemonSchema;

// Runs the schema batch on `conn`; the caller holds the connection's lock ("daemon db lock").
std::expected<void, kivo_core::store::Error> create_daemon_tables(
    kivo_core::store::Connection& conn);

}  // namespace kivo_daemon::store
