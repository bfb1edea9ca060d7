/*
 * Verifies a work item under a time-out and a shared permit, and tells the outcome in the proof
 * phases, the published status, the history and the journal. verify_plain leads: it opens the
 * phase, waits for the permit, runs the verification and records its verdict, and repeats this
 * once, under the same permit, when the verdict is Error. The history helpers all go through
 * verify_attempt_line, which fills in the sweep and the issue's links.
 */
#include "core/scheduler/goal_verify.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/scheduler/journal.h"
#include "core/scheduler/proof_phase.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/status_publish.h"
#include "core/scheduler/wave_events.h"
#include "core/util/clock.h"
#include "core/verify/publication.h"
#include "core/verify/verify_entry.h"
#include "core/verify/verify_history.h"

namespace kivo_core::scheduler {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVerifyPhase = "verify";
constexpr auto kPermitPoll = 25ms;

// Whether now + `timeout` can be told on the machine's steady clock; a deadline beyond it is
// "never". The bound is real time, as the verification's own processes and deadline are.
bool deadline_fits(std::chrono::seconds timeout) {
    // Subtracting from the clock's maximum cannot overflow, whereas adding a huge time-out to the
    // present could. The cast rounds down, so a borderline time-out counts as too long.
    const auto room = util::MonoTime::max() - std::chrono::steady_clock::now();
    return timeout <= std::chrono::duration_cast<std::chrono::seconds>(room);
}

std::optional<std::string> link_of(const std::map<std::string, std::string>& links,
                                   std::string_view issue) {
    const auto it = links.find(std::string(issue));
    if (it == links.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// Gives none for a time-out alone; a stop of the whole run returns the verification's own verdict.
std::optional<Verdict> within_verify_timeout(
    std::optional<std::chrono::seconds> timeout, std::stop_token run_stop,
    const std::function<Verdict(std::stop_token)>& verification) {
    // Joins both reasons to stop, the run's stop and the expiry, in one token. The callback refers
    // to this source and is declared after it, so it is removed first.
    std::stop_source stop;
    const std::stop_callback forward(run_stop, [&stop] { stop.request_stop(); });
    if (!timeout || !deadline_fits(*timeout)) return verification(stop.get_token());

    std::atomic<bool> expired = false;
    Verdict verdict = Verdict::Error;
    {
        // The watchdog only asks the verification to stop; the verification itself kills and
        // reaps its children and releases its lock before it returns, so nothing of it
        // outlives this call (a retry may verify the same tree at once).
        const std::jthread watchdog([&](std::stop_token done) {
            // True means the full time passed; false means the verification finished first and the
            // watchdog was told to quit.
            if (util::sleep_unless_stopped(*timeout, done)) {
                expired = true;
                stop.request_stop();
            }
        });
        // The end of this block stops and joins the watchdog, so `expired` no longer changes once
        // it is read below.
        verdict = verification(stop.get_token());
    }
    // A verification that finished with a judgement as the time-out passed keeps it.
    if (!expired || verdict != Verdict::Error || run_stop.stop_requested()) return verdict;
    return std::nullopt;
}

Verdict verify_with_timeout(RunnerContext& context, std::string_view issue,
                            const VerifyArgs& args) {
    auto verdict =
        within_verify_timeout(context.verify_timeout, context.stop, [&](std::stop_token stop) {
            return verify::verify(args.board, issue, args.repo, args.worktree, args.tests,
                                  std::move(stop));
        });
    if (verdict) return *verdict;
    // Reached only after a time-out, so `verify_timeout` holds a value here.
    record_issue_journal(
        context, texts::kVerifyTimeout, issue, "",
        fmt::format(texts::kVerifyTimeoutText, issue, context.verify_timeout->count()));
    // A time-out counts as Error, so verify_plain tries it again like other errors.
    return Verdict::Error;
}

void verify_attempt_line(GoalProgress& progress, std::string_view issue, std::uint32_t wave,
                         Verdict verdict, std::string_view reason,
                         const std::map<std::string, std::string>& source_of,
                         const std::map<std::string, std::string>& repair_of) {
    // The sweep is stored counting from one: sweep 0 is written as 1.
    verify::redact_secret_lines(progress.verify_history, issue, progress.sweep + 1, wave, verdict,
                                reason, link_of(source_of, issue), link_of(repair_of, issue));
}

void refusal_attempt_line(GoalProgress& progress, std::string_view issue, std::uint32_t wave,
                          std::string_view reason,
                          const std::map<std::string, std::string>& source_of,
                          const std::map<std::string, std::string>& repair_of) {
    verify_attempt_line(progress, issue, wave, Verdict::Error, reason, source_of, repair_of);
    // Marks the newest entry, so it relies on the call above having just appended one.
    progress.verify_history.back().refused = true;
}

void verify_status_line(GoalProgress& progress, const VerifyBoard& board, std::string_view issue,
                        std::uint32_t wave, Verdict verdict,
                        const std::map<std::string, std::string>& source_of,
                        const std::map<std::string, std::string>& repair_of) {
    verify_attempt_line(progress, issue, wave, verdict,
                        verify::verify_verdict_reason(board, issue, verdict), source_of, repair_of);
}

std::expected<util::Semaphore::Permit, SchedulerError> take_plain_verify_permit(
    RunnerContext& context) {
    auto& semaphore = util::verify_semaphore();
    for (;;) {
        // While a merge is waiting, a plain verification does not even try for the permit, so
        // merges go first.
        if (util::merge_waiters().load() == 0) {
            if (auto permit = semaphore.try_acquire()) return std::move(*permit);
        }
        // Waits 25 ms between tries; false means the run was stopped, which ends the wait without
        // a permit.
        if (!context.clock->sleep_for(kPermitPoll, context.stop)) {
            return run_stopped();
        }
    }
}

std::expected<Verdict, SchedulerError> verify_plain(
    RunnerContext& context, GoalProgress& progress, std::string_view issue, std::uint32_t wave,
    const VerifyArgs& args, const std::map<std::string, std::string>& source_of,
    const std::map<std::string, std::string>& repair_of) {
    const auto open_phase = [&] {
        open_proof_phase(progress.proof_phases, issue, kVerifyPhase,
                         util::now_epoch_ms(*context.clock));
        publish_goal_status(context, progress, progress.wave, std::nullopt);
    };
    // One verification under the permit, told in the phase, the status and the history.
    const auto attempt = [&]() -> std::expected<Verdict, SchedulerError> {
        const Verdict verdict = verify_with_timeout(context, issue, args);
        // Checked before anything is recorded, so a verdict cut short by the run's stop never
        // enters the history.
        if (context.stop.stop_requested()) return run_stopped();
        finish_proof_phase(progress.proof_phases, issue, kVerifyPhase,
                           util::now_epoch_ms(*context.clock));
        publish_goal_status(context, progress, progress.wave, std::nullopt);
        verify_status_line(progress, args.board, issue, wave, verdict, source_of, repair_of);
        return verdict;
    };

    // Opened before the permit is taken, so the wait for it is part of the phase.
    open_phase();
    // Held until this function returns, so no other verification can take it between the two
    // attempts.
    const auto permit = take_plain_verify_permit(context);
    if (!permit) return std::unexpected(permit.error());
    const auto first = attempt();
    // A stop or a real judgement is final; only Error goes on to the retry.
    if (!first || *first != Verdict::Error) return first;

    record_issue_journal(context, texts::kVerifyErrorRetry, issue, "",
                         fmt::format(texts::kVerifyErrorRetryText, issue));
    post_wave_event(context, session_key_for(context, issue), texts::kVerifyRetryEvent.stage,
                    texts::kVerifyRetryEvent.text);
    // The first attempt finished the phase, so the retry needs it opened again. A second Error is
    // returned as it is.
    open_phase();
    return attempt();
}

}  // namespace kivo_core::scheduler
