#include "core/scheduler/coverage_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/scheduler/journal.h"
#include "core/scheduler/proof_tree.h"
#include "core/scheduler/session_drive.h"
#include "core/scheduler/stage_prompts.h"
#include "core/scheduler/wave_events.h"
#include "core/store/session_spec.h"
#include "core/util/json_record.h"
#include "core/util/redact.h"
#include "core/util/text.h"
#include "core/verify/git.h"
#include "core/verify/run_git.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kCovered = "covered";
constexpr std::string_view kGaps = "gaps";
constexpr std::size_t kMaxTestNameBytes = 256;
// What of the judge's own words a journal row or an escalation reason keeps: the end, as of
// a reviewer's findings.
constexpr std::size_t kJudgeTextBytes = 16384;

// Journal kinds and messages.
constexpr std::string_view kCoverageCovered = "coverage-covered";
constexpr std::string_view kCoverageFiltered = "coverage-nominations-filtered";
constexpr std::string_view kCoverageGaps = "coverage-gaps";
constexpr std::string_view kCoverageFixIncomplete = "coverage-fix-incomplete";
constexpr std::string_view kCoverageCap = "coverage-cap";
constexpr std::string_view kCoverageError = "coverage-error";
constexpr std::string_view kCoverageJudgeReset = "coverage-judge-reset";

// (issue, round, accepted names joined by ", ")
constexpr std::string_view kCoveredText =
    "{}: покрытие подтверждено (раунд {}), номинировано: [{}]";
// (issue, filtered names joined by ", ")
constexpr std::string_view kFilteredText =
    "{}: отфильтрованы номинации не в формате single_test-раннера: [{}]";
// (issue, round, gap text)
constexpr std::string_view kGapsText = "{}: дыры покрытия (раунд {}): {}";
// (issue, end state in debug form)
constexpr std::string_view kFixIncompleteText = "{}: фикс-сессия покрытия не доиграла ({})";
// (issue)
constexpr std::string_view kJudgeResetText =
    "{}: судья оставил изменения отслеживаемых файлов — откачены к коммиту";
// (issue, the branch)
constexpr std::string_view kJudgeHeadBackText =
    "{}: судья оставил HEAD вне ветки {} — worktree возвращён на неё";
// (issue, reason): the cap's and the judge's errors
constexpr std::string_view kIssueReason = "{}: {}";
// (cap)
constexpr std::string_view kCapReason = "cap {} фиксов покрытия исчерпан — дыры не закрыты";

// (the cap reason, the gaps left as the fix session would get them)
constexpr std::string_view kCapGapsReason = "{}:\n{}";

// The judge's unusable verdicts.
constexpr std::string_view kJudgeUnfinished = "судья не доиграл за cap ожидания";
constexpr std::string_view kJudgeSilent = "нет result-текста судьи (лента недоступна)";
constexpr std::string_view kJudgeUnparsable = "отчёт судьи не парсится (не JSON по контракту)";
// (the report's value, the understood version)
constexpr std::string_view kJudgeSchema = "незнакомая schema_version {} (судья понимает {})";
// (the report's value)
constexpr std::string_view kJudgeStatus = "неизвестный status {} (контракт: covered|gaps)";
// (the report's value, the judged key)
constexpr std::string_view kJudgeIssue = "отчёт о чужой issue {} (судили {})";

constexpr std::string_view kNoGapsNamed =
    "судья не назвал конкретных дыр — перепроверь покрытие AC";

// Wave events: (round, judges at most) under "coverage"; the fix under "coverage-fix".
constexpr std::string_view kJudgeStage = "coverage";
constexpr std::string_view kJudgeEvent = "Coverage-судья: проверка {}/{} — покрытие AC тестами";
constexpr std::string_view kFixStage = "coverage-fix";
constexpr std::string_view kFixEvent = "Судья нашёл дыры покрытия — фикс-сессия дописывает тесты";
constexpr std::string_view kCoveredNote = "Покрытие подтверждено — к детерминированному прогону";
constexpr std::string_view kAllFilteredNote =
    "Покрытие подтверждено; номинации не в формате раннера — red-on-revert будет пропущен";
constexpr std::string_view kBrokenNote = "Coverage-судья сломан — эскалация";
constexpr std::string_view kCapNote = "Cap раундов покрытия исчерпан — эскалация";

// The judge's words as they may be stored: bounded, and the notice instead when any of them
// may quote a credential.
std::string judge_text(std::string_view text) {
    return util::redact_keep_tail(text, util::kCheckDetailsHiddenNotice, kJudgeTextBytes);
}

std::string joined(const std::vector<std::string>& names) {
    return judge_text(fmt::format("{}", fmt::join(names, ", ")));
}

bool is_test_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == ':' || c == '_';
}

std::optional<CoverageReport> read_report(std::string_view text) {
    auto report = util::json::from_text<CoverageReport>(text);
    if (!report) return std::nullopt;
    return std::move(*report);
}

// The gap text handed to the fix session: one "- " line per finding.
std::string gap_text(const std::vector<std::string>& findings) {
    if (findings.empty()) return std::string(kNoGapsNamed);
    return fmt::format("- {}", fmt::join(findings, "\n- "));
}

// The judge's session: its own prompt without the ship-control ending, the judge model, and
// nothing else the executor's sessions carry.
store::SessionSpec judge_spec(const RunnerContext& context, std::string key, std::string_view issue,
                              const std::filesystem::path& worktree) {
    store::SessionSpec spec;
    spec.key = std::move(key);
    spec.dir = worktree;
    spec.prompt = coverage_judge_prompt(issue);
    spec.permission_prompt_tool = "stdio";
    spec.model = context.judge_model;
    return spec;
}

// The judge's report, or the text of why it cannot be used. Only a result stored after this
// round's spawn counts: the judge's key is the same in every round.
std::expected<CoverageReport, std::string> judge_report(const RunnerContext& context,
                                                        std::string_view key,
                                                        const DrivenSession& judged,
                                                        std::string_view issue) {
    if (!judged.state) return std::unexpected(std::string(kJudgeUnfinished));
    std::optional<std::string> answer;
    if (context.store) {
        answer = last_result_text(*context.store, context.run_id, key, judged.after_seq);
    }
    if (!answer) return std::unexpected(std::string(kJudgeSilent));
    return coverage_verdict(*answer, issue);
}

}  // namespace

bool is_single_test_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxTestNameBytes) return false;
    if (name.front() == '.' || name.front() == ':') return false;
    return std::ranges::all_of(name, is_test_name_byte);
}

std::expected<CoverageReport, std::string> coverage_verdict(std::string_view answer,
                                                            std::string_view issue) {
    const std::string_view trimmed = util::trim(answer);
    std::optional<CoverageReport> report = read_report(trimmed);
    if (!report) {
        const std::size_t open = trimmed.find('{');
        const std::size_t close = trimmed.rfind('}');
        if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
            report = read_report(trimmed.substr(open, close - open + 1));
        }
    }
    if (!report) return std::unexpected(std::string(kJudgeUnparsable));
    if (report->schema_version != kCoverageSchemaVersion) {
        return std::unexpected(fmt::format(kJudgeSchema, judge_text(report->schema_version),
                                           kCoverageSchemaVersion));
    }
    if (report->status != kCovered && report->status != kGaps) {
        return std::unexpected(fmt::format(kJudgeStatus, judge_text(report->status)));
    }
    if (report->issue != issue)
        return std::unexpected(fmt::format(kJudgeIssue, judge_text(report->issue), issue));
    return std::move(*report);
}

std::string coverage_judge_prompt(std::string_view issue) {
    // Both templates take the same arguments and name them by index.
    return fmt::format("{}\n{}\n{}",
                       fmt::format(prompts::kCoverageJudgeTask, issue, prompts::kProbeEditGuard,
                                   kCoverageSchemaVersion),
                       fmt::format(prompts::kCoverageJudgeExample, issue, prompts::kProbeEditGuard,
                                   kCoverageSchemaVersion),
                       prompts::kCoverageJudgeStatusLine);
}

std::string coverage_fix_prompt(std::string_view issue, std::string_view gaps) {
    return fmt::format("{}{}{}", fmt::format(prompts::kCoverageFix, issue),
                       prompts::kFindingsSeparator, gaps);
}

std::expected<CoverageOutcome, SchedulerError> run_coverage_stage(
    RunnerContext& context, std::string_view issue, std::string_view repo,
    const std::filesystem::path& worktree) {
    if (!context.coverage_enabled) return CoverageOutcome::covered({});

    const std::uint32_t cap = std::max<std::uint32_t>(context.fix_cap, 1);
    const std::uint32_t judges = cap + 1;
    const std::string key = session_key_for(context, issue);
    const std::string judge_key = fmt::format("{}:coverage", key);
    const std::string fix_key = fmt::format("{}:coverage-fix", key);

    for (std::uint32_t round = 1; round <= judges; ++round) {
        post_wave_event(context, key, kJudgeStage, fmt::format(kJudgeEvent, round, judges));
        const bool clean_before = verify::status_finds_tracked_clean(worktree, context.stop);
        const std::optional<std::string> branch =
            clean_before ? head_branch(worktree, context.stop) : std::nullopt;
        auto judged =
            drive_session(context, judge_spec(context, judge_key, issue, worktree), issue, repo);
        if (!judged) return std::unexpected(std::move(judged.error()));
        if (context.stop.stop_requested()) return run_stopped();
        // The judge only reads, and that takes in where HEAD is: a judge that looked at another
        // commit (the base, to see the tests without the change) and stayed there would have
        // the proof refused for a HEAD off the issue's branch. The tree goes back to the branch
        // it was on, with its files; a commit the judge made off it is left behind.
        if (branch && head_branch(worktree, context.stop) != branch &&
            !context.stop.stop_requested() &&
            run_git(worktree.string(), {"checkout", "-q", "-f", *branch, "--"}, context.stop)) {
            record_journal(context, kCoverageJudgeReset,
                           fmt::format(kJudgeHeadBackText, issue, *branch));
        }
        // Likewise a change of tracked files it left on a tree that had none (a probe edit it did
        // not take back, a file its test run rewrote) is undone, so that nothing it writes
        // refuses the proof. Untracked files it leaves are set aside by the verification.
        if (clean_before && !verify::status_finds_tracked_clean(worktree, context.stop) &&
            !context.stop.stop_requested()) {
            verify::git_reset_hard(worktree);
            record_journal(context, kCoverageJudgeReset, fmt::format(kJudgeResetText, issue));
        }

        auto report = judge_report(context, judge_key, *judged, issue);
        if (!report) {
            record_journal(context, kCoverageError,
                           fmt::format(kIssueReason, issue, report.error()));
            post_wave_note(context, key, kBrokenNote);
            return CoverageOutcome::escalate(std::move(report.error()));
        }

        if (report->status == kCovered) {
            std::vector<std::string> accepted;
            std::vector<std::string> filtered;
            for (std::string& name : report->nominated_tests) {
                (is_single_test_name(name) ? accepted : filtered).push_back(std::move(name));
            }
            if (!filtered.empty()) {
                record_journal(context, kCoverageFiltered,
                               fmt::format(kFilteredText, issue, joined(filtered)));
                if (accepted.empty()) post_wave_note(context, key, kAllFilteredNote);
            }
            record_journal(context, kCoverageCovered,
                           fmt::format(kCoveredText, issue, round, joined(accepted)));
            post_wave_note(context, key, kCoveredNote);
            return CoverageOutcome::covered(std::move(accepted));
        }

        if (round > cap) {
            const std::string reason = fmt::format(kCapReason, cap);
            record_journal(context, kCoverageCap, fmt::format(kIssueReason, issue, reason));
            post_wave_note(context, key, kCapNote);
            // The person the item goes to is told which gaps are left.
            return CoverageOutcome::escalate(
                fmt::format(kCapGapsReason, reason, judge_text(gap_text(report->findings))));
        }

        // The fix session gets every gap; the journal what of them may be stored.
        const std::string gaps = gap_text(report->findings);
        record_journal(context, kCoverageGaps,
                       fmt::format(kGapsText, issue, round, judge_text(gaps)));
        post_wave_event(context, key, kFixStage, kFixEvent);
        auto fixed = run_session_to_end(context, fix_key, coverage_fix_prompt(issue, gaps), issue,
                                        repo, worktree);
        if (!fixed) return std::unexpected(std::move(fixed.error()));
        if (context.stop.stop_requested()) return run_stopped();
        if (!finished_turn(fixed->state)) {
            record_journal(context, kCoverageFixIncomplete,
                           fmt::format(kFixIncompleteText, issue, session_end_text(fixed->state)));
        }
    }
    // Every round ends in one of the returns above: the last one at the latest, by the cap.
    return CoverageOutcome::escalate(fmt::format(kCapReason, cap));
}

}  // namespace kivo_core::scheduler
