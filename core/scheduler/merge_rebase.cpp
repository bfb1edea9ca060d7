/*
 * Replays a work item's branch onto the base branch with git and turns a conflict that stops the
 * replay into text a fix session can act on. The rebase step sorts git's outcome into clean,
 * failed or conflict, and for a conflict gathers file names, submodule pointers and a shortened
 * diff into one string. The fix loop expects a rebase already stopped on that string: it runs a
 * session, checks the worktree for leftover rebase state, and otherwise aborts and rebases again
 * for the next round. The state shared between rounds is the worktree itself, so the abort has to
 * come before each new rebase.
 */
#include "core/scheduler/merge_rebase.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/scheduler/fanout.h"
#include "core/scheduler/journal.h"
#include "core/scheduler/session_drive.h"
#include "core/scheduler/status_publish.h"
#include "core/scheduler/submodules.h"
#include "core/scheduler/wave_events.h"
#include "core/util/log.h"
#include "core/util/redact.h"
#include "core/verify/run_git.h"

namespace kivo_core::scheduler {

namespace {

// Caps the diff part of the conflict text, and so the size of the prompt built from it; the file
// names and submodule pointers are not cut.
constexpr std::size_t kConflictDiffLines = 200;
constexpr std::string_view kTarget = "kivo_core::orchestrator::scheduler";

}  // namespace

// Git is asked for the location because in a linked worktree `.git` is a file and the rebase state
// lives elsewhere. A query that fails is skipped, so false also comes back when git answered
// neither of the two.
bool rebase_in_progress(const std::filesystem::path& worktree, std::stop_token stop) {
    for (const char* name : {"rebase-merge", "rebase-apply"}) {
        auto printed = run_git(worktree.string(), {"rev-parse", "--git-path", name}, stop);
        if (!printed) continue;
        std::filesystem::path path(*printed);
        // Git may print the path relative to the directory it ran in, which need not be this
        // process's own, so it is anchored to the worktree before the lookup.
        if (!printed->starts_with("/")) path = worktree / path;
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return true;
    }
    return false;
}

// A failed listing reads as an empty one, so the caller then sees no pointer conflicts rather than
// an error.
std::vector<PointerConflict> pointer_conflicts(const std::filesystem::path& dir,
                                               std::stop_token stop) {
    // "<mode> <object> <stage>\t<path>" a line, NUL-ended: a gitlink's mode is 160000.
    const std::string listed = run_git(dir.string(), {"ls-files", "-u", "-z"}, std::move(stop))
                                   .value_or("");
    std::vector<PointerConflict> out;
    std::size_t at = 0;
    while (at < listed.size()) {
        // An entry without a closing NUL ends at the end of the listing; `at` then lands past the
        // size and the loop stops.
        const std::size_t end = std::min(listed.find('\0', at), listed.size());
        const std::string_view entry(listed.data() + at, end - at);
        at = end + 1;
        const std::size_t tab = entry.find('\t');
        if (tab == std::string_view::npos || !entry.starts_with("160000 ")) continue;
        const std::string_view head = entry.substr(0, tab);
        const std::string path(entry.substr(tab + 1));
        const std::size_t last_space = head.rfind(' ');
        const std::string_view stage = head.substr(last_space + 1);
        // The 7 skips "160000 ". For "160000 ab12 2" the last space is at index 11, so the object
        // is the 4 characters from 7, "ab12", and the stage is "2".
        const std::string_view object = head.substr(7, last_space - 7);
        // The index lists the stages of one path next to each other, so comparing with the last
        // element is enough to gather them into one conflict.
        if (out.empty() || out.back().path != path) out.push_back({.path = path});
        // In a rebase stage 2 is the side being rebased onto and stage 3 the commit being
        // replayed. A side that has no such pointer leaves its field empty, which the conflict
        // text prints as "(нет)".
        if (stage == "2") out.back().base = object;
        if (stage == "3") out.back().issue = object;
    }
    return out;
}

// Builds the file part first and then one paragraph per pointer, with a blank line between parts.
std::string conflict_text(std::string_view names, std::string_view diff,
                          const std::vector<PointerConflict>& pointers) {
    std::string files;
    for (std::size_t start = 0; start < names.size();) {
        const std::size_t end = std::min(names.find('\n', start), names.size());
        const std::string_view name = names.substr(start, end - start);
        start = end + 1;
        // Submodule paths are dropped from the file list, since the instruction there is to remove
        // markers and a pointer has none.
        if (std::ranges::any_of(pointers, [&](const PointerConflict& p) { return p.path == name; })) {
            continue;
        }
        if (!files.empty()) files += '\n';
        files += name;
    }
    std::string out;
    // The file part is left out only when every conflicted name is a submodule pointer; with no
    // pointers it is written even for empty names.
    if (!files.empty() || pointers.empty()) {
        std::string kept;
        std::size_t lines = 0;
        std::size_t start = 0;
        // Copies whole lines without a trailing newline: a 250-line diff keeps its first 200, and
        // "a\nb" is kept entire, the loop ending when no further newline is found. `start` never
        // exceeds the diff's size, so `substr` stays in range.
        while (lines < kConflictDiffLines) {
            const std::size_t end = diff.find('\n', start);
            if (lines > 0) kept += '\n';
            kept += diff.substr(start, end == std::string_view::npos ? diff.npos : end - start);
            ++lines;
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        out = fmt::format(
            "конфликтные файлы (правь их: убери маркеры <<<<<<< / ======= / >>>>>>>):\n{}\n\n"
            "дифф конфликтов (усечён):\n{}",
            files, kept);
    }
    for (const PointerConflict& p : pointers) {
        if (!out.empty()) out += "\n\n";
        out += fmt::format(
            "конфликт указателя сабмодуля {0}: маркеров в нём нет — основная ветка записывает "
            "коммит {1}, коммит задачи — {2}; выбери один из двух (или слей их внутри сабмодуля и "
            "возьми коммит слияния): git -C {0} checkout <коммит>, затем git add {0}",
            p.path, p.base.empty() ? "(нет)" : p.base, p.issue.empty() ? "(нет)" : p.issue);
    }
    return out;
}

RebaseResult rebase_onto_main(const std::filesystem::path& worktree, std::string_view base_branch,
                              const std::filesystem::path& base_checkout, std::stop_token stop) {
    const std::string dir = worktree.string();
    // git's automatic maintenance is left to the repository's other commands (each commit an
    // agent makes weighs it): here it would only hold up the proof.
    auto rebased =
        run_git(dir, {"-c", "maintenance.auto=false", "rebase", std::string(base_branch)}, stop);
    // The default result is Clean with empty text.
    if (rebased) return {};
    // Git failed without leaving rebase state behind, so there is nothing to abort and its error
    // is passed on.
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
    // A submodule's pointer has no text to show; its two commits are named instead.
    std::vector<PointerConflict> pointers = pointer_conflicts(worktree, stop);
    // The base's commit of a pointer was made where the base is checked out, and the worktree's
    // clone of the submodule never had it: the session told to pick or merge it finds it there.
    for (const PointerConflict& p : pointers) {
        // A failed fetch is only logged: the conflict is still returned, with both commits named
        // in its text.
        if (auto held =
                fetch_submodule_commits(worktree, base_checkout, p.path, {p.base, p.issue}, stop);
            !held) {
            log::warn(kTarget, "коммит конфликта указателя не получен в сабмодуль worktree",
                      {{"dir", worktree.native()},
                       {"path", held.error().path},
                       {"e", held.error().reason}});
        }
    }
    std::vector<std::string> diff_args = {"diff", "--no-ext-diff", "--no-textconv",
                                          "--diff-filter=U"};
    // The pointers get their own paragraphs, so they are kept from using up the limited diff
    // lines.
    if (!pointers.empty()) diff_args.insert(diff_args.end(), {"--ignore-submodules=all"});
    const std::string diff = run_git(dir, diff_args, stop).value_or("");
    return {RebaseResult::Kind::Conflict, conflict_text(names, diff, pointers)};
}

std::string merge_fix_prompt(std::string_view base_branch, std::string_view issue,
                             std::string_view conflict) {
    return fmt::format(
        "В этом рабочем дереве идёт `git rebase {0}` с конфликтами по задаче {1}.\n"
        "Разреши конфликты по смыслу задачи — как, сказано ниже у каждого, — `git add` "
        "разрешённое и доведи `git rebase --continue` до конца (повторяй разрешение для всех "
        "шагов rebase).\n"
        "НЕ делай `git rebase --abort` и не переписывай смысл чужих коммитов из {0}.\n"
        "\n"
        "{2}",
        base_branch, issue, conflict);
}

std::expected<std::optional<std::string>, SchedulerError> fix_rebase_conflict(
    RunnerContext& context, GoalProgress& progress, std::string_view issue, std::string_view repo,
    const std::filesystem::path& worktree, std::string_view base_branch, std::string conflict) {
    const std::string key = session_key_for(context, issue);
    const std::string wt_dir = worktree.string();
    const std::stop_token stop = context.stop;
    // A cap of 0 still gives one round.
    const std::uint32_t rounds = std::max<std::uint32_t>(context.fix_cap, 1);
    std::optional<std::string> give_up;
    for (std::uint32_t round = 1; round <= rounds; ++round) {
        post_wave_event(
            context, key, "merge-fix",
            fmt::format("Merge-конфликт: fix-сессия разрешает rebase, раунд {}/{}", round, rounds));
        record_journal(context, "merge-conflict",
                       fmt::format("{}: rebase-конфликт с {} (раунд {}/{})", issue, base_branch,
                                   round, rounds));
        auto fix = run_session_to_end(context, key + ":merge-fix",
                                      merge_fix_prompt(base_branch, issue, conflict), issue, repo,
                                      worktree);
        // This return skips the aborts below, so the worktree stays as the session left it.
        if (!fix) return std::unexpected(fix.error());
        // Every driven session's end is shown to the operator at once.
        publish_goal_status(context, progress, {}, std::nullopt);
        // An unfinished turn is only journalled; whether the round succeeded is decided by the
        // rebase state checked next.
        if (!finished_turn(fix->state)) {
            record_journal(context, "merge-fix-incomplete",
                           fmt::format("{}: fix-сессия merge-конфликта не доиграла ({})", issue,
                                       session_end_text(fix->state)));
        }
        if (!rebase_in_progress(worktree, stop)) {
            record_journal(context, "merge-conflict-resolved",
                           fmt::format("{}: rebase доведён fix-сессией (раунд {})", issue, round));
            break;
        }
        (void)run_git(wt_dir, {"rebase", "--abort"}, stop);
        // No session is left to take another conflict, so the last round ends without a new
        // rebase. With a cap of 2, round 1 aborts and rebases again, round 2 aborts and gives up.
        if (round == rounds) {
            give_up = fmt::format("rebase-конфликт с {} не разрулен за {} fix-попыток", base_branch,
                                  rounds);
            break;
        }
        // The abort has put the branch back, so this replays it from the start and the next
        // session gets a conflict text made from the new stop, not the earlier one.
        RebaseResult rebase =
            rebase_onto_main(worktree, base_branch, repo_checkout_path(context, repo), stop);
        // A failure that is not a conflict ends the loop at once, even with rounds left, as a
        // session has nothing to resolve.
        if (rebase.kind == RebaseResult::Kind::Failed) {
            give_up =
                fmt::format("rebase упал в конфликт-петле: {}",
                            util::text_or_notice(rebase.text, util::kCheckDetailsHiddenNotice));
            break;
        }
        // The repeated rebase went through by itself; `give_up` stays empty and the caller gets
        // none.
        if (rebase.kind == RebaseResult::Kind::Clean) break;
        conflict = std::move(rebase.text);
    }
    // Both ways of giving up come here after an abort or with no rebase left, so this is a second
    // try in case the earlier abort failed. Its result is ignored because git reports an error
    // when no rebase is in progress.
    if (give_up) (void)run_git(wt_dir, {"rebase", "--abort"}, stop);
    return give_up;
}

}  // namespace kivo_core::scheduler
