#pragma once

// The goal launcher: for one goal start, reads the goal settings, checks the request's model
// slots, builds the tracker clients, the reviewer, the worktree provider and the verify board,
// and starts the goal-run task.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/linear/client.h"
#include "core/linear/rate_budget.h"
#include "core/orchestrator/cap_env.h"
#include "core/orchestrator/op.h"
#include "core/orchestrator/snapshot.h"
#include "core/store/run_store.h"
#include "core/util/channel.h"
#include "core/util/env.h"
#include "core/util/watch.h"
#include "core/verify/goal_progress.h"
#include "daemon/dto/goal_request.h"
#include "daemon/goal/run.h"
#include "daemon/goal/slot.h"

namespace kivo_daemon {

// What the goal start hands the launcher for one run.
struct GoalLaunchContext {
    std::string run_id{};
    kivo_core::util::Sender<kivo_core::orchestrator::OrchestratorOp> ops{};
    kivo_core::orchestrator::SnapshotReceiver snapshots{};
    // The runner publishes the run's progress here.
    kivo_core::util::WatchSender<kivo_core::scheduler::GoalProgress> status{};
    // The runner waits here for the operator's approve of its plan.
    kivo_core::util::WatchReceiver<bool> approval{};
    // The ended runs of the daemon, those the operator forgot included, newest first, whose
    // work of an issue the run takes over.
    std::vector<std::string> earlier_runs{};
    // The runs waiting for their restart, whose work of an issue the run names but leaves.
    std::vector<std::string> queued_runs{};
    // Asked before the run works an issue: none when it may, else the run that holds it.
    std::function<std::optional<std::string>(const std::string& issue)> claim_issue{};
};

// Starts a goal run: the handle of its task, or the refusal's text (nothing was started).
using GoalLauncher = std::function<std::expected<GoalRunTask, std::string>(
    const dto::GoalRequestDto& request, GoalLaunchContext context)>;

// What the launcher captures besides the request and the context.
struct GoalLauncherParts {
    std::optional<kivo_core::store::RunStore> runs{};
    // The tracker clients' shared objects; none: the process-wide ones.
    std::optional<kivo_core::linear::LinearShared> tracker_shared{};
    kivo_core::util::Sleeper preflight_sleep = kivo_core::util::sleep_unless_stopped;
    SweepStepsFactory steps = goal_sweep_steps;
    kivo_core::orchestrator::EnvLookup env = kivo_core::util::env_text;
};

// Reads the settings (the tracker's from tracker_config()), checks the slots, builds the run
// and starts run_goal. The refusals: "linear недоступен: {} (нужен KIVO_LINEAR_API_KEY или
// ключница kivo:linear:api_key)", "linear недоступен: {}", and the slot checks' texts.
std::expected<GoalRunTask, std::string> launch_goal(const dto::GoalRequestDto& request,
                                                    GoalLaunchContext context,
                                                    const GoalLauncherParts& parts);

// The launcher over `parts`.
GoalLauncher make_goal_launcher(GoalLauncherParts parts);

}  // namespace kivo_daemon
