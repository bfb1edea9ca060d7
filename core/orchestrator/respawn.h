#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/orchestrator/op.h"
#include "core/orchestrator/orchestrator.h"
#include "core/transport/transport.h"

// Changing a live session's model, effort or permission mode. The three are launch arguments
// of the agent, so a change takes effect only in a new process that resumes the conversation:
// it is applied at once while the session waits, deferred to the turn boundary while it works,
// and written into the launch record while it is still queued. The old process tree is always
// confirmed dead before a new one starts, so that two processes never share one conversation.
namespace kivo_core::orchestrator::respawn {

// The operator's requests. An unknown key changes nothing; a value the agent would refuse is
// refused here (the member's "-failed" ledger row and note) and the process is left alone.
void set_model(Orchestrator& o, SetModelOp op);
void set_effort(Orchestrator& o, SetEffortOp op);
void set_permission_mode(Orchestrator& o, SetPermissionModeOp op);

// Kills the session's process, confirms its death and starts a resumed process with the setting
// deferred to the turn's end; then the session is Idle (queued input follows through DeliverQueued) or, with a
// re-kick text, Starting with that text on its way. A refused kill or a failed start keeps the
// old setting in effect. Always publishes a snapshot when the session exists. Asked for at a
// turn's end, a session in a turn again (it took one meanwhile) keeps the setting deferred to
// that turn's end. The value applied is the one that waits when the request is served, not the
// one it was asked with: the operator may have changed it or taken it back in between.
void respawn_with_model(Orchestrator& o, const std::string& key);
void respawn_with_effort(Orchestrator& o, const std::string& key);
void respawn_with_permission_mode(Orchestrator& o, const std::string& key);

// Ends the session's gates (closed as `why` says), kills its process and waits up to
// kill_confirm_timeout for the exit. True when confirmed; otherwise the session needs a human
// and the ledger says why (with `issue` and `auto_`).
bool confirm_kill_before_respawn(Orchestrator& o, const std::string& key, std::string_view issue,
                                 std::string_view auto_,
                                 gate::GateClose why = gate::closing::respawn);

// Task body: sends `text` as the new process's first turn; a failure is one WARN `warning`.
void rekick_after_respawn(const std::shared_ptr<transport::Transport>& transport,
                          const std::string& key, std::string text, std::string_view warning);

}  // namespace kivo_core::orchestrator::respawn
