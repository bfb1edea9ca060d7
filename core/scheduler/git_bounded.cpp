#include "core/scheduler/git_bounded.h"

#include <utility>

#include "core/util/wait.h"
#include "core/verify/git.h"

namespace kivo_core::scheduler {

std::expected<util::RunOutput, util::SpawnError> run_git_bounded(
    std::string_view dir, const std::vector<std::string>& args, const GitBound& bound,
    std::optional<std::string> input) {
    // The limit counts from before the start, so a slow spawn is part of it.
    const util::Deadline deadline = util::deadline_in(bound.limit);
    util::SpawnOptions options = verify::git_spawn_options(std::string(dir), args);
    options.in = input ? util::Stdio::pipe : util::Stdio::null;
    options.err = util::Stdio::null;
    return util::run(options, {.input = std::move(input).value_or(std::string()),
                               .deadline = deadline,
                               .stop = bound.stop});
}

}  // namespace kivo_core::scheduler
