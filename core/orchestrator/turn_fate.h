#pragma once

#include <cstdint>
#include <string_view>

// What becomes of an operator's turns when something happens to their session. A turn lives
// once: it waits in its session's queue, is handed to a live process of the conversation it was
// sent to and answered there, or is marked as never answered with its reason, once. Every place
// that ends, replaces or restarts a process asks this one table what to do with the turns it
// leaves, so that no path keeps a rule of its own.
namespace kivo_core::orchestrator {

// What happened to the session.
enum class TurnEvent : uint8_t {
    answered,        // its process answered the turn in flight
    withdrawn,       // dequeue_input took a waiting turn back
    process_ended,   // the agent ended on its own (exit, crash, OOM kill) or at a limit
    spawn_failed,    // the process the turns waited for did not start
    stopped,         // the operator's stop: the turn in flight is finished, nothing more is taken
    killed,          // a kill of the session (the operator's or a goal's), one waiting for a slot
                     // too, and an interrupt of one whose agent has not started
    deleted,         // delete_session
    released,        // a goal is done with its session after its turn
    handed_off,      // a new conversation of the same task takes over (context hand-off)
    restarted,       // the daemon starts the same conversation again (watchdog, setting, wake)
    resume_lost,     // the conversation could not be resumed: the same task starts afresh
    new_task,        // spawn_session over the key
    daemon_stopped,  // the daemon's stop
    daemon_killed,   // the daemon was killed (found at its next start)
};

// What becomes of one turn.
enum class TurnAction : uint8_t {
    stay,   // nothing changes for it
    carry,  // it waits for the next process of the task (the turn in flight is given again)
    mark,   // it is stored as never answered, with the reason
};

// Whether the session's task, cut in a process still to end, is held for the next start to mark
// should the daemon die before that end is read. Only where the operator (or a goal, or a new
// task) ended the task. A task its agent ended is not held: its work item stays open until that
// end is read, and the next start goes on with it.
enum class TaskHold : uint8_t {
    none,
    // The key's work item is the task's: the start that marks it relaunches nothing of it
    // either, whether or not its end reached the item.
    with_its_item,
    // A new task has the key's work item now: the start marks the old one and relaunches the
    // new one, whatever their texts.
    item_replaced,
};

struct TurnFate {
    TurnAction queued;     // the turns waiting in the queue
    TurnAction in_flight;  // the operator's turn handed over and not answered yet
    std::string_view reason;
    TaskHold task_hold = TaskHold::none;

    bool operator==(const TurnFate&) const = default;
};

// The reasons a mark says.
inline constexpr std::string_view kInputNotDelivered = "процесс агента завершился";
inline constexpr std::string_view kInputSpawnFailed = "процесс агента не стартовал";
inline constexpr std::string_view kInputWithdrawn = "убран оператором из очереди";
inline constexpr std::string_view kInputCutOffByRestart = "демон перезапущен";
inline constexpr std::string_view kInputStopped = "остановлено оператором";
inline constexpr std::string_view kInputKilled = "сессия убита";
inline constexpr std::string_view kInputDeleted = "сессия удалена";
inline constexpr std::string_view kInputReleased = "сессия освобождена целью";
inline constexpr std::string_view kInputNewTask = "новая задача";
inline constexpr std::string_view kInputDaemonStopped = "демон остановлен";

// The one table.
TurnFate turn_fate(TurnEvent event);

// The event's name, for logs and test traces.
std::string_view debug_name(TurnEvent event);

}  // namespace kivo_core::orchestrator
