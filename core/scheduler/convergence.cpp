/*
 * Turns the HEADs of a list of checkouts into one string, so that two probes can be compared as
 * plain text. The list is copied out under its mutex; each checkout is then answered in turn from
 * its ref files or, where they give no answer, by a bounded git run. A failure becomes the value
 * of that checkout's entry and does not end the probe.
 */
#include "core/scheduler/convergence.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>

#include "core/scheduler/ref_files.h"
#include "core/util/debug_text.h"
#include "core/util/text.h"

namespace kivo_core::scheduler {

void ProbeRepos::replace(std::vector<std::filesystem::path> paths) {
    util::locked(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS {  // runs under mu_, taken by `locked`
        paths_ = std::move(paths);
    });
}

std::vector<std::filesystem::path> ProbeRepos::paths() const {
    return util::locked(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS {  // runs under mu_
        return paths_;
    });
}

namespace {

// The value of one checkout's entry.
std::string head_value(const std::filesystem::path& checkout, const GitBound& bound) {
    if (bound.stop.stop_requested()) return "err:stopped";
    if (auto head = head_commit_from_files(checkout.native())) return "head:" + *head;
    auto ran = run_git_bounded(checkout.native(), {"rev-parse", "HEAD"}, bound);
    if (!ran) return "err:" + std::system_category().message(ran.error().code);
    switch (ran->end) {
        case util::RunOutput::End::deadline:
            return "err:git rev-parse timeout";
        case util::RunOutput::End::stopped:
            return "err:stopped";
        case util::RunOutput::End::exited:
            break;
    }
    if (ran->status.success()) {
        return "head:" + std::string(util::trim(util::from_utf8_lossy(ran->out)));
    }
    // A process ended by a signal has no exit code of its own, so the code counts only when the
    // signal is 0: exit 128 gives "Some(128)", a SIGKILL gives "None".
    const std::optional<int> code =
        ran->status.signal == 0 ? std::optional<int>(ran->status.code) : std::nullopt;
    return "err:exit " + util::debug_text(code);
}

}  // namespace

std::string probe_repo_heads(const ProbeRepos& repos, const GitBound& bound) {
    std::string text;
    for (const std::filesystem::path& checkout : repos.paths()) {
        if (!text.empty()) text += ';';
        text += checkout.native();
        text += '=';
        text += head_value(checkout, bound);
    }
    return text;
}

}  // namespace kivo_core::scheduler
