#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/subprocess.h"

// Short read-only git runs whose answer the scheduler can do without (the convergence probe,
// the change fingerprints): each one is cut off at a time limit, so a hung git never stalls
// the task that asked.
namespace kivo_core::scheduler {

// How long one such git run may take.
inline constexpr std::chrono::milliseconds kGitProbeLimit = std::chrono::seconds(10);

// The bound of one git run: its process group is killed once `limit` has passed since the
// start, or at once when `stop` is requested.
struct GitBound {
    std::chrono::milliseconds limit = kGitProbeLimit;
    std::stop_token stop{};
};

// Runs `git` with `args` in `dir` under the daemon's environment, standard output captured and
// standard error discarded. Standard input is empty, or `input`, written and then closed;
// starting, writing, waiting and reading share the bound. What was collected (its `end` says
// whether the limit or a stop cut the run off), or why git could not be started.
std::expected<util::RunOutput, util::SpawnError> run_git_bounded(
    std::string_view dir, const std::vector<std::string>& args, const GitBound& bound,
    std::optional<std::string> input = std::nullopt);

}  // namespace kivo_core::scheduler
