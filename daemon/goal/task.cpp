#include "daemon/goal/task.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>

#include "core/util/debug_text.h"
#include "daemon/goal/final_reporter.h"
#include "daemon/goal/notify.h"
#include "daemon/goal/run_sessions.h"
#include "daemon/goalstatus/build.h"

namespace kivo_daemon {

namespace {

constexpr std::string_view kRunning = "running";
constexpr std::string_view kStopped = "stopped";

// Stores `status`: a running one as the run's row, any other with its frozen dossier. Store
// failures are dropped: the next pass stores again.
void store_status(const DaemonControl& control, dto::GoalStatusDto& status) {
    if (status.phase == kRunning || !control.run_store()) {
        control.tables().upsert_goal_run(status);
        return;
    }
    (void)control.tables().persist_goal_run_and_dossier(*control.run_store(), status);
}

// What the goal-run task's end makes of a status the runner left running.
void settle_running(dto::GoalStatusDto& status, std::string_view run_id,
                    const kivo_core::util::WaitResult<GoalRunOutcome>& end) {
    using Kind = GoalRunOutcome::Kind;
    if (!end || end->kind == Kind::cancelled) {
        mark_goal_failed(status, "прогон цели прерван");
    } else if (end->kind == Kind::panicked) {
        mark_goal_failed(
            status, fmt::format("прогон цели паниковал: {}", panicked_run_text(run_id, end->text)));
    } else if (end->kind == Kind::failed) {
        mark_goal_failed(status, end->text.value_or(""));
    } else {
        status.phase = "done";
    }
    status.wave.clear();
    begin_final_report(status);
}

}  // namespace

std::string panicked_run_text(std::string_view run_id, const std::optional<std::string>& message) {
    if (!message) return fmt::format("task goal-run {} panicked", run_id);
    return fmt::format("task goal-run {} panicked with message {}", run_id,
                       kivo_core::util::debug_text(*message));
}

void goal_task(DaemonControl control, GoalTaskStart start, std::stop_token stop) {
    bool approval_notified = false;
    auto pass = [&] {
        dto::GoalStatusDto status;
        {
            const kivo_core::scheduler::GoalProgress progress = start.status.get();
            status = build_goal_status(start.run_id, start.target, progress, start.warnings);
        }
        status.autonomy = start.autonomy;
        status.models = start.models;
        status.resumed_from = start.resumed_from;
        begin_final_report(status);
        // A stop marks its run "stopped" when it takes the handle, and its status is the run's
        // last: a pass that comes after the mark (the runner published just before the abort,
        // or this task is only starting) neither stores nor publishes. Nor does one after the
        // run was forgotten, or once the kill switch or the shutdown cut the run off. Under the
        // slot lock, so that the mark, the forget or the cut cannot fall between the check and
        // the store; the slot lock is always taken before the database's.
        const bool kept = control.goal_slot().with_lock([&](GoalSlotState& s) {
            auto it = s.runs.find(start.run_id);
            if (s.closing || it == s.runs.end() || it->second.phase == kStopped) return false;
            store_status(control, status);
            s.put_run(status);
            return true;
        });
        if (!kept) return;
        if (status.stage == "awaiting_approval" && !approval_notified) {
            approval_notified = true;
            notify(kNotifyGoalAwaitingApproval, kReasonAwaitingApproval, &status);
        }
        if (status.phase != kRunning) final_report::run_final_reporter(control, status);
    };

    pass();
    // A value published just before the sender went is still seen: `changed` hands out what
    // is new before it reports the close.
    while (start.status.changed(stop)) pass();
    if (stop.stop_requested()) return;

    // The handle leaves the slot before the end is settled, so the target can start again as
    // soon as its run is over. Someone else may have taken it first: a stop (which stopped
    // the run and told the operator itself), the kill switch, or a later start's purge of a
    // run that had just ended. The run is settled all the same unless it was stopped.
    auto taken = control.goal_slot().with_lock(
        [&](GoalSlotState& s) { return s.handles.extract(start.run_id); });
    const bool had_handle = !taken.empty();
    taken = {};  // its watch ends are released outside the lock
    const auto end = start.run.outcome(stop);

    auto settled =
        control.goal_slot().with_lock([&](GoalSlotState& s) -> std::optional<dto::GoalStatusDto> {
            // A run the kill switch or the daemon's shutdown cut off stays open as its last
            // pass stored it: the next daemon start reconciles it.
            if (s.closing) return std::nullopt;
            auto it = s.runs.find(start.run_id);
            if (it == s.runs.end()) return std::nullopt;
            dto::GoalStatusDto& status = it->second;
            if (status.phase == kRunning) {
                settle_running(status, start.run_id, end);
                // Under the slot lock: the slot lock is always taken before the database's.
                store_status(control, status);
            } else if (!had_handle && status.phase == kStopped) {
                return std::nullopt;
            }
            return status;
        });
    if (!settled) return;
    // What the run's agents started and left running (a dev server, a detached loop) ends with
    // the run, as with its stop: a daemon that runs goal after goal would gather them all.
    std::set<std::string> issues;
    for (const auto& [issue, outcome] : settled->outcomes) issues.insert(issue);
    end_run_sessions(control, start.run_id, issues);
    notify(kNotifyGoalTerminal, std::nullopt, &*settled);
    final_report::run_final_reporter(control, *settled);
}

}  // namespace kivo_daemon
