#include "core/orchestrator/turn_fate.h"

namespace kivo_core::orchestrator {

TurnFate turn_fate(TurnEvent event) {
    using enum TurnAction;
    switch (event) {
        case TurnEvent::answered:
            return {stay, stay, {}};
        case TurnEvent::withdrawn:
            return {mark, stay, kInputWithdrawn};
        case TurnEvent::process_ended:
            return {mark, mark, kInputNotDelivered};
        case TurnEvent::spawn_failed:
            return {mark, mark, kInputSpawnFailed};
        // Finish this turn and end: the agent answers the turn it has, and nothing more is
        // handed to it.
        case TurnEvent::stopped:
            return {mark, stay, kInputStopped};
        // Ended by the operator, by a new task, or by a goal done with its session: no start
        // goes on with the task.
        case TurnEvent::killed:
            return {mark, mark, kInputKilled, TaskHold::with_its_item};
        case TurnEvent::deleted:
            return {mark, mark, kInputDeleted, TaskHold::with_its_item};
        // A goal's session is done at its result: what waited for it is told, never handed to
        // a process that is about to be killed.
        case TurnEvent::released:
            return {mark, mark, kInputReleased, TaskHold::with_its_item};
        // The new conversation gets its resume prompt first, then the turns that waited; a
        // hand-off completes only between turns, so none is in flight.
        case TurnEvent::handed_off:
            return {carry, carry, {}};
        case TurnEvent::restarted:
        case TurnEvent::resume_lost:
            return {carry, carry, {}};
        case TurnEvent::new_task:
            return {mark, mark, kInputNewTask, TaskHold::item_replaced};
        // The turn in flight goes on in its conversation, which the next start resumes and
        // tells that its turn was cut; the waiting ones were sent to a conversation the restart
        // cuts off.
        case TurnEvent::daemon_stopped:
            return {mark, stay, kInputDaemonStopped};
        case TurnEvent::daemon_killed:
            return {mark, stay, kInputCutOffByRestart};
    }
    return {stay, stay, {}};
}

std::string_view debug_name(TurnEvent event) {
    switch (event) {
        case TurnEvent::answered: return "answered";
        case TurnEvent::withdrawn: return "withdrawn";
        case TurnEvent::process_ended: return "process_ended";
        case TurnEvent::spawn_failed: return "spawn_failed";
        case TurnEvent::stopped: return "stopped";
        case TurnEvent::killed: return "killed";
        case TurnEvent::deleted: return "deleted";
        case TurnEvent::released: return "released";
        case TurnEvent::handed_off: return "handed_off";
        case TurnEvent::restarted: return "restarted";
        case TurnEvent::resume_lost: return "resume_lost";
        case TurnEvent::new_task: return "new_task";
        case TurnEvent::daemon_stopped: return "daemon_stopped";
        case TurnEvent::daemon_killed: return "daemon_killed";
    }
    return "?";
}

}  // namespace kivo_core::orchestrator
