/*
 * Decides whether the commit in a worktree can stand for its issue's branch, and words the refusal
 * when it cannot. keep_head_on_branch and holds_own_commit both try the repository's files first
 * and start git only when those do not settle the question. The branch and HEAD are moved only
 * after git has confirmed a fast-forward. The refusal functions change nothing: they sort paths
 * from a status into a text, and read a status themselves where none was handed in.
 */
#include "core/scheduler/proof_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/scheduler/journal.h"
#include "core/scheduler/ref_files.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/worktree.h"
#include "core/util/redact.h"
#include "core/verify/run_git.h"
#include "core/verify/uncommitted.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kHeadsPrefix = "refs/heads/";

BranchCheck failed(std::string error) {
    return {.kind = BranchCheck::Kind::Failed, .reason = std::move(error)};
}

}  // namespace

std::optional<std::string> head_branch(const std::filesystem::path& worktree,
                                       std::stop_token stop) {
    // symbolic-ref fails on a detached HEAD, so that case and a git error both end as no branch.
    // Only the prefix is cut: "refs/heads/kivo/ENG-1" gives "kivo/ENG-1", with its inner slash
    // kept.
    auto ref = run_git(worktree.string(), {"symbolic-ref", "-q", "HEAD"}, std::move(stop));
    if (!ref || !ref->starts_with(kHeadsPrefix)) return std::nullopt;
    return ref->substr(kHeadsPrefix.size());
}

BranchCheck keep_head_on_branch(const std::filesystem::path& worktree, std::string_view branch,
                                std::stop_token stop) {
    const std::string dir = worktree.string();
    // The usual answer, with no git run: the worktree is where the branch was made.
    if (head_branch_from_files(dir) == branch) return {};
    const std::string ref = std::string(kHeadsPrefix) + std::string(branch);
    // Gives the full ref name, or plain "HEAD" when detached. Comparing full names keeps a tag or
    // remote branch with the same short name from passing as the branch.
    auto where = run_git(dir, {"rev-parse", "--symbolic-full-name", "HEAD"}, stop);
    if (!where) return failed(std::move(where.error()));
    if (*where == ref) return {};
    auto head = run_git(dir, {"rev-parse", "HEAD"}, stop);
    if (!head) return failed(std::move(head.error()));

    // A view into `where`, which has to stay unchanged until the text below is built.
    std::string_view name = *where;
    if (name.starts_with(kHeadsPrefix)) name.remove_prefix(kHeadsPrefix.size());
    BranchCheck check{.from = *where == "HEAD" ? std::string("detached HEAD")
                                               : fmt::format("ветке {}", name),
                      .commit = *head};
    // Done before `from` is used, so that both the refusal reason and the later journal entry
    // carry this result and not the raw name.
    check.from = util::text_or_notice(check.from, util::kCheckDetailsHiddenNotice);
    // The branch takes the commit only where that loses none of its own: a fast-forward.
    auto old = run_git(dir, {"rev-parse", "--verify", "-q", ref}, stop);
    // A branch that cannot be read is refused like one that has diverged. With the branch at A and
    // HEAD at B, the take-over goes on only if A is an ancestor of B.
    if (!old || !run_git(dir, {"merge-base", "--is-ancestor", *old, *head}, stop)) {
        // A stopped git call also yields no value, so a stop is told apart here; otherwise it
        // would be reported as a refusal of the work.
        if (stop.stop_requested()) return failed("stopped");
        check.kind = BranchCheck::Kind::Refused;
        check.reason = fmt::format(texts::kHeadOffBranch, branch, check.commit, check.from);
        return check;
    }
    // The branch moves only from where it was read; then HEAD names it, on the same commit,
    // so that no file of the worktree changes.
    const std::string message = fmt::format("kivo: {} взят на {}", check.commit, branch);
    // Passing the old commit makes git reject the update if the branch has moved since it was
    // read, so a commit added meanwhile is not lost.
    if (auto moved = run_git(dir, {"update-ref", "-m", message, ref, *head, *old}, stop); !moved) {
        return failed(std::move(moved.error()));
    }
    // Comes after the branch update: naming the branch while it still stood on the old commit
    // would make the worktree's files show up as changes.
    if (auto named = run_git(dir, {"symbolic-ref", "-m", message, "HEAD", ref}, stop); !named) {
        return failed(std::move(named.error()));
    }
    check.kind = BranchCheck::Kind::Taken;
    return check;
}

void record_branch_taken(const RunnerContext& context, std::string_view issue,
                         std::string_view branch, const BranchCheck& check) {
    record_issue_journal(context, texts::kIssueBranchTaken, issue, "",
                         fmt::format(texts::kIssueBranchTakenText, issue, check.commit, check.from,
                                     branch));
}

namespace {

// The commit HEAD names in the checkout at `dir`: from its files where they say, else by git.
std::expected<std::string, std::string> head_commit(const std::filesystem::path& dir,
                                                    std::stop_token stop) {
    if (auto from_files = head_commit_from_files(dir.native())) return std::move(*from_files);
    // The ^{commit} suffix makes git fail unless HEAD resolves to a commit, so an unborn branch
    // gives an error and not a name.
    return run_git(dir.native(), {"rev-parse", "--verify", "HEAD^{commit}"}, std::move(stop));
}

}  // namespace

std::expected<bool, std::string> holds_own_commit(const std::filesystem::path& base,
                                                  const std::filesystem::path& worktree,
                                                  bool rebased, std::stop_token stop) {
    // The worktree is read before the base, and an error on either side is returned as an error,
    // not as "no commit".
    auto head = head_commit(worktree, stop);
    if (!head) return std::unexpected(std::move(head.error()));
    auto base_head = head_commit(base, stop);
    if (!base_head) return std::unexpected(std::move(base_head.error()));
    if (*head == *base_head) return false;
    // A branch rebased onto the base's branch descends from its commit: any other commit is
    // one of its own.
    if (rebased) return true;
    // Without a rebase, a different commit proves nothing: the worktree may simply stand on an
    // older commit of the base. Only the history can tell, so it is asked here.
    return holds_unmerged_commits(base, *head, std::move(stop));
}

std::string no_own_commit_refusal(std::string_view branch, const std::filesystem::path& worktree,
                                  std::stop_token stop) {
    // Stays empty when the status cannot be read or lists nothing; the refusal is then given
    // without the list.
    std::string left;
    if (auto status = verify::read_tree_status(worktree, std::move(stop))) {
        std::vector<std::string> paths = std::move(status->changed);
        // Tracked paths come first, then the untracked ones, which also count here because they
        // may be the work that was never committed.
        paths.insert(paths.end(), status->untracked.begin(), status->untracked.end());
        if (!paths.empty()) left = ", в worktree не закоммичены: " + verify::path_list(paths);
    }
    return fmt::format(texts::kNoOwnCommit, branch, left);
}

std::string uncommitted_refusal(const std::vector<std::string>& changed,
                                const std::vector<std::string>& submodules) {
    // Splits the paths by the advice they need. For changed {a.cpp, lib} with submodule {lib}, the
    // result is the text for a.cpp, then "; ", then the text for lib.
    std::vector<std::string> files;
    std::vector<std::string> subs;
    for (const std::string& path : changed) {
        (std::ranges::find(submodules, path) == submodules.end() ? files : subs).push_back(path);
    }
    auto listed = [](const std::vector<std::string>& paths) {
        return paths.empty() ? std::string() : ": " + verify::path_list(paths);
    };
    // Also taken for an empty `changed`, where listed() adds nothing and the text names no path.
    if (subs.empty()) return fmt::format(texts::kUncommittedTracked, listed(files));
    std::string reason = fmt::format(texts::kUncommittedSubmodule, listed(subs));
    if (!files.empty()) {
        reason = fmt::format(texts::kUncommittedTracked, listed(files)) + "; " + reason;
    }
    return reason;
}

std::string uncommitted_refusal_of(const std::optional<verify::TreeStatus>& read,
                                   const std::filesystem::path& worktree, std::stop_token stop) {
    // Reusing the guard's status makes the reason name the paths it saw, even if the worktree has
    // changed since.
    if (read) return uncommitted_refusal(read->changed, read->submodules);
    auto status = verify::read_tree_status(worktree, std::move(stop));
    // The refusal stands even when the status fails; only the paths are left out.
    if (!status) return uncommitted_refusal({});
    return uncommitted_refusal(status->changed, status->submodules);
}

}  // namespace kivo_core::scheduler
