#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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

// `line` safe to print on a terminal: every control character but the tab (line breaks
// included, since a line's own break is added after it) shown escaped, "\n", "\r", "\x1b",
// "\x7f", and the C1 controls as "\u009b"; everything else unchanged. What a subcommand prints
// of agents' and the tracker's texts goes through it, so that none reaches the terminal raw.
std::string terminal_safe(std::string_view line);

// Ends a subcommand with an error: `text` and a newline on `err`; answers exit status 1.
int fail_subcommand(std::ostream& err, std::string_view text);

// Whether `word`, where a command expects a flag, asks for its usage text: "--help", "-h" or
// "help".
bool is_help_word(std::string_view word);

// One flag of a command as its usage text shows it.
struct FlagHelp {
    std::string_view name;   // "--addr"
    std::string_view value;  // what the flag takes, "URL"; empty for a switch
    std::string_view text;   // what it does
};

// What `kivo-daemon <command> --help` prints, kept beside the command's own parser.
struct CommandHelp {
    std::string_view usage;  // the synopsis line, "usage: kivo-daemon <command> ..."
    std::string_view about;  // what the command does, one sentence
    std::vector<FlagHelp> flags;
    std::string commands{};  // the program's own help: its list of commands; empty for a command
};

// The usage line, what the command does, one line per flag, the commands and the pointer to
// the README's table of environment variables; every line ends with a newline.
std::string help_text(const CommandHelp& help);

// Ends a command that was asked for its help: the text on `out`; answers exit status 0.
int print_help(std::ostream& out, const CommandHelp& help);

// Ends the program on words it does not take: "kivo-daemon: " and `text`, the usage line and
// the commands of `help`, and where to read more, on `err`; answers exit status 2.
int fail_usage(std::ostream& err, std::string_view text, const CommandHelp& help);

}  // namespace kivo_daemon
