#pragma once

// The process-level steps of a verify run: running a list of manifest commands against one
// deadline with a stripped environment and a one-line report, and the rule that picks the
// implementation files of a branch diff. Results are values; the caller decides what
// becomes an event.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/subprocess.h"
#include "core/verify/manifest.h"
#include "core/verify/verdict.h"

namespace kivo_core::verify {

// A verdict with its one text: the report (Pass), the failing command's message (Fail) or
// why no judgement was reached (Error).
struct SuiteResult {
    VerifyVerdict verdict = VerifyVerdict::Error;
    std::string text{};
    bool operator==(const SuiteResult&) const = default;
};

// Runs `commands` in order in `dir`, all under one deadline `timeout` from now (none: no
// deadline), and stops at the first that does not exit with 0. None when `stop` was
// requested: the running command's process group is killed and nothing is judged.
std::optional<SuiteResult> run_suite(std::optional<std::chrono::milliseconds> timeout,
                                     const std::vector<Command>& commands,
                                     const std::filesystem::path& dir, std::stop_token stop = {});

// The deadline `timeout` from now; none without a timeout. One deadline covers a whole list.
util::Deadline deadline_after(std::optional<std::chrono::milliseconds> timeout);

// How verification starts every manifest command: program and arguments without a shell,
// only PATH and HOME of the daemon's environment, working directory `dir`, null input, both
// outputs piped. `command` must have a program.
util::SpawnOptions verify_command_options(const Command& command, const std::filesystem::path& dir);

// Runs one manifest command as `verify_command_options` starts it, with the end of both
// outputs captured; killed with its process group at the deadline or on stop; after its own
// exit, its output is read for a short grace only. Whatever it left running is killed at its
// end, also processes that left its group. `command` must have a program.
std::expected<util::RunOutput, util::SpawnError> run_verify_command(const Command& command,
                                                                    const std::filesystem::path& dir,
                                                                    util::Deadline deadline,
                                                                    std::stop_token stop);

// Kills every process that a command started with child marker `marker` left running, its
// own group or not (setsid, orphans): a verification leaves nothing behind. The kill count.
size_t kill_leftovers(const std::string& marker);

// What a failed command's report quotes: standard error when it got any byte, else standard
// output; as text, trimmed, and at most its last 600 bytes (a few more rather than a cut
// inside a character).
std::string output_tail(const util::RunOutput& output);

// Whether a repository path (as git prints it) is implementation: not empty, not a test path
// and not documentation, compared in ASCII lower case.
bool is_implementation_path(std::string_view path);

// The implementation paths of a diff listing (one path per line), in order, duplicates kept.
std::vector<std::string> implementation_files(std::string_view listing);

}  // namespace kivo_core::verify
