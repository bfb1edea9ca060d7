#pragma once

// What a proof may judge in a work item's worktree: the commit on the issue's branch, which is
// what reaches the base (the merge proof's fast-forward) or what a person merges (a run that
// does not merge). A commit left off the branch, on a side branch or a detached HEAD, is taken
// onto it when the branch fast-forwards to it; otherwise, and for a change of tracked files
// left uncommitted, the proof is refused before anything runs, and the issue goes back to a fix
// with the reason. Files that are not tracked never refuse a proof of a branch that holds work
// of its own: the verification sets them aside. A branch that holds no commit beyond the base's
// branch is refused too, naming what the worktree holds uncommitted: its proof would judge the
// base's own commit, and the base would receive nothing of the issue.

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler/runner_context.h"
#include "core/verify/uncommitted.h"

namespace kivo_core::scheduler {

// Where the worktree's HEAD stood against the issue's branch, and what became of it.
struct BranchCheck {
    enum class Kind : std::uint8_t {
        OnBranch,  // HEAD is the branch
        Taken,     // `commit` of `from` was taken onto the branch by a fast-forward; HEAD is it now
        Refused,   // `reason`: HEAD is elsewhere and the branch cannot fast-forward to it
        Failed,    // `reason`: git's error; nothing was changed
    };
    Kind kind = Kind::OnBranch;
    std::string reason{};
    std::string from{};    // "ветка <name>" or "detached HEAD"
    std::string commit{};  // HEAD's commit when it was not on the branch
    bool operator==(const BranchCheck&) const = default;
};

// The branch the HEAD of the worktree at `worktree` names (its short name, such as
// "kivo/ENG-1"); none when HEAD is detached or names no branch, or git cannot tell. Blocks.
std::optional<std::string> head_branch(const std::filesystem::path& worktree,
                                       std::stop_token stop = {});

// Puts the HEAD of the worktree at `worktree` on `branch` (such as "kivo/ENG-1") where that
// moves no file: HEAD on the branch already (read from the repository's files where they say
// so), or a commit the branch fast-forwards to, which the branch then takes (compare-and-swap
// of the branch, then HEAD made the branch). Blocks; the repository's hooks do not run.
BranchCheck keep_head_on_branch(const std::filesystem::path& worktree, std::string_view branch,
                                std::stop_token stop = {});

// Journals a take-over of `check` ("issue-branch-taken", the issue column set).
void record_branch_taken(const RunnerContext& context, std::string_view issue,
                         std::string_view branch, const BranchCheck& check);

// Whether the branch checked out in the worktree at `worktree` holds a commit that the branch
// checked out in the repository's checkout `base` lacks: the issue's work that the base would
// receive. With `rebased`, the worktree's branch was just rebased onto the base's branch, so it
// holds one exactly where its commit is not the base's own, which the repository's files tell
// without git where they can. Blocks; git's error when it cannot tell.
std::expected<bool, std::string> holds_own_commit(const std::filesystem::path& base,
                                                  const std::filesystem::path& worktree,
                                                  bool rebased, std::stop_token stop = {});

// The reason a proof gives for refusing the issue's branch `branch`, checked out in the
// worktree at `worktree`, which holds no commit of its own: it names the paths a status of the
// worktree lists now (tracked or not), the work left uncommitted.
std::string no_own_commit_refusal(std::string_view branch, const std::filesystem::path& worktree,
                                  std::stop_token stop = {});

// The reason a proof gives for refusing a worktree whose tracked files hold uncommitted changes:
// `changed` are the paths a status listed (none: the reason names no path), of which
// `submodules` are submodules, whose changes are committed or reverted inside them: they get
// advice of their own.
std::string uncommitted_refusal(const std::vector<std::string>& changed,
                                const std::vector<std::string>& submodules = {});

// uncommitted_refusal of the paths `read` lists (a clean guard's status), or, when the guard
// read none, of those a status of `worktree` lists now.
std::string uncommitted_refusal_of(const std::optional<verify::TreeStatus>& read,
                                   const std::filesystem::path& worktree,
                                   std::stop_token stop = {});

}  // namespace kivo_core::scheduler
