/*
 * Pins the JSON forms of the goal status record and the row built from it. One fully loaded record
 * goes through text and value form and back, while a nearly empty one shows which keys are still
 * written. A smallest accepted text serves as the base for the reading cases, which splice extra
 * members into it and compare the exact error message. The last test checks how phase, error and
 * end decide the end time and reason of a row.
 */
#include "daemon/dto/goal_status.h"

#include <gtest/gtest.h>

#include <string>

#include "core/util/json_write.h"

namespace kivo_daemon::dto {
namespace {

using kivo_core::util::json::dump_compact;

// Success maps to an empty string, so one string comparison covers both the cases that read and
// those that must fail.
std::string message_of(const std::expected<GoalStatusDto, JsonError>& got) {
    return got ? std::string() : got.error().message;
}

// A finished run with every member set, nested records included.
GoalStatusDto rich_status() {
    GoalStatusDto s;
    s.goal_id = "goal-1700000000000-3";
    s.target = "ENG-1 \"кавычки\"\n";
    s.phase = "stopped";
    s.error = "сбой";
    // The largest 32-bit value; one more, 4294967296, is refused in ReadRules.
    s.sweep = 4294967295u;
    s.wave = {"ENG-2"};
    // Given out of order on purpose: the map sorts by key, so ENG-1 is written before ENG-2.
    s.outcomes = {{"ENG-2", "merged"}, {"ENG-1", "parked"}};
    s.spawn_waves = {{"ENG-2", 2}};
    // The first attempt leaves source_issue and repair_issue unset and the second sets both, so
    // the expected text shows the keys absent once and present once.
    s.verify_history = {
        {.issue = "ENG-2", .sweep = 1, .wave = 1, .attempt = 1, .verdict = "fail",
         .reason = "Детерминированная проверка не прошла", .at = -5},
        {.issue = "ENG-9", .sweep = 2, .wave = 2, .attempt = 1, .verdict = "pass",
         .reason = "Детерминированная проверка пройдена", .at = 1700000000123,
         .source_issue = "ENG-2", .repair_issue = "ENG-9"},
    };
    s.issues = {{.identifier = "ENG-2", .title = "Заголовок", .status = "Done"}};
    // A duration of 0 is set and gets written, whereas the second phase has none and its key is
    // left out.
    s.proof.phases = {
        {.issue = "ENG-2", .phase = "verify", .attempt = 1, .started_at = 10, .duration_ms = 0},
        {.issue = "goal-1700000000000-3", .phase = "report", .attempt = 1, .started_at = 20},
    };
    s.proof.issues = {{.issue = "ENG-2", .profile = "full", .cache = "miss:0123456789ab",
                       .full_run_reason = "post-review escalation: x"},
                      {.issue = "ENG-3", .profile = "contract", .cache = "not_applicable"}};
    // The largest unsigned 64-bit value, which would not survive a trip through a double or a
    // signed integer.
    s.slot_waits = {{"executor", 18446744073709551615u}};
    s.escalations = {"esc"};
    s.parked = {"ENG-5"};
    s.end = "converged";
    s.warnings = {"w"};
    // Wave numbers start at 0: ENG-3 waits on ENG-2, so it sits in wave 1, and max_wave below is
    // the last index, not the number of waves.
    s.plan.waves = {{{.issue = "ENG-2", .repo = "api", .bucket = "ready", .wave = 0, .waits_on = {}}},
                    {{.issue = "ENG-3", .repo = "api", .bucket = "auto_later", .wave = 1,
                      .waits_on = {"ENG-2"}}}};
    // A parked issue belongs to no wave and carries -1, so the field has to stay signed.
    s.plan.parked = {{.issue = "ENG-5", .repo = "", .bucket = "skipped", .wave = -1, .waits_on = {}}};
    s.plan.max_wave = 1;
    s.plan.done = {"ENG-0"};
    s.armed = false;
    s.stage = "waves";
    // A negative time is still a set value and must be written, unlike an unset one.
    s.reported_at = -1;
    s.autonomy = "safe";
    // Only the reporter slot is filled, so the value form shows "models" with that single key.
    s.models = GoalModelsDto{.reporter = ModelSlotDto{"codex", "o3"}};
    // The first attempt has tokens but no error and the second an error but no tokens, so each
    // leaves out a different key.
    s.final_report = FinalReportDto{
        .state = "ready", .provider = "codex", .model = "o3", .generation = 2,
        .refreshing = true, .requested_model = "o4", .summary = "Итог",
        .delivered = {"d"}, .reworked = {"r"}, .attention = {"a"}, .error = "e", .tokens = 30,
        .attempts = {{.generation = 1, .attempt = 1, .state = "succeeded", .provider = "codex",
                      .model = "o3", .tokens = 30},
                     {.generation = 2, .attempt = 1, .state = "failed", .provider = "claude",
                      .model = "claude-haiku", .error = "timeout"}}};
    s.resumed_from = "goal-1699999999999-0";
    return s;
}

// Equality of the records shows that no member is lost on the way, and equality of the second text
// shows that writing is stable: reading a stored report and saving it again does not change a
// byte.
TEST(GoalStatusDto, RichRecordRoundTripsThroughBothForms) {
    const GoalStatusDto s = rich_status();
    const std::string text = s.serialize();
    auto from_text = GoalStatusDto::deserialize(text);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(from_text) << from_text.error().text();
    EXPECT_EQ(*from_text, s);
    EXPECT_EQ(from_text->serialize(), text);
    auto from_value = GoalStatusDto::from_value(s.to_value());
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, s);
    // The target holds a real newline, so this passes only if it is written as an escape and the
    // text stays on one line.
    EXPECT_EQ(text.find('\n'), std::string::npos);

    // A deep copy shares nothing: changing the copy's nested members leaves the source alone.
    GoalStatusDto copy = s;
    copy.final_report->attempts[0].model = "x";
    copy.models->reporter->model = "y";
    // Compares with a freshly built record, since `s` itself is what a shared nested member would
    // have altered.
    EXPECT_EQ(s, rich_status());
}

// Shows which unset members still appear: `end` is written as null and empty lists and maps as []
// or {}, while `error`, `slot_waits`, `autonomy` and the other omitted ones vanish. The text
// follows declaration order, so moving a field in the record list breaks this expectation.
TEST(GoalStatusDto, CompactTextOfARunningRecord) {
    GoalStatusDto s;
    s.goal_id = "g";
    s.target = "T";
    s.phase = "running";
    EXPECT_EQ(s.serialize(),
              R"({"goal_id":"g","target":"T","phase":"running","sweep":0,"wave":[],"outcomes":{},)"
              R"("spawn_waves":{},"verify_history":[],"issues":[],"proof":{"phases":[],"issues":[]},)"
              R"("escalations":[],"parked":[],"end":null,"warnings":[],)"
              R"("plan":{"waves":[],"parked":[],"max_wave":0,"done":[]},"armed":true,"stage":""})");
    // The same members as above, but sorted by key inside `plan` and `proof` too.
    EXPECT_EQ(dump_compact(s.to_value()),
              R"({"armed":true,"end":null,"escalations":[],"goal_id":"g","issues":[],"outcomes":{},)"
              R"("parked":[],"phase":"running","plan":{"done":[],"max_wave":0,"parked":[],"waves":[]},)"
              R"("proof":{"issues":[],"phases":[]},"spawn_waves":{},"stage":"","sweep":0,"target":"T",)"
              R"("verify_history":[],"warnings":[],"wave":[]})");
}

// Sorting applies to object keys only; arrays keep their order, so attempt 1 of generation 1 stays
// ahead of the one of generation 2. The text is written out in full because a round trip alone
// would not notice a changed key order.
TEST(GoalStatusDto, ValueFormSortsKeysOfEveryRecord) {
    EXPECT_EQ(
        dump_compact(rich_status().to_value()),
        R"({"armed":false,"autonomy":"safe","end":"converged","error":"сбой","escalations":["esc"],)"
        R"("final_report":{"attempts":[{"attempt":1,"generation":1,"model":"o3","provider":"codex",)"
        R"("state":"succeeded","tokens":30},{"attempt":1,"error":"timeout","generation":2,)"
        R"("model":"claude-haiku","provider":"claude","state":"failed"}],"attention":["a"],)"
        R"("delivered":["d"],"error":"e","generation":2,"model":"o3","provider":"codex",)"
        R"("refreshing":true,"requested_model":"o4","reworked":["r"],"state":"ready",)"
        R"("summary":"Итог","tokens":30},"goal_id":"goal-1700000000000-3",)"
        R"("issues":[{"identifier":"ENG-2","status":"Done","title":"Заголовок"}],)"
        R"("models":{"reporter":{"model":"o3","provider":"codex"}},)"
        R"("outcomes":{"ENG-1":"parked","ENG-2":"merged"},"parked":["ENG-5"],"phase":"stopped",)"
        R"("plan":{"done":["ENG-0"],"max_wave":1,"parked":[{"bucket":"skipped","issue":"ENG-5",)"
        R"("repo":"","waits_on":[],"wave":-1}],"waves":[[{"bucket":"ready","issue":"ENG-2",)"
        R"("repo":"api","waits_on":[],"wave":0}],[{"bucket":"auto_later","issue":"ENG-3",)"
        R"("repo":"api","waits_on":["ENG-2"],"wave":1}]]},)"
        R"("proof":{"issues":[{"cache":"miss:0123456789ab",)"
        R"("full_run_reason":"post-review escalation: x","issue":"ENG-2","profile":"full"},)"
        R"({"cache":"not_applicable","issue":"ENG-3","profile":"contract"}],)"
        R"("phases":[{"attempt":1,"duration_ms":0,"issue":"ENG-2","phase":"verify","started_at":10},)"
        R"({"attempt":1,"issue":"goal-1700000000000-3","phase":"report","started_at":20}]},)"
        R"("reported_at":-1,"resumed_from":"goal-1699999999999-0",)"
        R"("slot_waits":{"executor":18446744073709551615},)"
        R"("spawn_waves":{"ENG-2":2},"stage":"waves","sweep":4294967295,)"
        R"("target":"ENG-1 \"кавычки\"\n",)"
        R"("verify_history":[{"at":-5,"attempt":1,"issue":"ENG-2",)"
        R"("reason":"Детерминированная проверка не прошла","sweep":1,"verdict":"fail","wave":1},)"
        R"({"at":1700000000123,"attempt":1,"issue":"ENG-9",)"
        R"("reason":"Детерминированная проверка пройдена","repair_issue":"ENG-9",)"
        R"("source_issue":"ENG-2","sweep":2,"verdict":"pass","wave":2}],)"
        R"("warnings":["w"],"wave":["ENG-2"]})");
}

// Holds just the members that are neither optional nor given a default on reading. A new required
// field would make this text unreadable, and with it every report stored before the field existed.
constexpr const char* kSmallest =
    R"({"goal_id":"g","target":"T","phase":"running","sweep":0,"wave":[],"outcomes":{},)"
    R"("escalations":[],"parked":[]})";

// kSmallest with `extra` spliced in before its closing brace.
std::string smallest_with(const std::string& extra) {
    // The last character is the closing brace, so inserting at size() - 1 lands just before it:
    // `"parked":[]}` with `"sweep":1` becomes `"parked":[],"sweep":1}`. `extra` may hold several
    // members, without a leading comma.
    std::string text = kSmallest;
    text.insert(text.size() - 1, "," + extra);
    return text;
}

TEST(GoalStatusDto, SmallestTextReadsWithTheDefaults) {
    auto got = GoalStatusDto::deserialize(kSmallest);
    ASSERT_TRUE(got) << got.error().text();
    // Only the three texts differ from a default record; everything else the short text gives is
    // already zero or empty.
    GoalStatusDto want;
    want.goal_id = "g";
    want.target = "T";
    want.phase = "running";
    EXPECT_EQ(*got, want);
    // A missing key keeps the member's initializer, which is true here, not the false of an empty
    // bool.
    EXPECT_TRUE(got->armed);
    EXPECT_EQ(got->plan, WavePlanDto{});
    EXPECT_EQ(got->plan.max_wave, 0);
}

TEST(GoalStatusDto, ReadRules) {
    struct Case {
        std::string text;
        const char* error;  // "" when it reads
    };
    // Cases run from missing and repeated keys through number ranges, nulls and nested records to
    // the shape of the whole text. The second lacks both `sweep` and `parked`, and the error names
    // the one declared first. Null is refused for members that merely have a default, such as
    // `stage`, but accepted for optional ones, as the case before the last shows. The last also
    // proves that an unknown key is skipped and the lowest 64-bit time is read.
    const Case cases[] = {
        {R"({"target":"T","phase":"p","sweep":0,"wave":[],"outcomes":{},"escalations":[],"parked":[]})",
         "missing field `goal_id`"},
        {R"({"goal_id":"g","target":"T","phase":"p","wave":[],"outcomes":{},"escalations":[]})",
         "missing field `sweep`"},
        {R"({"goal_id":"g","target":"T","phase":"p","sweep":0,"wave":[],"escalations":[],"parked":[]})",
         "missing field `outcomes`"},
        {smallest_with(R"("sweep":1)"), "duplicate field `sweep`"},
        {R"({"goal_id":"g","target":"T","phase":"p","sweep":4294967296,"wave":[],"outcomes":{},)"
         R"("escalations":[],"parked":[]})",
         "invalid value: integer `4294967296`, expected u32"},
        {smallest_with(R"("spawn_waves":{"A":-1})"), "invalid value: integer `-1`, expected u32"},
        {smallest_with(R"("slot_waits":{"A":1.5})"), "invalid type: floating point `1.5`, expected u64"},
        {smallest_with(R"("reported_at":9223372036854775808)"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {smallest_with(R"("stage":null)"), "invalid type: null, expected a string"},
        {smallest_with(R"("armed":null)"), "invalid type: null, expected a boolean"},
        {smallest_with(R"("plan":null)"), "invalid type: null, expected struct WavePlanDto"},
        {smallest_with(R"("warnings":null)"), "invalid type: null, expected a sequence"},
        {smallest_with(R"("proof":{"issues":null})"), "invalid type: null, expected a sequence"},
        {smallest_with(R"("verify_history":["x"])"),
         "invalid type: string \"x\", expected struct VerifyAttemptDto"},
        {smallest_with(R"("final_report":{"state":"ready","provider":"p","model":"m",)"
                       R"("attempts":[{"attempt":1,"state":"s","provider":"p","model":"m"}]})"),
         "missing field `generation`"},
        {smallest_with(R"("models":{"judge":{}})"), "missing field `model`"},
        {R"(["g","T","running",0,[],{},{},[],[],{},{},[],[]])",
         "invalid type: sequence, expected struct GoalStatusDto"},
        {std::string(kSmallest) + "x", "trailing characters"},
        {smallest_with(R"("error":null,"end":null,"reported_at":null,"models":null,"final_report":null)"),
         ""},
        {smallest_with(R"("newer_key":{"x":[1,2]},"proof":{},"reported_at":-9223372036854775808)"), ""},
    };
    // The input is printed on a mismatch, since the cases carry no names.
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(GoalStatusDto::deserialize(c.text)), c.error) << c.text;
    }

    // The table only tells that a text reads, so these check the values; `armed` is set to false
    // because true would also come from the default.
    auto armed = GoalStatusDto::deserialize(smallest_with(R"("armed":false,"end":"no_progress")"));
    ASSERT_TRUE(armed);
    EXPECT_FALSE(armed->armed);
    EXPECT_EQ(armed->end, "no_progress");
    auto negative = GoalStatusDto::deserialize(smallest_with(R"("reported_at":-17)"));
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->reported_at, -17);
    // The value reader must refuse an array with the same message as the text reader does.
    EXPECT_EQ(message_of(GoalStatusDto::from_value(nlohmann::json::array())),
              "invalid type: sequence, expected struct GoalStatusDto");
}

// Builds rows from one status under different phases, errors and ends.
TEST(GoalRunRow, FromStatus) {
    GoalStatusDto s;
    s.goal_id = "goal-1";
    s.target = "T";
    s.autonomy = "";
    struct Case {
        const char* phase;
        std::optional<std::string> error;
        std::optional<std::string> end;
        std::optional<std::int64_t> ended_at;
        std::optional<std::string> end_reason;
    };
    // An end time appears only for the three closing phases, while the reason does not depend on
    // the phase: the last case is still running yet carries "late error". In the "failed" case
    // both texts are set, and "boom" wins over "interrupted".
    const Case cases[] = {
        {"running", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"stopped", std::nullopt, "converged", 1000, "converged"},
        {"failed", "boom", "interrupted", 1000, "boom"},
        {"done", std::nullopt, std::nullopt, 1000, std::nullopt},
        {"running", "late error", std::nullopt, std::nullopt, "late error"},
    };
    // The status is reused, so each pass sets all three varying members and nothing leaks from the
    // case before.
    for (const auto& c : cases) {
        s.phase = c.phase;
        s.error = c.error;
        s.end = c.end;
        const GoalRunRow row = GoalRunRow::from_status(s, 1000);
        // The row is wrapped in parentheses because the macro would otherwise split its arguments
        // at the commas inside the braces.
        EXPECT_EQ(row, (GoalRunRow{.run_id = "goal-1",
                                   .target = "T",
                                   .autonomy = "",
                                   .started_at = 1000,
                                   .ended_at = c.ended_at,
                                   .phase = c.phase,
                                   .end_reason = c.end_reason,
                                   .report_json = s.serialize()}))
            << c.phase;
    }
}

}  // namespace
}  // namespace kivo_daemon::dto
