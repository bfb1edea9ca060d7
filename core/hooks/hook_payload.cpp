/*
 * Turns one hook payload into a signal object plus an optional waiting flag. classify_hook_payload
 * picks a dialect by whether "hook_event_name" is present, lets claude_row or codex_row fill a
 * Row, and writes that Row out as a five-member object. Finished tool calls go through
 * plan_to_todos or one of the two task builders, which can also be called on their own. Absent
 * members and wrong types give empty strings, null or the unrecognised row instead of an error.
 */
#include "core/hooks/hook_payload.h"

#include <string>
#include <string_view>

#include "core/util/json_value.h"

namespace kivo_core::hooks {
namespace {

using nlohmann::json;
using util::json::find_member;
using util::json::string_member;

// member_or_null returns a reference to this, so it has to outlive every call.
const json kNull = nullptr;

std::string string_or_empty(const json& value, std::string_view key) {
    const std::string* text = string_member(value, key);
    return text ? *text : std::string();
}

// The reference points into `value` or at kNull, so calls can be nested to walk a path: an absent
// step gives null, in which the next lookup finds nothing.
const json& member_or_null(const json& value, std::string_view key) {
    const json* member = find_member(value, key);
    return member ? *member : kNull;
}

json tri_state(std::optional<bool> value) { return value ? json(*value) : json(nullptr); }

// The defaults are the unrecognised row, which is why `return {}` serves as "nothing to say".
// `signal` is only a view, so it must point at lasting text such as a literal.
struct Row {
    std::string_view signal = "signal";
    std::optional<bool> needs_input;
    json task = nullptr;
    json todos = nullptr;
};

// The rows of the to-do tools say nothing about waiting for input.
Row todos_row(json todos) { return {"todos", std::nullopt, nullptr, std::move(todos)}; }
Row task_row(json task) { return {"todos", std::nullopt, std::move(task), nullptr}; }

Row claude_row(const json& payload) {
    std::string event = string_or_empty(payload, "hook_event_name");
    if (event == "Notification") return {.signal = "needs_input", .needs_input = true};
    if (event == "Stop") return {.signal = "idle", .needs_input = false};
    if (event == "UserPromptSubmit") return {.signal = "working", .needs_input = false};
    if (event == "SessionStart") return {.signal = "session_start", .needs_input = std::nullopt};
    if (event == "SessionEnd") {
        // Resuming or clearing keeps the same agent running: not the end of the session.
        const std::string* reason = string_member(payload, "reason");
        // Only these two strings cancel the end; a missing reason, or one of another type such as
        // 7, still ends the session.
        if (reason != nullptr && (*reason == "resume" || *reason == "clear")) return {};
        return {.signal = "session_end", .needs_input = false};
    }
    if (event == "PostToolUse") {
        std::string tool = string_or_empty(payload, "tool_name");
        const json& input = member_or_null(payload, "tool_input");
        // Passed on whatever its type: "x" stays "x" and a missing list becomes null, whereas a
        // plan is always rebuilt as an array.
        if (tool == "TodoWrite") return todos_row(member_or_null(input, "todos"));
        if (tool == "update_plan") return todos_row(plan_to_todos(member_or_null(input, "plan")));
        if (tool == "TaskCreate") return task_row(task_create_event(payload));
        if (tool == "TaskUpdate") return task_row(task_update_event(payload));
    }
    return {};
}

Row codex_row(const json& payload) {
    const std::string* type = string_member(payload, "type");
    if (type != nullptr && *type == "agent-turn-complete") {
        return {.signal = "needs_input", .needs_input = true};
    }
    return {};
}

}  // namespace

HookClassification classify_hook_payload(const nlohmann::json& payload) {
    // Presence decides, not type: a name of 1 still selects claude_row, where it reads as an empty
    // string and matches no event.
    Row row = find_member(payload, "hook_event_name") != nullptr ? claude_row(payload)
                                                                 : codex_row(payload);
    json signal = {
        {"kind", "hook"},
        {"needsInput", tri_state(row.needs_input)},
        {"signal", row.signal},
        {"task", std::move(row.task)},
        {"todos", std::move(row.todos)},
    };
    return {.signal = std::move(signal), .needs_input = row.needs_input};
}

nlohmann::json plan_to_todos(const nlohmann::json& plan) {
    json todos = json::array();
    if (!plan.is_array()) return todos;
    for (const json& step : plan) {
        const std::string* status = string_member(step, "status");
        // Each step gives one entry, even a step that is no object, so entries keep the plan's
        // positions.
        todos.push_back({
            {"content", string_or_empty(step, "step")},
            {"status", status ? *status : std::string("pending")},
        });
    }
    return todos;
}

nlohmann::json task_create_event(const nlohmann::json& payload) {
    const json& response_task = member_or_null(member_or_null(payload, "tool_response"), "task");
    return {
        {"content", string_or_empty(member_or_null(payload, "tool_input"), "subject")},
        {"id", string_or_empty(response_task, "id")},
        {"op", "create"},
        {"status", "pending"},
    };
}

nlohmann::json task_update_event(const nlohmann::json& payload) {
    const json* input = find_member(payload, "tool_input");
    json record = {
        {"id", input ? string_or_empty(*input, "taskId") : std::string()},
        {"op", "update"},
    };
    if (input != nullptr) {
        // A status that is not a string leaves the key out of the record instead of setting it to
        // an empty value.
        if (const std::string* status = string_member(*input, "status")) record["status"] = *status;
        if (const std::string* subject = string_member(*input, "subject")) {
            record["content"] = *subject;
        }
    }
    return record;
}

}  // namespace kivo_core::hooks
