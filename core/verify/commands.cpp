/*
 * Runs a list of commands one after another against a shared deadline and turns the outcome into a
 * verdict with text; separately, it filters a diff listing by path rules. `run_suite` fixes the
 * deadline once, then sends each command through `run_verify_command`, which builds the spawn
 * options, waits for the run and kills what the command left behind before the result is judged.
 * The first command that fails, cannot start or runs out of time ends the list, and a stop ends it
 * without a verdict.
 */
#include "core/verify/commands.h"

#include <fmt/format.h>

#include "core/platform/proctree.h"
#include "core/util/debug_text.h"
#include "core/util/fd.h"
#include "core/util/text.h"

namespace kivo_core::verify {

namespace {

using namespace std::chrono_literals;

// A suite may print without end; its report quotes 600 bytes. Each stream keeps its last
// mebibyte, enough for the report even when the end is padded with blank lines.
constexpr std::size_t kKeptOutputBytes = 1024 * 1024;

// After a command's own exit, how long a process it left behind may keep its pipes open.
constexpr std::chrono::milliseconds kExitGrace = 2s;

constexpr std::size_t kTailBytes = 600;

// A variable missing from the process environment stays missing here; it is not passed on as an
// empty one.
util::EnvList path_and_home() {
    util::EnvList env;
    for (auto& [name, value] : util::process_environment()) {
        if (name == "PATH" || name == "HOME") env.emplace_back(std::move(name), std::move(value));
    }
    return env;
}

std::string joined_displays(const std::vector<Command>& commands) {
    std::string out;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (i > 0) out += "; ";
        out += display_command(commands[i]);
    }
    return out;
}

}  // namespace

util::Deadline deadline_after(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) return std::nullopt;
    // The room left before the clock's maximum is compared in milliseconds, because turning a huge
    // timeout into the clock's finer unit first could overflow.
    const auto now = std::chrono::steady_clock::now();
    // A timeout beyond the clock's range is no deadline in practice; never let it wrap.
    if (*timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(util::MonoTime::max() - now)) {
        return util::MonoTime::max();
    }
    return now + *timeout;
}

// The empty checks keep `front()` and `begin() + 1` off an empty vector; the options then simply
// carry an empty program.
util::SpawnOptions verify_command_options(const Command& command, const std::filesystem::path& dir) {
    return util::SpawnOptions{
        .program = command.empty() ? std::string() : command.front(),
        .args = command.empty() ? std::vector<std::string>{}
                                : std::vector<std::string>(command.begin() + 1, command.end()),
        .env = path_and_home(),
        .cwd = dir.native(),
        .in = util::Stdio::null,
        .out = util::Stdio::pipe,
        .err = util::Stdio::pipe,
    };
}

std::expected<util::RunOutput, util::SpawnError> run_verify_command(const Command& command,
                                                                    const std::filesystem::path& dir,
                                                                    util::Deadline deadline,
                                                                    std::stop_token stop) {
    auto ran = util::run(verify_command_options(command, dir), {.deadline = deadline,
                                                                .stop = std::move(stop),
                                                                .keep_tail = kKeptOutputBytes,
                                                                .exit_grace = kExitGrace});
    // This follows every kind of end, be it an exit, the deadline or a stop, and comes before the
    // caller sees the result. A failed spawn returns no marker to search by.
    if (ran) kill_leftovers(ran->marker);
    return ran;
}

size_t kill_leftovers(const std::string& marker) {
    if (marker.empty()) return 0;
    return proctree::kill_marked({.name = std::string(util::kChildMarkerVar), .value = marker});
}

std::string output_tail(const util::RunOutput& output) {
    // The stream is chosen by its byte count before trimming, so a lone newline on standard error
    // still wins and the quote comes out empty. `tail` below is a view into `text`, hence the copy
    // on return.
    const std::string text = util::from_utf8_lossy(output.err_bytes > 0 ? output.err : output.out);
    std::string_view tail = util::trim(text);
    // Trimming came first, so blank lines at the end use up none of the 600 bytes. For 5000
    // two-byte letters and a "!", 10001 bytes, the cut at 9401 falls inside a letter and moves
    // back to 9400, which leaves 601 bytes.
    if (tail.size() > kTailBytes) {
        // Back to a character boundary rather than forward: the tail is never short.
        tail.remove_prefix(util::floor_char_boundary(tail, tail.size() - kTailBytes));
    }
    return std::string(tail);
}

std::optional<SuiteResult> run_suite(std::optional<std::chrono::milliseconds> timeout,
                                     const std::vector<Command>& commands,
                                     const std::filesystem::path& dir, std::stop_token stop) {
    // Taken once before the loop, so the time earlier commands use is lost to the later ones.
    const util::Deadline deadline = deadline_after(timeout);
    for (const Command& command : commands) {
        if (stop.stop_requested()) return std::nullopt;
        if (command.empty()) {
            return SuiteResult{VerifyVerdict::Error, "пустая команда в suite (битый манифест)"};
        }
        const std::string display = display_command(command);
        auto ran = run_verify_command(command, dir, deadline, stop);
        if (!ran) {
            return SuiteResult{VerifyVerdict::Error,
                               fmt::format("spawn `{}` упал: {}", display,
                                           util::os_error_text(ran.error().code))};
        }
        // How the run ended is checked before the exit status; otherwise a command killed at the
        // deadline would be judged by that status as a failure of its own.
        switch (ran->end) {
            case util::RunOutput::End::stopped: return std::nullopt;
            case util::RunOutput::End::deadline:
                return SuiteResult{VerifyVerdict::Error, fmt::format("suite timeout на `{}`", display)};
            case util::RunOutput::End::exited: break;
        }
        // Death by a signal also lands here; there is no exit code then, and the text reads "exit
        // None".
        if (!ran->status.success()) {
            return SuiteResult{VerifyVerdict::Fail,
                               fmt::format("`{}` exit {}: {}", display,
                                           util::debug_text(ran->status.exit_code()),
                                           output_tail(*ran))};
        }
    }
    // An empty list gets here without entering the loop, so it passes, even if a stop was
    // requested.
    return SuiteResult{VerifyVerdict::Pass, fmt::format("suite зелёный: {}", joined_displays(commands))};
}

bool is_implementation_path(std::string_view original) {
    if (original.empty()) return false;
    const std::string path = util::to_ascii_lower(original);
    const std::string_view p = path;
    const std::size_t slash = p.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);

    // Whole path pieces are compared, the file name included: "src/contest/x.c" gets through,
    // while a file named just "test" does not.
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = p.find('/', start);
        const std::string_view piece = p.substr(start, end == std::string_view::npos ? end : end - start);
        if (piece == "test" || piece == "tests" || piece == "__tests__") return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (name == "tests.rs" || name.starts_with("test_")) return false;
    // The stem ends at the first dot, so "foo_test.bar.go" is a test but "foo.x_test.go" is not.
    if (name.substr(0, name.find('.')).ends_with("_test")) return false;
    if (name.find(".test.") != std::string_view::npos) return false;
    if (name.find(".spec.") != std::string_view::npos) return false;

    // The docs and readme rules look at the start of the whole path, so "src/docs/x.rs" and
    // "lib/README.rs" stay implementation; the Markdown endings count in any directory.
    if (p.starts_with("docs/") || p == "readme" || p.starts_with("readme.") || p.ends_with(".md") ||
        p.ends_with(".mdx")) {
        return false;
    }
    return true;
}

std::vector<std::string> implementation_files(std::string_view listing) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // With `<=`, an empty listing or one ending in a newline gives one last empty line, which the
    // path check rejects.
    while (start <= listing.size()) {
        const std::size_t end = listing.find('\n', start);
        std::string_view line = listing.substr(start, end == std::string_view::npos ? end : end - start);
        // A carriage return left in place would hide endings such as ".md" from the path check and
        // end up in the returned names.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (is_implementation_path(line)) out.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace kivo_core::verify
