#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// One parsed line or condition of a live agent process. The readers of the agent's pipes
// and its session writer produce these; the orchestrator consumes them. Optional texts are
// present only when the agent's message held a JSON string under that name; `raw`,
// `message` and `request` keep the agent's JSON values as read.
namespace kivo_core::transport {

struct StreamEvent {
    // A system message with subtype "init" and a text session id.
    struct Init {
        std::string session_id;
        nlohmann::json raw;  // the whole message
        bool operator==(const Init&) const = default;
    };
    // A message of type "assistant".
    struct Assistant {
        std::optional<std::string> session_id;
        std::optional<std::string> parent_tool_use_id;
        nlohmann::json message;  // null when the line had no "message"
        bool operator==(const Assistant&) const = default;
    };
    // A message of type "user".
    struct User {
        std::optional<std::string> session_id;
        std::optional<std::string> parent_tool_use_id;
        nlohmann::json message;  // null when the line had no "message"
        bool operator==(const User&) const = default;
    };
    // A message of type "result".
    struct Result {
        std::optional<std::string> session_id;
        std::optional<std::string> subtype;
        bool is_error = false;  // only the JSON value true sets it
        nlohmann::json raw;     // the whole message
        bool operator==(const Result&) const = default;
    };
    // A permission request (type "control_request" with a text request id).
    struct ControlRequest {
        std::string request_id;
        nlohmann::json request;  // null when the line had no "request"
        bool operator==(const ControlRequest&) const = default;
    };
    // The agent compacted its context.
    struct CompactBoundary {
        std::optional<std::string> session_id;
        std::optional<std::string> trigger;  // "compact_metadata"."trigger"
        nlohmann::json raw;
        bool operator==(const CompactBoundary&) const = default;
    };
    // A system message with subtype "status".
    struct Status {
        std::optional<std::string> session_id;
        std::optional<std::string> permission_mode;  // the message's "permissionMode"
        nlohmann::json raw;
        bool operator==(const Status&) const = default;
    };
    // A system message whose subtype starts with "task_".
    struct Task {
        std::string kind;  // the subtype without its "task_" prefix
        std::optional<std::string> session_id;
        std::optional<std::string> task_id;
        std::optional<std::string> tool_use_id;
        nlohmann::json raw;
        bool operator==(const Task&) const = default;
    };
    // Any other output line: the parsed value, the line as a JSON string when it did not
    // parse, or {"oversized_line_bytes": N} for a line too long to parse.
    struct Raw {
        nlohmann::json value;
        bool operator==(const Raw&) const = default;
    };
    // One line of the agent's standard error.
    struct Stderr {
        std::string text;
        bool operator==(const Stderr&) const = default;
    };
    // The agent exited and was reaped; no code when a signal ended it or the wait failed,
    // the signal when one ended it, and why when its writer ended it on its own.
    struct Exit {
        std::optional<int32_t> code;
        std::optional<int32_t> signal = std::nullopt;
        std::optional<std::string> reason = std::nullopt;
        bool operator==(const Exit&) const = default;
    };
    // A read failure on the agent's output, or (`on_input`) a write failure on its input. Only
    // the exit says that the process has ended: a write fails also to a live agent that closed
    // its input.
    struct Error {
        std::string text;
        bool on_input = false;
        bool operator==(const Error&) const = default;
    };

    // The alternatives in their fixed order: `value.index()` is the event's number.
    std::variant<Init, Assistant, User, Result, ControlRequest, CompactBoundary, Status, Task,
                 Raw, Stderr, Exit, Error>
        value;

    bool operator==(const StreamEvent&) const = default;
};

}  // namespace kivo_core::transport
