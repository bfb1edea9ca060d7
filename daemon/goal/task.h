#pragma once

// The goal task: the bookkeeper of one goal run. It follows the run's status watch, turns
// every published progress into a goal status, stores it and keeps it in the goal slot, tells
// the operator once when the plan waits for approval, and when the goal-run task has ended
// settles the final phase, freezes the report dossier, notifies "goal_terminal" and starts
// the final reporter.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/util/watch.h"
#include "core/verify/goal_progress.h"
#include "daemon/control.h"
#include "daemon/dto/goal_request.h"
#include "daemon/goal/slot.h"

namespace kivo_daemon {

// What the goal start hands the goal task of one run.
struct GoalTaskStart {
    std::string run_id{};
    std::string target{};
    std::string autonomy{};  // "off", "safe", "all" or ""
    std::vector<std::string> warnings{};
    std::optional<dto::GoalModelsDto> models{};
    std::optional<std::string> resumed_from{};  // the interrupted run it restarted, if any
    kivo_core::util::WatchReceiver<kivo_core::scheduler::GoalProgress> status{};
    // The task's own view of the goal-run task's end, shared with the slot's handle.
    GoalRunTask run{};
};

// Runs the goal task to its end on the calling thread (the goal start gives it a thread of
// its own). A stop ends its waits; the run is then settled as interrupted.
void goal_task(DaemonControl control, GoalTaskStart start, std::stop_token stop = {});

// The failure text of a goal-run task that ended by an exception: names the task and quotes
// the exception's text when it had one.
std::string panicked_run_text(std::string_view run_id, const std::optional<std::string>& message);

}  // namespace kivo_daemon
