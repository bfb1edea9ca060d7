#include "core/verify/run_git.h"

#include <fmt/format.h>

#include <ranges>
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
    // A stopped caller starts nothing: a git that would be killed at once may already have
    // changed the worktree by then.
    if (stop.stop_requested())
        return std::unexpected(fmt::format("git {}: stopped", util::debug_text(args)));
    const util::SpawnOptions options = verify::git_spawn_options(std::string(dir), args);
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

std::expected<std::vector<std::string>, std::string> rev_parse_each(
    std::string_view dir, const std::vector<std::string>& revs, std::stop_token stop) {
    std::vector<std::string> args{"rev-parse"};
    args.insert(args.end(), revs.begin(), revs.end());
    if (auto all = run_git(dir, args, stop)) {
        std::vector<std::string> ids;
        for (const auto line : std::views::split(std::string_view(*all), '\n')) {
            ids.emplace_back(util::trim(std::string_view(line.begin(), line.end())));
        }
        if (ids.size() == revs.size()) return ids;
    }
    std::vector<std::string> ids;
    for (const std::string& rev : revs) {
        auto id = run_git(dir, {"rev-parse", rev}, stop);
        if (!id) return std::unexpected(std::move(id.error()));
        ids.push_back(std::move(*id));
    }
    return ids;
}

}  // namespace kivo_core::scheduler
