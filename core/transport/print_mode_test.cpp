/*
 * Pins the argument order of the claude command line and, with a table of outputs, the text and
 * token count that each kind of output yields.
 */
#include "core/transport/print_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo_core::print_mode {
namespace {

using ::testing::ElementsAre;

TEST(ClaudePrintArgs, ModelInItsPlaceAndNoPrompt) {
    // ElementsAre compares number and order, so an extra argument such as the prompt would fail
    // here too.
    EXPECT_THAT(claude_print_stdin_args("claude-haiku-4-5-20251001"),
                ElementsAre("--print", "--model", "claude-haiku-4-5-20251001", "--output-format",
                            "json"));
}

TEST(ReadClaudeAnswer, TakesTheResultOfAJsonAnswerElseTheOutput) {
    struct Case {
        const char* what;
        std::string output;
        PrintAnswer expected;
    };
    // Its 7 input and 5 output tokens make the 12 expected where the whole output parses; the row
    // with text after the JSON expects 0.
    const std::string usage = R"("usage":{"input_tokens":7,"output_tokens":5})";
    const Case cases[] = {
        {"result as given, with its white space",
         R"({"result":"  итог \n",)" + usage + "}",
         {"  итог \n", 12}},
        {"no result: the output, tokens still counted", "{" + usage + "}", {"{" + usage + "}", 12}},
        {"result that is not text",
         R"({"result":{"summary":"x"}})",
         {R"({"result":{"summary":"x"}})", 0}},
        {"a key given twice keeps its last value", R"({"result":"a","result":"b"})", {"b", 0}},
        {"plain text", "Готово: правки в конфиге", {"Готово: правки в конфиге", 0}},
        {"JSON followed by more text is no JSON answer",
         R"({"result":"a",)" + usage + "} и ещё",
         {R"({"result":"a",)" + usage + "} и ещё", 0}},
        {"a JSON array", R"(["result"])", {R"(["result"])", 0}},
        {"nothing", "", {"", 0}},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, as the rows share one assertion.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_claude_answer(c.output), c.expected);
    }
}

}  // namespace
}  // namespace kivo_core::print_mode
