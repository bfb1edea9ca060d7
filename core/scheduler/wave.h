#pragma once

// Running a sweep's first wave: every item is announced and its executor phase opened, the
// wave waits while the tracker budget is nearly used up, then each item gets its declared
// docs scope, worktree, baseline fingerprint and prompt, and its executor session is spawned
// (or, when it lies hibernated, restored without a spawn). The sessions are then watched as a
// whole until each is resolved.

#include <chrono>
#include <expected>
#include <vector>

#include "core/scheduler/planning.h"
#include "core/scheduler/runner.h"
#include "core/scheduler/scheduler_error.h"
#include "core/scheduler/wave_plan.h"
#include "core/scheduler/wave_watch.h"

namespace kivo_core::scheduler {

// Budget use from which a new wave waits for the tracker budget to recover.
inline constexpr double kBackpressureFraction = 0.85;
// The longest such a wait lasts, and its step.
inline constexpr std::chrono::seconds kBackpressureLimit{1799};
inline constexpr std::chrono::seconds kBackpressureStep{30};

// Announces and spawns the wave's `items` (in plan order): the sessions to watch, in spawn
// order. OpsChannelClosed when a send to the orchestrator fails; Stopped on a stop.
std::expected<std::vector<SpawnedSession>, SchedulerError> start_wave(
    RunnerState& run, const std::vector<PlanItem>& items);

// Whether the issue's PASS, held back by the tracker's rate limit, still stands: the checkout
// it was proven on has the same fingerprint now (one that cannot be taken counts as moved).
bool held_pass_stands(RunnerState& run, const std::string& issue);

// start_wave, then watch_wave: the results in the order the sessions were resolved. An item
// whose held PASS still stands is not spawned: its result comes first, as a session ended
// Done, and its pass publishes that PASS.
std::expected<std::vector<WaveResult>, SchedulerError> run_wave_items(
    RunnerState& run, const std::vector<PlanItem>& items);

// The runner's wave steps on top of planning: runs wave 0 of the sweep's plan and closes an
// executor phase when its result is taken. The pipeline and the repair links stay with the
// subclass.
class WaveSteps : public PlanningSteps {
  public:
    using PlanningSteps::PlanningSteps;

    std::expected<std::vector<WaveResult>, SchedulerError> run_wave(
        RunnerState& run, const SweepPlan& plan) override;
    void close_executor_phase(RunnerState& run, const WaveResult& result) override;
};

}  // namespace kivo_core::scheduler
