#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/task.h"
#include "core/util/wait.h"

// Work-item worktrees: each work item of a goal run is worked in a git worktree of its own,
// beside the repository checkout, on the branch "kivo/" + its worktree key.
namespace kivo_core::scheduler {

// The worktree directory of `key` for the checkout `repo`: the checkout's parent /
// (its last component + ".worktrees") / key. A checkout without a usable last component
// (none, ".", "..", or not UTF-8) is named "repo"; "/" gives "/repo.worktrees/<key>".
std::filesystem::path worktree_path(const std::filesystem::path& repo, std::string_view key);

// Accepts a worktree key that stays inside the worktrees directory: one path component, or
// a run's key prefix, "/" and one component; else the error naming the key.
std::expected<void, std::string> check_worktree_key(std::string_view key);

// Creates the worktree of `key` for `repo` on a new branch at the checkout's HEAD, or on the
// branch left by an earlier run, or reuses an existing one unchanged (no git run then).
// Blocks; the path, or the error text. A stop request kills the git in progress.
std::expected<std::filesystem::path, std::string> ensure_worktree(const std::filesystem::path& repo,
                                                                  std::string_view key,
                                                                  std::stop_token stop = {});

// Removes the worktree of `key` (forced) and prunes the checkout's worktree list, then deletes
// its branch when that branch's commit is on the checkout's branch (an unmerged branch is
// kept); a missing directory is success without running git. Blocks; nothing, or the error.
std::expected<void, std::string> remove_worktree(const std::filesystem::path& repo,
                                                 std::string_view key, std::stop_token stop = {});

// Takes over the worktree of `from_key` (an earlier run's) as the worktree of `to_key`: when
// `to_key` has none yet, renames the old branch and moves the tree holding it (its own, or the
// one a take-over cut between its rename and its move left it in) there, keeping its commits
// and its uncommitted and untracked files. A tree cut off in the middle of a rebase has the
// rebase aborted first; one whose HEAD is off the old branch (a commit on a detached HEAD or a
// side branch) has the branch fast-forwarded to it first. A branch whose tree is gone is taken
// when it holds commits not on the checked-out branch, and gets a tree at the new path. The new
// path; none when there is nothing to take over (no old worktree or unmerged branch, or the new
// one exists already); the error when the old tree's HEAD is where its branch cannot
// fast-forward to or git refuses, the old one then left where and as it was. Blocks.
std::expected<std::optional<std::filesystem::path>, std::string> take_over_worktree(
    const std::filesystem::path& repo, std::string_view from_key, std::string_view to_key,
    std::stop_token stop = {});

// The branch of the worktree of `key`: "kivo/" + key.
std::string worktree_branch(std::string_view key);

// Deletes the branch of the worktree of `key` in `repo` with `git branch -d`, which refuses a
// branch whose commit is not on the checked-out branch. Blocks; nothing, or git's refusal.
std::expected<void, std::string> delete_merged_branch(const std::filesystem::path& repo,
                                                      std::string_view key,
                                                      std::stop_token stop = {});

// Whether `rev` (a commit id or a branch of `repo`) holds commits that are not on the checked-out
// branch of `repo`: work that its issue already has on its branch. Blocks; git's refusal when
// it cannot tell.
std::expected<bool, std::string> holds_unmerged_commits(const std::filesystem::path& repo,
                                                        std::string_view rev,
                                                        std::stop_token stop = {});

// Deletes the work-item branches of `repo` under "kivo/" + `under` whose commits are all on
// the checked-out branch, except those `keep` holds by worktree key and those a tree has
// checked out (git refuses them). The deleted branches; nothing when the list cannot be read.
// Blocks, each git bounded by `deadline`.
std::vector<std::string> delete_merged_branches(const std::filesystem::path& repo,
                                                std::string_view under,
                                                const std::function<bool(std::string_view)>& keep,
                                                std::stop_token stop = {},
                                                util::Deadline deadline = {});

// Removes `folder` when it is an empty directory (a run's folder under "<repo>.worktrees" whose
// worktrees are all gone); a link, a file or a directory holding anything stays. Whether it
// was removed.
bool remove_empty_folder(const std::filesystem::path& folder);

// How a goal run reaches its work items' worktrees.
class WorktreeProvider {
public:
    virtual ~WorktreeProvider() = default;

    // Blocks until the worktree of `key` for the checkout `repo` exists: its path, or the
    // error text.
    virtual std::expected<std::filesystem::path, std::string> ensure(
        const std::filesystem::path& repo, std::string_view key, std::stop_token stop) = 0;
    // Blocks until the worktree of `key` is gone: nothing, or the error text.
    virtual std::expected<void, std::string> remove(const std::filesystem::path& repo,
                                                    std::string_view key, std::stop_token stop) = 0;
    // Blocks until the worktree of `from_key` is the worktree of `to_key`, as
    // take_over_worktree: its new path, none when there was nothing to take, or the error.
    virtual std::expected<std::optional<std::filesystem::path>, std::string> take_over(
        const std::filesystem::path& repo, std::string_view from_key, std::string_view to_key,
        std::stop_token stop) = 0;
};

// Removals of passed issues' worktrees that run beside the rest of the run: nothing after a
// pass reads that worktree, so the next issue need not wait while git deletes it. Destroying
// the holder waits for every removal it started, so that none outlives the run.
class BackgroundRemovals {
public:
    BackgroundRemovals() = default;
    BackgroundRemovals(const BackgroundRemovals&) = delete;
    BackgroundRemovals& operator=(const BackgroundRemovals&) = delete;
    ~BackgroundRemovals() { wait(); }

    // Starts `removal` on a thread of its own. Called from the run's thread only.
    void start(std::function<void()> removal);
    // Waits for every removal started so far.
    void wait();

private:
    std::vector<util::Task<void>> tasks_;
};

// The provider over ensure_worktree and remove_worktree; stateless.
class GitWorktrees final : public WorktreeProvider {
public:
    std::expected<std::filesystem::path, std::string> ensure(const std::filesystem::path& repo,
                                                             std::string_view key,
                                                             std::stop_token stop) override;
    std::expected<void, std::string> remove(const std::filesystem::path& repo, std::string_view key,
                                            std::stop_token stop) override;
    std::expected<std::optional<std::filesystem::path>, std::string> take_over(
        const std::filesystem::path& repo, std::string_view from_key, std::string_view to_key,
        std::stop_token stop) override;
};

// The part of a goal run's context that decides where its work items are checked out.
struct CheckoutContext {
    // The run's key namespace: session keys "<prefix>:<identifier>", worktree keys
    // "<prefix>/<identifier>", so that runs share neither.
    std::optional<std::string> key_prefix{};
    // Overrides repo_base() as the directory of the repositories' checkouts.
    std::optional<std::filesystem::path> repo_base{};
    // Absent: work items are worked in the shared checkouts.
    std::shared_ptr<WorktreeProvider> worktrees{};
    // The interrupted run that this run resumes under a new id, whose repair links and
    // worktrees it takes over; none for a new goal or a run continued under its own id.
    std::optional<std::string> resumed_from{};
    // The ended runs of the daemon, whatever their target, whose worktrees and branches of an
    // issue this run takes over when `resumed_from` has none, newest first: the chain of runs
    // cut off before they took over, runs stopped by hand, failed runs, runs of another
    // spelling of the target or of another target that worked the same issue, runs whose
    // record the operator forgot.
    std::vector<std::string> earlier_runs{};
    // The interrupted runs still waiting for the boot's restart: their work of an issue is
    // their restart's, so it is named, never taken.
    std::vector<std::string> queued_runs{};
};

// At the end of a run: removes its folder, and those of the earlier runs it went on from, under
// every "<repo>.worktrees" of the run's base, where nothing is left in them. No git is run.
void remove_empty_run_folders(const CheckoutContext& context);

// Why git would refuse `name` as a branch name (its ref-name rules as `git check-ref-format
// --branch` applies them); none when git takes it.
std::optional<std::string> branch_name_fault(std::string_view name);

// The worktree key of issue `identifier` in the run (worktree_key_for), refused with the error
// naming it when the run's key prefix or the identifier is not one path component, starts
// with "-", or makes a branch name git refuses.
std::expected<std::string, std::string> issue_worktree_key(const CheckoutContext& context,
                                                           std::string_view identifier);

// At the end of a run that went on from earlier runs: removes those runs' worktrees that hold
// nothing (clean, no commit off the base) and deletes their merged branches, in every checkout
// under the run's base, so that what the run took over and finished leaves nothing behind.
// Blocks.
void remove_earlier_runs_leftovers(const CheckoutContext& context, std::stop_token stop = {});

// The directory in which the run works issue `identifier` of repository `repo`: its worktree,
// or the shared checkout when the run has no provider. A run whose worktree of the issue does
// not exist yet first takes over the work of the issue of the newest earlier run (resumed_from,
// then earlier_runs) that holds any: its worktree, uncommitted files included, or its unmerged
// branch; when none holds work, the resumed run's tree as it is. One git refuses stays where
// it is (WARN logged) and a fresh one is made. Each tree or branch holding work (uncommitted
// files, or commits off the base) that is not taken, a queued run's included, is named with its
// run, branch, commit and tree in an escalation text appended to `left_behind`. Untracked files
// a verification cut off by a kill left set aside are given back to the tree. A worktree that
// cannot be made is the error (git's reason, WARN logged): the work item is then never worked
// in the shared checkout. Blocks.
std::expected<std::filesystem::path, std::string> ensure_issue_worktree(
    const CheckoutContext& context, std::string_view repo, std::string_view identifier,
    std::stop_token stop = {}, std::vector<std::string>* left_behind = nullptr);

}  // namespace kivo_core::scheduler
