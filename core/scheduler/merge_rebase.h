#pragma once

// The merge proof's rebase of a work item's branch onto the base branch, in the item's
// worktree: git's own rebase, and, when it stops on conflicts, fix sessions that resolve them,
// one a round up to the run's fix cap. A rebase that is given up leaves no rebase in progress:
// the branch is where it was before.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler/runner_context.h"
#include "core/scheduler/scheduler_error.h"
#include "core/verify/goal_progress.h"

namespace kivo_core::scheduler {

// What a rebase onto the base branch left.
struct RebaseResult {
    enum class Kind : std::uint8_t {
        Clean,     // rebased
        Conflict,  // `text`: the conflict as the fix session is shown it
        Failed,    // `text`: git's error; no rebase is left in progress (one stopped
                   // without unmerged paths is aborted)
    };
    Kind kind = Kind::Clean;
    std::string text{};
    bool operator==(const RebaseResult&) const = default;
};

// Rebases the worktree's branch onto `base_branch`, which the checkout `base_checkout` has
// checked out. A submodule pointer in conflict has both its commits fetched into the worktree's
// clone of the submodule from the base checkout's where that clone lacks them.
RebaseResult rebase_onto_main(const std::filesystem::path& worktree, std::string_view base_branch,
                              const std::filesystem::path& base_checkout,
                              std::stop_token stop = {});

// Whether a rebase is stopped in the worktree (its rebase-merge or rebase-apply state exists).
bool rebase_in_progress(const std::filesystem::path& worktree, std::stop_token stop = {});

// A submodule whose pointer both sides of a rebase moved: a gitlink has no text to hold
// conflict markers, so one of the two commits (or a merge of them made inside the submodule)
// is picked.
struct PointerConflict {
    std::string path{};
    std::string base{};   // the commit the base branch's side records
    std::string issue{};  // the commit the issue's commit being replayed records
    bool operator==(const PointerConflict&) const = default;
};

// The submodule pointers in conflict in the worktree `dir` (`git ls-files -u`), by path.
std::vector<PointerConflict> pointer_conflicts(const std::filesystem::path& dir,
                                               std::stop_token stop = {});

// The conflict text of a stopped rebase: the conflicted file names (`names`, one a line, without
// the submodules of `pointers`) with how they are resolved and the first 200 lines of the
// conflict diff, then each submodule pointer in conflict with both commits and how to pick one.
std::string conflict_text(std::string_view names, std::string_view diff,
                          const std::vector<PointerConflict>& pointers = {});

// The merge-fix session's prompt for a rebase onto `base_branch` of `issue` with `conflict`.
std::string merge_fix_prompt(std::string_view base_branch, std::string_view issue,
                             std::string_view conflict);

// Hands the rebase of `issue`'s branch onto `base_branch` in `worktree`, stopped on `conflict`,
// to fix sessions, one a round, for the run's fix cap of rounds (at least one); each round is
// shown to the operator and journalled. None once a session completed the rebase, or a rebase
// started again went through; otherwise the reason to give the rebase up, with no rebase left
// in progress. A driven session's SchedulerError is returned as it is.
std::expected<std::optional<std::string>, SchedulerError> fix_rebase_conflict(
    RunnerContext& context, GoalProgress& progress, std::string_view issue, std::string_view repo,
    const std::filesystem::path& worktree, std::string_view base_branch, std::string conflict);

}  // namespace kivo_core::scheduler
