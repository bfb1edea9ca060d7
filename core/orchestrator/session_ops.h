#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/orchestrator/orchestrator.h"

// Small steps that many session operations and watchdog rules share: ending a session's gates,
// confirming a kill, writing a session's ledger row and reading an operator's message back.
namespace kivo_core::orchestrator {

// Ends everything that waits on the gates of `key`, deleting their question rows under
// run_id_for(key), each denied as `why` says; with `quiet` no gate events are published.
void drop_gates(Orchestrator& o, std::string_view key, bool quiet = false,
                gate::GateClose why = gate::closing::deleted);

// Clears what the process of `key` left behind for a session that will not continue it: its
// gates (closed as `why` says) and their question rows (quietly), its checkpoint row under
// run_id_for(key) and its hibernations under way.
void forget_process(Orchestrator& o, std::string_view key,
                    gate::GateClose why = gate::closing::deleted);

// The operator's decision on a gate, from inside the orchestrator (which drains the gate bus and
// so must never wait for room on it): decided through the registry, then its Resolved event is
// put on the bus when there is room, else handled in place at once. True when the gate was
// pending.
std::expected<bool, gate::GateError> resolve_gate(Orchestrator& o, std::string_view tool_use_id,
                                                  gate::GateDecision decision);

// Says that the daemon ends the process of `key` on its own, and `why`: one WARN under `target`
// beside the action row, for every kill nobody asked for (watchdog, init limit, hand-off,
// hibernation, hard caps, a failed write, an agent that stopped reading, a goal's own kills),
// so that a run whose sessions were ended this way does not read as if they failed by
// themselves.
void warn_daemon_kill(std::string_view target, std::string_view key, std::string_view why);

// Whether `r` is in a turn: a turn handed over and not answered, or a process that has not yet
// reported its start or is working or waiting on a permission request.
bool in_a_turn(const SessionRecord& r);

// What the daemon writes about the session (how its process ended, its turns never delivered,
// its permission requests): stored whole, never held to the journal budget, and noted on `r`
// (when there is one) as its latest row.
void store_for_session(Orchestrator& o, const std::string& key, SessionRecord* r,
                       const nlohmann::json& stored);

// How a process of a session ended, as its transcript tells it. `code` and `signal` are its
// exit status when the daemon saw it; `by_daemon` marks an end the daemon caused and no longer
// waits to see.
struct ProcessEnd {
    std::optional<int32_t> code = std::nullopt;
    std::optional<int32_t> signal = std::nullopt;
    bool mid_turn = false;
    bool by_daemon = false;
    std::string note{};
};

// The transcript's one exit row, for a process's own end and for one the daemon caused alike.
nlohmann::json exit_row(const ProcessEnd& end);

// The transcript's exit row of the process of `key` that the daemon ends itself and whose own
// exit is no longer served (it is replaced, put to sleep, taken over by a new task, or its
// session deleted): every end of a process is in its session's transcript, with `why`, or with
// the reason of the end the process was given already (a kill, a stop, a release). Once per
// process: nothing for a record whose process is gone already or whose end is told.
void tell_process_ended(Orchestrator& o, const std::string& key, SessionRecord& r,
                        std::string_view why);

// The record of a process that has ended: whatever its budget dropped of the process's rows is
// marked, and nothing of the process (a turn, a start, a stop asked, deferred settings, its
// background shells) is left on it. The operator's turns are left to the caller: what becomes
// of them depends on what follows.
void end_of_process_reset(Orchestrator& o, SessionRecord& r);

// Kills the key's process and waits up to kill_confirm_timeout for its exit: true only when
// the exit was confirmed (a transport error counts as not confirmed).
bool kill_confirmed(Orchestrator& o, const std::string& key);

// A ledger row for the session `key` under the orchestrator's own run id: the key in the repo
// column, the session's issue (empty when the session is gone) and an empty request id.
void record_session_action(Orchestrator& o, std::string_view key, std::string_view decision,
                           std::string_view auto_, std::string_view why);

// Sends `text` to the agent of `key` as one user turn without images; an undelivered turn is
// one WARN `warning` under `target` with the key and the error.
void send_turn(const std::shared_ptr<transport::Transport>& transport, const std::string& key,
               std::string text, std::string_view target, std::string_view warning);

// The operator-visible text of a stored user message: the "text" items of /message/content
// joined with one space and trimmed; empty when the content is not an array.
std::string user_message_text(const nlohmann::json& message);

}  // namespace kivo_core::orchestrator
