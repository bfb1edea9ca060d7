#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/gate/registry.h"
#include "core/store/gate_records.h"
#include "core/transport/transport.h"
#include "core/util/clock.h"
#include "core/util/oneshot.h"
#include "core/util/wait.h"

// The gate's work on one permission request of an agent: classify the tool call, store the
// gate, decide at once or park the request for the operator, and write exactly one
// control_response line back to the agent (none when aborted). It is the only writer of
// permission answers; the gate pool runs its steps.
namespace kivo_core::gate {

// One "can_use_tool" request as the orchestrator hands it over.
struct GateControl {
    std::string session_key;
    std::string tool_use_id;  // "{session key}:{request id}" when the request carried none
    std::string tool_name;    // "unknown" when the request carried none
    std::string request_id;   // echoed in the answer
    nlohmann::json input;     // null when the request carried none
};

// What a request comes to before any wait on the operator: the outcome to answer with (an
// error is the display text of what failed), or the waiter of a request handed to the
// operator, whose Requested is already published.
using GateOutcome = std::expected<GateDecision, std::string>;
using GateStep = std::variant<GateOutcome, util::OneshotReceiver<GateDecision>>;

// Classifies and stores `request`, decides it at once or registers its waiter, and publishes
// its events. When `stop` is signalled on the way the result must not be answered.
GateStep decide_gate(const std::stop_token& stop, const GateControl& request,
                     GateRegistry& registry, const util::Clock& clock);

// The outcome of a handed-over request from what its waiter gave.
GateOutcome waited_outcome(util::WaitResult<GateDecision> decision);

// Writes the one answer line of `request` for `outcome` to the agent through `transport`,
// clearing the session's gate-pending flag where the outcome settles the turn. A gone session
// or a closed control channel loses the answer; `stop` ends the wait for room on it.
void answer_gate(const std::stop_token& stop, const GateControl& request,
                 const GateOutcome& outcome, transport::Transport& transport);

// The command (or the whole input as compact JSON) trimmed and cut to 160 characters plus
// "…"; none when that is empty or "null".
std::optional<std::string> command_preview(const nlohmann::json& input);

// The message that denies a parked escalation in an autonomous run.
std::string format_kivo_error(const GateEscalation& escalation);

}  // namespace kivo_core::gate
