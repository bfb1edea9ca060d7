#pragma once

#include <chrono>
#include <stop_token>

#include "core/orchestrator/op.h"
#include "daemon/control.h"
#include "daemon/dto/op.h"
#include "daemon/http/message.h"

// The control API's session operations and the daemon's armed state: POST /ops, POST /arm and
// POST /killswitch.
namespace kivo_daemon::routes {

// The orchestrator's form of an operator operation. A spawn launches with the "stdio" prompt
// tool unless one is given, and only with a valid permission mode (an invalid one is dropped
// with a WARN naming it); a kill applies to whatever generation the session is in.
kivo_core::orchestrator::OrchestratorOp to_orchestrator_op(dto::OpDto op);

// POST /ops: 409 {"accepted":false,"code":"daemon_disarmed",…} while disarmed (set_presence,
// hook_signal and shutdown are always let through); 422 {"accepted":false,"code":
// "invalid_value","error":…} for a set_effort, set_permission_mode or set_model value the agent
// cannot take (the error lists those it can) and for a spawn_session without an absolute dir or
// with an empty key; for a session the latest snapshot shows Hibernated, an input wakes it with
// its text as the answer to its question (202 {"accepted":true,"note":…}; 409
// "session_hibernated" with images), and an interrupt answers 409 {"accepted":false,"code":
// "nothing_to_interrupt",…} and changes nothing; 404 {"accepted":false,"code":"no_such_request","error":…} for a resolve_gate
// whose id no session ever asked (no gate row, not pending), logged at WARN; 202
// {"accepted":false,"already_decided":true,"decided_by":…,"decision":"allow"|"deny",
// ["message":…,]"note":…} for a resolve_gate of a request decided already (before it, or by
// another answer ahead of it: the orchestrator's answer says which, waited for up to
// kOpsAnswerLimit); 404 {"accepted":false,"code":"no_such_session","error":…} for a session
// operation (input, dequeue_input, set_presence, stop_session, interrupt, set_permission_mode,
// set_effort, set_model, kill_session, delete_session, kill_bg_shell) on a key without a
// session, logged at WARN (a key the latest snapshot lacks is asked of the orchestrator, up to
// kOpsAnswerLimit); a spawn is recorded as open work first;
// then the operation is sent, waiting for room up to kOpsSendLimit or until `stop`: 202
// {"accepted":true} (for input once the orchestrator has handed the turn over, stored it or
// held it in its queue, waited for up to kOpsAnswerLimit; for a setting change with
// "denied_requests" and a "note" when its respawn denied requests the agent waited on); 404
// {"accepted":false,"code":"no_such_shell",…} for a kill_bg_shell of a shell the session does
// not have (the orchestrator's answers waited for up to kOpsAnswerLimit); 503 {"accepted":false,"error":
// "orchestrator stopped"} when the orchestrator is gone (an input or a resolve_gate also when
// it ended with the operation unrun), or 503 {"accepted":false,"error":"orchestrator busy — operation not
// taken, retry later"} when no room (or no answer) came in time (a refused spawn's work item is
// then marked failed).
http::Response post_ops(const DaemonControl& control, dto::OpDto op, std::stop_token stop = {});

// How long an operation waits for room on the orchestrator's ops channel.
inline constexpr std::chrono::seconds kOpsSendLimit{3};
// How long a request waits for the orchestrator's answer about what it found (a key's session,
// whether a decision decided its gate): as long as the orchestrator's longest step, a kill
// confirmation.
inline constexpr std::chrono::seconds kOpsAnswerLimit{10};

// POST /arm: 200 {"armed":true,"ok":true} once 'armed' = "1" is stored (which also lifts an
// in-memory disarm); 500 {"error":"failed to persist arm","ok":false} and no change otherwise.
http::Response post_arm(const DaemonControl& control);

// POST /killswitch: disarms in memory, stores the disarm (500 {"error":"failed to persist
// disarm","ok":false} and nothing else when that fails), notifies, closes the open work,
// kills every session of the latest snapshot, aborts the live goal runs, stops the
// orchestrator and asks the process to shut down; 200 {"armed":false,"ok":true}. The kill and
// stop requests wait for room on the ops channel together for up to kKillSwitchSendLimit;
// when one of them does not get in, the orchestrator task is stopped directly (its teardown
// kills every agent), so a full channel never loses the kill switch.
http::Response post_killswitch(const DaemonControl& control, std::stop_token stop = {});

inline constexpr std::chrono::seconds kKillSwitchSendLimit{2};

}  // namespace kivo_daemon::routes
