#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "core/scheduler/runner.h"
#include "core/util/clock.h"
#include "core/verify/verify_board.h"
#include "tests/support/scripted_orchestrator.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tracker_states.h"

namespace kivo_test {

// One goal run's state as a wave sees it: the scripted orchestrator, a tracker fake with
// settable issue states, a real run store, and a manual clock of the run's own (the tracker
// budget keeps its own clock). Key prefix and run id "P", gate wait 600 s.
struct WaveRig {
    WaveRig();

    // The run's journal rows of `kind`, their messages in order.
    std::vector<std::string> journal_of(std::string_view kind) const;
    // Moves the run's clock on by `d` and waits until the watch has polled the tracker after
    // that, and then once more 2 s later: whatever the watch did on its round after the move
    // has then been sent. False when the polls stop coming (the watch ended).
    bool settle(std::chrono::nanoseconds d = std::chrono::seconds(2));

    TempDir dir;
    kivo_core::util::ManualClock clock;
    ScriptedOrchestrator orch;
    TrackerStates tracker;
    std::stop_source stop;
    kivo_core::scheduler::RunnerContext context;
    kivo_core::scheduler::VerifyBoard board;
    kivo_core::scheduler::GoalProgress progress;
    kivo_core::scheduler::RunnerState run;

  private:
    bool wait_poll(std::chrono::nanoseconds d);
};

}  // namespace kivo_test
