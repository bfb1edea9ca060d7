#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "core/gate/records.h"
#include "core/gate/registry.h"
#include "core/transport/transport.h"
#include "core/util/clock.h"
#include "core/util/task.h"

// The gate task: answers one permission request of an agent. It classifies the tool call,
// stores the gate, decides at once or parks the request for the operator, and writes exactly
// one control_response line back to the agent (none when it is aborted). It is the only
// writer of permission answers.
namespace kivo_core::gate {

// One "can_use_tool" request as the orchestrator hands it over.
struct GateControl {
    std::string session_key;
    std::string tool_use_id;  // "{session key}:{request id}" when the request carried none
    std::string tool_name;    // "unknown" when the request carried none
    std::string request_id;   // echoed in the answer
    nlohmann::json input;     // null when the request carried none
};

// Decides `request` and answers the agent through `transport`. A stop request ends every
// wait at once and the task sends nothing; `clock` dates the stored request.
void run_gate_control(std::stop_token stop, GateControl request,
                      std::shared_ptr<GateRegistry> registry,
                      std::shared_ptr<transport::Transport> transport,
                      const util::Clock& clock = util::system_clock());

// run_gate_control on a task of its own; aborting the task drops the answer. `clock` must
// outlive the task.
util::Task<void> spawn_gate_control(GateControl request, std::shared_ptr<GateRegistry> registry,
                                    std::shared_ptr<transport::Transport> transport,
                                    const util::Clock& clock = util::system_clock());

// The command (or the whole input as compact JSON) trimmed and cut to 160 characters plus
// "…"; none when that is empty or "null".
std::optional<std::string> command_preview(const nlohmann::json& input);

// The message that denies a parked escalation in an autonomous run.
std::string format_kivo_error(const GateEscalation& escalation);

}  // namespace kivo_core::gate
