#pragma once

// What a starting daemon does with the goal runs its predecessor left behind: close or queue
// for restart the runs that were still running, then load the stored history into the slot.

#include "core/store/run_store.h"
#include "core/util/clock.h"
#include "daemon/goal/slot.h"
#include "daemon/store/daemon_tables.h"

namespace kivo_daemon {

inline constexpr std::string_view kRestartNoResume =
    "демон перезапущен — прогон оборван, не возобновляется";
inline constexpr std::string_view kRestartAutoRestart =
    "демон перезапущен — прогон оборван, авто-перезапуск цели";
// A start while disarmed restarts no goal, and an arm afterwards does not either.
inline constexpr std::string_view kRestartDisarmed =
    "демон запущен disarmed — прогон оборван и сам не перезапустится: POST /arm, затем POST "
    "/goal с той же целью";
// A restart the goal start refused for good (its refusal's text in {}).
inline constexpr std::string_view kRestartRefused =
    "демон перезапущен — прогон оборван, перезапуск цели отказан: {}";

// Oldest open run first: a run whose stored status is exactly "running" is closed as failed
// (its final report begun, run and dossier persisted) or, with `autoresume`, queued in the
// slot's resume queue and kept open (continued when it still has hibernated sessions, else
// closed by `close_restarted_run` once its restart has started), approved when its waves had
// begun or it restarted a run (stored, through the chain of restarts) whose plan was approved,
// with the autonomy its request named. Other open runs stay as they are (one WARN each). Read
// failures count as no runs.
void reconcile_open_goal_runs(const store::DaemonTables& tables,
                              const kivo_core::store::RunStore& runs, GoalSlot& slot,
                              bool autoresume,
                              const kivo_core::util::Clock& clock = kivo_core::util::system_clock());

// Closes the slot's run `run_id`, still "running", whose restart under a new id has started,
// was dropped or was refused, with `reason` (kRestartAutoRestart, kRestartDisarmed, a
// kRestartRefused text): failed, its final report begun, run and dossier persisted, the slot's
// copy replaced. Any other run is left as it is.
void close_restarted_run(const store::DaemonTables& tables, const kivo_core::store::RunStore& runs,
                         GoalSlot& slot, const std::string& run_id, std::string_view reason,
                         const kivo_core::util::Clock& clock = kivo_core::util::system_clock());

// The ids of the forgotten runs go into the slot's forgotten runs (a read failure: one WARN),
// then every stored run whose report parses goes into its run map, walked oldest to newest;
// the newest becomes the current run. A read failure of the runs loads none of them.
void load_goal_history(const store::DaemonTables& tables, GoalSlot& slot);

}  // namespace kivo_daemon
