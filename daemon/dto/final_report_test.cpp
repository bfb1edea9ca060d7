/*
 * Checks the final report record against its JSON form in both directions. The first test writes
 * reports to compact text, compares that text exactly and reads it back to an equal record. The
 * second gives hand-written texts to the reader and compares the error message, or expects none.
 * Both depend on the field rules declared beside the record, so a changed key, member order or
 * omit rule fails here.
 */
#include "daemon/dto/final_report.h"

#include <gtest/gtest.h>

#include <string>

#include "core/util/json_write.h"

namespace kivo_daemon::dto {
namespace {

namespace json = kivo_core::util::json;

// Turns a successful read into "", so a table row can state success and failure in the same
// column.
std::string message_of(std::string_view text) {
    auto got = json::from_text<FinalReportDto>(text);
    return got ? std::string() : got.error().message;
}

TEST(FinalReportDto, EmptyMembersAreLeftOutAndReadBackEmpty) {
    // `refreshing` is false yet still appears in the expected text: it has a default for reading
    // but no omit rule. The empty summary, lists and zero `tokens` do have one and disappear.
    const FinalReportDto fresh{.state = "preparing", .provider = "claude", .model = "haiku",
                               .generation = 1, .refreshing = false,
                               .requested_provider = "claude", .requested_model = "haiku"};
    // The two zeros are treated differently: the report's unset `generation` is written as 0,
    // while the attempt's `tokens` of 0 is left out.
    const FinalReportDto failed_attempt{
        .state = "fallback", .provider = "claude", .model = "haiku",
        .attempts = {{.generation = 1, .attempt = 1, .state = "failed", .provider = "claude",
                      .model = "claude-haiku-4", .tokens = 0, .error = "exit 1"}}};
    struct Case {
        FinalReportDto report;
        const char* text;
    };
    const Case cases[] = {
        {fresh,
         R"({"state":"preparing","provider":"claude","model":"haiku","generation":1,)"
         R"("refreshing":false,"requested_provider":"claude","requested_model":"haiku"})"},
        {{.state = "ready", .provider = "codex", .model = "m", .summary = "S", .tokens = 0},
         R"({"state":"ready","provider":"codex","model":"m","generation":0,"refreshing":false,"summary":"S"})"},
        {failed_attempt,
         R"({"state":"fallback","provider":"claude","model":"haiku","generation":0,"refreshing":false,)"
         R"("attempts":[{"generation":1,"attempt":1,"state":"failed","provider":"claude",)"
         R"("model":"claude-haiku-4","error":"exit 1"}]})"},
    };
    for (const auto& c : cases) {
        // Comparing the whole text also pins the order of the keys, which follows the field list.
        EXPECT_EQ(json::to_compact(c.report), c.text);
        auto back = json::from_text<FinalReportDto>(c.text);
        // Stops the test here on a failed read, because the next line dereferences the result.
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.report) << c.text;
    }
}

TEST(FinalReportDto, ReadRules) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A default stands in for a missing key, not for null: `summary` and `tokens` may be left out
    // but refuse null, while the optional members take null as absent. The numbers sit at the
    // limits: 18446744073709551615 is the largest 64-bit value and reads, and 4294967296 is one
    // more than `attempt` can hold.
    const Case cases[] = {
        {R"({"state":"ready","provider":"claude","model":"m"})", ""},
        {R"({"state":"ready","provider":"claude","model":"m","generation":18446744073709551615})", ""},
        {R"({"state":"s","provider":"p","model":"m","requested_model":null,"requested_provider":null,"error":null})", ""},
        {R"({"state":"ready","model":"m"})", "missing field `provider`"},
        {R"({"state":"s","provider":"p","model":"m","summary":null})", "invalid type: null, expected a string"},
        {R"({"state":"s","provider":"p","model":"m","tokens":null})", "invalid type: null, expected u64"},
        {R"({"state":"s","provider":"p","model":"m","refreshing":0})",
         "invalid type: integer `0`, expected a boolean"},
        {R"({"state":"s","provider":"p","model":"m","generation":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"state":"s","provider":"p","model":"m","attempts":[{"generation":1,"attempt":4294967296,)"
         R"("state":"s","provider":"p","model":"m"}]})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"state":"s","provider":"p","model":"m","attempts":[{"attempt":1,"state":"s","provider":"p","model":"m"}]})",
         "missing field `generation`"},
        {R"({"state":"s","provider":"p","model":"m","attempts":[{"generation":1,"state":"s","provider":"p","model":"m"}]})",
         "missing field `attempt`"},
        {R"({"state":"s","provider":"p","model":"m","attempts":[{"generation":1,"attempt":1,"state":"s",)"
         R"("provider":"p","model":"m","error":null,"tokens":5}]})",
         ""},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.error) << c.text;

    auto minimal = json::from_text<FinalReportDto>(R"({"state":"ready","provider":"claude","model":"m"})");
    ASSERT_TRUE(minimal);
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*minimal, (FinalReportDto{.state = "ready", .provider = "claude", .model = "m"}));
    EXPECT_EQ(minimal->generation, 0u);
}

}  // namespace
}  // namespace kivo_daemon::dto
