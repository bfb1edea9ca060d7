/*
 * Keeps the runs of the goal slot: their statuses, live handles, resume queue and the issues each
 * run has claimed. GoalRunTask lets several handles share one task and its stored end.
 * GoalSlotState holds the rules and takes no lock itself; GoalSlot wraps it, running each access
 * under with_lock. Closing moves the live handles out under the lock, aborts them outside it and
 * leaves shared task handles in `unwinding`, which wait_unwound later waits on.
 */
#include "daemon/goal/slot.h"

#include <algorithm>
#include <condition_variable>

namespace kivo_daemon {

using kivo_core::util::TaskEnd;

namespace util = kivo_core::util;

namespace {

// Flattens two layers of failure into one kind: how the task ended, then whether a finished run
// returned an error. Messages are moved out of `end`, so it must not be read for them afterwards.
GoalRunOutcome outcome_of(util::TaskOutcome<GoalRunResult>& end) {
    switch (end.end) {
        case TaskEnd::panicked:
            return GoalRunOutcome{GoalRunOutcome::Kind::panicked, std::move(end.panic_message)};
        case TaskEnd::cancelled:
            return GoalRunOutcome{GoalRunOutcome::Kind::cancelled, {}};
        case TaskEnd::finished:
            break;
    }
    // Reached for a finished task only; the other ends returned above without touching the value.
    GoalRunResult& result = *end.value;
    if (!result) return GoalRunOutcome{GoalRunOutcome::Kind::failed, std::move(result.error())};
    return GoalRunOutcome{GoalRunOutcome::Kind::finished, {}};
}

}  // namespace

// The task and its end, kept once for every handle. One caller at a time waits on the task
// itself; the others wait here for what it brings back.
struct GoalRunTask::State {
    explicit State(util::Task<GoalRunResult> t) : task(std::move(t)) {}
    // The last handle gone must not abort or wait for the run.
    ~State() { task.detach(); }

    util::Task<GoalRunResult> task;
    // Guards the two fields below, not the task, which is waited on and aborted without it.
    util::Mutex mu{"goal run outcome lock"};
    std::condition_variable_any cv;
    // True while one caller is inside the task's own wait.
    bool waiting GUARDED_BY(mu) = false;
    std::optional<GoalRunOutcome> end GUARDED_BY(mu);
};

GoalRunTask::GoalRunTask(util::Task<GoalRunResult> task)
    : state_(std::make_shared<State>(std::move(task))) {}

void GoalRunTask::abort() {
    if (state_) state_->task.abort();
}

// An empty handle counts as finished, so code that sweeps out finished tasks drops it too.
bool GoalRunTask::finished() const {
    return !state_ || state_->task.finished();
}

// The first caller to find neither an end nor a waiter waits on the task; later ones sleep on `cv`
// and then copy the stored end. If the waiter gives up by stop or deadline, a woken caller takes
// its place, so one impatient caller does not cost the others the result.
util::WaitResult<GoalRunOutcome> GoalRunTask::outcome(std::stop_token stop,
                                                      util::Deadline deadline) {
    if (!state_) return std::unexpected(util::WaitError::closed);
    State& s = *state_;
    {
        // Declared before the lock, so it is destroyed after the lock on the same mutex has been
        // released.
        util::detail::StopWake wake(stop, s.mu, s.cv);
        util::MutexLock lock(s.mu);
        for (;;) {
            // Checked ahead of the stored end: a stopped caller gets `stopped` even when the
            // outcome is already there.
            if (stop.stop_requested()) return std::unexpected(util::WaitError::stopped);
            if (s.end) return *s.end;
            if (!s.waiting) break;
            if (auto e = util::detail::wait_step(lock, s.cv, stop, deadline)) {
                return std::unexpected(*e);
            }
        }
        // Set under the same lock that found it false, so two callers cannot both become the
        // waiter.
        s.waiting = true;
    }
    // Waits without `mu`, leaving other callers free to queue up or time out on their own
    // deadlines.
    auto end = s.task.outcome(stop, deadline);
    util::MutexLock lock(s.mu);
    // Cleared before the error return below, or the others would go on waiting for a caller that
    // has left. They wake here but need `mu`, so on success they find `end` already filled.
    s.waiting = false;
    s.cv.notify_all();
    if (!end) return std::unexpected(end.error());
    s.end = outcome_of(*end);
    return *s.end;
}

void GoalSlotState::put_run(dto::GoalStatusDto status) {
    // Copied before `status` is moved into the map. A new run becomes current only when there is
    // none; later runs do not displace it.
    std::string run_id = status.goal_id;
    if (!current_run_id) current_run_id = run_id;
    runs.insert_or_assign(std::move(run_id), std::move(status));
}

void GoalSlotState::remove_run(std::string_view run_id) {
    runs.erase(std::string(run_id));
    if (current_run_id == run_id) current_run_id.reset();
}

RunHold GoalSlotState::hold_on(std::string_view run_id) const {
    const std::string id(run_id);
    if (handles.contains(id)) return RunHold::live;
    const auto it = runs.find(id);
    // A run resumed under a new id has no handle of its own. If A was resumed as B, then B's
    // handle names A in resumed_from, and A counts as live while its status still says running.
    if (it != runs.end() && it->second.phase == "running" &&
        std::ranges::any_of(handles,
                            [&](const auto& live) { return live.second.resumed_from == id; })) {
        return RunHold::live;
    }
    // A queued restart holds both ids, the run to start and the one it continues.
    if (std::ranges::any_of(resume_queue, [&](const dto::ResumeTarget& t) {
            return t.run_id == id || t.resumed_from == id;
        })) {
        return RunHold::queued;
    }
    return RunHold::none;
}

namespace {

// Whether `run_id` still holds the issues it claimed: a live run that has not published its
// end, or one the resume queue holds for its restart.
bool holding(GoalSlotState& s, const std::string& run_id) {
    if (const auto it = s.handles.find(run_id); it != s.handles.end()) {
        // An ended task holds nothing, even if it never published an end.
        if (it->second.task.finished()) return false;
        // A look at the current value through a copy, which alone counts it as seen.
        auto reader = it->second.status;
        // With no_wait this is a poll: a value means the end is published, so the run has let go
        // of its issues though its task may still be winding down.
        return !reader
                    .wait_for([](const kivo_core::scheduler::GoalProgress& p) {
                        return p.end.has_value();
                    },
                              {}, util::no_wait)
                    .has_value();
    }
    if (s.launching.contains(run_id)) return true;
    return std::ranges::any_of(s.resume_queue, [&](const dto::ResumeTarget& t) {
        return t.run_id == run_id || t.resumed_from == run_id;
    });
}

}  // namespace

// Returns the run that blocks the claim, or nullopt once `run_id` is recorded as holder. If A
// holds an issue, B resumed from A takes it over, while an unrelated C gets A's id back for as
// long as A still holds it. Entries of runs that no longer hold are simply overwritten.
std::optional<std::string> GoalSlotState::claim_issue(const std::string& run_id,
                                                      const std::optional<std::string>& resumed_from,
                                                      const std::string& issue) {
    const auto it = issue_holders.find(issue);
    if (it != issue_holders.end() && it->second != run_id && it->second != resumed_from &&
        holding(*this, it->second)) {
        return it->second;
    }
    issue_holders.insert_or_assign(issue, run_id);
    return std::nullopt;
}

void GoalSlotState::hold_for_restart(const std::string& run_id,
                                     const std::vector<std::string>& issues) {
    for (const std::string& issue : issues) {
        const auto it = issue_holders.find(issue);
        // An issue another run still holds stays with that run; the rest are taken without
        // reporting a conflict.
        if (it != issue_holders.end() && it->second != run_id && holding(*this, it->second)) {
            continue;
        }
        issue_holders.insert_or_assign(issue, run_id);
    }
}

void GoalSlotState::hand_issues_on(const std::string& from, const std::string& to) {
    for (auto& [issue, holder] : issue_holders) {
        if (holder == from) holder = to;
    }
}

void GoalSlotState::keep_unwinding(const GoalRunTask& task) {
    // Ended tasks are swept on each call, so the list does not grow with every run ever stopped.
    std::erase_if(unwinding, [](const GoalRunTask& t) { return t.finished(); });
    unwinding.push_back(task.share());
}

void GoalSlot::put_run(dto::GoalStatusDto status) {
    with_lock([&](GoalSlotState& s) { s.put_run(std::move(status)); });
}

std::optional<dto::GoalStatusDto> GoalSlot::get_run(std::string_view run_id) {
    return with_lock([&](GoalSlotState& s) -> std::optional<dto::GoalStatusDto> {
        auto it = s.runs.find(std::string(run_id));
        if (it == s.runs.end()) return std::nullopt;
        return it->second;
    });
}

std::optional<dto::GoalStatusDto> GoalSlot::current_run() {
    return with_lock([&](GoalSlotState& s) -> std::optional<dto::GoalStatusDto> {
        // No current run and a current id without a stored status both give nullopt.
        if (!s.current_run_id) return std::nullopt;
        auto it = s.runs.find(*s.current_run_id);
        if (it == s.runs.end()) return std::nullopt;
        return it->second;
    });
}

void GoalSlot::remove_run(std::string_view run_id) {
    with_lock([&](GoalSlotState& s) { s.remove_run(run_id); });
}

std::expected<void, kivo_core::store::Error> GoalSlot::forget_run(const store::DaemonTables& tables,
                                                                  std::string_view run_id) {
    // The slot lock, then the database's: the order every writer of a run takes them in.
    return with_lock([&](GoalSlotState& s) -> std::expected<void, kivo_core::store::Error> {
        // A run unknown in memory is still forgotten in the tables, with 0 as its report time.
        const auto it = s.runs.find(std::string(run_id));
        const std::int64_t reported_at =
            it == s.runs.end() ? 0 : it->second.reported_at.value_or(0);
        auto forgotten = tables.forget_goal_run(run_id, reported_at);
        // On a database failure the run stays in memory, so both sides still agree and the call
        // can be repeated.
        if (!forgotten) return forgotten;
        s.remove_run(run_id);
        s.forgotten.insert_or_assign(std::string(run_id), reported_at);
        return forgotten;
    });
}

void GoalSlot::end_reporting(std::string_view run_id) {
    with_lock([&](GoalSlotState& s) { s.reporting.erase(std::string(run_id)); });
}

bool GoalSlot::take_pending_on_killswitch() {
    auto taken = with_lock([](GoalSlotState& s) {
        // `closing` is set in the same lock hold that empties `handles`, so no other holder of the
        // lock sees one without the other. Tasks are shared into `unwinding` first, because the
        // handles taken here are soon gone.
        s.closing = true;
        for (const auto& [run_id, handle] : s.handles) s.keep_unwinding(handle.task);
        return std::exchange(s.handles, {});
    });
    // Aborting happens after the lock is released, so a run that needs the slot while ending is
    // not blocked by this loop.
    for (auto& [run_id, handle] : taken) handle.task.abort();
    return !taken.empty();
    // The handles (channel ends and task handles) are dropped here, outside the lock.
}

void GoalSlot::close_for_shutdown() {
    auto taken = with_lock([](GoalSlotState& s) {
        s.closing = true;
        for (const auto& [run_id, handle] : s.handles) s.keep_unwinding(handle.task);
        return std::exchange(s.handles, {});
    });
    for (auto& [run_id, handle] : taken) handle.task.abort();
}

bool GoalSlot::wait_unwound(util::Deadline deadline) {
    // Takes the list away, so a second call waits only for tasks added since.
    auto aborted = with_lock([](GoalSlotState& s) { return std::exchange(s.unwinding, {}); });
    bool all_ended = true;
    for (GoalRunTask& task : aborted) {
        auto end = task.outcome({}, deadline);
        // Only a timeout means a task may still be running; a failed, panicked or cancelled run
        // has ended as well.
        if (!end && end.error() == util::WaitError::timed_out) all_ended = false;
    }
    return all_ended;
}

}  // namespace kivo_daemon
