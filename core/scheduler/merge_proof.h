#pragma once

// The last stage of a work item when the goal run merges its own work: the item's branch is
// rebased onto the base branch in its worktree (conflicts handed to fix sessions), its proof
// profile measured again and never weakened, the result verified under the process-wide
// verify semaphore, the base checkout fast-forwarded to exactly the verified commit, and only
// then PASS published. A tree the proof may not judge (tracked changes left uncommitted, HEAD
// off the issue's branch where the branch cannot take it, a branch with no commit of its own
// once rebased) is refused before any suite runs;
// every other stop on the way is an escalation with a fixed reason. Nothing is merged or
// published without its proof. Proofs of one base checkout are serialised.

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler/runner_context.h"
#include "core/scheduler/scheduler_error.h"
#include "core/scheduler/scope.h"
#include "core/util/semaphore.h"
#include "core/verify/goal_progress.h"
#include "core/verify/profile.h"
#include "core/verify/uncommitted.h"
#include "core/verify/verdict.h"
#include "core/verify/verify_board.h"

namespace kivo_core::scheduler {

// How a merge proof ended when no scheduler error came first.
struct MergeOutcome {
    enum class Kind : std::uint8_t {
        Merged,     // fast-forwarded, trees equal, PASS published
        NotPassed,  // `verdict`: the authoritative verification gave no PASS
        Escalated,  // `reason`: a guard stopped the proof
        // `reason`: the coverage stage of a stronger profile escalated the item; no
        // verification ran
        CoverageEscalated,
        // `reason`: the worktree holds what no proof may judge (see proof_tree.h); no suite
        // ran, and the issue goes back to a fix with the reason
        Refused,
    };
    Kind kind = Kind::Merged;
    verify::VerifyVerdict verdict = verify::VerifyVerdict::Pass;
    std::string reason{};

    static MergeOutcome merged() { return {}; }
    static MergeOutcome not_passed(verify::VerifyVerdict v) { return {Kind::NotPassed, v, {}}; }
    static MergeOutcome escalated(std::string r) {
        return {Kind::Escalated, verify::VerifyVerdict::Error, std::move(r)};
    }
    static MergeOutcome coverage_escalated(std::string r) {
        return {Kind::CoverageEscalated, verify::VerifyVerdict::Error, std::move(r)};
    }
    static MergeOutcome refused(std::string r) {
        return {Kind::Refused, verify::VerifyVerdict::Error, std::move(r)};
    }
    bool operator==(const MergeOutcome&) const = default;
};

// The work item a merge proof is run for.
struct MergeProofItem {
    std::string issue{};
    std::string repo{};
    std::filesystem::path worktree{};
    std::vector<std::string> nominated_tests{};
    std::optional<DeclaredDocsScope> declared{};
    verify::VerifyProfile profile = verify::VerifyProfile::full;
};

// Runs the merge proof of `item`. Holds the merge lock of the repository's checkout from
// before its first git command to its return, whatever the result. A SchedulerError of a
// driven session or a stage (the run's stop among them) is returned as it is.
std::expected<MergeOutcome, SchedulerError> run_merge_proof(RunnerContext& context,
                                                            VerifyBoard& board,
                                                            GoalProgress& progress,
                                                            const MergeProofItem& item);

// The proof profile of `issue` measured again from the committed diff in `worktree` after a
// review whose fix sessions may have committed: `working`, or the stronger profile the diff now
// asks for, which is then recorded for the issue and shown as made stronger by the review-fix.
// A profile is never weakened.
verify::VerifyProfile profile_after_review_fix(RunnerContext& context, GoalProgress& progress,
                                               std::string_view issue, std::string_view repo,
                                               const std::filesystem::path& worktree,
                                               const std::optional<DeclaredDocsScope>& declared,
                                               verify::VerifyProfile working);

// The process-wide merge lock of the base checkout `path` (by its text): a one-permit
// semaphore, so that a waiter can give up on a stop. Created at first use and never removed.
util::Semaphore& merge_lock_for(const std::filesystem::path& path);

// Whether `dir` has no staged or unstaged change of tracked files: true clean, false dirty,
// or the error text of a git that neither said so nor could be started.
std::expected<bool, std::string> clean_tree_guard(const std::filesystem::path& dir,
                                                  std::stop_token stop = {});

// clean_tree_guard's answer, read by a status that lists untracked files too (the
// verification's first status of the tree, when nothing runs there in between), and that
// status; none when it could not be read. A listed change of a tracked path goes to
// clean_tree_guard, whose answer it is then.
struct GuardReading {
    std::expected<bool, std::string> clean{};
    std::optional<verify::TreeStatus> status{};
};
GuardReading clean_tree_guard_listing_untracked(const std::filesystem::path& dir,
                                                std::stop_token stop = {});

// The answers of the two diffs clean_tree_guard falls back to (the worktree against the index,
// then the index against HEAD), with its failure texts.
std::expected<bool, std::string> tracked_diffs_clean(const std::filesystem::path& dir,
                                                     std::stop_token stop = {});

// The base checkout at `dir` as the proof reads it before it moves the base: its branch as
// `git rev-parse --abbrev-ref HEAD` prints it ("HEAD" when detached, empty where that fails),
// and whether one status found no change of tracked files. One git answers both; when it
// fails, the branch is read alone. When `found_clean` is false, tracked_diffs_clean decides,
// as in clean_tree_guard.
struct BaseCheckout {
    std::string branch{};
    bool found_clean = false;
};
BaseCheckout read_base_checkout(const std::filesystem::path& dir, std::stop_token stop = {});

// Tells the operator and the journal that the proof of `issue` stops with `reason`; the
// reason back.
std::string merge_escalation(RunnerContext& context, std::string_view issue, std::string reason);

}  // namespace kivo_core::scheduler
