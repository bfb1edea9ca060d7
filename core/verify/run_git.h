#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/wait.h"

// The one way the scheduler runs git: a child in a given directory, its output captured.
namespace kivo_core::scheduler {

// Runs `git` with exactly `args` in `dir` (the daemon's environment with GIT_TERMINAL_PROMPT=0,
// so that git never waits for a credential typed on a terminal; empty input) and blocks until
// it ends: its standard output trimmed, or the error text "git " + args in debug form + ": " +
// git's trimmed standard error (or the system's text when git cannot be started). A stop
// request or the deadline kills git's process group (hooks included) and reaps it before the
// call returns the error "git " + args + ": stopped" or ": timed out"; after a stop request no
// git is started at all.
std::expected<std::string, std::string> run_git(std::string_view dir,
                                                const std::vector<std::string>& args,
                                                std::stop_token stop = {},
                                                util::Deadline deadline = {});

// As run_git, with the repository's hooks switched off (verify::hooks_off): for the commands
// that move the daemon's own branches (rebase, its abort, the fast-forward merge), which would
// otherwise run hooks an agent wrote. The error texts name `args` alone.
std::expected<std::string, std::string> run_git_without_hooks(std::string_view dir,
                                                              const std::vector<std::string>& args,
                                                              std::stop_token stop = {});

// The ids of `revs` in `dir`, in their order, as `run_git` of "rev-parse" with each of them
// alone would give them, read by one git when all resolve. When that one fails, each is read
// alone in order and the first failure is the result, with that command's own error text.
std::expected<std::vector<std::string>, std::string> rev_parse_each(
    std::string_view dir, const std::vector<std::string>& revs, std::stop_token stop = {});

}  // namespace kivo_core::scheduler
