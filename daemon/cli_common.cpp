/*
 * Finds the daemon's database for a reader subcommand, checks it for one table and prints a
 * failing subcommand's error line.
 */
#include "daemon/cli_common.h"

#include <cstdlib>

namespace kivo_daemon {

std::expected<std::filesystem::path, std::string> resolve_data_dir(
    const std::optional<std::string>& flag) {
    // Only an absent source moves on to the next one. An empty flag still counts as given: its
    // path is empty, and core_db_path() then answers the relative "core.db".
    if (flag) return std::filesystem::path(*flag);
    // Paths are taken as raw bytes: a directory name need not be valid UTF-8.
    if (const char* dir = std::getenv("KIVO_DAEMON_DATA_DIR")) return std::filesystem::path(dir);
    if (const char* home = std::getenv("HOME")) {
        return std::filesystem::path(home) / ".kivo-daemon";
    }
    return std::unexpected(std::string("--data-dir required (no $HOME)"));
}

std::filesystem::path core_db_path(const std::filesystem::path& data_dir) {
    return data_dir / "core.db";
}

bool has_goal_runs_table(kivo_core::store::Connection& conn) {
    auto found = kivo_core::store::query_rows<int64_t>(
        conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='goal_runs'",
        [](const kivo_core::store::Statement& row) { return row.column_int64(0); });
    // A match yields one row, so the presence of a row answers the question.
    return found && !found->empty();
}

int fail_subcommand(std::ostream& err, std::string_view text) {
    err << text << '\n';
    return 1;
}

}  // namespace kivo_daemon
