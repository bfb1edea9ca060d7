/*
 * Finds the daemon's data, escapes text for a terminal, and ends commands by writing to a stream
 * the caller passes and answering the exit status: 0 for help, 1 for a failed subcommand, 2 for
 * words the program does not take. help_text builds the full text for print_help, while fail_usage
 * writes only the usage line and the commands.
 */
#include "daemon/cli/common.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace kivo_daemon {

std::expected<std::filesystem::path, std::string> resolve_data_dir(
    const std::optional<std::string>& flag) {
    // Presence decides, not content: an empty flag or variable still wins over the sources after
    // it.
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
    // Asking the schema table makes a missing goal_runs an empty result, where selecting from it
    // would be an error.
    auto found = kivo_core::store::query_rows<int64_t>(
        conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='goal_runs'",
        [](const kivo_core::store::Statement& row) { return row.column_int64(0); });
    return found && !found->empty();
}

std::string terminal_safe(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters without this cast.
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < line.size() &&
                   static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
            // U+0080..U+009F: a terminal reads U+009B as the start of an escape sequence too.
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(line[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int fail_subcommand(std::ostream& err, std::string_view text) {
    err << text << '\n';
    return 1;
}

bool is_help_word(std::string_view word) {
    return word == "--help" || word == "-h" || word == "help";
}

std::string help_text(const CommandHelp& help) {
    std::string out = fmt::format("{}\n\n{}\n", help.usage, help.about);
    auto form = [](const FlagHelp& f) {
        return f.value.empty() ? std::string(f.name) : fmt::format("{} {}", f.name, f.value);
    };
    // The widest form sets the column: with "--json" (6) and "--data-dir DIR" (14), width is 14
    // and "--json" gets 8 spaces of padding.
    std::size_t width = 0;
    for (const FlagHelp& f : help.flags) width = std::max(width, form(f).size());
    if (!help.flags.empty()) out += '\n';
    for (const FlagHelp& f : help.flags) {
        out += fmt::format("  {:<{}}  {}\n", form(f), width, f.text);
    }
    // Appended as it stands, so the list must bring its own final newline.
    if (!help.commands.empty()) out += '\n' + help.commands;
    out += "\nEnvironment variables and their defaults: the Configuration table in README.md.\n";
    return out;
}

int print_help(std::ostream& out, const CommandHelp& help) {
    out << help_text(help);
    return 0;
}

int fail_usage(std::ostream& err, std::string_view text, const CommandHelp& help) {
    err << "kivo-daemon: " << text << '\n' << help.usage << '\n';
    if (!help.commands.empty()) err << '\n' << help.commands;
    err << "\nkivo-daemon --help explains the flags, kivo-daemon <command> --help a command.\n";
    return 2;
}

}  // namespace kivo_daemon
