/*
 * Checks user_message_text against a table of raw JSON messages, where missing, non-array or
 * mistyped parts must give an empty or partial text rather than an exception.
 */
#include "core/orchestrator/session_ops.h"

#include <gtest/gtest.h>

namespace kivo_core::orchestrator {
namespace {

TEST(UserMessageText, JoinsTextItemsAndTrimsOnlyTheEnds) {
    struct Case {
        const char* message;
        const char* text;
    };
    // In the first case one inner space ends " hello " and the other joins the items; the image
    // between them adds none.
    const Case cases[] = {
        {R"({"message":{"content":[{"type":"text","text":" hello "},{"type":"image","source":{}},{"type":"text","text":"world "}]}})",
         "hello  world"},
        {R"({"message":{"content":"plain string"}})", ""},
        {R"({"message":{}})", ""},
        {R"({"type":"user"})", ""},
        {R"({"message":{"content":[{"type":"text"},{"type":"text","text":7},{"type":"tool_result","text":"x"},{"type":"text","text":"ok"}]}})",
         "ok"},
        {R"({"message":{"content":[]}})", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_message_text(nlohmann::json::parse(c.message)), c.text) << c.message;
    }
}

}  // namespace
}  // namespace kivo_core::orchestrator
