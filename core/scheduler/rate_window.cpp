/*
 * Resolves issues through the tracker and waits out the times when it limits requests or does not
 * answer. wait_linear_window serves the run's goal: each attempt runs on its own thread through
 * call_watched while the calling thread keeps publishing the status, and the pauses between
 * attempts are slept on the calling thread. It retries until it gets an answer, a lasting error or
 * a stop. park_rate_limit is the plainer variant for a single identifier: it resolves on the
 * calling thread, waits only for rate limits and gives up once its patience is spent.
 */
#include "core/scheduler/rate_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/scheduler/journal.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/status_publish.h"
#include "core/util/log.h"
#include "core/util/task.h"
#include "core/util/wait.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::scheduler::rate_window";

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Resolution = std::expected<linear::CachedResolution, TrackerWaitError>;

// Serves both as the pause when the tracker names no time and as the upper bound when it does.
constexpr seconds kPauseWithoutTime{60};
constexpr seconds kShortestPause{1};

std::int64_t whole_seconds(nanoseconds d) {
    // Drops the fraction: 1.9 s counts as 1.
    return std::chrono::duration_cast<seconds>(d).count();
}

// The pointer leads into `outcome` and is valid only as long as that object lives and is not moved
// from.
const IssueSourceError::RateLimited* rate_limited(const Resolution& outcome) {
    if (outcome) return nullptr;
    return std::get_if<IssueSourceError::RateLimited>(&outcome.error().value);
}

// One resolve of the goal target on a thread of its own, while this thread publishes the goal
// status at every 5 s mark the attempt passes. None when the run is stopped first (the resolve
// is then stopped too and waited for).
std::optional<Resolution> resolve_target_watched(RunnerContext& context,
                                                 const linear::LinearClient& client,
                                                 const GoalProgress& progress) {
    // Written by the resolve's thread through a reference, so this frame must outlive that thread,
    // and the value is read only after the call is reported as done.
    std::optional<Resolution> outcome;
    const WatchedCall ended =
        call_watched(context, progress, /*only_in_trouble=*/false,
                     [&outcome, &client, target = context.target](std::stop_token stop) {
                         outcome = linear::resolve_issue_cached(client, target, std::move(stop));
                     });
    switch (ended) {
        case WatchedCall::stopped:
            return std::nullopt;
        case WatchedCall::threw:
            // The run hears of it as a tracker error.
            return Resolution(std::unexpected(IssueSourceError{
                IssueSourceError::Message{"linear: resolve цели прерван ошибкой"}}));
        case WatchedCall::done:
            break;
    }
    return outcome;
}

// The transient failure of a resolve (the tracker not reached, or failing on its side); none
// for any other outcome.
const IssueSourceError::Message* unreachable(const Resolution& outcome) {
    if (outcome) return nullptr;
    const auto* message = std::get_if<IssueSourceError::Message>(&outcome.error().value);
    return message != nullptr && message->transient ? message : nullptr;
}

}  // namespace

nanoseconds unreachable_pause(std::uint32_t failures) {
    // Doubles with each failure: 0 gives the first pause, 3 gives eight times it. The exponent
    // stops at 8, so a long outage cannot overflow the shift, and the longest pause then caps the
    // result.
    const nanoseconds pause = kUnreachableFirstPause * (std::int64_t{1} << std::min(failures, 8U));
    return std::min<nanoseconds>(pause, kUnreachableLongestPause);
}

WatchedCall call_watched(RunnerContext& context, const GoalProgress& progress, bool only_in_trouble,
                         std::function<void(std::stop_token)> call) {
    const util::Clock& clock = *context.clock;
    auto task = util::spawn(
        kTarget, [call = std::move(call)](std::stop_token stop) { call(std::move(stop)); });
    // Marks lie at fixed distances from the start of the call, not from the last publication, so
    // slow publishing does not shift them.
    auto next_mark = clock.mono_now() + kResolveHeartbeat;
    // Every mark already passed gets its publication, also when the call ended in the same
    // moment, so that how often the operator hears from a slow call depends on its length only.
    auto publish_passed_marks = [&] {
        // A loop, because one wake-up may have several marks behind it: with marks 5 s apart,
        // waking at 11 s publishes for 5 and 10 and leaves 15 as the next.
        while (clock.mono_now() >= next_mark) {
            // Looked up anew at each mark, so trouble that starts or ends during the call changes
            // what the later marks do.
            const bool troubled = context.tracker_trouble && context.tracker_trouble->last();
            if (!only_in_trouble || troubled) {
                publish_goal_status(context, progress, {}, std::nullopt);
            }
            next_mark += kResolveHeartbeat;
        }
    };
    for (;;) {
        // Waits for the end of the call, the run's stop or the next mark, whichever comes first.
        // The mark is in the clock's monotonic time and is converted for the join.
        auto joined = task.join(context.stop, clock.steady_time_of(next_mark));
        if (joined) {
            publish_passed_marks();
            return WatchedCall::done;
        }
        switch (joined.error()) {
            case util::WaitError::stopped:
                return WatchedCall::stopped;
            case util::WaitError::closed:
                return WatchedCall::threw;
            case util::WaitError::timed_out:
                // A timeout is only a mark reached: the call is still running, so the loop goes
                // back to waiting for it.
                publish_passed_marks();
                break;
        }
    }
}

nanoseconds rate_limit_pause(std::optional<nanoseconds> retry_after) {
    // Keeps the pause between 1 s and 60 s: no time gives 60, 300 s gives 60, and 0 gives 1. A
    // long limit is thus waited out in pieces with a new attempt after each, and a zero does not
    // turn the retry into a busy loop.
    const nanoseconds pause =
        std::min<nanoseconds>(retry_after.value_or(kPauseWithoutTime), kPauseWithoutTime);
    return std::max<nanoseconds>(pause, kShortestPause);
}

std::expected<linear::CachedResolution, std::string> wait_linear_window(
    RunnerContext& context, const linear::LinearClient& client, GoalProgress& progress) {
    // Remembered because the stage is overwritten while the run waits for the rate limit.
    const Stage saved_stage = context.stage;
    // Counts rate-limit pauses only. A zero also means that no limit was met yet, which holds
    // because each such pause lasts at least 1 s.
    nanoseconds waited{0};
    bool escalated = false;
    std::uint32_t unanswered = 0;
    for (;;) {
        auto attempt = resolve_target_watched(context, client, progress);
        if (!attempt)
            return std::unexpected(std::string(util::to_string(util::WaitError::stopped)));
        Resolution& outcome = *attempt;

        if (outcome) {
            if (waited != nanoseconds::zero()) {
                record_journal(context, texts::kRateLimitResume,
                               fmt::format(texts::kRateWindowOpened, whole_seconds(waited)));
                // Restored before the publication below, so that the status already shows the
                // stage the run returns to.
                context.stage = saved_stage;
            }
            // The status that showed the wait shows its end.
            if (waited != nanoseconds::zero() || unanswered > 0) {
                // Skipped when the first attempt succeeds, since no waiting was shown that would
                // need clearing.
                publish_goal_status(context, progress, {}, std::nullopt);
            }
            record_journal(context, texts::kResolveCache,
                           std::string(outcome->from_cache ? texts::kResolveCacheHit
                                                           : texts::kResolveCacheMiss));
            return std::move(*outcome);
        }
        if (const auto* message = unreachable(outcome)) {
            // A restart before the network is up, or a tracker outage: a run that failed here
            // would leave its goal's work where it is, so it waits and asks again.
            const nanoseconds pause = unreachable_pause(unanswered++);
            log::warn(
                kTarget, "linear не отвечает на резолве цели — ждём и повторяем",
                {{"target", context.target}, {"secs", whole_seconds(pause)}, {"e", message->text}});
            // Published before the sleep; otherwise the operator would see nothing of the outage
            // until the pause was over.
            publish_goal_status(context, progress, {}, std::nullopt);
            if (!context.clock->sleep_for(pause, context.stop)) {
                return std::unexpected(std::string(util::to_string(util::WaitError::stopped)));
            }
            // Asks again without adding to `waited`, so an outage does not bring the rate-limit
            // escalation closer.
            continue;
        }
        const auto* limited = rate_limited(outcome);
        // What is left is a lasting error, which another attempt would not cure, so it goes to the
        // caller as text.
        if (limited == nullptr) return std::unexpected(outcome.error().to_string());

        // True only at the first limit, so the stage changes and is published once, not at each
        // further pause.
        if (waited == nanoseconds::zero()) {
            context.stage = Stage::RateLimited;
            publish_goal_status(context, progress, {}, std::nullopt);
        }
        const nanoseconds pause = rate_limit_pause(limited->retry_after);
        record_journal(context, texts::kRateLimitPark,
                       fmt::format(texts::kRunParked, outcome.error(), whole_seconds(pause)));
        if (!context.clock->sleep_for(pause, context.stop)) {
            return std::unexpected(std::string(util::to_string(util::WaitError::stopped)));
        }
        // Added only after a full sleep; a stop has already returned above.
        waited += pause;
        // Reported once per wait, and the waiting goes on afterwards. The text gives whole
        // minutes: 3725 s becomes 62.
        if (!escalated && whole_seconds(waited) >= kRateLimitPatience.count()) {
            escalated = true;
            std::string text = fmt::format(texts::kRateLimitEscalation, whole_seconds(waited) / 60);
            progress.escalations.push_back(text);
            record_journal(context, texts::kRateLimitEscalate, std::move(text));
        }
    }
}

std::expected<linear::CachedResolution, TrackerWaitError> park_rate_limit(
    RunnerContext& context, const linear::LinearClient& client, std::string_view identifier) {
    nanoseconds waited{0};
    for (;;) {
        Resolution outcome = linear::resolve_issue_cached(client, identifier, context.stop);
        const auto* limited = rate_limited(outcome);
        // Any outcome but a rate limit goes back at once, an unreachable tracker included. When
        // the patience is spent, the caller receives the rate-limit error itself. As the check
        // comes before the pause, the total may exceed the patience by less than one pause.
        if (limited == nullptr || whole_seconds(waited) >= kRateLimitPatience.count()) {
            return outcome;
        }
        const nanoseconds pause = rate_limit_pause(limited->retry_after);
        record_journal(context, texts::kRateLimitPark,
                       fmt::format(texts::kRepairResolveDeferred, outcome.error(), identifier,
                                   whole_seconds(pause)));
        // On a stop the caller gets the last rate-limit error, not a separate stop error.
        if (!context.clock->sleep_for(pause, context.stop)) return outcome;
        waited += pause;
    }
}

}  // namespace kivo_core::scheduler
