#include "core/scheduler/git_bounded.h"

#include <utility>

#include "core/util/wait.h"

namespace kivo_core::scheduler {

std::expected<util::RunOutput, util::SpawnError> run_git_bounded(
    std::string_view dir, const std::vector<std::string>& args, const GitBound& bound,
    std::optional<std::string> input) {
    // The limit counts from before the start, so a slow spawn is part of it.
    const util::Deadline deadline = util::deadline_in(bound.limit);
    const util::SpawnOptions options{
        .program = "git",
        .args = args,
        .env = util::process_environment(),
        .cwd = std::string(dir),
        .in = input ? util::Stdio::pipe : util::Stdio::null,
        .out = util::Stdio::pipe,
        .err = util::Stdio::null,
    };
    return util::run(options, {.input = std::move(input).value_or(std::string()),
                               .deadline = deadline,
                               .stop = bound.stop});
}

}  // namespace kivo_core::scheduler
