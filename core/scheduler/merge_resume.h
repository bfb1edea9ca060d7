#pragma once

// A merge proof that fast-forwarded the base branch and was cut off before its PASS reached
// the tracker leaves verified work on the base branch and the issue open. Before the base
// checkout moves, the proof journals the verified commit ("merge-ff"); a later run finds that
// row with no PASS publication after it, sees the commit on the base branch, and finishes the
// publication instead of running the executor again.

#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/linear/issue.h"
#include "core/scheduler/runner.h"
#include "core/store/run_store.h"

namespace kivo_core::scheduler {

// A fast-forward of `base_branch` in `repo`'s checkout to the verified `commit` of `issue`.
struct MergeRecord {
    std::string issue{};
    std::string repo{};
    std::string branch{};
    std::string base_branch{};
    std::string commit{};
    bool operator==(const MergeRecord&) const = default;
};

// Journals `merge` ("merge-ff", the issue column set) before the base checkout is moved.
void record_fast_forward(const RunnerContext& context, const MergeRecord& merge);

// Per issue, from the ledger of every run: the last fast-forward journalled for it when no
// PASS publication of the issue ("verify-pass") was journalled after it. The store's error text
// when the ledger cannot be read.
std::expected<std::map<std::string, MergeRecord>, std::string> unpublished_merges(
    const store::RunStore& store);

// The commit of the newest fast-forward journalled for `issue` in any run; none when this
// daemon never merged it (or that row holds no record). The store's error text when the
// ledger cannot be read.
std::expected<std::optional<std::string>, std::string> newest_merged_commit(
    const store::RunStore& store, std::string_view issue);

// Whether the merge's commit is on its base branch in the repository's checkout; any git
// failure answers false.
bool merge_landed(const CheckoutContext& context, const MergeRecord& merge,
                  std::stop_token stop = {});

// What became of the PASS of an issue whose verified commit is on its base branch.
enum class MergedPublication { published, unpublished, stopped };

// Publishes the PASS of `issue` of `repo`, whose verified commit is on the base branch. While
// the tracker's rate limit holds it back the run waits for the window: a try every 60 s, each
// wait journalled ("rate-limit-park"), for up to 30 minutes; after that, or after any other
// failure, it stays unpublished.
MergedPublication publish_merged_pass(const RunnerContext& context, VerifyBoard& board,
                                      const std::string& issue, const std::string& repo);

// For each open issue of `issues` still to be worked in the run whose fast-forward landed
// without its PASS being published: publishes PASS (waiting out the tracker's rate limit as
// the merge proof does) and counts the issue done (the executor is not run again); a
// publication that fails drops the issue out with an escalation. A fast-forward found cut off
// in the middle (the checkout's index and files hold the journalled commit's tree, the branch
// not moved, nothing else changed but the submodules it leaves behind) is first finished, or
// rolled back when the branch has moved elsewhere since, and journalled ("merge-ff-finish").
// The checkout's submodules that stand where the branch recorded them before the fast-forward
// then follow its pointers, as after a fast-forward that was not cut off (one that cannot is
// told as an escalation). Nothing happens before the run's plan is approved or without a store;
// nothing more once the tracker has refused the run's key (record_key_refusal).
void finish_unpublished_merges(RunnerState& run, const std::vector<linear::LinearIssue>& issues);

}  // namespace kivo_core::scheduler
