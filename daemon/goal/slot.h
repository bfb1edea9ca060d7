#pragma once

// The daemon's shared record of goal runs: the current run, the starts under way, the handles
// of the live runs, the latest status of every run this process knows, the runs whose final
// report is being written (and their tasks) and the goals to restart after a daemon restart.
// One per process, behind the "goal slot lock". That lock is held only for the map and set
// steps of one operation, never across a wait, a channel send or a task abort, and across a
// database statement only to store, freeze or forget a run's rows together with its map entry
// (lock order: the goal slot lock, then the database lock; nothing takes them the other way
// round).

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/mutex.h"
#include "core/util/task.h"
#include "core/util/thread_annotations.h"
#include "core/util/wait.h"
#include "core/util/watch.h"
#include "core/verify/goal_progress.h"
#include "daemon/dto/goal_request.h"
#include "daemon/dto/goal_status.h"
#include "daemon/store/daemon_tables.h"
#include "daemon/tasks/task_roster.h"

namespace kivo_daemon {

// What the goal-run task returns: success, or the error text it ended with.
using GoalRunResult = std::expected<void, std::string>;

// How a goal-run task ended.
struct GoalRunOutcome {
    enum class Kind { finished, failed, panicked, cancelled };
    Kind kind = Kind::finished;
    // failed: the task's error text; panicked: the exception's text when it had one.
    std::optional<std::string> text{};
    bool operator==(const GoalRunOutcome&) const = default;
};

// A handle of a goal-run task. Dropping it lets the task run on: only an explicit abort
// stops a run. Handles made with `share` reach the same task and see the same end.
class GoalRunTask {
public:
    GoalRunTask() = default;
    explicit GoalRunTask(kivo_core::util::Task<GoalRunResult> task);
    GoalRunTask(GoalRunTask&&) noexcept = default;
    GoalRunTask& operator=(GoalRunTask&&) noexcept = default;

    // Another handle of the same task (an empty one from an empty handle).
    GoalRunTask share() const { return GoalRunTask(state_); }
    // Requests the stop; the task ends at its next wait. A finished task is not affected.
    void abort();
    // True once the task has ended (true for an empty handle).
    bool finished() const;
    // Waits for the end and tells how it went; every handle of the task gets the same answer,
    // as often as it asks. `closed` only for an empty handle. `stop` and `deadline` bound the
    // caller's wait only.
    kivo_core::util::WaitResult<GoalRunOutcome> outcome(std::stop_token stop,
                                                        kivo_core::util::Deadline deadline = {});

private:
    struct State;
    explicit GoalRunTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

// One live goal run.
struct GoalHandle {
    std::string run_id{};
    std::string target{};
    std::string autonomy{};  // "off", "safe", "all", or "" when the request named none
    std::vector<std::string> warnings{};
    std::optional<dto::GoalModelsDto> models{};
    std::optional<std::string> resumed_from{};  // the interrupted run it restarted, if any
    kivo_core::util::WatchReceiver<kivo_core::scheduler::GoalProgress> status{};
    kivo_core::util::WatchSender<bool> approval{};
    GoalRunTask task{};
};

// The slot's fields; reached only under the slot's lock.
// What keeps a run from being forgotten: it is live (or goes on in a live restart that has
// not closed it yet), or it waits in the resume queue for the boot's restart.
enum class RunHold : std::uint8_t { none, live, queued };

struct GoalSlotState {
    std::vector<dto::ResumeTarget> resume_queue{};
    std::optional<std::string> current_run_id{};
    std::set<std::string> starting{};               // targets whose start is under way
    std::set<std::string> launching{};              // run ids being launched, not yet live
    std::map<std::string, GoalHandle> handles{};    // run id → live run
    std::map<std::string, dto::GoalStatusDto> runs{};  // run id → latest status
    // Run id → the time of its last report, for each run the operator forgot: gone from the
    // history, its work is still an ended run's, which a later run of its issue takes over.
    std::map<std::string, std::int64_t> forgotten{};
    std::set<std::string> reporting{};              // run ids whose final report is being written
    // Runs aborted by a stop or the kill switch whose tasks may still be unwinding (killing
    // their children, releasing their locks): the shutdown waits for them.
    std::vector<GoalRunTask> unwinding{};
    // The daemon is stopping (a shutdown, or the kill switch that precedes one): the runs it
    // cut off keep their stored status, neither stored again nor settled; the next start
    // reconciles them.
    bool closing = false;
    // Issue identifier → the run that holds it. One issue, one run: no other run works it
    // while its holder is live or waits in the resume queue, whatever either run's target.
    std::map<std::string, std::string, std::less<>> issue_holders{};

    // Stores the run's latest status (replacing the previous one); the run becomes current
    // when no run is.
    void put_run(dto::GoalStatusDto status);
    // Forgets the run's status; clears the current run when it was this one.
    void remove_run(std::string_view run_id);
    // Keeps an aborted run's task for the shutdown to wait on; drops those that have ended.
    void keep_unwinding(const GoalRunTask& task);
    // Run `run_id` (the restart of `resumed_from`, if any) takes `issue`: none when it may work
    // it, which it then holds; the holding run's id when another run holds it (a live run that
    // claimed it first, or one the resume queue holds).
    std::optional<std::string> claim_issue(const std::string& run_id,
                                           const std::optional<std::string>& resumed_from,
                                           const std::string& issue);
    // The queued run `run_id` holds `issues` that no live or queued run holds yet: its restart
    // goes on with them.
    void hold_for_restart(const std::string& run_id, const std::vector<std::string>& issues);
    // What `from` holds goes to `to`, the run that restarts it under a new id.
    void hand_issues_on(const std::string& from, const std::string& to);
    // What keeps run `run_id` from being forgotten now. Forgotten while its restart is live and
    // it is still open (the boot closes it just after the restart's start), or while it waits
    // for that restart, it would come back as the predecessor of a run that names it.
    RunHold hold_on(std::string_view run_id) const;
};

class GoalSlot {
public:
    // Runs `fn(GoalSlotState&)` under the lock and returns its result. `fn` does map and set
    // steps only: copy or move out what must be waited on, sent or aborted, and act after.
    // An exception escaping `fn` ends the process with "goal slot lock".
    template <class Fn>
    decltype(auto) with_lock(Fn&& fn) EXCLUDES(mu_) {
        return kivo_core::util::locked(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS -> decltype(auto) {
            return std::forward<Fn>(fn)(state_);  // runs under mu_, taken by `locked`
        });
    }

    // Stores the run's latest status (replacing the previous one); the run becomes current
    // when no run is.
    void put_run(dto::GoalStatusDto status) EXCLUDES(mu_);
    // A copy of the run's latest status, or none.
    std::optional<dto::GoalStatusDto> get_run(std::string_view run_id) EXCLUDES(mu_);
    // A copy of the current run's status; none when no run is current or it was removed.
    std::optional<dto::GoalStatusDto> current_run() EXCLUDES(mu_);
    // Forgets the run's status; clears the current run when it was this one.
    void remove_run(std::string_view run_id) EXCLUDES(mu_);
    // Forgets the run in `tables` (its dossier and row, its id kept as forgotten), then in the
    // run map, moving it to the forgotten runs, in one step under the lock: every writer
    // stores a run only while it is in the run map, under the same lock, so none can bring it
    // back. A store failure leaves the run map as it was.
    std::expected<void, kivo_core::store::Error> forget_run(const store::DaemonTables& tables,
                                                            std::string_view run_id) EXCLUDES(mu_);
    // The run's final report is no longer being written.
    void end_reporting(std::string_view run_id) EXCLUDES(mu_);
    // Takes every live run's handle and marks the slot closing (the process goes down next),
    // then (without the lock) aborts their tasks and drops the handles. True when there was
    // any. Statuses, the current run and the sets stay.
    bool take_pending_on_killswitch() EXCLUDES(mu_);
    // The daemon is stopping: takes every live run's handle and aborts its task as the kill
    // switch does, and marks the slot closing, so that the goal tasks leave the runs open.
    void close_for_shutdown() EXCLUDES(mu_);
    // Waits until `deadline` for every aborted run's task to end, so that what it held (its
    // children, its locks) is let go before the process exits. True when all did in time.
    bool wait_unwound(kivo_core::util::Deadline deadline) EXCLUDES(mu_);

    // The final reporter tasks: owned here so that the shutdown can stop them.
    TaskRoster& reporters() { return reporters_; }

private:
    kivo_core::util::Mutex mu_{"goal slot lock"};
    GoalSlotState state_ GUARDED_BY(mu_);
    TaskRoster reporters_{"reporter tasks lock"};
};

}  // namespace kivo_daemon
