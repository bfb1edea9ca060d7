#pragma once

// Waiting out the tracker's closed request window. A goal run never fails for a rate limit:
// the sweep head's resolve of the target parks the run (stage rate_limited), keeps its wave
// work, tells the operator once it has waited half an hour and resumes when the window opens.
// Single look-ups park the same way but give up after half an hour. Every pause is a sleep on
// the context's clock that the run's stop ends at once.

#include <chrono>
#include <expected>
#include <optional>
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
// Waiting this long for the window escalates (wait_linear_window) or gives up (park_rate_limit).
inline constexpr std::chrono::seconds kRateLimitPatience{1800};

// The pause after a rate-limited read: the tracker's time until its window reopens, else 60 s,
// at most 60 s and at least 1 s (a zero time would send again at once, in a busy loop).
std::chrono::nanoseconds rate_limit_pause(std::optional<std::chrono::nanoseconds> retry_after);

// Resolves the goal's target off the calling thread, publishing the goal status every 5 s
// while the resolve runs, and parks through rate limits for as long as the window stays closed
// (journal rows rate-limit-park, once rate-limit-escalate with an escalation in `progress`,
// rate-limit-resume with the stage restored, then resolve-cache). The resolve outcome, or the
// text of any other tracker error (or of the run's stop).
std::expected<linear::CachedResolution, std::string> wait_linear_window(
    RunnerContext& context, const linear::LinearClient& client, GoalProgress& progress);

// Resolves one issue identifier on the calling thread, parking through rate limits until the
// pauses reach 1800 s: the outcome, or the error as the last resolve gave it.
std::expected<linear::CachedResolution, TrackerWaitError> park_rate_limit(
    RunnerContext& context, const linear::LinearClient& client, std::string_view identifier);

}  // namespace kivo_core::scheduler
