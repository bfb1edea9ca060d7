#pragma once

#include <nlohmann/json.hpp>

#include <optional>

// Interpreting the payloads that agent programs hand to their hook commands: the claude
// dialect (an object with "hook_event_name") and codex's turn-complete notice.
namespace kivo_core::hooks {

// What one payload says.
struct HookClassification {
    // {"kind":"hook","needsInput":…,"signal":…,"task":…,"todos":…}; "signal" is the literal
    // "signal" for every payload that is not recognised.
    nlohmann::json signal;
    // Whether the agent waits for the user; nothing when the payload does not say.
    std::optional<bool> needs_input;
};

// Classifies any JSON value; a value that is not an object behaves as an empty object.
HookClassification classify_hook_payload(const nlohmann::json& payload);

// The to-do list of an "update_plan" call from its plan: one {"content","status"} object per
// step ("content" = "step" or "", "status" = "status" or "pending"); [] when not an array.
nlohmann::json plan_to_todos(const nlohmann::json& plan);

// The task record of a "TaskCreate" call: {"content","id","op":"create","status":"pending"}.
nlohmann::json task_create_event(const nlohmann::json& payload);

// The task record of a "TaskUpdate" call: "id" and "op":"update", plus "status" and
// "content" when the call's input gives them as strings.
nlohmann::json task_update_event(const nlohmann::json& payload);

}  // namespace kivo_core::hooks
