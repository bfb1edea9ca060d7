/*
 * Drives an issue's committed diff through review rounds, where a reviewer's findings go to a fix
 * session and that session's answer goes back to the reviewer as context. Two values carry over
 * from round to round: the context text and the last known state of the checkout, whose
 * fingerprint shows whether a fix changed the code. The docs path tries one light review first and
 * falls through to the same rounds unless it comes back clean. After reviewer calls and state
 * reads the stop token is checked before anything is written, so a cut-off result leaves no
 * journal row.
 */
#include "core/scheduler/review_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/scheduler/fingerprint.h"
#include "core/scheduler/journal.h"
#include "core/scheduler/reviewer.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/session_drive.h"
#include "core/scheduler/stage_prompts.h"
#include "core/scheduler/wave_events.h"
#include "core/util/text.h"

namespace kivo_core::scheduler {

namespace {

// Journal kinds and messages of the rounds.
constexpr std::string_view kReviewClean = "review-clean";
constexpr std::string_view kReviewFindings = "review-findings";
constexpr std::string_view kReviewFixed = "review-fixed";
constexpr std::string_view kReviewFixIncomplete = "review-fix-incomplete";
constexpr std::string_view kReviewStalemate = "review-stalemate";
constexpr std::string_view kReviewCap = "review-cap";
constexpr std::string_view kReviewSkipped = "review-skipped-codex-unavailable";

// (issue, round)
constexpr std::string_view kCleanText = "{}: ревью чисто (раунд {}) — к verify";
// (issue, round, byte length of the findings)
constexpr std::string_view kFindingsText = "{}: находки ревью раунда {} ({} байт) — фикс-сессия";
// (issue)
constexpr std::string_view kFixedText = "{}: фикс-сессия доиграла";
// (issue, end state in debug form)
constexpr std::string_view kFixIncompleteText = "{}: фикс-сессия не доиграла ({})";
// (issue, round)
constexpr std::string_view kStalemateText =
    "{}: код не изменился за раунд {} при находках — claude wins";
// (issue, cap)
constexpr std::string_view kCapText = "{}: cap {} раундов дебатов исчерпан — к verify";
// (issue, reviewer error)
constexpr std::string_view kSkippedText = "{}: {}";

// Wave events: (round, cap) under "review"; the fix under "fix"; notes without a stage.
constexpr std::string_view kRoundStage = "review";
constexpr std::string_view kRoundEvent = "Ревью-этап: раунд {}/{} — codex ревьюит дифф";
constexpr std::string_view kFixStage = "fix";
constexpr std::string_view kFixEvent = "Ревью нашло проблемы — фикс-сессия";
constexpr std::string_view kCleanNote = "Ревью чисто (NO ISSUES FOUND) — к verify";
// (short reviewer error)
constexpr std::string_view kSkippedNote =
    "⚠ Ревью пропущено: codex недоступен ({}) — сразу к verify";
constexpr std::string_view kStalemateNote =
    "Stalemate: фиксы отклонены аргументом — claude wins, к verify";
constexpr std::string_view kCapNote = "Cap раундов ревью исчерпан — к verify";

// (end state in debug form): the fix session's answer when it left none.
constexpr std::string_view kNoAnswer = "Фикс-сессия отработала ({}); текст ответа недоступен.";
// (fix session's answer, the round's findings): what the next round's reviewer is told.
constexpr std::string_view kNextRoundContext = "{}\n\nНаходки прошлого раунда:\n{}";

// Limits the error text alone; the ellipsis added after a cut comes on top of it.
constexpr std::size_t kShortErrorBytes = 160;

// A stop that cut an await short ends the stage; nothing is written after it.
bool stopped(const RunnerContext& context) {
    return context.stop.stop_requested();
}

}  // namespace

// The findings go in as an argument, not as part of a format string, so braces in them reach the
// session unchanged.
std::string review_fix_prompt(std::string_view issue, std::string_view findings) {
    return fmt::format("{}{}{}", fmt::format(prompts::kReviewFix, issue, prompts::kProbeEditGuard),
                       prompts::kFindingsSeparator, findings);
}

// White space is collapsed before measuring, so an error that is long only by its line breaks and
// indentation is shown whole. The cut moves back to a character boundary to keep the UTF-8 valid.
std::string short_reviewer_error(std::string_view error) {
    std::string text = util::collapse_white_space(error);
    if (text.size() <= kShortErrorBytes) return text;
    text.resize(util::floor_char_boundary(text, kShortErrorBytes));
    text += util::kEllipsis;
    return text;
}

std::expected<ReviewNotice, SchedulerError> run_review_stage(RunnerContext& context,
                                                             std::string_view issue,
                                                             std::string_view repo,
                                                             const std::filesystem::path& worktree,
                                                             std::optional<std::string> head,
                                                             std::optional<ReviewState> state) {
    // Held for the whole stage: the run's reviewer lives as long as the run anyway.
    const std::shared_ptr<const Reviewer> reviewer = context.reviewer;
    // An empty notice is success with nothing to tell, so callers need not check for a reviewer
    // first.
    if (!reviewer || !context.review_enabled) return ReviewNotice{};

    // A configured cap of 0 still gives one round.
    const std::uint32_t cap = std::max<std::uint32_t>(context.review_max_rounds, 1);
    const std::string key = session_key_for(context, issue);
    // One key serves the fix sessions of all rounds, which is why their answers must be told apart
    // by sequence number further down.
    const std::string fix_key = fmt::format("{}:review-fix", key);
    const std::string dir = worktree.string();
    const GitBound bound{.stop = context.stop};

    // Empty in round 1; from then on it holds the last fix session's answer and the findings it
    // was given.
    std::optional<std::string> round_context;
    // The base the fingerprint was taken against is the one each round reviews: no session
    // runs in the worktree between the two.
    const bool state_stands =
        state && (!head || std::string_view(state->fingerprint).starts_with(*head + ":"));
    // With head "abc", a state whose fingerprint starts with "abc:" is reused; the colon keeps a
    // longer hash that merely begins the same from matching. Without a head the given state is
    // taken as it is. Otherwise the state is read afresh.
    std::optional<ReviewState> before =
        state_stands ? std::move(state) : review_state(dir, bound, std::move(head));
    // A stop can also cut the read of the state short, so an absent state is not acted on before
    // this check.
    if (stopped(context)) return run_stopped();

    for (std::uint32_t round = 1; round <= cap; ++round) {
        post_wave_event(context, key, kRoundStage, fmt::format(kRoundEvent, round, cap));
        std::optional<ReviewBase> known_base;
        // Without a known state the reviewer is handed no base.
        if (before) known_base = ReviewBase{.base = before->base};
        auto verdict =
            reviewer->review_round(issue, worktree, round_context, known_base, context.stop);
        // This error ends the stage, unlike the Error verdict below, which is a successful outcome
        // that skips the review.
        if (!verdict) return std::unexpected(std::move(verdict.error()));
        if (stopped(context)) return run_stopped();

        switch (verdict->kind) {
            case ReviewVerdict::Kind::Clean:
                record_journal(context, kReviewClean, fmt::format(kCleanText, issue, round));
                post_wave_note(context, key, kCleanNote);
                return ReviewNotice{};
            // The journal keeps the full error text, while the wave note and the returned notice
            // carry the short form.
            case ReviewVerdict::Kind::Error: {
                const std::string short_error = short_reviewer_error(verdict->text);
                record_journal(context, kReviewSkipped,
                               fmt::format(kSkippedText, issue, verdict->text));
                post_wave_note(context, key, fmt::format(kSkippedNote, short_error));
                return fmt::format(texts::kReviewSkippedNotice, issue, short_error);
            }
            // Leaves the switch, not the loop: findings are the one verdict that goes on to a fix
            // session.
            case ReviewVerdict::Kind::Findings:
                break;
        }

        const std::string& findings = verdict->text;
        // Written before the session is spawned, so the findings stay on record even if the spawn
        // fails.
        record_journal(context, kReviewFindings,
                       fmt::format(kFindingsText, issue, round, findings.size()));
        post_wave_event(context, key, kFixStage, kFixEvent);

        auto fixed = run_session_to_end(context, fix_key, review_fix_prompt(issue, findings), issue,
                                        repo, worktree);
        if (!fixed) return std::unexpected(std::move(fixed.error()));
        const std::string end_text = session_end_text(fixed->state);
        // An unfinished fix does not end the stage. It is journalled, and the comparison of states
        // below decides whether another round is worth running.
        if (finished_turn(fixed->state)) {
            record_journal(context, kReviewFixed, fmt::format(kFixedText, issue));
        } else {
            record_journal(context, kReviewFixIncomplete,
                           fmt::format(kFixIncompleteText, issue, end_text));
        }

        // Read without a head, because the fix session may have committed and moved it.
        std::optional<ReviewState> after = review_state(dir, bound);
        if (stopped(context)) return run_stopped();
        // Both states must be known, so a failed read is not taken for unchanged code. This check
        // comes before the cap, so an unchanged last round ends as a stalemate, without a notice.
        if (before && after && before->fingerprint == after->fingerprint) {
            record_journal(context, kReviewStalemate, fmt::format(kStalemateText, issue, round));
            post_wave_note(context, key, kStalemateNote);
            return ReviewNotice{};
        }
        // The next round reviews against this state's base and compares its own fix with this
        // fingerprint.
        before = std::move(after);

        // Only a result stored after this round's spawn is its answer: the key is the same in
        // every round, and an earlier round's answer must not pass for a newer one.
        std::optional<std::string> answer;
        if (context.store) {
            answer = last_result_text(*context.store, context.run_id, fix_key, fixed->after_seq);
        }
        round_context = fmt::format(kNextRoundContext,
                                    answer ? *answer : fmt::format(kNoAnswer, end_text), findings);
    }

    // Reached when the last allowed round had findings and its fix was not seen to leave the code
    // unchanged. No review follows that fix, hence the notice.
    record_journal(context, kReviewCap, fmt::format(kCapText, issue, cap));
    post_wave_note(context, key, kCapNote);
    return fmt::format(texts::kReviewCapNotice, issue, cap);
}

void add_review_notice(std::vector<std::string>& escalations, std::string_view issue,
                       std::string notice) {
    // The head names the issue but not the error, so a second skip of the same issue is dropped
    // even if its reason differs. A notice with another beginning, such as the cap notice, is
    // appended each time.
    const std::string head = fmt::format(texts::kReviewSkippedHead, issue);
    if (notice.starts_with(head) &&
        std::ranges::any_of(escalations,
                            [&](const std::string& told) { return told.starts_with(head); })) {
        return;
    }
    escalations.push_back(std::move(notice));
}

std::expected<ReviewNotice, SchedulerError> run_docs_content_review(
    RunnerContext& context, std::string_view issue, std::string_view repo,
    const std::filesystem::path& worktree) {
    const std::shared_ptr<const Reviewer> reviewer = context.reviewer;
    if (!reviewer) {
        // The stage called next finds no reviewer either and returns at once, so this row is the
        // one trace of the skipped review.
        record_journal(context, texts::kLightReviewEscalate,
                       fmt::format(texts::kLightReviewerMissing, issue));
        return run_review_stage(context, issue, repo, worktree);
    }
    if (!context.review_enabled) return run_review_stage(context, issue, repo, worktree);

    const std::string key = session_key_for(context, issue);
    post_wave_event(context, key, texts::kReviewLightEvent.stage, texts::kReviewLightEvent.text);
    auto verdict = reviewer->review_docs_content(issue, worktree, context.stop);
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    if (stopped(context)) return run_stopped();

    // Clean returns here; the other two verdicts journal why the light review was not enough and
    // fall through to the rounds. Light findings are recorded by byte length and are not handed
    // on, so round 1 starts without context.
    switch (verdict->kind) {
        case ReviewVerdict::Kind::Clean:
            record_journal(context, texts::kReviewLightClean,
                           fmt::format(texts::kLightReviewClean, issue));
            post_wave_note(context, key, texts::kLightReviewCleanNote);
            return ReviewNotice{};
        case ReviewVerdict::Kind::Findings:
            record_journal(context, texts::kLightReviewEscalate,
                           fmt::format(texts::kLightReviewFindings, issue, verdict->text.size()));
            break;
        case ReviewVerdict::Kind::Error:
            record_journal(context, texts::kLightReviewEscalate,
                           fmt::format(texts::kLightReviewUnavailable, issue, verdict->text));
            break;
    }
    return run_review_stage(context, issue, repo, worktree);
}

}  // namespace kivo_core::scheduler
