#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/wait.h"

// The one way the scheduler runs git: a child in a given directory, its output captured.
namespace kivo_core::scheduler {

// Runs `git` with exactly `args` in `dir` (verify::git_spawn_options: the environment agents
// get, none of the repository's hooks or other commands but its filters; empty input) and
// blocks until it ends: its standard output trimmed, or the error text "git " + args in debug
// form + ": " + git's trimmed standard error (or the system's text when git cannot be
// started). A stop request or the deadline kills git's process group (filters included) and
// reaps it before the call returns the error "git " + args + ": stopped" or ": timed out";
// after a stop request no git is started at all.
std::expected<std::string, std::string> run_git(std::string_view dir,
                                                const std::vector<std::string>& args,
                                                std::stop_token stop = {},
                                                util::Deadline deadline = {});

// The ids of `revs` in `dir`, in their order, as `run_git` of "rev-parse" with each of them
// alone would give them, read by one git when all resolve. When that one fails, each is read
// alone in order and the first failure is the result, with that command's own error text.
std::expected<std::vector<std::string>, std::string> rev_parse_each(
    std::string_view dir, const std::vector<std::string>& revs, std::stop_token stop = {});

}  // namespace kivo_core::scheduler
