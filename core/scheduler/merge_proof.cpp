#include "core/scheduler/merge_proof.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <ranges>
#include <system_error>
#include <utility>

#include "core/scheduler/coverage_stage.h"
#include "core/scheduler/fanout.h"
#include "core/scheduler/goal_verify.h"
#include "core/scheduler/journal.h"
#include "core/scheduler/merge_resume.h"
#include "core/scheduler/profile.h"
#include "core/scheduler/proof_phase.h"
#include "core/scheduler/proof_telemetry.h"
#include "core/scheduler/proof_tree.h"
#include "core/scheduler/ref_files.h"
#include "core/scheduler/review_stage.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/session_drive.h"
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

constexpr std::size_t kConflictDiffLines = 200;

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
    // files only, the guard's own status would have listed nothing. (A submodule with
    // untracked files in it is listed as changed here only, and goes to the guard.)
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

bool rebase_in_progress(const std::filesystem::path& worktree, std::stop_token stop) {
    for (const char* name : {"rebase-merge", "rebase-apply"}) {
        auto printed = run_git(worktree.string(), {"rev-parse", "--git-path", name}, stop);
        if (!printed) continue;
        std::filesystem::path path(*printed);
        if (!printed->starts_with("/")) path = worktree / path;
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return true;
    }
    return false;
}

std::string conflict_text(std::string_view names, std::string_view diff) {
    std::string kept;
    std::size_t lines = 0;
    std::size_t start = 0;
    while (lines < kConflictDiffLines) {
        const std::size_t end = diff.find('\n', start);
        if (lines > 0) kept += '\n';
        kept += diff.substr(start, end == std::string_view::npos ? diff.npos : end - start);
        ++lines;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return fmt::format("конфликтные файлы:\n{}\n\nдифф конфликтов (усечён):\n{}", names, kept);
}

RebaseResult rebase_onto_main(const std::filesystem::path& worktree, std::string_view base_branch,
                              std::stop_token stop) {
    const std::string dir = worktree.string();
    // git's automatic maintenance is left to the repository's other commands (each commit an
    // agent makes weighs it): here it would only hold up the proof.
    auto rebased =
        run_git(dir, {"-c", "maintenance.auto=false", "rebase", std::string(base_branch)}, stop);
    if (rebased) return {};
    if (!rebase_in_progress(worktree, stop)) {
        return {RebaseResult::Kind::Failed, std::move(rebased.error())};
    }
    // Only unmerged paths make a conflict a fix session can resolve; a rebase stopped by
    // anything else (no committer identity, a hook) is git's failure, and the branch goes
    // back to where it was.
    const std::string names =
        run_git(dir, {"diff", "--name-only", "--diff-filter=U"}, stop).value_or("");
    if (names.empty()) {
        (void)run_git(dir, {"rebase", "--abort"}, stop);
        return {RebaseResult::Kind::Failed, std::move(rebased.error())};
    }
    // git's own conflict of the bytes: a text conversion or an external diff program the
    // repository names would run under the daemon and stand in the prompt for the conflict.
    const std::string diff =
        run_git(dir, {"diff", "--no-ext-diff", "--no-textconv", "--diff-filter=U"}, stop)
            .value_or("");
    return {RebaseResult::Kind::Conflict, conflict_text(names, diff)};
}

std::string merge_fix_prompt(std::string_view base_branch, std::string_view issue,
                             std::string_view conflict) {
    return fmt::format(
        "В этом рабочем дереве идёт `git rebase {0}` с конфликтами по задаче {1}.\n"
        "Разреши конфликты по смыслу задачи: правь конфликтные файлы (убери маркеры <<<<<<< / "
        "======= / >>>>>>>), `git add` разрешённые файлы и доведи `git rebase --continue` до "
        "конца (повторяй разрешение для всех шагов rebase).\n"
        "НЕ делай `git rebase --abort` и не переписывай смысл чужих коммитов из {0}.\n"
        "\n"
        "{2}",
        base_branch, issue, conflict);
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

std::expected<MergeOutcome, SchedulerError> run_merge_proof(RunnerContext& context,
                                                            VerifyBoard& board,
                                                            GoalProgress& progress,
                                                            const MergeProofItem& item) {
    const std::string& issue = item.issue;
    const std::filesystem::path base = repo_checkout_path(context, item.repo);
    const std::string base_dir = base.string();
    const std::string wt_dir = item.worktree.string();
    const std::string branch = "kivo/" + worktree_key_for(context, issue);
    const std::string key = session_key_for(context, issue);
    const std::stop_token stop = context.stop;
    const util::Clock& clock = *context.clock;
    post_wave_event(context, key, "merge",
                    "Merge-proof: fresh rebase → verify → ff-merge → tree equality");

    auto lock = merge_lock_for(base).acquire(stop);
    if (!lock) return run_stopped();

    // A step cut short by the run's stop is no finding about the work item.
    auto escalate = [&](std::string reason) -> std::expected<MergeOutcome, SchedulerError> {
        if (stop.stop_requested()) {
            return run_stopped();
        }
        return MergeOutcome::escalated(merge_escalation(context, issue, std::move(reason)));
    };
    // Every phase change and every driven session's end is shown to the operator at once.
    auto publish = [&] { publish_goal_status(context, progress, {}, std::nullopt); };
    // The verification proves a commit, and only that commit reaches the base: a tree whose
    // tracked files differ from it, or a HEAD off the issue's branch that the branch cannot take,
    // is no tree to prove. The issue goes back for a fix with the reason, before anything runs.
    // Why a tree is not proved: refused back to a fix, or escalated when git cannot tell
    // where its HEAD is.
    struct TreeEnd {
        bool unreadable = false;
        std::string reason;
    };
    auto end_with = [&](TreeEnd end) -> std::expected<MergeOutcome, SchedulerError> {
        if (end.unreadable) {
            return escalate(fmt::format(texts::kIssueBranchUnread, shown(end.reason)));
        }
        if (stop.stop_requested()) return run_stopped();
        return MergeOutcome::refused(std::move(end.reason));
    };
    // A clean guard's dirty answer: the paths `status` lists, or those a status reads now.
    auto uncommitted = [&](const std::optional<verify::TreeStatus>& status) {
        return TreeEnd{.reason = uncommitted_refusal_of(status, item.worktree, stop)};
    };
    // HEAD on the issue's branch, where the branch can take it; the end of the proof otherwise.
    auto off_issue_branch = [&]() -> std::optional<TreeEnd> {
        const BranchCheck check = keep_head_on_branch(item.worktree, branch, stop);
        switch (check.kind) {
            case BranchCheck::Kind::OnBranch:
                return std::nullopt;
            case BranchCheck::Kind::Taken:
                record_branch_taken(context, issue, branch, check);
                return std::nullopt;
            case BranchCheck::Kind::Refused:
                return TreeEnd{.reason = check.reason};
            case BranchCheck::Kind::Failed:
                break;
        }
        return TreeEnd{.unreadable = true, .reason = check.reason};
    };
    auto phase = [&](std::string_view name, bool open) {
        if (open) {
            open_proof_phase(progress.proof_phases, issue, name, util::now_epoch_ms(clock));
        } else {
            finish_proof_phase(progress.proof_phases, issue, name, util::now_epoch_ms(clock));
        }
        publish();
    };

    // The base's branch and the worktree's guard read two trees that do not wait for each
    // other; their answers are taken in this order.
    std::expected<std::string, std::string> head;
    GuardReading reading;
    util::side_by_side({
        [&] {
            if (auto branch = head_branch_from_files(base_dir)) {
                head = std::move(*branch);
            } else {
                head = run_git(base_dir, {"rev-parse", "--abbrev-ref", "HEAD"}, stop);
            }
        },
        [&] { reading = clean_tree_guard_listing_untracked(item.worktree, stop); },
    });
    if (!head) return escalate(fmt::format("base-чекаут не читается: {}", shown(head.error())));
    if (*head != "main" && *head != "master") {
        return escalate(
            fmt::format("base-чекаут не на main (HEAD={}) — merge отменён, ветка {} осталась",
                        shown(*head), branch));
    }
    const std::string base_branch = *head;

    std::expected<bool, std::string> clean = std::move(reading.clean);
    if (!clean) return escalate(fmt::format("clean guard упал: {}", shown(clean.error())));
    if (!*clean) return end_with(uncommitted(reading.status));
    if (auto end = off_issue_branch()) return end_with(std::move(*end));

    const std::optional<std::string> anchor = submodule_anchor(item.worktree, stop);
    RebaseResult rebase = rebase_onto_main(item.worktree, base_branch, stop);
    if (rebase.kind == RebaseResult::Kind::Failed) {
        return escalate(fmt::format("rebase упал: {}", shown(rebase.text)));
    }
    if (rebase.kind == RebaseResult::Kind::Conflict) {
        const std::uint32_t rounds = std::max<std::uint32_t>(context.fix_cap, 1);
        std::optional<std::string> give_up;
        for (std::uint32_t round = 1; round <= rounds; ++round) {
            post_wave_event(context, key, "merge-fix",
                            fmt::format("Merge-конфликт: fix-сессия разрешает rebase, раунд {}/{}",
                                        round, rounds));
            record_journal(context, "merge-conflict",
                           fmt::format("{}: rebase-конфликт с {} (раунд {}/{})", issue, base_branch,
                                       round, rounds));
            auto fix = run_session_to_end(context, key + ":merge-fix",
                                          merge_fix_prompt(base_branch, issue, rebase.text), issue,
                                          item.repo, item.worktree);
            if (!fix) return std::unexpected(fix.error());
            publish();
            if (!finished_turn(fix->state)) {
                record_journal(context, "merge-fix-incomplete",
                               fmt::format("{}: fix-сессия merge-конфликта не доиграла ({})", issue,
                                           session_end_text(fix->state)));
            }
            if (!rebase_in_progress(item.worktree, stop)) {
                record_journal(
                    context, "merge-conflict-resolved",
                    fmt::format("{}: rebase доведён fix-сессией (раунд {})", issue, round));
                break;
            }
            (void)run_git(wt_dir, {"rebase", "--abort"}, stop);
            if (round == rounds) {
                give_up = fmt::format("rebase-конфликт с {} не разрулен за {} fix-попыток",
                                      base_branch, rounds);
                break;
            }
            rebase = rebase_onto_main(item.worktree, base_branch, stop);
            if (rebase.kind == RebaseResult::Kind::Failed) {
                give_up = fmt::format("rebase упал в конфликт-петле: {}", shown(rebase.text));
                break;
            }
            if (rebase.kind == RebaseResult::Kind::Clean) break;
        }
        if (give_up) {
            (void)run_git(wt_dir, {"rebase", "--abort"}, stop);
            return escalate(std::move(*give_up));
        }
    }
    // The rebase moved the submodules' pointers, not the submodules.
    if (auto moved = follow_submodules(item.worktree, base, anchor, /*populate=*/true, stop);
        !moved) {
        return escalate(fmt::format(texts::kSubmoduleAfterRebase, moved.error().path,
                                    shown(moved.error().reason)));
    }

    // The post-rebase profile's diff is read beside the guard, and taken only once the guard
    // has passed.
    ProfileSelection post;
    util::side_by_side({
        [&] { clean = clean_tree_guard(item.worktree, stop); },
        [&] {
            post = measure_diff_profile(context, item.repo, item.worktree, item.declared,
                                        "post-rebase manifest не читается — full fallback: ",
                                        "post-rebase diff не читается — full fallback");
        },
    });
    if (!clean) return escalate(fmt::format("clean guard упал: {}", shown(clean.error())));
    if (!*clean) return end_with(uncommitted(std::nullopt));

    VerifyProfile working = stronger_profile(item.profile, post.profile);
    std::vector<std::string> tests = item.nominated_tests;

    // Coverage of an escalated proof: none to go on, or the outcome that ends the proof.
    auto coverage = [&]() -> std::optional<std::expected<MergeOutcome, SchedulerError>> {
        phase("coverage", true);
        auto judged = run_coverage_stage(context, issue, item.repo, item.worktree);
        phase("coverage", false);
        if (!judged) return std::unexpected(judged.error());
        if (judged->kind == CoverageOutcome::Kind::Escalate) {
            record_journal(context, "profile-escalate-coverage-error",
                           fmt::format("{}: {}", issue, judged->reason));
            return MergeOutcome::coverage_escalated(std::move(judged->reason));
        }
        tests = judged->tests;
        return std::nullopt;
    };

    if (working != item.profile) {
        const std::string_view label = verify::verify_profile_name(working);
        record_proof_profile(progress.proof_issues, issue, label,
                             fmt::format("post-rebase escalation: {}", post.reason));
        post_wave_event(context, key, "profile-escalate",
                        fmt::format("Proof-профиль усилен {} → {} после fresh rebase",
                                    verify::verify_profile_name(item.profile), label));
        phase("review", true);
        auto reviewed = run_review_stage(context, issue, item.repo, item.worktree);
        phase("review", false);
        if (!reviewed) return std::unexpected(reviewed.error());
        if (*reviewed) add_review_notice(progress.escalations, issue, std::move(**reviewed));
        if (working == VerifyProfile::full) {
            if (auto ended = coverage()) return std::move(*ended);
        }
        clean = clean_tree_guard(item.worktree, stop);
        if (!clean) {
            return escalate(fmt::format("post-escalation clean guard: {}", shown(clean.error())));
        }
        if (!*clean) return end_with(uncommitted(std::nullopt));

        const VerifyProfile p2 = profile_after_review_fix(context, progress, issue, item.repo,
                                                          item.worktree, item.declared, working);
        if (p2 != working) {
            if (p2 == VerifyProfile::full) {
                if (auto ended = coverage()) return std::move(*ended);
            }
            working = p2;
        }
        clean = clean_tree_guard(item.worktree, stop);
        if (!clean)
            return escalate(fmt::format("final proof clean guard: {}", shown(clean.error())));
        if (!*clean) return end_with(uncommitted(std::nullopt));
    }

    // The authoritative verification, under the process-wide permit.
    phase("merge", false);
    phase("verify", true);
    std::optional<VerifyVerdict> verdict;
    verify::ReadBeforeVerify before;
    verify::ReadAfterVerify after;
    std::optional<TreeEnd> tree_end;
    {
        util::merge_waiters().fetch_add(1);
        auto permit = util::verify_semaphore().acquire(stop);
        util::merge_waiters().fetch_sub(1);
        if (!permit) {
            if (permit.error() == util::WaitError::closed)
                util::fatal("verify-семафор не закрывается");
            return run_stopped();
        }
        // The tree is judged as it is once the permit is held: the wait for it may be long, and
        // anything may have worked in the worktree meanwhile. The verification's first reads of
        // the worktree and of the base run beside this guard; only reads of git run in either
        // between these and the verification (the base moves only by this thread, which holds
        // its merge lock, and a branch take-over moves no file).
        const std::optional<std::filesystem::path> trusted =
            verify::verified_repo_dir(board, item.repo);
        util::side_by_side({
            [&] { reading = clean_tree_guard_listing_untracked(item.worktree, stop); },
            [&] {
                // A repository name the verification refuses needs neither read.
                if (!trusted) return;
                // With the base's HEAD plain in its files, its tree comes with the worktree's.
                verify::RunTreeAndBase read = verify::read_run_tree_and_base(
                    item.worktree, *trusted, head_commit_from_files(trusted->native()), stop);
                before.run_tree = std::move(read.run_tree);
                before.base_ids = std::move(read.base_ids);
            },
        });
        clean = std::move(reading.clean);
        if (clean) tree_end = *clean ? off_issue_branch() : uncommitted(reading.status);
        if (clean && !tree_end) {
            // What the verification sees of the tree is this status: its untracked files are
            // set aside for the run.
            before.status = std::move(reading.status);
            verdict = within_verify_timeout(context.verify_timeout, stop, [&](std::stop_token cut) {
                return verify::verify_profile(board, item.issue, item.repo, item.worktree, tests,
                                              working, std::move(cut), before, &after);
            });
        }
        if (stop.stop_requested()) {
            return run_stopped();
        }
        if (clean && !tree_end && !verdict) {
            record_journal(context, "verify-timeout",
                           fmt::format("{}: authoritative verify завис дольше {}s — ERROR", issue,
                                       context.verify_timeout->count()));
            verdict = VerifyVerdict::Error;
        }
    }
    if (auto status = proof_cache_status(board, issue)) {
        set_proof_cache_status(progress.proof_issues, issue, *status);
    }
    phase("verify", false);
    phase("merge", true);
    if (!clean) return escalate(fmt::format("clean guard упал: {}", shown(clean.error())));
    if (tree_end) return end_with(std::move(*tree_end));

    if (*verdict != VerifyVerdict::Pass) {
        const VerifyVerdict published =
            verify::publish_verify_verdict(board, issue, item.repo, *verdict, stop);
        post_wave_event(context, key, "merge-fail",
                        "Authoritative verify не дал PASS — merge отменён");
        record_journal(context, "merge-verify-fail",
                       fmt::format("{}: authoritative verify {} — merge не выполнен", issue,
                                   verify::verify_verdict_name(published)));
        return MergeOutcome::not_passed(published);
    }

    // After the verification the worktree's guard and ids and the base's branch and guard are
    // read at once; their answers are taken in the order the checks have always run.
    std::expected<std::vector<std::string>, std::string> ids;
    BaseCheckout now;
    util::side_by_side({
        [&] {
            // The verification's own last status is the guard's first, with nothing run in the
            // worktree since.
            clean = after.tracked_clean ? std::expected<bool, std::string>(true)
                                        : clean_tree_guard(item.worktree, stop);
        },
        [&] {
            // A commit's tree never changes: while the worktree's HEAD is still the commit the
            // verification's own read named, that read's tree is its tree.
            if (before.run_tree && head_commit_from_files(wt_dir) == before.run_tree->commit) {
                ids = std::vector<std::string>{before.run_tree->tree, before.run_tree->commit};
            } else {
                ids = rev_parse_each(wt_dir, {"HEAD^{tree}", "HEAD"}, stop);
            }
        },
        [&] { now = read_base_checkout(base, stop); },
    });
    if (!clean) return escalate(fmt::format("clean guard упал: {}", shown(clean.error())));
    if (!*clean) {
        return escalate("verifier оставил staged/unstaged tracked state — PASS не публикуется");
    }
    // The commit is journalled before the base moves, so that a run cut off between the
    // fast-forward and the publication leaves what a later run needs to finish it.
    if (!ids) {
        return escalate(fmt::format("tree проверенной ветки не читается: {}", shown(ids.error())));
    }
    const std::string verified = std::move((*ids)[0]);
    const std::string verified_commit = std::move((*ids)[1]);
    // The verification proved the commit read before it ran: a suite that committed in the
    // worktree left a commit no proof covers.
    if (before.run_tree &&
        (verified != before.run_tree->tree || verified_commit != before.run_tree->commit)) {
        return escalate(
            fmt::format(texts::kTreeMovedDuringVerify, before.run_tree->tree, verified));
    }
    if (now.branch != base_branch) {
        return escalate(fmt::format("base HEAD сменил ветку {} → {} после verify", base_branch,
                                    shown(now.branch)));
    }
    clean =
        now.found_clean ? std::expected<bool, std::string>(true) : tracked_diffs_clean(base, stop);
    if (!clean) return escalate(fmt::format("base clean guard упал: {}", shown(clean.error())));
    if (!*clean) {
        return escalate("base-чекаут содержит staged/unstaged tracked state — merge отменён");
    }
    record_fast_forward(context, MergeRecord{.issue = issue,
                                             .repo = item.repo,
                                             .branch = branch,
                                             .base_branch = base_branch,
                                             .commit = verified_commit});
    // The base goes to the verified commit by its id: a branch name may point elsewhere by
    // now. A fast-forward writes no object: git's automatic maintenance after it would only
    // weigh again what the commands that wrote the branch's objects weighed. It is not cut by
    // the run's stop nor the daemon's shutdown: it is short, and cut between writing the
    // checkout and moving the branch it would leave the shared checkout half merged for every
    // later merge.
    const std::optional<std::string> base_anchor = submodule_anchor(base, stop);
    auto merged = run_git(base_dir,
                          {"-c", "maintenance.auto=false", "merge", "--ff-only", verified_commit});
    if (!merged) {
        return escalate(fmt::format("ff-merge отказ после proof (main мог сдвинуться): {}",
                                    shown(merged.error())));
    }
    // A commit's tree never changes: when the base's HEAD is now the verified commit, the merged
    // tree is the verified one.
    std::expected<std::string, std::string> merged_tree = verified;
    if (head_commit_from_files(base_dir) != verified_commit) {
        merged_tree = run_git(base_dir, {"rev-parse", "HEAD^{tree}"}, stop);
    }
    if (!merged_tree) {
        return escalate(
            fmt::format("tree main после merge не читается: {}", shown(merged_tree.error())));
    }
    if (*merged_tree != verified) {
        return escalate(fmt::format("tree mismatch после ff-merge: verified={}, merged={}",
                                    verified, *merged_tree));
    }

    // The fast-forward moved the base's submodule pointers, not the submodules the operator
    // has checked out: they follow, a commit made in the worktree's clone fetched from there
    // before the worktree goes. The merge stands either way.
    follow_submodules_or_tell(context, issue,
                              {.dir = base,
                               .source_checkout = item.worktree,
                               .anchor = base_anchor,
                               .populate = false,
                               .left = texts::kBaseSubmoduleLeft});

    switch (publish_merged_pass(context, board, issue, item.repo)) {
        case MergedPublication::published:
            break;
        case MergedPublication::stopped:
            return run_stopped();
        case MergedPublication::unpublished: {
            // The work is on the base branch: no merge conflict, a publication to finish by
            // hand, told with the tracker's own words.
            std::string reason =
                record_publish_failed(context, board, issue, texts::kMergedButUnpublished);
            post_merge_escalation(context, issue, reason);
            return MergeOutcome::escalated(std::move(reason));
        }
    }
    post_wave_event(
        context, key, "merge-pass",
        fmt::format("Merge-proof: {} влита в {}, tree equality PASS", branch, base_branch));
    record_journal(
        context, "merge-pass",
        fmt::format("{}: {} влита в {}, tree={}", issue, branch, base_branch, *merged_tree));
    return MergeOutcome::merged();
}

}  // namespace kivo_core::scheduler
