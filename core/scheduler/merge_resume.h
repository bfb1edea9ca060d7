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

// For each open issue of `issues` still to be worked in the run whose fast-forward landed
// without its PASS being published: publishes PASS and counts the issue done (the executor is
// not run again). A publication held by the tracker's rate limit keeps the issue out of this
// plan (removed from `issues`) to be tried again next sweep; any other failed publication
// drops the issue out with an escalation. Nothing happens before the run's plan is approved or
// without a store.
void finish_unpublished_merges(RunnerState& run, std::vector<linear::LinearIssue>& issues);

}  // namespace kivo_core::scheduler
