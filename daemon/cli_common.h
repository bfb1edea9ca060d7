#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/store/sqlite.h"

// What the command-line subcommands share: where the daemon's data lives and how a
// subcommand ends.
namespace kivo_daemon {

// The run id under which the daemon records its tabs, work-item events and decisions.
inline constexpr std::string_view kDaemonRunId = "daemon";

// The data directory of a reader subcommand: `flag` when given, else $KIVO_DAEMON_DATA_DIR
// when set, else $HOME/.kivo-daemon; "--data-dir required (no $HOME)" without any of them.
std::expected<std::filesystem::path, std::string> resolve_data_dir(
    const std::optional<std::string>& flag);

// The database file inside a data directory.
std::filesystem::path core_db_path(const std::filesystem::path& data_dir);

// Whether the database has the goal_runs table (one that no daemon prepared may lack it);
// false also when the lookup itself fails. The caller holds the connection's lock.
bool has_goal_runs_table(kivo_core::store::Connection& conn);

// Ends a subcommand with an error: `text` and a newline on `err`; answers exit status 1.
int fail_subcommand(std::ostream& err, std::string_view text);

}  // namespace kivo_daemon
