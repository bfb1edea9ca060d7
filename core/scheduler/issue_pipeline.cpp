#include "core/scheduler/issue_pipeline.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "core/scheduler/coverage_stage.h"
#include "core/scheduler/fanout.h"
#include "core/scheduler/fingerprint.h"
#include "core/scheduler/goal_verify.h"
#include "core/scheduler/journal.h"
#include "core/scheduler/merge_proof.h"
#include "core/scheduler/planning.h"
#include "core/scheduler/profile.h"
#include "core/scheduler/proof_phase.h"
#include "core/scheduler/proof_tree.h"
#include "core/scheduler/ref_files.h"
#include "core/scheduler/review_stage.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/wave_events.h"
#include "core/scheduler/worktree.h"
#include "core/util/clock.h"
#include "core/util/log.h"
#include "core/util/side_by_side.h"
#include "core/verify/profile.h"
#include "core/verify/publication.h"
#include "core/verify/run_git.h"

namespace kivo_core::scheduler {

namespace {

namespace fs = std::filesystem;
using verify::VerifyProfile;

constexpr std::string_view kTarget = "kivo_core::orchestrator::scheduler::pipeline";

void open_phase(RunnerState& run, std::string_view issue, std::string_view phase) {
    open_proof_phase(run.progress.proof_phases, issue, phase,
                     util::now_epoch_ms(*run.context.clock));
    publish_progress(run);
}

void finish_phase(RunnerState& run, std::string_view issue, std::string_view phase) {
    finish_proof_phase(run.progress.proof_phases, issue, phase,
                       util::now_epoch_ms(*run.context.clock));
    publish_progress(run);
}

bool has_failed_verify(const GoalProgress& progress, std::string_view issue) {
    for (const VerifyAttempt& attempt : progress.verify_history) {
        if (attempt.issue == issue && attempt.verdict == Verdict::Fail) return true;
    }
    return false;
}

// The fingerprint the tree check compares the session's tree with, the one taken when the wave
// started it: only with the guard on and for an issue the tracker did not finish.
const std::string* tree_baseline(const RunnerState& run, const WaveResult& result) {
    if (!run.context.fingerprint_guard || result.terminal) return nullptr;
    const auto baseline = run.records.baseline_fingerprints.find(result.issue);
    return baseline == run.records.baseline_fingerprints.end() ? nullptr : &baseline->second;
}

// The worktree's fingerprint as the session left it, taken only where something compares it:
// the tree check's baseline, or the tree of the issue's last refused proof. `head` is set to
// the HEAD it was taken at. None also when it cannot be taken, which counts as a change.
std::optional<std::string> fingerprint_after_session(const RunnerState& run,
                                                     const WaveResult& result, const fs::path& dir,
                                                     std::optional<std::string>& head) {
    const bool compared = tree_baseline(run, result) != nullptr ||
                          run.records.refused_trees.contains(result.issue);
    if (!compared) return std::nullopt;
    auto now = worktree_fingerprint(dir.string(), GitBound{.stop = run.context.stop});
    if (now) head = std::string(fingerprint_head(*now));
    return now;
}

// What a refusal of the proof of `issue` in `dir` is told by: the worktree's fingerprint
// (`fingerprint`, or one taken now), which holds HEAD's commit and every change beside it, and
// the commit the issue's branch holds, which a fix may move onto a HEAD the proof refused as
// off it without changing a file. None when the fingerprint cannot be taken.
std::optional<std::string> refusal_state(const RunnerContext& context, const std::string& issue,
                                         const fs::path& dir,
                                         std::optional<std::string> fingerprint) {
    if (!fingerprint) fingerprint = worktree_fingerprint(dir.string(), {.stop = context.stop});
    if (!fingerprint) return std::nullopt;
    const std::string branch = worktree_branch(worktree_key_for(context, issue));
    std::optional<std::string> tip = branch_commit_from_files(dir.native(), branch);
    if (!tip) {
        tip = run_git(dir.native(), {"rev-parse", "--verify", "-q", "refs/heads/" + branch},
                      context.stop)
                  .value_or("-");
    }
    return *fingerprint + " " + *tip;
}

// The tree check on whether the session left its tree as the wave started it (at `head`): false
// when the session did no work on an issue that has none and the issue was sent back for a fix
// wave without verification.
bool check_tree(RunnerState& run, const WaveResult& result, bool unchanged,
                const std::optional<std::string>& head) {
    const std::string& issue = result.issue;
    if (has_failed_verify(run.progress, issue)) {
        // The fix wave may rightly have found nothing to change: verify again.
        if (unchanged) {
            record_journal(run.context, texts::kNoChangeFixReverify,
                           fmt::format(texts::kNoChangeFixReverifyText, issue));
        }
        return true;
    }
    if (!unchanged) return true;
    // The session may rightly find the work done: commits on the issue's branch from before
    // the run was cut off, or from an earlier wave, are the issue's change as much as its own.
    if (head && holds_unmerged_commits(repo_checkout_path(run.context, result.repo), *head,
                                       run.context.stop)
                    .value_or(false)) {
        return true;
    }

    run.records.rework_set.insert(issue);
    record_journal(run.context, texts::kDoneWithoutChanges,
                   fmt::format(texts::kDoneWithoutChangesText, issue));
    run.records.verify_feedback[issue] =
        FixFeedback{.text = std::string(texts::kDoneWithoutChangesFeedback)};
    const bool fix_wave = grant_fix_wave(run, issue, texts::kDoneWithoutChangesCap);
    post_wave_note(run.context, session_key_for(run.context, issue),
                   fix_wave ? texts::kDoneWithoutChangesNote : texts::kDoneWithoutChangesCapNote);
    return false;
}

// An item the coverage stage escalated goes to a person as the coverage stage's, with its
// reason: no verification ran, so none is recorded or blamed.
void settle_coverage_escalation(RunnerState& run, const std::string& issue,
                                std::string_view reason) {
    run.progress.outcomes[issue] = IssueOutcome::verified(Verdict::Error);
    run.records.rework_set.insert(issue);
    run.records.failed_set.insert(issue);
    run.progress.escalations.push_back(fmt::format(texts::kCoverageEscalation, issue, reason));
}

// A proof refused before any verification ran (uncommitted tracked changes, HEAD off the
// issue's branch): the issue goes back to a fix with the reason, told apart from a verdict in
// the journal, the verify history, the fix's prompt and the escalation of a drop-out. Nothing
// was verified, so nothing is published to the tracker. The tree in `dir` is kept as refused
// (`state`, when it was read already) for the fix wave's tree to be compared with.
void settle_refusal(RunnerState& run, const std::string& issue, std::string_view reason,
                    const fs::path& dir, std::optional<std::string> state = std::nullopt) {
    RunnerContext& context = run.context;
    RunRecords& records = run.records;
    record_issue_journal(context, texts::kProofRefused, issue, "",
                         fmt::format("{}: {}", issue, reason));
    run.progress.outcomes[issue] = IssueOutcome::refused();
    refusal_attempt_line(run.progress, issue, records.spawn_wave_counter, reason,
                         records.source_of, records.repair_of);
    records.rework_set.insert(issue);
    records.verify_feedback[issue] =
        FixFeedback{.kind = FixFeedback::Kind::proof_refused, .text = std::string(reason)};
    const texts::WaveEventText event = grant_fix_wave(run, issue, texts::kProofRefusedCap)
                                           ? texts::kProofRefusedEvent
                                           : texts::kProofRefusedCapEvent;
    post_wave_event(context, session_key_for(context, issue), event.stage, event.text);
    if (records.failed_set.contains(issue)) return;
    if (!state) state = refusal_state(context, issue, dir, std::nullopt);
    if (state) {
        records.refused_trees[issue] = {.state = std::move(*state), .reason = std::string(reason)};
    }
}

// A fix wave after a refusal that left the worktree as the proof refused it (the same commit,
// the same changes beside it, the issue's branch where it was): the proof would refuse it
// again, so the refusal comes back at once with its reason, and no review or coverage judge is
// spent on a commit nobody changed. True when it did; any other tree goes on to its proof.
bool refused_again(RunnerState& run, const std::string& issue, const fs::path& dir,
                   const std::optional<std::string>& fingerprint) {
    auto refused = run.records.refused_trees.extract(issue);
    if (refused.empty() || !fingerprint) return false;
    std::optional<std::string> state = refusal_state(run.context, issue, dir, fingerprint);
    if (state != refused.mapped().state) return false;
    record_issue_journal(run.context, texts::kNoChangeProofRefused, issue, "",
                         fmt::format(texts::kNoChangeProofRefusedText, issue));
    settle_refusal(run, issue, refused.mapped().reason, dir, std::move(state));
    return true;
}

// The refusal of what the plain verification of `issue` of `repo` would judge in `dir`, as the
// merge proof refuses it: the commit a person merges is the one on the issue's branch
// (`worktree`: `dir` is the issue's own worktree, which has that branch), and it must hold a
// commit the repository's checked-out branch lacks. A git that cannot tell refuses nothing:
// the verification reads the tree itself.
std::optional<std::string> plain_refusal(RunnerState& run, const std::string& issue,
                                         const std::string& repo, const fs::path& dir,
                                         bool worktree) {
    RunnerContext& context = run.context;
    const GuardReading reading = clean_tree_guard_listing_untracked(dir, context.stop);
    if (reading.clean && !*reading.clean) {
        return uncommitted_refusal_of(reading.status, dir, context.stop);
    }
    if (!worktree) return std::nullopt;
    const std::string branch = worktree_branch(worktree_key_for(context, issue));
    const BranchCheck check = keep_head_on_branch(dir, branch, context.stop);
    if (check.kind == BranchCheck::Kind::Taken) record_branch_taken(context, issue, branch, check);
    if (check.kind == BranchCheck::Kind::Refused) return check.reason;
    if (!holds_own_commit(repo_checkout_path(context, repo), dir, /*rebased=*/false, context.stop)
             .value_or(true)) {
        return no_own_commit_refusal(branch, dir, context.stop);
    }
    return std::nullopt;
}

// The verdict of a change that reached its proof, or the end of this issue's pipeline (none)
// when an unfinished merge proof or its coverage stage escalated it, or its proof was refused.
using Proof = std::optional<Verdict>;

std::expected<Proof, SchedulerError> prove_by_merge(RunnerState& run, MergeProofItem item) {
    const std::string issue = item.issue;
    open_phase(run, issue, "merge");
    auto merged = run_merge_proof(run.context, run.board, run.progress, item);
    if (!merged) return std::unexpected(std::move(merged.error()));
    finish_phase(run, issue, "merge");

    RunRecords& records = run.records;
    switch (merged->kind) {
        case MergeOutcome::Kind::Merged:
            return Verdict::Pass;
        case MergeOutcome::Kind::NotPassed:
            return merged->verdict;
        case MergeOutcome::Kind::CoverageEscalated:
            settle_coverage_escalation(run, issue, merged->reason);
            return Proof{};
        case MergeOutcome::Kind::Refused:
            settle_refusal(run, issue, merged->reason, item.worktree);
            return Proof{};
        case MergeOutcome::Kind::Escalated:
            break;
    }
    run.progress.outcomes[issue] = IssueOutcome::verified(Verdict::Error);
    verify_attempt_line(run.progress, issue, records.spawn_wave_counter, Verdict::Error,
                        fmt::format(texts::kMergeProofUnfinished, merged->reason),
                        records.source_of, records.repair_of);
    records.rework_set.insert(issue);
    records.failed_set.insert(issue);
    run.progress.escalations.push_back(
        fmt::format(texts::kMergeProofEscalation, issue, merged->reason));
    return Proof{};
}

void settle_pass(RunnerState& run, const WaveResult& result) {
    RunnerContext& context = run.context;
    RunRecords& records = run.records;
    const std::string& issue = result.issue;
    if (context.worktrees) {
        // The next issue goes on while git deletes this one's tree and branch.
        run.removals.start([worktrees = context.worktrees,
                            repo = repo_checkout_path(context, result.repo),
                            key = worktree_key_for(context, issue), issue, stop = context.stop] {
            if (auto removed = worktrees->remove(repo, key, stop); !removed) {
                log::warn(kTarget, texts::kPassWorktreeRemoveFailed,
                          {{"issue", issue}, {"e", removed.error()}});
            }
        });
    }
    records.rework_set.erase(issue);
    if (const auto source = records.source_of.find(issue); source != records.source_of.end()) {
        records.rework_set.erase(source->second);
        records.failed_set.erase(source->second);
        records.done_set.insert(source->second);
        record_journal(context, texts::kRepairPass,
                       fmt::format(texts::kRepairPassText, source->second, issue));
    }
    records.done_set.insert(issue);
}

// Whether a fix wave follows.
bool settle_fail(RunnerState& run, const std::string& issue) {
    run.records.rework_set.insert(issue);
    if (auto text = verify_verdict_text(run.board, issue)) {
        run.records.verify_feedback[issue] = FixFeedback{.text = std::move(*text)};
    }
    return grant_fix_wave(run, issue, texts::kVerifyFailCap);
}

void settle_error(RunnerState& run, const std::string& issue, const fs::path& dir) {
    if (pass_published(run.board, issue).value_or(false)) {
        // The gate passed; only the tracker's rate limit held the PASS back. The issue stays
        // open and is planned again; while the tree it was proven on stands, its next pass
        // publishes this PASS instead of running its executor and the proof again.
        if (auto fingerprint = worktree_fingerprint(dir.string(), {.stop = run.context.stop})) {
            run.records.held_passes[issue] = HeldPass{.dir = dir, .fingerprint = *fingerprint};
        }
        std::string text = fmt::format(texts::kVerdictHeldByRateLimit, issue);
        run.progress.escalations.push_back(text);
        record_journal(run.context, texts::kRateLimitPark, std::move(text));
        return;
    }
    run.records.rework_set.insert(issue);
    run.records.failed_set.insert(issue);
    // A verdict the tracker did not take is no broken gate: the escalation says what the
    // tracker answered.
    if (publish_failure(run.board, issue)) {
        run.progress.escalations.push_back(fmt::format(
            "{}: {}", issue,
            record_publish_failed(run.context, run.board, issue, texts::kVerdictUnpublished)));
        return;
    }
    run.progress.escalations.push_back(fmt::format(texts::kVerifyErrorEscalation, issue));
}

void settle(RunnerState& run, const WaveResult& result, Verdict verdict, const fs::path& dir) {
    auto post = [&](const texts::WaveEventText& event) {
        post_wave_event(run.context, session_key_for(run.context, result.issue), event.stage,
                        event.text);
    };
    run.progress.outcomes[result.issue] = IssueOutcome::verified(verdict);
    switch (verdict) {
        case Verdict::Pass:
            post(texts::kVerifyPassEvent);
            settle_pass(run, result);
            return;
        case Verdict::Fail:
            // The row says whether a fix wave follows or the fix cap ended the issue's waves.
            post(settle_fail(run, result.issue) ? texts::kVerifyFailEvent
                                                : texts::kVerifyFailCapEvent);
            return;
        case Verdict::Error:
            post(texts::kVerifyErrorEvent);
            settle_error(run, result.issue, dir);
            return;
    }
}

// The pass of an issue whose PASS the rate limit held back, on the tree it was proven on:
// the PASS is published as it stands, without verifying again.
std::expected<void, SchedulerError> publish_held_pass(RunnerState& run, const WaveResult& result,
                                                      const fs::path& dir) {
    const std::string& issue = result.issue;
    const Verdict published = verify::publish_verify_verdict(run.board, issue, result.repo,
                                                             Verdict::Pass, run.context.stop);
    if (run.context.stop.stop_requested()) return run_stopped();
    verify_status_line(run.progress, run.board, issue, run.records.spawn_wave_counter, published,
                       run.records.source_of, run.records.repair_of);
    settle(run, result, published, dir);
    return {};
}

}  // namespace

bool grant_fix_wave(RunnerState& run, const std::string& issue, std::string_view cap_text) {
    const auto it = run.records.fix_waves.find(issue);
    const std::uint32_t waves = it == run.records.fix_waves.end() ? 0 : it->second;
    const std::uint32_t cap = run.context.fix_cap;
    if (waves < cap) {
        run.records.fix_waves[issue] = waves + 1;
        return true;
    }
    run.records.failed_set.insert(issue);
    run.progress.escalations.push_back(fmt::format(fmt::runtime(cap_text), issue, waves, cap));
    return false;
}

std::expected<void, SchedulerError> run_issue_pipeline(RunnerState& run, const WaveResult& result) {
    RunnerContext& context = run.context;
    RunRecords& records = run.records;
    const std::string& issue = result.issue;
    const std::string& repo = result.repo;

    // A rate-limited verdict of an earlier pass must not park this one: only a publication of
    // this pass may set it again.
    record_verify_rate_limited(run.board, issue, false);

    if (held_pass_stands(run, issue)) {
        const fs::path dir = records.held_passes.extract(issue).mapped().dir;
        return publish_held_pass(run, result, dir);
    }
    records.held_passes.erase(issue);

    auto made = ensure_issue_worktree(context, repo, issue, context.stop);
    if (!made) {
        if (context.stop.stop_requested()) return run_stopped();
        drop_without_worktree(run, issue, made.error());
        return {};
    }
    const fs::path dir = std::move(*made);
    std::optional<DeclaredDocsScope> declared;
    if (const auto it = records.declared_scopes.find(issue); it != records.declared_scopes.end()) {
        declared = it->second;
    }
    // The tree check's fingerprint, the profile's diff and the review's base and diff read one
    // state side by side; the profile and the review's reads count only once the check has let
    // the issue on. HEAD as the check read it, if it did: only reads run in the worktree before
    // the review stage would read it again.
    std::optional<std::string> head;
    std::optional<std::string> fingerprint;
    ProfileSelection measured;
    std::optional<ReviewState> review_read;
    const bool reviews = context.reviewer && context.review_enabled;
    util::side_by_side({
        [&] { fingerprint = fingerprint_after_session(run, result, dir, head); },
        [&] { measured = measure_profile_before_review(context, repo, dir, declared); },
        [&] {
            if (reviews) review_read = review_state(dir.string(), GitBound{.stop = context.stop});
        },
    });
    if (refused_again(run, issue, dir, fingerprint)) return {};
    const std::string* baseline = tree_baseline(run, result);
    const bool unchanged = baseline != nullptr && fingerprint && *fingerprint == *baseline;
    if (!check_tree(run, result, unchanged, head)) return {};

    auto selection = select_profile_before_review(context, run.progress.proof_issues, issue, repo,
                                                  dir, declared, std::move(measured));
    if (!selection) return std::unexpected(std::move(selection.error()));
    VerifyProfile profile = selection->profile;
    open_phase(run, issue, "review");
    const auto head_now = [&] {
        if (auto from_files = head_commit_from_files(dir.native())) return *from_files;
        return run_git(dir.native(), {"rev-parse", "HEAD"}, context.stop).value_or("");
    };
    // Only a weaker profile than full can be made stronger by what a fix session commits.
    std::optional<std::string> head_before_review;
    if (profile != VerifyProfile::full) head_before_review = head ? *head : head_now();

    // The light review runs its reviewer in the worktree first: rounds after it read HEAD anew.
    auto reviewed = profile == VerifyProfile::docs_content
                        ? run_docs_content_review(context, issue, repo, dir)
                        : run_review_stage(context, issue, repo, dir, std::move(head),
                                           std::move(review_read));
    if (!reviewed) return std::unexpected(std::move(reviewed.error()));
    if (*reviewed) add_review_notice(run.progress.escalations, issue, std::move(**reviewed));
    finish_phase(run, issue, "review");
    // A fix commit may reach beyond what the profile was chosen for: it is derived again, the
    // same whichever way the item is verified, and coverage follows when it became full.
    if (head_before_review && head_now() != *head_before_review) {
        profile =
            profile_after_review_fix(context, run.progress, issue, repo, dir, declared, profile);
    }

    std::optional<Verdict> verdict;
    std::vector<std::string> tests;
    if (profile == VerifyProfile::full) {
        open_phase(run, issue, "coverage");
        auto covered = run_coverage_stage(context, issue, repo, dir);
        if (!covered) return std::unexpected(std::move(covered.error()));
        finish_phase(run, issue, "coverage");
        if (covered->kind == CoverageOutcome::Kind::Escalate) {
            settle_coverage_escalation(run, issue, covered->reason);
            return {};
        }
        tests = std::move(covered->tests);
    } else {
        record_journal(
            context, texts::kCoverageSkippedProfile,
            fmt::format(texts::kCoverageSkipped, issue, verify::verify_profile_name(profile)));
    }

    if (!verdict && context.merge_enabled && context.worktrees) {
        auto proved = prove_by_merge(run, MergeProofItem{.issue = issue,
                                                         .repo = repo,
                                                         .worktree = dir,
                                                         .nominated_tests = std::move(tests),
                                                         .declared = declared,
                                                         .profile = profile});
        if (!proved) return std::unexpected(std::move(proved.error()));
        if (!*proved) return {};
        verdict = **proved;
        verify_status_line(run.progress, run.board, issue, records.spawn_wave_counter, *verdict,
                           records.source_of, records.repair_of);
    } else if (!verdict) {
        // The shared checkout is verified as the repository itself, not as a worktree of it.
        std::optional<fs::path> worktree;
        if (dir != repo_checkout_path(context, repo)) worktree = dir;
        if (auto refusal = plain_refusal(run, issue, repo, dir, context.worktrees && worktree)) {
            if (context.stop.stop_requested()) return run_stopped();
            settle_refusal(run, issue, *refusal, dir);
            return {};
        }
        post_wave_event(context, session_key_for(context, issue), texts::kVerifyEvent.stage,
                        texts::kVerifyEvent.text);
        auto verified = verify_plain(context, run.progress, issue, records.spawn_wave_counter,
                                     VerifyArgs{.board = run.board,
                                                .repo = repo,
                                                .worktree = std::move(worktree),
                                                .tests = std::move(tests)},
                                     records.source_of, records.repair_of);
        if (!verified) return std::unexpected(std::move(verified.error()));
        verdict = *verified;
    }

    settle(run, result, *verdict, dir);
    return {};
}

GoalSweepSteps::GoalSweepSteps(std::vector<fs::path> checkout_paths)
    : detail::OwnedProbeRepos{ProbeRepos(std::move(checkout_paths))}, WaveSteps(repos) {}

std::expected<void, SchedulerError> GoalSweepSteps::run_pipeline(RunnerState& run,
                                                                 const WaveResult& result) {
    return run_issue_pipeline(run, result);
}

}  // namespace kivo_core::scheduler
