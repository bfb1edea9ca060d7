/*
 * Pins the classifier down by comparing whole serialised signals, so an added, missing or changed
 * member fails a case. One table covers payloads that carry neither a task nor a list, another the
 * tool calls that may carry one, and the last test calls plan_to_todos directly. Table rows are
 * parsed from text, classified, and checked both as compact JSON and through the needs_input
 * optional.
 */
#include "core/hooks/hook_payload.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/util/json_write.h"

namespace kivo_core::hooks {
namespace {

using nlohmann::json;
using util::json::dump_compact;

// The whole signal of a row without a task or to-do list.
std::string fmt_expected(std::string_view signal, std::string_view needs_input) {
    return std::string(R"({"kind":"hook","needsInput":)") + std::string(needs_input) +
           R"(,"signal":")" + std::string(signal) + R"(","task":null,"todos":null})";
}

TEST(HookPayloadTest, ClassifiesEveryRowOfBothDialects) {
    // The views point at string literals, which last for the whole program, so the table needs no
    // copies.
    struct Case {
        std::string_view payload;
        std::string_view signal;
        std::string_view needs_input;  // the member's text
        std::optional<bool> tri_state;
    };
    const std::vector<Case> cases = {
        {R"({"hook_event_name":"Notification","message":"waiting"})", "needs_input", "true", true},
        {R"({"hook_event_name":"Stop"})", "idle", "false", false},
        {R"({"hook_event_name":"UserPromptSubmit","prompt":"go"})", "working", "false", false},
        {R"({"hook_event_name":"SessionStart","source":"startup"})", "session_start", "null",
         std::nullopt},
        {R"({"hook_event_name":"SessionEnd","reason":"logout"})", "session_end", "false", false},
        {R"({"hook_event_name":"SessionEnd"})", "session_end", "false", false},
        {R"({"hook_event_name":"SessionEnd","reason":7})", "session_end", "false", false},
        {R"({"hook_event_name":"SessionEnd","reason":"clear"})", "signal", "null", std::nullopt},
        {R"({"hook_event_name":"SessionEnd","reason":"resume"})", "signal", "null", std::nullopt},
        {R"({"hook_event_name":"PostToolUse","tool_name":"Bash"})", "signal", "null", std::nullopt},
        {R"({"hook_event_name":"PostToolUse"})", "signal", "null", std::nullopt},
        {R"({"hook_event_name":"stop"})", "signal", "null", std::nullopt},
        {R"({"hook_event_name":"PreToolUse","tool_name":"TodoWrite"})", "signal", "null", std::nullopt},
        // A name of another type still selects the first dialect, even beside a codex type.
        {R"({"hook_event_name":1,"type":"agent-turn-complete"})", "signal", "null", std::nullopt},
        {R"({"hook_event_name":null})", "signal", "null", std::nullopt},
        {R"({"type":"agent-turn-complete","turn-id":"1"})", "needs_input", "true", true},
        {R"({"type":"other"})", "signal", "null", std::nullopt},
        {R"({"type":["agent-turn-complete"]})", "signal", "null", std::nullopt},
        {R"({})", "signal", "null", std::nullopt},
        {R"(null)", "signal", "null", std::nullopt},
        {R"("Stop")", "signal", "null", std::nullopt},
        {R"([{"hook_event_name":"Stop"}])", "signal", "null", std::nullopt},
    };
    for (const auto& c : cases) {
        HookClassification got = classify_hook_payload(json::parse(c.payload));
        // EXPECT lets the loop continue after a mismatch, and the streamed payload tells which row
        // failed.
        EXPECT_EQ(dump_compact(got.signal), fmt_expected(c.signal, c.needs_input)) << c.payload;
        EXPECT_EQ(got.needs_input, c.tri_state) << c.payload;
    }
}

// Shows which side of a call a value is taken from and what a wrong type does. With an input
// subject of 1 the content is "", although the response offers the subject "y", while the id "12"
// does come from the response. With taskId 7 and a null status, the id is "" and the status is
// left out, yet the subject "renamed" still arrives as content.
TEST(HookPayloadTest, ToolCallsCarryTheirToDoListOrTaskRecord) {
    struct Case {
        std::string_view payload;
        std::string_view expected;
    };
    // Line breaks inside the payloads fall between members, where JSON allows whitespace; the
    // expected texts are compared character by character and so stay on one line. The extra key of
    // the first row survives and only moves to its sorted place.
    const std::vector<Case> cases = {
        {R"({"hook_event_name":"PostToolUse","tool_name":"TodoWrite",
             "tool_input":{"todos":[{"content":"a","status":"pending","extra":1}]}})",
         R"({"kind":"hook","needsInput":null,"signal":"todos","task":null,"todos":[{"content":"a","extra":1,"status":"pending"}]})"},
        {R"({"hook_event_name":"PostToolUse","tool_name":"TodoWrite","tool_input":{}})",
         R"({"kind":"hook","needsInput":null,"signal":"todos","task":null,"todos":null})"},
        {R"({"hook_event_name":"PostToolUse","tool_name":"TodoWrite","tool_input":{"todos":"x"}})",
         R"({"kind":"hook","needsInput":null,"signal":"todos","task":null,"todos":"x"})"},
        {R"({"hook_event_name":"PostToolUse","tool_name":"update_plan",
             "tool_input":{"plan":[{"step":"a"},{"status":"done"}]}})",
         R"({"kind":"hook","needsInput":null,"signal":"todos","task":null,"todos":[{"content":"a","status":"pending"},{"content":"","status":"done"}]})"},
        {R"({"hook_event_name":"PostToolUse","tool_name":"update_plan","tool_input":{"plan":{"step":"a"}}})",
         R"({"kind":"hook","needsInput":null,"signal":"todos","task":null,"todos":[]})"},
        {R"({"hook_event_name":"PostToolUse","tool_name":"update_plan"})",
         R"({"kind":"hook","needsInput":null,"signal":"todos","task":null,"todos":[]})"},
        {R"({"hook_event_name":"PostToolUse","tool_name":"TaskCreate","tool_input":{"subject":"x"}})",
         R"({"kind":"hook","needsInput":null,"signal":"todos","task":{"content":"x","id":"","op":"create","status":"pending"},"todos":null})"},
        {R"({"hook_event_name":"PostToolUse","tool_name":"TaskCreate","tool_input":{"subject":1},
             "tool_response":{"task":{"id":"12","subject":"y"}}})",
         R"({"kind":"hook","needsInput":null,"signal":"todos","task":{"content":"","id":"12","op":"create","status":"pending"},"todos":null})"},
        {R"({"hook_event_name":"PostToolUse","tool_name":"TaskUpdate",
             "tool_input":{"taskId":"7","status":"completed"}})",
         R"({"kind":"hook","needsInput":null,"signal":"todos","task":{"id":"7","op":"update","status":"completed"},"todos":null})"},
        {R"({"hook_event_name":"PostToolUse","tool_name":"TaskUpdate",
             "tool_input":{"taskId":7,"status":null,"subject":"renamed"}})",
         R"({"kind":"hook","needsInput":null,"signal":"todos","task":{"content":"renamed","id":"","op":"update"},"todos":null})"},
        {R"({"hook_event_name":"PostToolUse","tool_name":"TaskUpdate"})",
         R"({"kind":"hook","needsInput":null,"signal":"todos","task":{"id":"","op":"update"},"todos":null})"},
    };
    for (const auto& c : cases) {
        HookClassification got = classify_hook_payload(json::parse(c.payload));
        EXPECT_EQ(dump_compact(got.signal), c.expected) << c.payload;
        // Rows for to-do tools leave the flag unset, so one constant serves the whole table.
        EXPECT_EQ(got.needs_input, std::nullopt) << c.payload;
    }
}

// Three steps go in and three default entries come out: an object with wrong types, a bare string
// and a null are each replaced, not dropped.
TEST(HookPayloadTest, PlanStepsOfOtherTypesFallBackToDefaults) {
    EXPECT_EQ(dump_compact(plan_to_todos(json::parse(R"([{"step":1,"status":false},"step",null])"))),
              R"([{"content":"","status":"pending"},{"content":"","status":"pending"},{"content":"","status":"pending"}])");
    // nullptr converts to a JSON null, which is not an array.
    EXPECT_EQ(dump_compact(plan_to_todos(nullptr)), "[]");
}

}  // namespace
}  // namespace kivo_core::hooks
