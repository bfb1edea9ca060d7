/*
 * Checks that a wave plan survives writing and reading and that its reader enforces the field
 * rules. The first test sends a plan with parked items through both the text and the JSON value
 * path and compares the result with the original. The second runs a table of texts through
 * `message_of`, then reads a good one again to look at the values it produced.
 */
#include "daemon/dto/wave_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "core/util/json_write.h"

namespace kivo_daemon::dto {
namespace {

namespace json = kivo_core::util::json;

// An empty result stands for a successful read, which lets the table below mix good and bad texts.
std::string message_of(std::string_view text) {
    auto got = json::from_text<WavePlanDto>(text);
    return got ? std::string() : got.error().message;
}

TEST(WavePlanDto, ParkedItemsKeepTheirNegativeWave) {
    // A plan with no runnable item: both items are parked with wave -1, and `max_wave` is -1 as
    // well, unlike the 0 of a default plan.
    const WavePlanDto all_stuck{
        .waves = {},
        .parked = {{.issue = "A", .repo = "r", .bucket = "external_stuck", .wave = -1,
                    .waits_on = {"X-1"}},
                   {.issue = "B", .repo = "", .bucket = "skipped", .wave = -1, .waits_on = {}}},
        .max_wave = -1,
        .done = {}};
    const std::string text = json::to_compact(all_stuck);
    EXPECT_EQ(text,
              R"({"waves":[],"parked":[{"issue":"A","repo":"r","bucket":"external_stuck","wave":-1,)"
              R"("waits_on":["X-1"]},{"issue":"B","repo":"","bucket":"skipped","wave":-1,"waits_on":[]}],)"
              R"("max_wave":-1,"done":[]})");
    // The value form sorts keys at each level, so "waits_on" comes before "wave", while the text
    // above keeps the declared order.
    EXPECT_EQ(json::dump_compact(json::to_value(all_stuck)),
              R"({"done":[],"max_wave":-1,"parked":[{"bucket":"external_stuck","issue":"A","repo":"r",)"
              R"("waits_on":["X-1"],"wave":-1},{"bucket":"skipped","issue":"B","repo":"","waits_on":[],)"
              R"("wave":-1}],"waves":[]})");
    auto back = json::from_text<WavePlanDto>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, all_stuck);
    // Reads from a JSON value without going through text; the sign of -1 must survive there too.
    auto from_value = json::from_value<WavePlanDto>(json::to_value(all_stuck));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(from_value->parked[0].wave, -1);
}

TEST(WavePlanDto, ReadRules) {
    // A valid item at the edge of the rules: an unlisted bucket name, the smallest int32_t as wave
    // and an unknown key "x".
    const std::string item = R"({"issue":"A","repo":"r","bucket":"whatever","wave":-2147483648,"waits_on":[],"x":1})";
    struct Case {
        std::string text;
        const char* error;
    };
    // The first text leaves out "done" and is accepted, while an explicit null for it is refused.
    // 2147483648 is one above the largest int32_t, so it fails as an item's wave.
    const Case cases[] = {
        {R"({"waves":[[)" + item + R"(]],"parked":[],"max_wave":0})", ""},
        {R"({"waves":[],"max_wave":0})", "missing field `parked`"},
        {R"({"waves":[],"parked":[]})", "missing field `max_wave`"},
        {R"({"waves":[],"parked":[],"max_wave":1.5})", "invalid type: floating point `1.5`, expected i32"},
        {R"({"waves":[],"parked":[],"max_wave":0,"done":null})", "invalid type: null, expected a sequence"},
        {R"({"waves":null,"parked":[],"max_wave":0})", "invalid type: null, expected a sequence"},
        {R"({"waves":[[{"issue":"A","repo":"r","bucket":"b","wave":2147483648,"waits_on":[]}]],"parked":[],"max_wave":0})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"waves":[],"parked":[{"issue":"A","repo":"r","bucket":null,"wave":0,"waits_on":[]}],"max_wave":0})",
         "invalid type: null, expected a string"},
        {R"({"waves":[],"parked":[{"issue":"A","repo":"r","bucket":"b","wave":0}],"max_wave":0})",
         "missing field `waits_on`"},
        {R"({"waves":[[1]],"parked":[],"max_wave":0})", "invalid type: integer `1`, expected struct WaveItemDto"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.error) << c.text;

    // Repeats the accepted text, because `message_of` discards the record and shows nothing of its
    // values.
    auto plan = json::from_text<WavePlanDto>(R"({"waves":[[)" + item + R"(]],"parked":[],"max_wave":0})");
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->done.empty());
    EXPECT_EQ(plan->waves[0][0].bucket, "whatever");
    EXPECT_EQ(plan->waves[0][0].wave, INT32_MIN);
}

}  // namespace
}  // namespace kivo_daemon::dto
