#include "core/scheduler/merge_resume.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/scheduler/fanout.h"
#include "core/scheduler/journal.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/submodules.h"
#include "core/scheduler/worktree.h"
#include "core/util/json_write.h"
#include "core/util/log.h"
#include "core/verify/publication.h"
#include "core/verify/run_git.h"
#include "core/verify/verify_board.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::scheduler::merge";
constexpr std::string_view kVerifyPass = "verify-pass";
// How long a PASS held by the tracker's rate limit waits between tries, and in all.
constexpr std::chrono::seconds kParkStep{60};
constexpr std::int64_t kParkLimitSeconds = 1800;

// The record of a "merge-ff" row; none for a row that does not hold one.
std::optional<MergeRecord> parse_record(const store::ActionRecord& row) {
    const nlohmann::json why = nlohmann::json::parse(row.why, nullptr, false);
    if (!why.is_object()) return std::nullopt;
    MergeRecord merge{.issue = row.issue};
    for (auto [field, name] : {std::pair{&merge.repo, "repo"}, std::pair{&merge.branch, "branch"},
                               std::pair{&merge.base_branch, "base"},
                               std::pair{&merge.commit, "commit"}}) {
        const auto it = why.find(name);
        if (it == why.end() || !it->is_string() || it->get<std::string>().empty()) {
            return std::nullopt;
        }
        *field = it->get<std::string>();
    }
    if (merge.issue.empty()) return std::nullopt;
    return merge;
}

void finish_one(RunnerState& run, const MergeRecord& merge) {
    RunnerContext& context = run.context;
    RunRecords& records = run.records;
    const std::string& issue = merge.issue;
    const MergedPublication published = publish_merged_pass(context, run.board, issue, merge.repo);
    if (published == MergedPublication::stopped) return;
    if (published == MergedPublication::published) {
        records.rework_set.erase(issue);
        records.done_set.insert(issue);
        run.progress.outcomes[issue] = IssueOutcome::verified(Verdict::Pass);
        record_issue_journal(context, texts::kMergeResumePass, issue, "",
                             fmt::format(texts::kMergeResumePassText, issue, merge.commit,
                                         merge.base_branch, merge.branch));
        return;
    }
    run.progress.outcomes[issue] = IssueOutcome::verified(Verdict::Error);
    records.rework_set.insert(issue);
    records.failed_set.insert(issue);
    run.progress.escalations.push_back(fmt::format(
        texts::kMergeProofEscalation, issue,
        record_publish_failed(context, run.board, issue, texts::kMergedButUnpublished)));
}

// Whether the record names a commit id and a branch git cannot read as an option: a row naming
// anything else must not reach git's command line.
bool usable(const MergeRecord& merge) {
    const bool hex = !merge.commit.empty() && std::ranges::all_of(merge.commit, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    return hex && !merge.base_branch.empty() && !merge.base_branch.starts_with('-');
}

// A fast-forward cut off between its two steps has written the commit's tree into the
// checkout's index and files and left the branch where it was. Such a checkout is made whole:
// the branch is moved on to the commit when it still can be fast-forwarded there, else the index
// and files are taken back to the branch's tree. Anything else in the checkout is left alone.
void finish_half_merge(const RunnerContext& context, const MergeRecord& merge) {
    const std::string checkout = repo_checkout_path(context, merge.repo).string();
    const std::stop_token& stop = context.stop;
    const std::string ref = "refs/heads/" + merge.base_branch;
    auto head = run_git(checkout, {"symbolic-ref", "-q", "HEAD"}, stop);
    if (!head || *head != ref) return;
    auto ids = rev_parse_each(checkout, {"HEAD", merge.commit + "^{tree}"}, stop);
    auto index_tree = run_git(checkout, {"write-tree"}, stop);
    if (!ids || !index_tree || *index_tree != (*ids)[1]) return;
    // Files that differ from the index are someone's edits, not the fast-forward's. Submodules
    // are not: the fast-forward moves none of them, and neither does what finishes it here.
    if (!run_git(checkout, {"diff", "--quiet", "--ignore-submodules=all"}, stop)) return;
    const std::string& old = (*ids)[0];
    std::string done;
    if (run_git(checkout, {"merge-base", "--is-ancestor", old, merge.commit}, stop)) {
        if (!run_git(checkout,
                     {"update-ref", "-m", "kivo: fast-forward finished", ref, merge.commit, old},
                     stop)) {
            return;
        }
        done = fmt::format(texts::kHalfMergeFinishedText, merge.issue, merge.base_branch,
                           merge.commit);
    } else {
        if (!run_git(checkout, {"read-tree", "-m", "-u", merge.commit, old}, stop)) return;
        done = fmt::format(texts::kHalfMergeRolledBackText, merge.issue, merge.base_branch, old);
    }
    record_issue_journal(context, texts::kHalfMergeFinished, merge.issue, "", std::move(done));
}

// A fast-forward moves the checkout's submodule pointers, not its submodules, which follow them
// after it: a kill in between left them behind, shown as changes that hold up every later merge
// of the repository. They follow here, while the branch still stands at the merged commit, from
// where it stood before (the branch's last move in its reflog), a commit made in the issue's
// worktree taken from that worktree's clones while it is there.
void follow_merged_submodules(RunnerContext& context, const MergeRecord& merge) {
    const std::filesystem::path checkout = repo_checkout_path(context, merge.repo);
    if (!has_submodules(checkout)) return;
    const std::string ref = "refs/heads/" + merge.base_branch;
    auto ids = rev_parse_each(checkout.native(), {ref, ref + "@{1}"}, context.stop);
    if (!ids || (*ids)[0] != merge.commit) return;
    std::filesystem::path source = checkout;
    constexpr std::string_view kBranchPrefix = "kivo/";
    std::error_code ec;
    for (const std::string& key :
         {merge.branch.starts_with(kBranchPrefix) ? merge.branch.substr(kBranchPrefix.size())
                                                  : std::string(),
          worktree_key_for(context, merge.issue)}) {
        if (key.empty() || !check_worktree_key(key)) continue;
        const std::filesystem::path tree = worktree_path(checkout, key);
        if (std::filesystem::exists(tree / ".git", ec)) {
            source = tree;
            break;
        }
    }
    follow_submodules_or_tell(context, merge.issue,
                              {.dir = checkout,
                               .source_checkout = source,
                               .anchor = (*ids)[1],
                               .populate = false,
                               .left = texts::kBaseSubmoduleLeft});
}

}  // namespace

void record_fast_forward(const RunnerContext& context, const MergeRecord& merge) {
    record_issue_journal(context, texts::kMergeFastForward, merge.issue, "",
                         util::json::dump_compact(nlohmann::json{{"repo", merge.repo},
                                                                 {"branch", merge.branch},
                                                                 {"base", merge.base_branch},
                                                                 {"commit", merge.commit}}));
}

std::expected<std::map<std::string, MergeRecord>, std::string> unpublished_merges(
    const store::RunStore& store) {
    auto rows = store.actions_by_decision(
        {std::string(texts::kMergeFastForward), std::string(kVerifyPass)});
    if (!rows) return std::unexpected(rows.error().text());
    // The rows come in ledger order: a publication settles every fast-forward before it.
    std::map<std::string, MergeRecord> open;
    for (const store::ActionRecord& row : *rows) {
        if (row.decision == kVerifyPass) {
            open.erase(row.issue);
        } else if (auto merge = parse_record(row)) {
            open[merge->issue] = std::move(*merge);
        }
    }
    return open;
}

std::expected<std::optional<std::string>, std::string> newest_merged_commit(
    const store::RunStore& store, std::string_view issue) {
    auto row = store.newest_action_of_issue(texts::kMergeFastForward, issue);
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return std::nullopt;
    auto merge = parse_record(**row);
    if (!merge) return std::nullopt;
    return std::move(merge->commit);
}

bool merge_landed(const CheckoutContext& context, const MergeRecord& merge, std::stop_token stop) {
    if (!usable(merge)) return false;
    const auto checkout = repo_checkout_path(context, merge.repo);
    return run_git(checkout.string(),
                   {"merge-base", "--is-ancestor", merge.commit, "refs/heads/" + merge.base_branch},
                   std::move(stop))
        .has_value();
}

MergedPublication publish_merged_pass(const RunnerContext& context, VerifyBoard& board,
                                      const std::string& issue, const std::string& repo) {
    for (std::int64_t waited = 0;;) {
        // Only this attempt's rate limit may make the loop wait, never an earlier one's.
        record_verify_rate_limited(board, issue, false);
        const verify::VerifyVerdict published = verify::publish_verify_verdict(
            board, issue, repo, verify::VerifyVerdict::Pass, context.stop);
        if (published == verify::VerifyVerdict::Pass) return MergedPublication::published;
        if (context.stop.stop_requested()) return MergedPublication::stopped;
        if (pass_published(board, issue) != true || waited >= kParkLimitSeconds) {
            return MergedPublication::unpublished;
        }
        record_journal(context, texts::kRateLimitPark,
                       fmt::format(texts::kMergedPassParked, issue, kParkStep.count()));
        if (!context.clock->sleep_for(kParkStep, context.stop)) return MergedPublication::stopped;
        waited += kParkStep.count();
    }
}

void finish_unpublished_merges(RunnerState& run, const std::vector<linear::LinearIssue>& issues) {
    RunnerContext& context = run.context;
    if (!context.store || !approval_given(context)) return;
    const RunRecords& records = run.records;
    std::vector<std::string> candidates;
    for (const linear::LinearIssue& issue : issues) {
        const std::string& id = issue.identifier;
        if (linear::is_closed_state_type(issue.state_type) || records.done_set.contains(id) ||
            records.failed_set.contains(id) || records.parked_set.contains(id)) {
            continue;
        }
        candidates.push_back(id);
    }
    if (candidates.empty()) return;
    auto open = unpublished_merges(*context.store);
    if (!open) {
        log::warn(kTarget, "журнал fast-forward не прочитан — прерванные merge не доведены",
                  {{"e", open.error()}});
        return;
    }
    for (const std::string& id : candidates) {
        if (context.stop.stop_requested()) return;
        const auto merge = open->find(id);
        if (merge == open->end() || !usable(merge->second)) continue;
        if (!merge_landed(context, merge->second, context.stop)) {
            finish_half_merge(context, merge->second);
            if (!merge_landed(context, merge->second, context.stop)) continue;
        }
        follow_merged_submodules(context, merge->second);
        finish_one(run, merge->second);
        // A key the tracker refused moves nothing more: the run ends on it.
        if (key_refusal(run.board)) return;
    }
}

}  // namespace kivo_core::scheduler
