#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/orchestrator/credit.h"
#include "core/store/gate_records.h"

// What the orchestrator makes of the agents' stream events and of the gate bus. The two
// handlers themselves (handle_session_event, handle_gate_event) are declared with the task in
// orchestrator.h; these are their pure pieces.
namespace kivo_core::orchestrator::events {

// How long a provider overload pauses new spawns.
inline constexpr int64_t kOverloadPauseMs = 120'000;

// Pauses the window until now + the overload pause; a pause already running longer is kept.
void overload_pause(TokenWindow& credit, int64_t now_ms);

// A permission request's row keeps the tool's input whole up to this many bytes (of its
// compact text); past them its head: a tool's input may be as large as an agent's line (a file
// it writes), and the request's row is the daemon's own, outside the agent's journal budget.
inline constexpr std::size_t kGateInputKeepBytes = std::size_t{64} << 10;

// How long a request's label may be: the head of its command (or file path), else of its
// compact input.
inline constexpr std::size_t kCommandLabelChars = 200;
inline constexpr std::size_t kInputLabelChars = 120;

// What names a permission request for a reader: its input's "command" (else its "file_path")
// when a string, cut to kCommandLabelChars with "…"; else the first kInputLabelChars characters
// of its compact input.
std::string request_label(const nlohmann::json& input);

// The stored feed object of a gate event ("gate", "gate-escalation" or "gate-resolved"). A
// request's "cmd" is its request_label, and its "input" the input once: whole, or past
// kGateInputKeepBytes as {"truncated": {"cut_bytes": bytes left out, "head": the head of its
// compact text, cut on a character}}.
nlohmann::json stored_gate_event(const gate::GateEvent& event);

// The text a decision carries: empty for Allow, the question answers of the updated input for
// AllowWith, the deny message for Deny.
std::string decision_message(const gate::GateDecision& decision);

// The (prompt, verification) the operator is shown for a held permission request.
std::pair<std::string, std::string> gate_prompt(const std::string& tool_name, const nlohmann::json& input);

}  // namespace kivo_core::orchestrator::events
