#include "core/scheduler/merge_resume.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/scheduler/fanout.h"
#include "core/scheduler/journal.h"
#include "core/scheduler/runner_texts.h"
#include "core/util/json_write.h"
#include "core/util/log.h"
#include "core/verify/publication.h"
#include "core/verify/run_git.h"
#include "core/verify/verify_board.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::scheduler::merge";
constexpr std::string_view kVerifyPass = "verify-pass";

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

void finish_one(RunnerState& run, const MergeRecord& merge,
                std::vector<linear::LinearIssue>& issues) {
    RunnerContext& context = run.context;
    RunRecords& records = run.records;
    const std::string& issue = merge.issue;
    const verify::VerifyVerdict published = verify::publish_verify_verdict(
        run.board, issue, merge.repo, verify::VerifyVerdict::Pass, context.stop);
    if (context.stop.stop_requested()) return;
    if (published == verify::VerifyVerdict::Pass) {
        records.rework_set.erase(issue);
        records.done_set.insert(issue);
        run.progress.outcomes[issue] = IssueOutcome::verified(Verdict::Pass);
        record_issue_journal(context, texts::kMergeResumePass, issue, "",
                             fmt::format(texts::kMergeResumePassText, issue, merge.commit,
                                         merge.base_branch, merge.branch));
        return;
    }
    if (pass_published(run.board, issue).value_or(false)) {
        // Held by the tracker's rate limit: not worked again, published at a later sweep.
        std::erase_if(issues, [&](const linear::LinearIssue& i) { return i.identifier == issue; });
        std::string text = fmt::format(texts::kVerdictHeldByRateLimit, issue);
        run.progress.escalations.push_back(text);
        record_journal(context, texts::kRateLimitPark, std::move(text));
        return;
    }
    run.progress.outcomes[issue] = IssueOutcome::verified(Verdict::Error);
    records.rework_set.insert(issue);
    records.failed_set.insert(issue);
    run.progress.escalations.push_back(
        fmt::format(texts::kMergeProofEscalation, issue, texts::kMergedButUnpublished));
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
    // A commit id only: a row naming anything else could make git read an option.
    const bool hex = !merge.commit.empty() && std::ranges::all_of(merge.commit, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!hex || merge.base_branch.starts_with('-')) return false;
    const auto checkout = repo_checkout_path(context, merge.repo);
    return run_git(checkout.string(),
                   {"merge-base", "--is-ancestor", merge.commit, "refs/heads/" + merge.base_branch},
                   std::move(stop))
        .has_value();
}

void finish_unpublished_merges(RunnerState& run, std::vector<linear::LinearIssue>& issues) {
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
        if (merge == open->end() || !merge_landed(context, merge->second, context.stop)) continue;
        finish_one(run, merge->second, issues);
    }
}

}  // namespace kivo_core::scheduler
