#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/orchestrator/orchestrator.h"

// The operations that end or pause an agent's work, from the softest to the hardest: the
// operator's soft stop, a stop request, a kill, the scheduler's release and the deletion.
namespace kivo_core::orchestrator {

// The denial every pending gate of a soft-stopped session gets.
inline constexpr std::string_view kSoftStopText =
    "Оператор остановил выполнение. Заверши текущий ход и жди следующего сообщения оператора — "
    "сам не продолжай.";

// The session's notes of an interrupt: a soft stop the agent is to confirm by ending its turn,
// and an interrupt of a resumed process before its agent's start, which rests the session. The
// turn's end clears either: the session is no longer stopped.
inline constexpr std::string_view kSoftStopNote = "прервано оператором";
inline constexpr std::string_view kResumableNote = "остановлено — сессия возобновляема (продолжите вводом)";

// What a goal's release writes into the session's transcript: at its result, or at another
// time the goal chose.
inline constexpr std::string_view kReleasedAfterTurnNote = "освобождена целью после хода";
inline constexpr std::string_view kReleasedNote = "освобождена целью";

// Interrupt: a resume-born Starting session goes back to Idle (nothing sent); any other
// Starting session is killed and Failed; a Hibernated one is left as it is (nothing to stop,
// its note kept); a session without a process (Queued, Done, Failed) gets the "process ended"
// note and keeps its questions; otherwise its pending
// gates are denied with kSoftStopText, or, when none was pending, the agent gets an interrupt
// request, which its writer takes at once. A delivered stop sets soft_stop_at; what was not
// delivered is noted and logged.
void interrupt_session(Orchestrator& o, const std::string& key);

// StopSession: ends what the key's ended processes left running (Transport::end_left_behind:
// a server an agent started and left); removes the key's checkpoint, so that a resume from it
// that is starting ends the session when its process ends instead of putting it back to sleep;
// for a live session, denies its waiting permission requests as stopped
// (gate::closing::stopped), then finish this turn and end: it takes no further turn (the
// waiting ones are told kInputStopped, and so is any sent later), and the writer is asked to
// close the agent's standard input, whose exit then takes along whatever carries its marker, or,
// when the request finds the agent ended meanwhile, ends what that one left too. A failed write
// on the closed input is no end of the agent. A Hibernated session has no process: it is ended
// instead, its question and hibernation dropped too, Failed with "stopped while hibernated"; a
// Queued one leaves the slot queue, Failed (both published, their turns told).
void stop_session(Orchestrator& o, const std::string& key);

// KillSession: with a gen other than the record's process_gen (or no record), nothing; else
// (unless `leave_servers`) ends what the key's ended processes left running, and removes the
// key's checkpoint as StopSession does, and a Hibernated session is ended as StopSession ends
// it, with "killed while hibernated"; else drops the key's queued spawns and gates, fails a
// Queued session "killed while queued" (published) and sends an end request, which also takes
// along whatever carries the agent's marker (an agent that ended meanwhile takes none: what it
// left is ended then), or with `leave_servers` a kill request (error dropped; the exit arrives
// as an event). A kill the daemon makes on its own (`why`) of a session with a process says so
// in a WARN first. The turns of a killed session (waiting, and the one in flight) are told.
void kill_session(Orchestrator& o, const std::string& key, std::optional<uint64_t> gen,
                  bool leave_servers, const std::optional<std::string>& why = std::nullopt);

// ReleaseSession: the same gen check; writes the release into the session's transcript
// ({"kind":"released","note"}), marks the record released, tells its turns (kInputReleased),
// drops its gates, sends a kill request (the scheduler is done with the session, as when its agent ends on its own: a
// server the agent started stays for the next session), admits queued spawns into the freed
// slot and publishes.
void release_session(Orchestrator& o, const std::string& key, std::optional<uint64_t> gen);

// DeleteSession: in any state and for unknown keys: drops queued spawns, drops gates quietly
// (no gate events), sends an end request as KillSession does and ends what the key's ended
// processes left running, tells its turns (kInputDeleted), removes the record (handing over the
// end of its work first), admits
// queued spawns and publishes.
void delete_session(Orchestrator& o, const std::string& key);

}  // namespace kivo_core::orchestrator
