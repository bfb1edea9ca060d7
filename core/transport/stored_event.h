#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/transport/stream_event.h"

// The stored form of agent stream events, and small readers of agent messages (the
// "message" value of a user or assistant line, or a whole result line). Every function here
// takes any JSON value: a value that is not an object behaves as an object without members.
namespace kivo_core::transport {

// The feed object kept for `event`: a JSON object whose "kind" names its shape ("init",
// "assistant", "user", "result", "control-request", "compact-boundary", "system-status",
// "task", "unknown"). Nothing for standard-error lines, exits and pipe errors, which are
// never stored.
std::optional<nlohmann::json> parse_stream_event(const StreamEvent& event);

// The elements of message."content" when it is an array, else none. The span points into
// `message`: keep it alive while using the span.
std::span<const nlohmann::json> content_blocks(const nlohmann::json& message);

// value."text" when it is a string.
std::optional<std::string> text_field(const nlohmann::json& value);

// value."question" when it is a string.
std::optional<std::string> question_field(const nlohmann::json& value);

// The context size of a message: the input, cache-read and cache-creation input tokens of
// its "usage". A count that is not a non-negative integer counts 0; the sum saturates.
uint64_t context_tokens(const nlohmann::json& message);

// The tokens of one turn: the input and output tokens of the message's "usage", counted as
// context_tokens counts them.
uint64_t turn_tokens(const nlohmann::json& message);

// True when some content block of the message has "type" "tool_result".
bool has_tool_result(const nlohmann::json& message);

// A Bash call that the agent started in the background.
struct BackgroundBash {
    std::string id;       // the tool-use id
    std::string command;  // empty when the input had no text command
    bool operator==(const BackgroundBash&) const = default;
};

// The background Bash start of one content block: a "tool_use" of "Bash" whose
// input."run_in_background" is the JSON value true and whose "id" is a non-empty string.
std::optional<BackgroundBash> tool_use_blocks(const nlohmann::json& block);
// tool_use_blocks over the message's content blocks, in block order.
std::vector<BackgroundBash> collect_tool_uses(const nlohmann::json& message);

// The shell id that one "KillShell" tool-use block stops: input."shell_id" when that member
// exists, else input."bash_id"; nothing when the chosen member is not a string.
std::optional<std::string> killed_shell_ids(const nlohmann::json& block);
// killed_shell_ids over the message's content blocks, in block order.
std::vector<std::string> collect_killed_shells(const nlohmann::json& message);

// The text that a tool returned.
struct ToolResult {
    std::string tool_use_id;
    std::string text;
    bool operator==(const ToolResult&) const = default;
};

// The result carried by one tool-result block; nothing unless "tool_use_id" is a string.
// The text is "content" when it is a string, the string "text" members of its elements
// joined by line feeds when it is an array, else empty.
std::optional<ToolResult> tool_result_blocks(const nlohmann::json& block);
// tool_result_blocks over the message's blocks of "type" "tool_result", in block order.
std::vector<ToolResult> collect_tool_results(const nlohmann::json& message);

// The shell id announced in a tool result's text: the word after the first "with ID:"
// (leading white space skipped, ended by a space, ".", line feed or tab); nothing when
// there is no marker or no word.
std::optional<std::string> background_shell_id(std::string_view text);

}  // namespace kivo_core::transport
