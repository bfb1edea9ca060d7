/*
 * Turns agent stream events into the JSON objects kept for a feed, and picks token counts, tool
 * calls and tool results out of agent messages. parse_stream_event chooses the shape by the
 * event's variant type; a task is flattened from its raw message, while the other stored events
 * carry their payload along unchanged. The message readers walk the blocks that content_blocks
 * finds, and each collector applies a single-block reader to them in order. Lookups yield a null
 * pointer for a missing or mistyped member, so malformed input ends as null, zero or nothing. No
 * state is kept between calls.
 */
#include "core/transport/stored_event.h"

#include <type_traits>

#include "core/util/json_value.h"
#include "core/util/saturating.h"
#include "core/util/text.h"

namespace kivo_core::transport {
namespace {

using nlohmann::json;
using util::json::find_member;
using util::json::non_negative_integer;
using util::json::string_member;

// An absent optional becomes a JSON null, so the key is still there in the stored object.
json text_or_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

json string_or_null(const json& value, std::string_view key) {
    const std::string* text = string_member(value, key);
    return text ? json(*text) : json(nullptr);
}

// An unusable count gives null and not 0, which keeps it apart from a real zero: 0 is stored as 0,
// while -1 and 3.5 are stored as null.
json count_or_null(const json& value, std::string_view key) {
    const json* member = find_member(value, key);
    if (member == nullptr) return nullptr;
    auto count = non_negative_integer(*member);
    return count ? json(*count) : json(nullptr);
}

// One entry of a task's "workflow_progress".
json task_agent(const json& entry) {
    // A "lastToolName" that is present but not a string gives null: the summary only
    // stands in for a name that was never sent.
    json last_tool = find_member(entry, "lastToolName") != nullptr
                         ? string_or_null(entry, "lastToolName")
                         : string_or_null(entry, "lastToolSummary");
    return {
        {"id", string_or_null(entry, "agentId")},
        {"label", string_or_null(entry, "label")},
        {"lastTool", std::move(last_tool)},
        {"model", string_or_null(entry, "model")},
        {"phase", string_or_null(entry, "phaseTitle")},
        {"state", string_or_null(entry, "state")},
        {"tokens", count_or_null(entry, "tokens")},
        {"toolCalls", count_or_null(entry, "toolCalls")},
    };
}

json task_event(const StreamEvent::Task& task) {
    const json& raw = task.raw;

    json title = string_or_null(raw, "description");
    // The fallback also applies to a "description" of the wrong type, since that is null here as
    // well. This differs from "lastToolName" in task_agent, where a mistyped member blocks the
    // fallback.
    if (title.is_null()) title = string_or_null(raw, "summary");

    json status = string_or_null(raw, "status");
    if (status.is_null()) {
        // The nested status is asked for only when the top level has no string status, so
        // {"status":"done","patch":{"status":"running"}} gives "done".
        if (const json* patch = find_member(raw, "patch")) status = string_or_null(*patch, "status");
    }

    json agents = json::array();
    if (const json* progress = find_member(raw, "workflow_progress");
        progress != nullptr && progress->is_array()) {
        // An entry that is not an object still gives an agent, with all eight members null, so the
        // stored list keeps the length and positions of the raw one.
        for (const json& entry : *progress) agents.push_back(task_agent(entry));
    }

    json usage = nullptr;
    // Anything but an object leaves the usage null as a whole. An object gives all three keys,
    // each of them null on its own when its count is unusable.
    if (const json* u = find_member(raw, "usage"); u != nullptr && u->is_object()) {
        usage = {
            {"durationMs", count_or_null(*u, "duration_ms")},
            {"tokens", count_or_null(*u, "total_tokens")},
            {"toolUses", count_or_null(*u, "tool_uses")},
        };
    }

    // Here "kind" is fixed to "task", as it names the stored shape; the task's own kind goes under
    // "phase".
    return {
        {"agents", std::move(agents)},
        {"kind", "task"},
        {"lastTool", string_or_null(raw, "last_tool_name")},
        {"phase", task.kind},
        {"session_id", text_or_null(task.session_id)},
        {"status", std::move(status)},
        {"subagent_type", string_or_null(raw, "subagent_type")},
        {"task_id", text_or_null(task.task_id)},
        {"title", std::move(title)},
        {"tool_use_id", text_or_null(task.tool_use_id)},
        {"usage", std::move(usage)},
    };
}

// Serves both Assistant and User, which share the three members read here. The message is stored
// as it is, even when it is null.
template <class Message>
json message_event(const char* kind, const Message& m) {
    return {
        {"kind", kind},
        {"message", m.message},
        {"parent_tool_use_id", text_or_null(m.parent_tool_use_id)},
        {"session_id", text_or_null(m.session_id)},
    };
}

// An unusable count is 0 here, unlike in count_or_null, because it goes into a sum and must not
// spoil the other counts.
uint64_t usage_count(const json& usage, std::string_view key) {
    const json* member = find_member(usage, key);
    return member ? non_negative_integer(*member).value_or(0) : 0;
}

uint64_t usage_sum(const json& message, std::initializer_list<std::string_view> keys) {
    const json* usage = find_member(message, "usage");
    if (usage == nullptr) return 0;
    uint64_t total = 0;
    // The sum stops at the largest 64-bit value instead of wrapping: 18446744073709551615 plus 2
    // stays 18446744073709551615.
    for (std::string_view key : keys) util::saturating_add_to(total, usage_count(*usage, key));
    return total;
}

// Both members must be strings that match exactly, upper and lower case included, so "bash" is not
// "Bash".
bool is_tool_use_named(const json& block, std::string_view name) {
    const std::string* type = string_member(block, "type");
    const std::string* tool = string_member(block, "name");
    return type != nullptr && *type == "tool_use" && tool != nullptr && *tool == name;
}

}  // namespace

std::optional<nlohmann::json> parse_stream_event(const StreamEvent& event) {
    using E = StreamEvent;
    return std::visit(
        [](const auto& e) -> std::optional<json> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, E::Init>) {
                // The pairs all begin with a string, which makes nlohmann build an object from the
                // braces and not an array of arrays.
                return json{{"kind", "init"}, {"raw", e.raw}, {"session_id", e.session_id}};
            } else if constexpr (std::is_same_v<T, E::Assistant>) {
                return message_event("assistant", e);
            } else if constexpr (std::is_same_v<T, E::User>) {
                return message_event("user", e);
            } else if constexpr (std::is_same_v<T, E::Result>) {
                return json{{"is_error", e.is_error},
                            {"kind", "result"},
                            {"raw", e.raw},
                            {"session_id", text_or_null(e.session_id)},
                            {"subtype", text_or_null(e.subtype)}};
            } else if constexpr (std::is_same_v<T, E::ControlRequest>) {
                return json{
                    {"kind", "control-request"}, {"request", e.request}, {"request_id", e.request_id}};
            } else if constexpr (std::is_same_v<T, E::CompactBoundary>) {
                return json{{"kind", "compact-boundary"},
                            {"raw", e.raw},
                            {"session_id", text_or_null(e.session_id)},
                            {"trigger", text_or_null(e.trigger)}};
            } else if constexpr (std::is_same_v<T, E::Status>) {
                return json{{"kind", "system-status"},
                            {"permission_mode", text_or_null(e.permission_mode)},
                            {"raw", e.raw},
                            {"session_id", text_or_null(e.session_id)}};
            } else if constexpr (std::is_same_v<T, E::Task>) {
                return task_event(e);
            } else if constexpr (std::is_same_v<T, E::Raw>) {
                return json{{"kind", "unknown"}, {"raw", e.value}};
            } else {
                // A variant type added later fails to compile here until it gets a branch above or
                // joins the types that are not stored.
                static_assert(std::is_same_v<T, E::Stderr> || std::is_same_v<T, E::Exit> ||
                              std::is_same_v<T, E::Error>);
                return std::nullopt;
            }
        },
        event.value);
}

std::span<const nlohmann::json> content_blocks(const nlohmann::json& message) {
    const json* content = find_member(message, "content");
    if (content == nullptr || !content->is_array()) return {};
    // get_ref gives the array inside the message and not a copy, which is what lets the span
    // outlive this call. It throws on another type, so the is_array() test has to come first.
    return content->get_ref<const json::array_t&>();
}

std::optional<std::string> text_field(const nlohmann::json& value) {
    const std::string* text = string_member(value, "text");
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::string> question_field(const nlohmann::json& value) {
    const std::string* text = string_member(value, "question");
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

uint64_t context_tokens(const nlohmann::json& message) {
    // Output tokens stay out of this sum: 10 input, 5 cache-read and 2 cache-creation tokens give
    // 17, whatever the output was.
    return usage_sum(message,
                     {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"});
}

uint64_t turn_tokens(const nlohmann::json& message) {
    return usage_sum(message, {"input_tokens", "output_tokens"});
}

bool has_tool_result(const nlohmann::json& message) {
    for (const json& block : content_blocks(message)) {
        const std::string* type = string_member(block, "type");
        if (type != nullptr && *type == "tool_result") return true;
    }
    return false;
}

std::optional<BackgroundBash> tool_use_blocks(const nlohmann::json& block) {
    if (!is_tool_use_named(block, "Bash")) return std::nullopt;
    const json* input = find_member(block, "input");
    if (input == nullptr) return std::nullopt;
    const json* background = find_member(*input, "run_in_background");
    // get<bool>() throws on another type, so is_boolean() must be tested before it. The text
    // "true" and the number 1 do not count as true.
    if (background == nullptr || !background->is_boolean() || !background->get<bool>()) {
        return std::nullopt;
    }
    const std::string* id = string_member(block, "id");
    if (id == nullptr || id->empty()) return std::nullopt;
    const std::string* command = string_member(*input, "command");
    // A missing or mistyped command does not discard the start; only the id is required.
    return BackgroundBash{.id = *id, .command = command ? *command : std::string()};
}

std::vector<BackgroundBash> collect_tool_uses(const nlohmann::json& message) {
    std::vector<BackgroundBash> starts;
    for (const json& block : content_blocks(message)) {
        if (auto start = tool_use_blocks(block)) starts.push_back(std::move(*start));
    }
    return starts;
}

std::optional<std::string> killed_shell_ids(const nlohmann::json& block) {
    if (!is_tool_use_named(block, "KillShell")) return std::nullopt;
    const json* input = find_member(block, "input");
    if (input == nullptr) return std::nullopt;
    // No fallback past a "shell_id" of the wrong type: the call named a shell, just badly.
    const std::string* id = find_member(*input, "shell_id") != nullptr
                                ? string_member(*input, "shell_id")
                                : string_member(*input, "bash_id");
    // An empty string is still an id here: "shell_id":"" gives an empty text, not nothing.
    return id ? std::optional<std::string>(*id) : std::nullopt;
}

std::vector<std::string> collect_killed_shells(const nlohmann::json& message) {
    std::vector<std::string> ids;
    for (const json& block : content_blocks(message)) {
        if (auto id = killed_shell_ids(block)) ids.push_back(std::move(*id));
    }
    return ids;
}

std::optional<ToolResult> tool_result_blocks(const nlohmann::json& block) {
    // The block's "type" is not tested here; collect_tool_results does that before it calls, and a
    // direct caller has to do it itself.
    const std::string* tool_use_id = string_member(block, "tool_use_id");
    if (tool_use_id == nullptr) return std::nullopt;
    ToolResult result{.tool_use_id = *tool_use_id, .text = {}};
    const json* content = find_member(block, "content");
    if (content != nullptr && content->is_string()) {
        result.text = content->get<std::string>();
    } else if (content != nullptr && content->is_array()) {
        // A flag, not a test for empty text, decides on the separator, so an empty first item
        // keeps its line feed: the items "" and "b" give "\nb".
        bool first = true;
        for (const json& item : *content) {
            const std::string* text = string_member(item, "text");
            // Skipped before the separator is added, so an image between the texts "a" and "b"
            // leaves "a\nb" with a single line feed.
            if (text == nullptr) continue;
            if (!first) result.text += '\n';
            result.text += *text;
            first = false;
        }
    }
    return result;
}

std::vector<ToolResult> collect_tool_results(const nlohmann::json& message) {
    std::vector<ToolResult> results;
    for (const json& block : content_blocks(message)) {
        const std::string* type = string_member(block, "type");
        if (type == nullptr || *type != "tool_result") continue;
        if (auto result = tool_result_blocks(block)) results.push_back(std::move(*result));
    }
    return results;
}

std::optional<std::string> background_shell_id(std::string_view text) {
    static constexpr std::string_view kMarker = "with ID:";
    std::size_t at = text.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + kMarker.size());
    // Cuts the text at a second marker, so that the marker's own words are not taken for the id:
    // in "with ID: with ID: bash_9" just a space is left, and the answer is nothing. Without a
    // second marker the whole rest is kept.
    rest = rest.substr(0, rest.find(kMarker));
    // Has to come before the search for the end of the word, where a leading space would leave an
    // empty word.
    rest = util::trim_start(rest);
    // From "bash_3. Output is" this keeps "bash_3". With no ending character the word runs to the
    // end of the text.
    rest = rest.substr(0, rest.find_first_of(" .\n\t"));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

}  // namespace kivo_core::transport
