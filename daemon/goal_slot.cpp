/*
 * Keeps the goal runs and their task handles behind one lock, and turns the way a goal-run task
 * ended into an outcome. The GoalSlot methods take the lock themselves and return copies, so a
 * status handed out never points into the shared map. Code already inside with_lock works on
 * GoalSlotState directly.
 */
#include "daemon/goal_slot.h"

namespace kivo_daemon {

using kivo_core::util::TaskEnd;

GoalRunTask& GoalRunTask::operator=(GoalRunTask&& other) noexcept {
    // Replacing a handle must not abort or wait for the task it held.
    task_.detach();
    task_ = std::move(other.task_);
    return *this;
}

kivo_core::util::WaitResult<GoalRunOutcome> GoalRunTask::outcome(
    std::stop_token stop, kivo_core::util::Deadline deadline) {
    auto end = task_.outcome(std::move(stop), deadline);
    // The wait itself gave up, so the task's end is unknown; goal_task settles a run still marked
    // running as interrupted then.
    if (!end) return std::unexpected(end.error());
    switch (end->end) {
        case TaskEnd::panicked:
            return GoalRunOutcome{GoalRunOutcome::Kind::panicked, std::move(end->panic_message)};
        case TaskEnd::cancelled: return GoalRunOutcome{GoalRunOutcome::Kind::cancelled, {}};
        case TaskEnd::finished: break;
    }
    // Only a finished task gets here, so there is a value to read. That value may still hold an
    // error, which makes the run failed rather than finished.
    GoalRunResult& result = *end->value;
    if (!result) return GoalRunOutcome{GoalRunOutcome::Kind::failed, std::move(result.error())};
    return GoalRunOutcome{GoalRunOutcome::Kind::finished, {}};
}

void GoalSlotState::put_run(dto::GoalStatusDto status) {
    std::string run_id = status.goal_id;
    // The first run stored becomes current and later ones do not displace it: with g-1 current,
    // storing g-2 leaves g-1.
    if (!current_run_id) current_run_id = run_id;
    runs.insert_or_assign(std::move(run_id), std::move(status));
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
        if (!s.current_run_id) return std::nullopt;
        auto it = s.runs.find(*s.current_run_id);
        if (it == s.runs.end()) return std::nullopt;
        return it->second;
    });
}

void GoalSlot::remove_run(std::string_view run_id) {
    with_lock([&](GoalSlotState& s) {
        s.runs.erase(std::string(run_id));
        if (s.current_run_id == run_id) s.current_run_id.reset();
    });
}

void GoalSlot::end_reporting(std::string_view run_id) {
    with_lock([&](GoalSlotState& s) { s.reporting.erase(std::string(run_id)); });
}

bool GoalSlot::take_pending_on_killswitch() {
    // Only the handles are taken; the runs keep their last status.
    auto taken = with_lock([](GoalSlotState& s) { return std::exchange(s.handles, {}); });
    for (auto& [run_id, handle] : taken) handle.task.abort();
    return !taken.empty();
    // The handles (channel ends and task handles) are dropped here, outside the lock.
}

}  // namespace kivo_daemon
