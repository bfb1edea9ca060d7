#include "core/scheduler/merge_proof.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <ranges>
#include <utility>

#include "core/scheduler/coverage_stage.h"
#include "core/scheduler/fanout.h"
#include "core/scheduler/goal_verify.h"
#include "core/scheduler/journal.h"
#include "core/scheduler/merge_rebase.h"
#include "core/scheduler/merge_resume.h"
#include "core/scheduler/profile.h"
#include "core/scheduler/proof_phase.h"
#include "core/scheduler/proof_telemetry.h"
#include "core/scheduler/proof_tree.h"
#include "core/scheduler/ref_files.h"
#include "core/scheduler/review_stage.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/status_publish.h"
#include "core/scheduler/submodules.h"
#include "core/scheduler/wave_events.h"
#include "core/util/clock.h"
#include "core/util/debug_text.h"
#include "core/util/fatal.h"
#include "core/util/redact.h"
#include "core/util/side_by_side.h"
#include "core/util/subprocess.h"
#include "core/util/text.h"
#include "core/verify/git.h"
#include "core/verify/proof_context.h"
#include "core/verify/publication.h"
#include "core/verify/run_git.h"
#include "core/verify/verify_entry.h"
#include "core/verify/verify_run.h"

namespace kivo_core::scheduler {

namespace {

using verify::VerifyProfile;
using verify::VerifyVerdict;

// A part of a reason quoted from git or the verifier, unless it may quote a credential.
std::string shown(std::string_view detail) {
    return util::text_or_notice(detail, util::kCheckDetailsHiddenNotice);
}

std::string args_text(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        util::append_debug_quoted(out, args[i]);
    }
    out += "]";
    return out;
}

// Exit 0 → true, exit 1 → false, anything else → the error text.
std::expected<bool, std::string> quiet_git(const std::filesystem::path& dir,
                                           const std::vector<std::string>& args,
                                           std::stop_token stop) {
    auto run = util::run(verify::git_spawn_options(dir.string(), args), {.stop = stop});
    if (!run)
        return std::unexpected(fmt::format("git {}: {}", args_text(args), run.error().text()));
    const std::optional<int> code = run->status.exit_code();
    if (run->end == util::RunOutput::End::exited && code == 0) return true;
    if (run->end == util::RunOutput::End::exited && code == 1) return false;
    const std::string exit = code ? fmt::format("Some({})", *code) : std::string("None");
    return std::unexpected(fmt::format("git {} exit {}: {}", args_text(args), exit,
                                       util::trim(util::from_utf8_lossy(run->err))));
}

struct MergeLockTable {
    util::Mutex mu{"merge lock table lock"};
    std::map<std::string, std::unique_ptr<util::Semaphore>, std::less<>> locks GUARDED_BY(mu);
};

MergeLockTable& merge_lock_table() {
    static MergeLockTable table;
    return table;
}

}  // namespace

util::Semaphore& merge_lock_for(const std::filesystem::path& path) {
    MergeLockTable& table = merge_lock_table();
    const std::string key = path.string();
    util::MutexLock lock(table.mu);
    {
        auto it = table.locks.find(key);
        if (it == table.locks.end()) {
            it = table.locks.emplace(key, std::make_unique<util::Semaphore>(1)).first;
        }
        return *it->second;
    }
}

std::expected<bool, std::string> clean_tree_guard(const std::filesystem::path& dir,
                                                  std::stop_token stop) {
    // The guard runs around every step of the proof, nearly always on a clean tree: one
    // process answers that. A tree it does not find clean, or a status that fails, goes to the
    // two diffs, whose answers and failure texts are the guard's.
    if (verify::status_finds_tracked_clean(dir, stop)) return true;
    return tracked_diffs_clean(dir, stop);
}

GuardReading clean_tree_guard_listing_untracked(const std::filesystem::path& dir,
                                                std::stop_token stop) {
    auto status = verify::read_tree_status(dir, stop);
    if (!status) return {.clean = clean_tree_guard(dir, stop)};
    // Listing untracked files adds entries, never takes a tracked one away: with untracked
    // files only, the guard's own status would have listed nothing. (Untracked files inside a
    // submodule are listed with the tree's own untracked files.)
    if (status->changed.empty()) return {.clean = true, .status = std::move(*status)};
    return {.clean = clean_tree_guard(dir, stop), .status = std::move(*status)};
}

std::expected<bool, std::string> tracked_diffs_clean(const std::filesystem::path& dir,
                                                     std::stop_token stop) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"diff", "--quiet", "--"},
          std::vector<std::string>{"diff", "--cached", "--quiet", "--"}}) {
        auto clean = quiet_git(dir, args, stop);
        if (!clean) return clean;
        if (!*clean) return false;
    }
    return true;
}

BaseCheckout read_base_checkout(const std::filesystem::path& dir, std::stop_token stop) {
    // The tracked changes are those status_finds_tracked_clean looks for; the branch headers
    // come with them. Ahead/behind counts are not needed and can cost a walk of the history.
    if (const auto out = verify::lockless_status(
            dir, {"--porcelain=v2", "--branch", "--no-ahead-behind", "--untracked-files=no"},
            stop)) {
        constexpr std::string_view kOid = "# branch.oid ";
        constexpr std::string_view kHead = "# branch.head ";
        std::optional<std::string> oid;
        std::optional<std::string> head;
        bool changes = false;
        for (const auto piece : std::views::split(std::string_view(*out), '\n')) {
            const std::string_view line(piece.begin(), piece.end());
            if (line.starts_with(kOid)) {
                oid = std::string(line.substr(kOid.size()));
            } else if (line.starts_with(kHead)) {
                head = util::from_utf8_lossy(line.substr(kHead.size()));
            } else if (!line.empty() && !line.starts_with("# ")) {
                changes = true;
            }
        }
        if (oid && head) {
            // rev-parse names a detached HEAD "HEAD" and cannot resolve an unborn one.
            std::string branch = *oid == "(initial)"     ? std::string()
                                 : *head == "(detached)" ? std::string("HEAD")
                                                         : std::move(*head);
            return {.branch = std::move(branch), .found_clean = !changes};
        }
    }
    return {
        .branch = run_git(dir.string(), {"rev-parse", "--abbrev-ref", "HEAD"}, stop).value_or(""),
        .found_clean = false};
}

namespace {

void post_merge_escalation(RunnerContext& context, std::string_view issue,
                           std::string_view reason) {
    post_wave_event(context, session_key_for(context, issue), "merge-fail",
                    fmt::format("Merge-гейт: эскалация — {}", reason));
}

}  // namespace

std::string merge_escalation(RunnerContext& context, std::string_view issue, std::string reason) {
    post_merge_escalation(context, issue, reason);
    record_journal(context, "merge-escalation", fmt::format("{}: {}", issue, reason));
    return reason;
}

VerifyProfile profile_after_review_fix(RunnerContext& context, GoalProgress& progress,
                                       std::string_view issue, std::string_view repo,
                                       const std::filesystem::path& worktree,
                                       const std::optional<DeclaredDocsScope>& declared,
                                       VerifyProfile working) {
    ProfileSelection again = measure_diff_profile(
        context, repo, worktree, declared, "post-review manifest не читается — full fallback: ",
        "post-review diff не читается — full fallback");
    const VerifyProfile stronger = stronger_profile(working, again.profile);
    if (stronger == working) return working;
    post_wave_event(
        context, session_key_for(context, issue), "profile-escalate",
        fmt::format("Proof-профиль усилен {} → {} после review-fix",
                    verify::verify_profile_name(working), verify::verify_profile_name(stronger)));
    record_proof_profile(progress.proof_issues, issue, verify::verify_profile_name(stronger),
                         fmt::format("post-review escalation: {}", again.reason));
    return stronger;
}

namespace {

// The proof is a sequence of steps. Each step gives the next one what it needs to go on, or
// the proof's result, which ends the proof: an outcome, or a scheduler error of a driven
// session or a stage (the run's stop among them).
using ProofResult = std::expected<MergeOutcome, SchedulerError>;
template <class Next>
using Step = std::expected<Next, ProofResult>;
// The proof's result as any step returns it.
using Ended = std::unexpected<ProofResult>;

Ended ended(ProofResult result) {
    return Ended(std::move(result));
}

// Why a tree is not proved: refused back to a fix with the reason, or escalated where git could
// not tell.
struct TreeEnd {
    bool refused = false;
    std::string reason{};
};

// One merge proof: what its steps read, and the ends they share.
struct ProofRun {
    ProofRun(RunnerContext& context, VerifyBoard& board, GoalProgress& progress,
             const MergeProofItem& item)
        : context(context),
          board(board),
          progress(progress),
          item(item),
          base(repo_checkout_path(context, item.repo)),
          base_dir(base.string()),
          wt_dir(item.worktree.string()),
          branch("kivo/" + worktree_key_for(context, item.issue)),
          key(session_key_for(context, item.issue)),
          stop(context.stop) {}

    // Escalates the proof with `reason`; a step cut short by the run's stop is no finding
    // about the work item.
    Ended escalate(std::string reason);
    // Ends the proof with `end`.
    Ended end_with(TreeEnd end);
    // The verification proves a commit, and only that commit reaches the base: a tree whose
    // tracked files differ from it is no tree to prove. Why the guard's answer `clean` ends the
    // proof, none on a clean tree: a dirty tree is refused, naming the paths `listed` holds (or
    // those a status lists now); a guard that could not answer escalates with `failed` and
    // git's error.
    std::optional<TreeEnd> guard_end(const std::expected<bool, std::string>& clean,
                                     fmt::format_string<std::string> failed,
                                     const std::optional<verify::TreeStatus>& listed = {});
    // HEAD on the issue's branch, where the branch can take it; why the tree is not proved
    // otherwise.
    std::optional<TreeEnd> off_issue_branch();
    // Opens or closes the proof phase `name`; every phase change is shown to the operator at
    // once.
    void phase(std::string_view name, bool open);

    RunnerContext& context;
    VerifyBoard& board;
    GoalProgress& progress;
    const MergeProofItem& item;
    const std::string& issue = item.issue;
    const std::filesystem::path base;  // the repository's checkout, whose branch takes the work
    const std::string base_dir;
    const std::string wt_dir;
    const std::string branch;  // the issue's branch
    const std::string key;     // the issue's session key
    const std::stop_token stop;
};

Ended ProofRun::escalate(std::string reason) {
    if (stop.stop_requested()) return ended(run_stopped());
    return ended(MergeOutcome::escalated(merge_escalation(context, issue, std::move(reason))));
}

Ended ProofRun::end_with(TreeEnd end) {
    if (!end.refused) return escalate(std::move(end.reason));
    if (stop.stop_requested()) return ended(run_stopped());
    return ended(MergeOutcome::refused(std::move(end.reason)));
}

std::optional<TreeEnd> ProofRun::guard_end(const std::expected<bool, std::string>& clean,
                                           fmt::format_string<std::string> failed,
                                           const std::optional<verify::TreeStatus>& listed) {
    if (!clean) return TreeEnd{.reason = fmt::format(failed, shown(clean.error()))};
    if (*clean) return std::nullopt;
    return TreeEnd{.refused = true, .reason = uncommitted_refusal_of(listed, item.worktree, stop)};
}

std::optional<TreeEnd> ProofRun::off_issue_branch() {
    const BranchCheck check = keep_head_on_branch(item.worktree, branch, stop);
    switch (check.kind) {
        case BranchCheck::Kind::OnBranch:
            return std::nullopt;
        case BranchCheck::Kind::Taken:
            record_branch_taken(context, issue, branch, check);
            return std::nullopt;
        case BranchCheck::Kind::Refused:
            return TreeEnd{.refused = true, .reason = check.reason};
        case BranchCheck::Kind::Failed:
            break;
    }
    return TreeEnd{.reason = fmt::format(texts::kIssueBranchUnread, shown(check.reason))};
}

void ProofRun::phase(std::string_view name, bool open) {
    if (open) {
        open_proof_phase(progress.proof_phases, issue, name, util::now_epoch_ms(*context.clock));
    } else {
        finish_proof_phase(progress.proof_phases, issue, name, util::now_epoch_ms(*context.clock));
    }
    publish_goal_status(context, progress, {}, std::nullopt);
}

// The base checkout's branch, which takes the work: the base must be on "main" or "master",
// and the worktree must hold a tree to prove (clean, HEAD on the issue's branch).
Step<std::string> read_base_and_worktree(ProofRun& proof) {
    // The base's branch and the worktree's guard read two trees that do not wait for each
    // other; their answers are taken in this order.
    std::expected<std::string, std::string> head;
    GuardReading reading;
    util::side_by_side({
        [&] {
            if (auto branch = head_branch_from_files(proof.base_dir)) {
                head = std::move(*branch);
            } else {
                head = run_git(proof.base_dir, {"rev-parse", "--abbrev-ref", "HEAD"}, proof.stop);
            }
        },
        [&] { reading = clean_tree_guard_listing_untracked(proof.item.worktree, proof.stop); },
    });
    if (!head) {
        return proof.escalate(fmt::format("base-чекаут не читается: {}", shown(head.error())));
    }
    if (*head != "main" && *head != "master") {
        return proof.escalate(
            fmt::format("base-чекаут не на main (HEAD={}) — merge отменён, ветка {} осталась",
                        shown(*head), proof.branch));
    }
    if (auto end = proof.guard_end(reading.clean, "clean guard упал: {}", reading.status)) {
        return proof.end_with(std::move(*end));
    }
    if (auto end = proof.off_issue_branch()) return proof.end_with(std::move(*end));
    return std::move(*head);
}

// The worktree's branch rebased onto `base_branch`, a conflict handed to fix sessions
// (merge_rebase.h), and the worktree's submodules following the pointers the rebase moved;
// then the branch must hold a commit of its own.
Step<void> rebase_onto_base(ProofRun& proof, const std::string& base_branch) {
    const MergeProofItem& item = proof.item;
    const std::optional<std::string> anchor = submodule_anchor(item.worktree, proof.stop);
    RebaseResult rebase = rebase_onto_main(item.worktree, base_branch, proof.base, proof.stop);
    if (rebase.kind == RebaseResult::Kind::Failed) {
        return proof.escalate(fmt::format("rebase упал: {}", shown(rebase.text)));
    }
    if (rebase.kind == RebaseResult::Kind::Conflict) {
        auto give_up = fix_rebase_conflict(proof.context, proof.progress, proof.issue, item.repo,
                                           item.worktree, base_branch, std::move(rebase.text));
        if (!give_up) return ended(std::unexpected(std::move(give_up.error())));
        if (*give_up) return proof.escalate(std::move(**give_up));
    }
    // The rebase moved the submodules' pointers, not the submodules.
    if (auto moved =
            follow_submodules(item.worktree, proof.base, anchor, /*populate=*/true, proof.stop);
        !moved) {
        return proof.escalate(fmt::format(texts::kSubmoduleAfterRebase, moved.error().path,
                                          shown(moved.error().reason)));
    }
    // A branch the rebase left on the base's own commit holds none of the issue's work: what
    // the executor left uncommitted would be neither verified nor merged, and the base would
    // receive nothing.
    auto own = holds_own_commit(proof.base, item.worktree, /*rebased=*/true, proof.stop);
    if (!own) return proof.escalate(fmt::format(texts::kIssueBranchUnread, shown(own.error())));
    if (!*own) {
        return proof.end_with(TreeEnd{
            .refused = true,
            .reason = no_own_commit_refusal(proof.branch, item.worktree, proof.stop)});
    }
    return {};
}

// What the verification proves the commit by: its profile and the tests nominated beside the
// suite.
struct ProofPlan {
    VerifyProfile profile = VerifyProfile::full;
    std::vector<std::string> tests{};
};

// The coverage stage of a stronger profile: the tests it nominates, or the proof's end when it
// escalates the item.
Step<std::vector<std::string>> coverage_of_escalation(ProofRun& proof) {
    proof.phase("coverage", true);
    auto judged =
        run_coverage_stage(proof.context, proof.issue, proof.item.repo, proof.item.worktree);
    proof.phase("coverage", false);
    if (!judged) return ended(std::unexpected(std::move(judged.error())));
    if (judged->kind == CoverageOutcome::Kind::Escalate) {
        record_journal(proof.context, "profile-escalate-coverage-error",
                       fmt::format("{}: {}", proof.issue, judged->reason));
        return ended(MergeOutcome::coverage_escalated(std::move(judged->reason)));
    }
    return std::move(judged->tests);
}

// A profile the rebase made stronger (`why`): recorded and shown, the review run again and,
// for a full proof, the coverage stage; a review fix may ask for a stronger profile still,
// whose coverage then runs too. The tree must be clean after each.
Step<ProofPlan> escalate_profile(ProofRun& proof, ProofPlan plan, std::string_view why) {
    const MergeProofItem& item = proof.item;
    const std::string_view label = verify::verify_profile_name(plan.profile);
    record_proof_profile(proof.progress.proof_issues, proof.issue, label,
                         fmt::format("post-rebase escalation: {}", why));
    post_wave_event(proof.context, proof.key, "profile-escalate",
                    fmt::format("Proof-профиль усилен {} → {} после fresh rebase",
                                verify::verify_profile_name(item.profile), label));
    proof.phase("review", true);
    auto reviewed = run_review_stage(proof.context, proof.issue, item.repo, item.worktree);
    proof.phase("review", false);
    if (!reviewed) return ended(std::unexpected(std::move(reviewed.error())));
    if (*reviewed) {
        add_review_notice(proof.progress.escalations, proof.issue, std::move(**reviewed));
    }
    if (plan.profile == VerifyProfile::full) {
        Step<std::vector<std::string>> tests = coverage_of_escalation(proof);
        if (!tests) return std::unexpected(std::move(tests.error()));
        plan.tests = std::move(*tests);
    }
    if (auto end = proof.guard_end(clean_tree_guard(item.worktree, proof.stop),
                                   "post-escalation clean guard: {}")) {
        return proof.end_with(std::move(*end));
    }

    const VerifyProfile again =
        profile_after_review_fix(proof.context, proof.progress, proof.issue, item.repo,
                                 item.worktree, item.declared, plan.profile);
    if (again != plan.profile) {
        if (again == VerifyProfile::full) {
            Step<std::vector<std::string>> tests = coverage_of_escalation(proof);
            if (!tests) return std::unexpected(std::move(tests.error()));
            plan.tests = std::move(*tests);
        }
        plan.profile = again;
    }
    if (auto end = proof.guard_end(clean_tree_guard(item.worktree, proof.stop),
                                   "final proof clean guard: {}")) {
        return proof.end_with(std::move(*end));
    }
    return plan;
}

// The profile of the rebased diff, never weaker than the item's; a stronger one is escalated.
// The rebase must have left the tree clean.
Step<ProofPlan> settle_profile(ProofRun& proof) {
    const MergeProofItem& item = proof.item;
    // The post-rebase profile's diff is read beside the guard, and taken only once the guard
    // has passed.
    std::expected<bool, std::string> clean;
    ProfileSelection post;
    util::side_by_side({
        [&] { clean = clean_tree_guard(item.worktree, proof.stop); },
        [&] {
            post = measure_diff_profile(proof.context, item.repo, item.worktree, item.declared,
                                        "post-rebase manifest не читается — full fallback: ",
                                        "post-rebase diff не читается — full fallback");
        },
    });
    if (auto end = proof.guard_end(clean, "clean guard упал: {}")) {
        return proof.end_with(std::move(*end));
    }
    ProofPlan plan{.profile = stronger_profile(item.profile, post.profile),
                   .tests = item.nominated_tests};
    if (plan.profile == item.profile) return plan;
    return escalate_profile(proof, std::move(plan), post.reason);
}

// What the verification read of the worktree and the base before it ran, and of the worktree
// after.
struct Verified {
    verify::ReadBeforeVerify before{};
    verify::ReadAfterVerify after{};
};

// What the verification under the permit came to: why the tree was not proved (told once the
// permit is let go), or the verdict and the verification's reads.
struct Judged {
    std::optional<TreeEnd> tree_end{};
    VerifyVerdict verdict = VerifyVerdict::Error;
    Verified reads{};
};

// The tree judged and verified with the process-wide verify permit held (merge proofs waiting
// for it go first). The run's stop ends the proof.
Step<Judged> judge_under_permit(ProofRun& proof, const ProofPlan& plan) {
    const MergeProofItem& item = proof.item;
    util::merge_waiters().fetch_add(1);
    auto permit = util::verify_semaphore().acquire(proof.stop);
    util::merge_waiters().fetch_sub(1);
    if (!permit) {
        if (permit.error() == util::WaitError::closed) util::fatal("verify-семафор не закрывается");
        return ended(run_stopped());
    }
    // The tree is judged as it is once the permit is held: the wait for it may be long, and
    // anything may have worked in the worktree meanwhile. The verification's first reads of
    // the worktree and of the base run beside this guard; only reads of git run in either
    // between these and the verification (the base moves only by this thread, which holds
    // its merge lock, and a branch take-over moves no file).
    const std::optional<std::filesystem::path> trusted =
        verify::verified_repo_dir(proof.board, item.repo);
    Judged judged;
    verify::ReadBeforeVerify& before = judged.reads.before;
    GuardReading reading;
    util::side_by_side({
        [&] { reading = clean_tree_guard_listing_untracked(item.worktree, proof.stop); },
        [&] {
            // A repository name the verification refuses needs neither read.
            if (!trusted) return;
            // With the base's HEAD plain in its files, its tree comes with the worktree's.
            verify::RunTreeAndBase read = verify::read_run_tree_and_base(
                item.worktree, *trusted, head_commit_from_files(trusted->native()), proof.stop);
            before.run_tree = std::move(read.run_tree);
            before.base_ids = std::move(read.base_ids);
        },
    });
    judged.tree_end = proof.guard_end(reading.clean, "clean guard упал: {}", reading.status);
    if (!judged.tree_end) judged.tree_end = proof.off_issue_branch();
    std::optional<VerifyVerdict> verdict;
    if (!judged.tree_end) {
        // What the verification sees of the tree is this status: its untracked files are set
        // aside for the run.
        before.status = std::move(reading.status);
        verdict = within_verify_timeout(
            proof.context.verify_timeout, proof.stop, [&](std::stop_token cut) {
                return verify::verify_profile(proof.board, item.issue, item.repo, item.worktree,
                                              plan.tests, plan.profile, std::move(cut), before,
                                              &judged.reads.after);
            });
    }
    if (proof.stop.stop_requested()) return ended(run_stopped());
    if (judged.tree_end) return judged;
    if (!verdict) {
        record_journal(proof.context, "verify-timeout",
                       fmt::format("{}: authoritative verify завис дольше {}s — ERROR", proof.issue,
                                   proof.context.verify_timeout->count()));
    }
    judged.verdict = verdict.value_or(VerifyVerdict::Error);
    return judged;
}

// The authoritative verification, under the process-wide permit: the verification's reads
// when it passed, the proof's end otherwise (a verdict other than PASS published).
Step<Verified> verify_under_permit(ProofRun& proof, const ProofPlan& plan) {
    proof.phase("merge", false);
    proof.phase("verify", true);
    Step<Judged> judged = judge_under_permit(proof, plan);
    if (!judged) return std::unexpected(std::move(judged.error()));
    if (auto status = proof_cache_status(proof.board, proof.issue)) {
        set_proof_cache_status(proof.progress.proof_issues, proof.issue, *status);
    }
    proof.phase("verify", false);
    proof.phase("merge", true);
    if (judged->tree_end) return proof.end_with(std::move(*judged->tree_end));
    if (judged->verdict != VerifyVerdict::Pass) {
        const VerifyVerdict published = verify::publish_verify_verdict(
            proof.board, proof.issue, proof.item.repo, judged->verdict, proof.stop);
        post_wave_event(proof.context, proof.key, "merge-fail",
                        "Authoritative verify не дал PASS — merge отменён");
        record_journal(proof.context, "merge-verify-fail",
                       fmt::format("{}: authoritative verify {} — merge не выполнен", proof.issue,
                                   verify::verify_verdict_name(published)));
        return ended(MergeOutcome::not_passed(published));
    }
    return std::move(judged->reads);
}

// The commit the verification proved, with its tree.
struct VerifiedCommit {
    std::string tree{};
    std::string commit{};
};

// The verified commit, while the worktree is still clean and on it and the base checkout still
// on `base_branch` and clean.
Step<VerifiedCommit> verified_commit(ProofRun& proof, const std::string& base_branch,
                                     const Verified& reads) {
    const verify::ReadBeforeVerify& before = reads.before;
    // After the verification the worktree's guard and ids and the base's branch and guard are
    // read at once; their answers are taken in the order the checks have always run.
    std::expected<bool, std::string> clean;
    std::expected<std::vector<std::string>, std::string> ids;
    BaseCheckout now;
    util::side_by_side({
        [&] {
            // The verification's own last status is the guard's first, with nothing run in the
            // worktree since.
            clean = reads.after.tracked_clean ? std::expected<bool, std::string>(true)
                                              : clean_tree_guard(proof.item.worktree, proof.stop);
        },
        [&] {
            // A commit's tree never changes: while the worktree's HEAD is still the commit the
            // verification's own read named, that read's tree is its tree.
            if (before.run_tree &&
                head_commit_from_files(proof.wt_dir) == before.run_tree->commit) {
                ids = std::vector<std::string>{before.run_tree->tree, before.run_tree->commit};
            } else {
                ids = rev_parse_each(proof.wt_dir, {"HEAD^{tree}", "HEAD"}, proof.stop);
            }
        },
        [&] { now = read_base_checkout(proof.base, proof.stop); },
    });
    if (!clean) return proof.escalate(fmt::format("clean guard упал: {}", shown(clean.error())));
    if (!*clean) {
        return proof.escalate(
            "verifier оставил staged/unstaged tracked state — PASS не публикуется");
    }
    if (!ids) {
        return proof.escalate(
            fmt::format("tree проверенной ветки не читается: {}", shown(ids.error())));
    }
    VerifiedCommit verified{.tree = std::move((*ids)[0]), .commit = std::move((*ids)[1])};
    // The verification proved the commit read before it ran: a suite that committed in the
    // worktree left a commit no proof covers.
    if (before.run_tree &&
        (verified.tree != before.run_tree->tree || verified.commit != before.run_tree->commit)) {
        return proof.escalate(
            fmt::format(texts::kTreeMovedDuringVerify, before.run_tree->tree, verified.tree));
    }
    if (now.branch != base_branch) {
        return proof.escalate(fmt::format("base HEAD сменил ветку {} → {} после verify",
                                          base_branch, shown(now.branch)));
    }
    clean = now.found_clean ? std::expected<bool, std::string>(true)
                            : tracked_diffs_clean(proof.base, proof.stop);
    if (!clean) {
        return proof.escalate(fmt::format("base clean guard упал: {}", shown(clean.error())));
    }
    if (!*clean) {
        return proof.escalate("base-чекаут содержит staged/unstaged tracked state — merge отменён");
    }
    return verified;
}

// The base checkout fast-forwarded to the verified commit, its tree proved the verified one,
// and the checkout's submodules following: the merged tree.
Step<std::string> fast_forward_to_verified(ProofRun& proof, const std::string& base_branch,
                                           const Verified& reads) {
    const Step<VerifiedCommit> verified = verified_commit(proof, base_branch, reads);
    if (!verified) return std::unexpected(verified.error());
    // Every submodule commit main is to record goes into the main checkout's own clones first:
    // once the worktree is gone no other clone may hold it, and a fresh checkout of main could
    // not get it. Without that, nothing is merged and the work stays where it is.
    if (auto held = hold_submodule_commits(proof.base, proof.item.worktree, verified->commit,
                                           proof.stop);
        !held) {
        return proof.escalate(fmt::format(texts::kSubmoduleNotHeld, held.error().path,
                                          held.error().reason, proof.branch,
                                          proof.item.worktree.native()));
    }
    // The commit is journalled before the base moves, so that a run cut off between the
    // fast-forward and the publication leaves what a later run needs to finish it.
    record_fast_forward(proof.context, MergeRecord{.issue = proof.issue,
                                                   .repo = proof.item.repo,
                                                   .branch = proof.branch,
                                                   .base_branch = base_branch,
                                                   .commit = verified->commit});
    // The base goes to the verified commit by its id: a branch name may point elsewhere by
    // now. A fast-forward writes no object: git's automatic maintenance after it would only
    // weigh again what the commands that wrote the branch's objects weighed. It is not cut by
    // the run's stop nor the daemon's shutdown: it is short, and cut between writing the
    // checkout and moving the branch it would leave the shared checkout half merged for every
    // later merge.
    const std::optional<std::string> base_anchor = submodule_anchor(proof.base, proof.stop);
    auto merged = run_git(proof.base_dir,
                          {"-c", "maintenance.auto=false", "merge", "--ff-only", verified->commit});
    if (!merged) {
        return proof.escalate(fmt::format("ff-merge отказ после proof (main мог сдвинуться): {}",
                                          shown(merged.error())));
    }
    // A commit's tree never changes: when the base's HEAD is now the verified commit, the merged
    // tree is the verified one.
    std::expected<std::string, std::string> merged_tree = verified->tree;
    if (head_commit_from_files(proof.base_dir) != verified->commit) {
        merged_tree = run_git(proof.base_dir, {"rev-parse", "HEAD^{tree}"}, proof.stop);
    }
    if (!merged_tree) {
        return proof.escalate(
            fmt::format("tree main после merge не читается: {}", shown(merged_tree.error())));
    }
    if (*merged_tree != verified->tree) {
        return proof.escalate(fmt::format("tree mismatch после ff-merge: verified={}, merged={}",
                                          verified->tree, *merged_tree));
    }
    // The fast-forward moved the base's submodule pointers, not the submodules the operator
    // has checked out: they follow, a commit made in the worktree's clone fetched from there
    // before the worktree goes. The merge stands either way.
    follow_submodules_or_tell(proof.context, proof.issue,
                              {.dir = proof.base,
                               .source_checkout = proof.item.worktree,
                               .anchor = base_anchor,
                               .populate = false,
                               .left = texts::kBaseSubmoduleLeft});
    return std::move(*merged_tree);
}

// PASS published for the work on the base branch, and the merge told.
ProofResult publish_merge(ProofRun& proof, const std::string& base_branch,
                          const std::string& merged_tree) {
    switch (publish_merged_pass(proof.context, proof.board, proof.issue, proof.item.repo)) {
        case MergedPublication::published:
            break;
        case MergedPublication::stopped:
            return run_stopped();
        case MergedPublication::unpublished: {
            // The work is on the base branch: no merge conflict, a publication to finish by
            // hand, told with the tracker's own words.
            std::string reason = record_publish_failed(proof.context, proof.board, proof.issue,
                                                       texts::kMergedButUnpublished);
            post_merge_escalation(proof.context, proof.issue, reason);
            return MergeOutcome::escalated(std::move(reason));
        }
    }
    post_wave_event(
        proof.context, proof.key, "merge-pass",
        fmt::format("Merge-proof: {} влита в {}, tree equality PASS", proof.branch, base_branch));
    record_journal(proof.context, "merge-pass",
                   fmt::format("{}: {} влита в {}, tree={}", proof.issue, proof.branch, base_branch,
                               merged_tree));
    return MergeOutcome::merged();
}

}  // namespace

std::expected<MergeOutcome, SchedulerError> run_merge_proof(RunnerContext& context,
                                                            VerifyBoard& board,
                                                            GoalProgress& progress,
                                                            const MergeProofItem& item) {
    ProofRun proof(context, board, progress, item);
    post_wave_event(context, proof.key, "merge",
                    "Merge-proof: fresh rebase → verify → ff-merge → tree equality");
    auto lock = merge_lock_for(proof.base).acquire(proof.stop);
    if (!lock) return run_stopped();

    Step<std::string> base_branch = read_base_and_worktree(proof);
    if (!base_branch) return std::move(base_branch.error());
    if (Step<void> rebased = rebase_onto_base(proof, *base_branch); !rebased) {
        return std::move(rebased.error());
    }
    Step<ProofPlan> plan = settle_profile(proof);
    if (!plan) return std::move(plan.error());
    Step<Verified> verified = verify_under_permit(proof, *plan);
    if (!verified) return std::move(verified.error());
    Step<std::string> merged_tree = fast_forward_to_verified(proof, *base_branch, *verified);
    if (!merged_tree) return std::move(merged_tree.error());
    return publish_merge(proof, *base_branch, *merged_tree);
}

}  // namespace kivo_core::scheduler
