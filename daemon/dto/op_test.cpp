/*
 * Feeds JSON texts to OpDto and SpecAxes and compares the outcome with values written out by hand.
 * Accepted bodies are checked by value and refused ones by the exact error text, so rewording a
 * message breaks a row here. SpecAxes is tested in both directions: settings are written as
 * compact JSON and that text is read back through from_column, which answers broken input with an
 * unset value instead of an error. Each test walks a table, so a new case is usually just a new
 * row.
 */
#include "daemon/dto/op.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo_daemon::dto {
namespace {

// A successful read becomes an empty string. No row of the refusal table expects an empty message,
// so a body accepted by mistake still fails the comparison there.
std::string message_of(const std::expected<OpDto, JsonError>& got) {
    return got ? std::string() : got.error().message;
}

// The reader can't count on `type` coming first: the second row puts it after the members it
// governs. That row also shows that a null `model` equals one left out and that the spaces in "
// plan " survive. Keys a variant doesn't use are skipped, like `key` on `shutdown` or `message`
// beside `allow`.
TEST(OpDto, ReadsEveryVariantWithTheTagAnywhere) {
    struct Case {
        const char* body;
        OpDto want;
    };
    // The id 18446744073709551615 is the largest uint64_t, so passing it through a double or a
    // signed integer would change it. A decision's `kind` may be a name or an index: 0 is allow, 1
    // allow_with, 2 deny. An explicit null is kept as a JSON value in `updated_input` and `env`,
    // but means absent for `gen`. `set_permission_mode` takes free text, while `set_mode` yields
    // an Autonomy value. In the expected values, nlohmann::json{1} is the array [1], not the
    // number 1.
    const Case cases[] = {
        {R"({"type":"spawn_session","key":"k","repo":"r","issue":"I-1","dir":"/w","prompt":"go"})",
         op::SpawnSession{.key = "k", .repo = "r", .issue = "I-1", .dir = "/w", .prompt = "go"}},
        {R"({"key":"k","repo":"r","issue":"I-1","dir":"/w","prompt":"go","permission_mode":" plan ",)"
         R"("effort":"high","model":null,"fallback_model":"sonnet","resume_session_id":"s-9",)"
         R"("extra_args":["--a","b c"],"permission_prompt_tool":"mcp__g","mcp_config":"{}",)"
         R"("type":"spawn_session"})",
         op::SpawnSession{.key = "k",
                          .repo = "r",
                          .issue = "I-1",
                          .dir = "/w",
                          .prompt = "go",
                          .permission_mode = " plan ",
                          .effort = "high",
                          .fallback_model = "sonnet",
                          .resume_session_id = "s-9",
                          .extra_args = {"--a", "b c"},
                          .permission_prompt_tool = "mcp__g",
                          .mcp_config = "{}"}},
        {R"({"type":"input","key":"k","text":"привет"})", op::Input{.key = "k", .text = "привет"}},
        {R"({"type":"input","key":"k","text":"t","images":[{"data":"AAA=","media_type":"image/png"}]})",
         op::Input{.key = "k", .text = "t", .images = {ImageDto{"image/png", "AAA="}}}},
        {R"({"type":"dequeue_input","key":"k","id":18446744073709551615})",
         op::DequeueInput{.key = "k", .id = 18446744073709551615u}},
        {R"({"type":"resolve_gate","tool_use_id":"t1","decision":{"kind":"allow","message":"x"}})",
         op::ResolveGate{.tool_use_id = "t1", .decision = gate::Allow{}}},
        {R"({"type":"resolve_gate","tool_use_id":"t1","decision":{"updated_input":{},"kind":"allow_with"}})",
         op::ResolveGate{.tool_use_id = "t1", .decision = gate::AllowWith{nlohmann::json::object()}}},
        {R"({"type":"resolve_gate","tool_use_id":"t1","decision":{"kind":"allow_with","updated_input":null}})",
         op::ResolveGate{.tool_use_id = "t1", .decision = gate::AllowWith{nullptr}}},
        {R"({"type":"resolve_gate","tool_use_id":"t1","decision":{"kind":2,"message":"no"}})",
         op::ResolveGate{.tool_use_id = "t1", .decision = gate::Deny{"no"}}},
        {R"({"type":"resolve_gate","tool_use_id":"t1","decision":{"kind":1,"updated_input":[1]}})",
         op::ResolveGate{.tool_use_id = "t1", .decision = gate::AllowWith{nlohmann::json{1}}}},
        {R"({"type":"resolve_gate","tool_use_id":"t1","decision":{"kind":0}})",
         op::ResolveGate{.tool_use_id = "t1", .decision = gate::Allow{}}},
        {R"({"type":"set_mode","key":"k","mode":"all"})",
         op::SetMode{.key = "k", .mode = Autonomy::all}},
        {R"({"type":"set_presence","key":"k"})", op::SetPresence{"k"}},
        {R"({"key":"s1","type":"stop_session"})", op::StopSession{"s1"}},
        {R"({"type":"interrupt","key":"k"})", op::Interrupt{"k"}},
        {R"({"type":"set_permission_mode","key":"k","mode":"no such mode"})",
         op::SetPermissionMode{.key = "k", .mode = "no such mode"}},
        {R"({"type":"set_effort","key":"k","level":"max"})", op::SetEffort{.key = "k", .level = "max"}},
        {R"({"type":"set_model","key":"k","model":"opus"})", op::SetModel{.key = "k", .model = "opus"}},
        {R"({"type":"kill_session","key":"k"})", op::KillSession{"k"}},
        {R"({"type":"delete_session","key":"k"})", op::DeleteSession{"k"}},
        {R"({"type":"kill_bg_shell","key":"k","tool_use_id":"t"})",
         op::KillBgShell{.key = "k", .tool_use_id = "t"}},
        {R"({"type":"hook_signal","key":"k","gen":3,"env":null})",
         op::HookSignal{.key = "k", .gen = 3, .env = nullptr}},
        {R"({"env":{"hook_event_name":"Stop","x":[true]},"gen":0,"key":"k","type":"hook_signal"})",
         op::HookSignal{.key = "k", .gen = 0, .env = {{"hook_event_name", "Stop"}, {"x", {true}}}}},
        {R"({"type":"hook_signal","key":"k","env":{}})",
         op::HookSignal{.key = "k", .gen = std::nullopt, .env = nlohmann::json::object()}},
        {R"({"type":"hook_signal","key":"k","gen":null,"env":{}})",
         op::HookSignal{.key = "k", .gen = std::nullopt, .env = nlohmann::json::object()}},
        {R"({"type":"shutdown"})", op::Shutdown{}},
        {R"({"type":"shutdown","key":"x"})", op::Shutdown{}},
    };
    for (const auto& c : cases) {
        auto got = OpDto::deserialize(c.body);
        // Ends the whole test on a refusal, because the lines below dereference `got`, which is
        // undefined when it holds an error. The streamed error() is evaluated only on that failure
        // path, where an error does exist.
        ASSERT_TRUE(got) << c.body << " -> " << got.error().text();
        EXPECT_EQ(*got, c.want) << c.body;
        // Ties the order of `names` to the order of the variant's alternatives: the name of the op
        // read must stand at the index of the expected alternative.
        EXPECT_EQ(got->name(), OpDto::names[c.want.index()]);
    }
}

// Each body breaks one rule and must give exactly the listed message. Several rows are near-misses
// of bodies accepted above, which marks where the reader stops being lenient.
TEST(OpDto, RefusesBodiesThatBreakTheRules) {
    struct Case {
        const char* body;
        const char* error;
    };
    // Tags are case-sensitive, so `SpawnSession` and `Deny` are unknown, and a repeated key is
    // refused even when both values agree. Null stands for absent only where the member is
    // optional: `extra_args` and `images` may be left out but not be null. Numbers aren't
    // converted, so 3.0 and "3" both fail as an id. An index for `kind` must lie in 0 to 2, so 3
    // and -1 are out of range, while 1.0 has the wrong type altogether.
    const Case cases[] = {
        {R"({"key":"k"})", "missing field `type`"},
        {R"({"type":"stop_session","key":"k","type":"stop_session"})", "duplicate field `type`"},
        {R"({"type":"stop_session"})", "missing field `key`"},
        {R"({"type":"set_presence"})", "missing field `key`"},
        {R"({"type":"stop_session","key":"a","key":"b"})", "duplicate field `key`"},
        {R"({"type":"SpawnSession","key":"k"})",
         "unknown variant `SpawnSession`, expected one of `spawn_session`, `input`, `dequeue_input`, "
         "`resolve_gate`, `set_mode`, `set_presence`, `stop_session`, `interrupt`, "
         "`set_permission_mode`, `set_effort`, `set_model`, `kill_session`, `delete_session`, "
         "`kill_bg_shell`, `hook_signal`, `shutdown`"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"type":null})", "invalid type: null, expected variant identifier"},
        {R"({"type":"spawn_session","key":"k","repo":"r","issue":"i","prompt":"p"})",
         "missing field `dir`"},
        {R"({"type":"spawn_session","repo":"r","issue":"i","dir":"d","prompt":"p"})",
         "missing field `key`"},
        {R"({"type":"spawn_session","key":"k","repo":"r","issue":"i","dir":"d","prompt":"p","extra_args":null})",
         "invalid type: null, expected a sequence"},
        {R"({"type":"spawn_session","key":"k","repo":"r","issue":"i","dir":"d","prompt":"p","model":7})",
         "invalid type: integer `7`, expected a string"},
        {R"({"type":"input","key":"k","text":"t","images":[{"media_type":"image/png"}]})",
         "missing field `data`"},
        {R"({"type":"input","key":"k","text":"t","images":null})",
         "invalid type: null, expected a sequence"},
        {R"({"type":"input","key":"k"})", "missing field `text`"},
        {R"({"type":"dequeue_input","key":"k","id":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"type":"dequeue_input","key":"k","id":"3"})", "invalid type: string \"3\", expected u64"},
        {R"({"type":"dequeue_input","key":"k","id":3.0})",
         "invalid type: floating point `3.0`, expected u64"},
        {R"({"type":"set_mode","key":"k","mode":"full"})",
         "unknown variant `full`, expected one of `off`, `safe`, `all`"},
        {R"({"type":"hook_signal","key":"k","gen":1})", "missing field `env`"},
        {R"({"type":"hook_signal","key":"k","gen":-1,"env":{}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"resolve_gate","tool_use_id":"t","decision":{"kind":"deny"}})",
         "missing field `message`"},
        {R"({"type":"resolve_gate","tool_use_id":"t","decision":{"kind":"allow_with"}})",
         "missing field `updated_input`"},
        {R"({"type":"resolve_gate","tool_use_id":"t","decision":{"kind":"Deny","message":"m"}})",
         "unknown variant `Deny`, expected one of `allow`, `allow_with`, `deny`"},
        {R"({"type":"resolve_gate","tool_use_id":"t","decision":{"kind":3,"message":"m"}})",
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {R"({"type":"resolve_gate","tool_use_id":"t","decision":{"kind":-1}})",
         "invalid value: integer `-1`, expected variant index 0 <= i < 3"},
        {R"({"type":"resolve_gate","tool_use_id":"t","decision":{"kind":1.0}})",
         "invalid type: floating point `1.0`, expected variant identifier"},
        {R"({"type":"resolve_gate","tool_use_id":"t","decision":{"message":"m"}})",
         "missing field `kind`"},
        {R"({"type":"resolve_gate","tool_use_id":"t","decision":"allow"})",
         "invalid type: string \"allow\", expected internally tagged enum GateDecisionDto"},
        {R"(["stop_session","k"])", "invalid type: sequence, expected internally tagged enum OpDto"},
        {R"({"type":"shutdown"}x)", "trailing characters"},
        {R"({"type":"stop_session","key":"k\udc00"})", "lone leading surrogate in hex escape"},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch; nothing here dereferences the
        // result, so going on is harmless.
        EXPECT_EQ(message_of(OpDto::deserialize(c.body)), c.error) << c.body;
    }
}

// Unset settings leave no key behind, not even a null one, so the text for default axes is just
// {}.
TEST(SpecAxes, WritesOnlyTheSettingsGiven) {
    struct Case {
        SpecAxes axes;
        const char* text;
    };
    // An empty `extra_args` counts as unset and is dropped, whereas an `effort` set to the empty
    // string is still written as "". The last row sets every axis out of line with nothing, fixing
    // the key order of the output.
    const Case cases[] = {
        {{}, "{}"},
        {{.model = "haiku"}, R"({"model":"haiku"})"},
        {{.extra_args = {}}, "{}"},
        {{.permission_mode = " plan ",
          .effort = "",
          .model = "opus",
          .fallback_model = "sonnet",
          .resume_session_id = "s",
          .extra_args = {"--x", "y"},
          .permission_prompt_tool = "mcp__g",
          .mcp_config = "{\"a\":1}"},
         R"({"permission_mode":" plan ","effort":"","model":"opus","fallback_model":"sonnet",)"
         R"("resume_session_id":"s","extra_args":["--x","y"],"permission_prompt_tool":"mcp__g",)"
         R"("mcp_config":"{\"a\":1}"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.axes.serialize(), c.text);
        // Reads the expected text back, so each row is a round trip. The row with an empty list
        // passes as well, because that list equals the default it is read back as.
        EXPECT_EQ(SpecAxes::from_column(c.text), c.axes) << c.text;
    }

    // The route from a request to the stored text: of() takes just the settings out of the op, so
    // `repo`, `prompt` and the other members don't appear, and the empty `extra_args` vanishes
    // again.
    auto spawn = OpDto::deserialize(
        R"({"type":"spawn_session","key":"k","repo":"r","issue":"i","dir":"d","prompt":"p",)"
        R"("model":"haiku","extra_args":[]})");
    // Must hold before the result is dereferenced for std::get.
    ASSERT_TRUE(spawn);
    EXPECT_EQ(SpecAxes::of(std::get<op::SpawnSession>(*spawn)).serialize(), R"({"model":"haiku"})");
}

// from_column has no way to report an error, so one bad part discards the whole text.
// `{"model":"a"} trailing` yields no model at all, although the object before the extra word is
// well formed.
TEST(SpecAxes, UnreadableColumnMeansNothingSet) {
    // Covers a missing column, text that isn't JSON, members of the wrong type, a duplicate key,
    // and valid JSON that isn't an object.
    const std::optional<std::string_view> broken[] = {
        std::nullopt,
        "",
        "not json",
        "{\"model\":",
        R"({"model":1})",
        R"({"model":"a","model":"b"})",
        R"({"model":"a"} trailing)",
        R"({"extra_args":null})",
        R"({"extra_args":"--x"})",
        R"(["plan"])",
        "null",
    };
    for (const auto& text : broken) {
        // The substitute text keeps a missing column apart from an empty one in a failure message.
        EXPECT_EQ(SpecAxes::from_column(text), SpecAxes{}) << text.value_or("(NULL)");
    }
    // An unknown key doesn't count as broken, so the known settings beside it are kept.
    EXPECT_EQ(SpecAxes::from_column(R"({"model":"opus","x":1})"), (SpecAxes{.model = "opus"}));
    // A null `model` is a valid way to say unset. The result is the same as for a broken text, but
    // other settings beside it would not be lost.
    EXPECT_EQ(SpecAxes::from_column(R"({"model":null})"), SpecAxes{});
}

}  // namespace
}  // namespace kivo_daemon::dto
