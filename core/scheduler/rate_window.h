#pragma once

// Waiting out the tracker's closed request window. A goal run never fails for a rate limit:
// the sweep head's resolve of the target parks the run (stage rate_limited), keeps its wave
// work, tells the operator once it has waited half an hour and resumes when the window opens.
// Single look-ups park the same way but give up after half an hour. Every pause is a sleep on
// the context's clock that the run's stop ends at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/linear/client.h"
#include "core/linear/issue_source_error.h"
#include "core/linear/resolve_cache.h"
#include "core/scheduler/runner_context.h"
#include "core/verify/goal_progress.h"

namespace kivo_core::scheduler {

// How often the goal status is published while a resolve of the target is under way.
inline constexpr std::chrono::seconds kResolveHeartbeat{5};
// The pauses between resolves of a target the tracker does not answer: the first, doubled at
// every failure up to the longest.
inline constexpr std::chrono::seconds kUnreachableFirstPause{2};
inline constexpr std::chrono::seconds kUnreachableLongestPause{30};
// Waiting this long for the window escalates (wait_linear_window) or gives up (park_rate_limit).
inline constexpr std::chrono::seconds kRateLimitPatience{1800};

// The pause after a rate-limited read: the tracker's time until its window reopens, else 60 s,
// at most 60 s and at least 1 s (a zero time would send again at once, in a busy loop).
std::chrono::nanoseconds rate_limit_pause(std::optional<std::chrono::nanoseconds> retry_after);

// The pause after the `failures`-th (from 0) resolve the tracker did not answer:
// kUnreachableFirstPause doubled each time, at most kUnreachableLongestPause.
std::chrono::nanoseconds unreachable_pause(std::uint32_t failures);

// How a call made with call_watched ended.
enum class WatchedCall { done, stopped, threw };

// Runs `call` on a thread of its own while the calling thread publishes the goal status
// (`progress`) at every kResolveHeartbeat mark the call passes, or with `only_in_trouble` only
// at the marks where the run's tracker requests are failing: a slow or unreachable tracker
// shows in the status while the call waits for it. `stopped` when the run is stopped first
// (the call is then stopped too and waited for); `threw` when an exception ended the call (its
// task logged it).
WatchedCall call_watched(RunnerContext& context, const GoalProgress& progress, bool only_in_trouble,
                         std::function<void(std::stop_token)> call);

// Resolves the goal's target off the calling thread, publishing the goal status every 5 s
// while the resolve runs, and parks through rate limits for as long as the window stays closed
// (journal rows rate-limit-park, once rate-limit-escalate with an escalation in `progress`,
// rate-limit-resume with the stage restored, then resolve-cache). A tracker that cannot be
// reached, or fails on its side, is asked again after unreachable_pause (WARN logged, the
// status published with the run's tracker trouble) for as long as it takes: a run that failed
// there would lose the goal. The resolve outcome, or the text of any other tracker error (or
// of the run's stop).
std::expected<linear::CachedResolution, std::string> wait_linear_window(
    RunnerContext& context, const linear::LinearClient& client, GoalProgress& progress);

// Resolves one issue identifier on the calling thread, parking through rate limits until the
// pauses reach 1800 s: the outcome, or the error as the last resolve gave it.
std::expected<linear::CachedResolution, TrackerWaitError> park_rate_limit(
    RunnerContext& context, const linear::LinearClient& client, std::string_view identifier);

}  // namespace kivo_core::scheduler
