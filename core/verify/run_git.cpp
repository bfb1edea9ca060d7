#include "core/verify/run_git.h"

#include <fmt/format.h>

#include <utility>

#include "core/util/debug_text.h"
#include "core/util/fd.h"
#include "core/util/subprocess.h"
#include "core/util/text.h"
#include "core/verify/git.h"

namespace kivo_core::scheduler {

namespace {

// git's output is taken as text even when a path or a message in it is not valid UTF-8.
std::string trimmed_text(std::string_view bytes) {
    return std::string(util::trim(util::from_utf8_lossy(bytes)));
}

}  // namespace

std::expected<std::string, std::string> run_git(std::string_view dir,
                                                const std::vector<std::string>& args,
                                                std::stop_token stop, util::Deadline deadline) {
    util::SpawnOptions options = verify::git_spawn_options(std::string(dir), args);
    std::erase_if(options.env, [](const util::EnvPair& p) { return p.first == "GIT_TERMINAL_PROMPT"; });
    options.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    auto ran = util::run(options, {.deadline = deadline, .stop = std::move(stop)});
    if (!ran) {
        return std::unexpected(fmt::format("git {}: {}", util::debug_text(args),
                                           util::os_error_text(ran.error().code)));
    }
    // Output cut off by a stop is never a result, even when git had just finished.
    if (ran->end == util::RunOutput::End::stopped) {
        return std::unexpected(fmt::format("git {}: stopped", util::debug_text(args)));
    }
    if (ran->end == util::RunOutput::End::deadline) {
        return std::unexpected(fmt::format("git {}: timed out", util::debug_text(args)));
    }
    if (!ran->status.success()) {
        return std::unexpected(fmt::format("git {}: {}", util::debug_text(args), trimmed_text(ran->err)));
    }
    return trimmed_text(ran->out);
}

}  // namespace kivo_core::scheduler
