#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "core/linear/client.h"
#include "core/linear/error.h"
#include "daemon/goal/slot.h"

// The start-up sweep of per-issue worktrees: a worktree whose tracker issue is finished and
// which holds no uncommitted change is removed, and so is an ended run's whatever it holds;
// everything else stays.
namespace kivo_daemon {

// How long one git run or one tracker fetch of the sweep may take before it is given up and
// its worktree kept.
inline constexpr std::chrono::seconds kSweepCallLimit{60};

// One worktree directory found under the repositories' base directory.
struct WorktreeCandidate {
    std::filesystem::path repo;  // the checkout that owns "<repo>.worktrees"
    std::string id;              // "<issue>" or "<group>/<issue>"
    std::filesystem::path path;  // the directory itself
    bool operator==(const WorktreeCandidate&) const = default;
};

// The worktrees under `base`, in directory-listing order: each directory of an entry
// "<name>.worktrees" that holds ".git", else each directory one level below it. Symbolic links
// are never followed while listing (only the ".git" test follows one); unlistable directories
// and names that are not UTF-8 are skipped without a message.
std::vector<WorktreeCandidate> collect_worktree_candidates(const std::filesystem::path& base);

// Removes the finished clean worktrees under `base` (git worktree remove, then prune, then
// their branch once it is merged), asking the tracker through `client` about each issue; the
// worktrees of runs the slot knows as ended are removed when clean without asking unless they
// hold commits not on their checkout's branch, and once their issue is finished also with their
// uncommitted files (one WARN naming each such tree); those of its open runs (live, queued to
// continue, stored as running) and of the interrupted runs whose resume under a new id is
// queued are never looked at. Then deletes the merged work-item branches left without a tree,
// except open runs'. Without a client: one WARN and only the worktrees of ended runs that hold
// nothing removed. Blocks for one tracker request or git run at a time, each bounded by
// kSweepCallLimit and `stop`; never fails.
void gc_terminal_worktrees(
    GoalSlot& slot,
    const std::expected<kivo_core::linear::LinearClient, kivo_core::linear::LinearError>& client,
    const std::filesystem::path& base, std::stop_token stop = {});

}  // namespace kivo_daemon
