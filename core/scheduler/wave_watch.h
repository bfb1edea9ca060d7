#pragma once

// The watch over a wave's executor sessions: the orchestrator's snapshots and the tracker's
// issue states are read until every session has ended, been released because the tracker
// shows its issue finished, been stopped as stalled in Idle, or been parked at a gate and
// ended. The tracker is polled at most once per interval for the whole wave; the watch wakes
// on snapshot changes and on its own deadlines, never on a fixed short tick.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/scheduler/issue_source.h"
#include "core/scheduler/runner.h"
#include "core/scheduler/scheduler_error.h"

namespace kivo_core::scheduler {

// How long a session may sit in Idle when neither the idle timeout nor the gate wait is set.
inline constexpr std::chrono::seconds kIdleStallWithoutSetting{7200};

// One session started (or restored) by a wave, in spawn order.
struct SpawnedSession {
    std::string issue{};
    std::string repo{};
    std::uint64_t baseline = 0;  // the session's generation before this wave
    bool operator==(const SpawnedSession&) const = default;
};

// The tracker poll interval at budget use `used_fraction`: 2 s below half, rising linearly to
// 30 s at a full budget.
std::chrono::nanoseconds wave_poll_interval(double used_fraction);

// Whether the tracker counts an issue in `state` as finished for the wave: "Released" or
// "Ready to Release", or a closed state type.
bool tracker_terminal(const IssueState& state);

// The idle threshold of the run: the idle timeout, else the gate wait, else 7200 s.
std::chrono::seconds idle_stall_threshold(const RunnerContext& context);

// Watches `spawned` until each session is resolved: their results in resolution order.
// Sends ReleaseSession and KillSession as the sessions are resolved or parked.
// OpsChannelClosed when a send fails; SnapshotChannelClosed when the snapshots end; Stopped
// when the run is stopped.
std::expected<std::vector<WaveResult>, SchedulerError> watch_wave(
    RunnerState& run, const std::vector<SpawnedSession>& spawned);

}  // namespace kivo_core::scheduler
