#pragma once

// The goal status record made from the goal runner's progress, and the transitions the daemon
// applies to a status afterwards (failure, start of the final report, report attempts). All of
// them work on records the caller owns and take no lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/clock.h"
#include "core/verify/goal_progress.h"
#include "daemon/dto/goal_status.h"

namespace kivo_daemon {

// The warning of a run whose tracker requests fail and are retried, before the last failure.
inline constexpr std::string_view kTrackerTroubleWarning =
    "linear не отвечает — запросы повторяются";

// A new status of run `run_id` from `progress`: "running" with the wave in flight while the
// progress has no end, else "done" with no wave; armed, nothing reported, no final report. The
// warnings are `warnings`, then, while the progress has tracker trouble, kTrackerTroubleWarning
// with the last failure.
dto::GoalStatusDto build_goal_status(std::string_view run_id, std::string_view target,
                                     const kivo_core::scheduler::GoalProgress& progress,
                                     const std::vector<std::string>& warnings);

// Marks the run failed with `error`: no wave, end "interrupted" unless an end is already set.
void mark_goal_failed(dto::GoalStatusDto& status, std::string_view error);

// For a terminal status without a final report: a report "preparing" with the run's reporter
// model (default claude/haiku) and its first report attempt opened now. Otherwise no change.
void begin_final_report(dto::GoalStatusDto& status,
                        const kivo_core::util::Clock& clock = kivo_core::util::system_clock());

// Opens the next report attempt of `run_id` at `start_ms` (Unix milliseconds).
void push_report_attempt(std::vector<dto::ProofPhaseTimingDto>& phases, std::string_view run_id,
                         std::int64_t start_ms);

// Closes the latest open report attempt of the status's run with the time since it opened
// (0 when the clock went backwards). No change when none is open.
void finish_report_attempt(dto::GoalStatusDto& status,
                           const kivo_core::util::Clock& clock = kivo_core::util::system_clock());

}  // namespace kivo_daemon
