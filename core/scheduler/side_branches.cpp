#include "core/scheduler/side_branches.h"

#include <string_view>

#include "core/verify/run_git.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kOwnPrefix = "kivo/";

// The branch names of `listed` (full ref names, one a line).
std::set<std::string> branch_names(std::string_view listed) {
    std::set<std::string> names;
    while (!listed.empty()) {
        const std::size_t end = std::min(listed.find('\n'), listed.size());
        const std::string_view ref = listed.substr(0, end);
        listed.remove_prefix(std::min(end + 1, listed.size()));
        if (ref.starts_with(kHeads) && ref.size() > kHeads.size()) {
            names.emplace(ref.substr(kHeads.size()));
        }
    }
    return names;
}

}  // namespace

std::optional<std::set<std::string>> local_branches(const std::filesystem::path& repo,
                                                    std::stop_token stop) {
    auto listed = run_git(repo.native(), {"for-each-ref", "--format=%(refname)", "refs/heads/"},
                          std::move(stop));
    if (!listed) return std::nullopt;
    return branch_names(*listed);
}

std::vector<std::string> delete_merged_side_branches(const std::filesystem::path& repo,
                                                     const std::set<std::string>& at_start,
                                                     std::stop_token stop,
                                                     util::Deadline deadline) {
    std::vector<std::string> deleted;
    auto merged = run_git(repo.native(),
                          {"for-each-ref", "--merged", "HEAD", "--format=%(refname)", "refs/heads/"},
                          stop, deadline);
    if (!merged) return deleted;
    for (const std::string& branch : branch_names(*merged)) {
        // The daemon's own branches go with their worktrees; a name git would read as an
        // option is none an agent's git made.
        if (at_start.contains(branch) || branch.starts_with(kOwnPrefix) ||
            branch.starts_with('-')) {
            continue;
        }
        // "-d": the branch may have moved since the list was read, and the checked-out one, or
        // one another tree has checked out, is refused.
        if (run_git(repo.native(), {"branch", "-d", branch}, stop, deadline)) {
            deleted.push_back(branch);
        }
    }
    return deleted;
}

}  // namespace kivo_core::scheduler
