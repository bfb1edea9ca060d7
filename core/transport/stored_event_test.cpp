/*
 * Checks the stored form of stream events and the readers of agent messages. Events go through
 * parse_stream_event and are compared as compact JSON text, so key names, nulls and number forms
 * all count. The readers get tables of small JSON values, where rows that expect nothing sit next
 * to rows that succeed and show where each rule ends. The last tests run the collectors over one
 * mixed message and the shell id search over plain text.
 */
#include "core/transport/stored_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/util/json_write.h"

namespace kivo_core::transport {

// GoogleTest finds these printers by argument-dependent lookup, so they have to stand in the
// namespace of the printed types and not in the unnamed one below. They make a failed comparison
// show the fields instead of raw bytes.
void PrintTo(const BackgroundBash& b, std::ostream* os) { *os << "(" << b.id << ", " << b.command << ")"; }
void PrintTo(const ToolResult& r, std::ostream* os) { *os << "(" << r.tool_use_id << ", " << r.text << ")"; }

namespace {

using nlohmann::json;
using util::json::dump_compact;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Throws on malformed JSON, so a typing mistake in a table fails its test instead of passing as a
// null value.
json parse(std::string_view text) { return json::parse(text); }

std::string stored(const StreamEvent& event) {
    auto feed = parse_stream_event(event);
    return feed ? dump_compact(*feed) : "<none>";
}

// The default nlohmann object keeps its keys sorted, so the expected texts do not depend on the
// order in which the code lists the members.
TEST(StoredEventTest, EachVariantKeepsItsMembersUnderSortedKeys) {
    const json init_raw = parse(R"({"session_id":"s1","subtype":"init","type":"system"})");
    const json msg = parse(R"({"content":[{"text":"hi","type":"text"}],"role":"assistant"})");
    struct Case {
        const char* name;
        StreamEvent event;
        std::string expected;
    };
    // Absent optionals must show up as null under their key, not vanish, and a null message or
    // request is kept as null. A raw value may be plain text as well as an object. The last three
    // rows are the variants that are never stored.
    const std::vector<Case> cases = {
        {"init", {StreamEvent::Init{"s1", init_raw}},
         R"({"kind":"init","raw":{"session_id":"s1","subtype":"init","type":"system"},"session_id":"s1"})"},
        {"assistant", {StreamEvent::Assistant{"s1", "toolu_1", msg}},
         R"({"kind":"assistant","message":{"content":[{"text":"hi","type":"text"}],"role":"assistant"},"parent_tool_use_id":"toolu_1","session_id":"s1"})"},
        {"user without ids", {StreamEvent::User{std::nullopt, std::nullopt, nullptr}},
         R"({"kind":"user","message":null,"parent_tool_use_id":null,"session_id":null})"},
        {"error result without session",
         {StreamEvent::Result{std::nullopt, "error_during_execution", true, parse(R"({"type":"result"})")}},
         R"({"is_error":true,"kind":"result","raw":{"type":"result"},"session_id":null,"subtype":"error_during_execution"})"},
        {"result", {StreamEvent::Result{"s2", std::nullopt, false, parse(R"({"result":"ok"})")}},
         R"({"is_error":false,"kind":"result","raw":{"result":"ok"},"session_id":"s2","subtype":null})"},
        {"control request", {StreamEvent::ControlRequest{"r1", nullptr}},
         R"({"kind":"control-request","request":null,"request_id":"r1"})"},
        {"compact boundary", {StreamEvent::CompactBoundary{"s1", "auto", parse(R"({"a":1})")}},
         R"({"kind":"compact-boundary","raw":{"a":1},"session_id":"s1","trigger":"auto"})"},
        {"status", {StreamEvent::Status{std::nullopt, "plan", parse(R"({"b":2})")}},
         R"({"kind":"system-status","permission_mode":"plan","raw":{"b":2},"session_id":null})"},
        {"raw text", {StreamEvent::Raw{"plain words"}}, R"({"kind":"unknown","raw":"plain words"})"},
        {"raw oversized", {StreamEvent::Raw{parse(R"({"oversized_line_bytes":8388609})")}},
         R"({"kind":"unknown","raw":{"oversized_line_bytes":8388609}})"},
        {"stderr", {StreamEvent::Stderr{"boom"}}, "<none>"},
        {"exit", {StreamEvent::Exit{0}}, "<none>"},
        {"error", {StreamEvent::Error{"stdin closed"}}, "<none>"},
    };
    // The rows are checked with EXPECT, so one wrong row does not hide the results of those after
    // it.
    for (const auto& c : cases) EXPECT_EQ(stored(c.event), c.expected) << c.name;
}

// Session and task ids come from the event itself and not from `raw`, so they appear in each
// expected text even when `raw` is not an object. The tool-use id is left absent and is expected
// as null.
std::string stored_task(std::string_view raw, std::string kind = "progress") {
    return stored({StreamEvent::Task{std::move(kind), "s1", "t1", std::nullopt, parse(raw)}});
}

TEST(StoredEventTest, TaskTakesTitleStatusAndUsageFromTheRawMessage) {
    // Without a "description" and a top-level "status", the title comes from "summary" and the
    // status from "patch". The token count is the largest 64-bit value and has to come out digit
    // for digit, which a detour through a double would not give; the negative tool count becomes
    // null.
    EXPECT_EQ(
        stored_task(R"({"summary":"Sum","patch":{"status":"running"},"subagent_type":"explore",
                        "last_tool_name":"Grep",
                        "usage":{"duration_ms":1200,"total_tokens":18446744073709551615,"tool_uses":-2}})"),
        R"({"agents":[],"kind":"task","lastTool":"Grep","phase":"progress","session_id":"s1","status":"running","subagent_type":"explore","task_id":"t1","title":"Sum","tool_use_id":null,"usage":{"durationMs":1200,"tokens":18446744073709551615,"toolUses":null}})");

    // "description" and "status" win over their fallbacks; members of other types are null.
    EXPECT_EQ(
        stored_task(R"({"description":"Desc","summary":"Sum","status":"done","patch":{"status":"running"},
                        "subagent_type":7,"last_tool_name":null,"usage":[1]})",
                    ""),
        R"({"agents":[],"kind":"task","lastTool":null,"phase":"","session_id":"s1","status":"done","subagent_type":null,"task_id":"t1","title":"Desc","tool_use_id":null,"usage":null})");

    // A raw value that is not an object has no members at all.
    EXPECT_EQ(
        stored_task(R"("started")"),
        R"({"agents":[],"kind":"task","lastTool":null,"phase":"progress","session_id":"s1","status":null,"subagent_type":null,"task_id":"t1","title":null,"tool_use_id":null,"usage":null})");
}

TEST(StoredEventTest, TaskAgentsHaveEightMembersWithCountsOnlyWhenNonNegativeIntegers) {
    // The second entry was sent no tool name, so its summary stands in. The third has the number 5
    // as its name, which gives null although a summary is there. Its 1e30 is read as a
    // floating-point number and so is no integer count, and its "3" is text. The last entry is not
    // an object and still gives a full set of nulls.
    auto feed = parse_stream_event({StreamEvent::Task{"progress", std::nullopt, std::nullopt, std::nullopt,
                                                      parse(R"({"workflow_progress":[
        {"agentId":"a1","label":"L","lastToolName":"Read","lastToolSummary":"S","model":"m",
         "phaseTitle":"P","state":"running","tokens":0,"toolCalls":3},
        {"lastToolSummary":"Summary only","tokens":-1,"toolCalls":3.5},
        {"lastToolName":5,"lastToolSummary":"S","tokens":1e30,"toolCalls":"3"},
        "not an object"
    ]})")}});
    // Has to be an ASSERT, because the next check dereferences the result.
    ASSERT_TRUE(feed);
    EXPECT_EQ(
        dump_compact((*feed)["agents"]),
        R"([{"id":"a1","label":"L","lastTool":"Read","model":"m","phase":"P","state":"running","tokens":0,"toolCalls":3},)"
        R"({"id":null,"label":null,"lastTool":"Summary only","model":null,"phase":null,"state":null,"tokens":null,"toolCalls":null},)"
        R"({"id":null,"label":null,"lastTool":null,"model":null,"phase":null,"state":null,"tokens":null,"toolCalls":null},)"
        R"({"id":null,"label":null,"lastTool":null,"model":null,"phase":null,"state":null,"tokens":null,"toolCalls":null}])");
}

// Each message is put through both sums, so a key counted in the wrong one shows up as a wrong
// number.
TEST(StoredEventTest, TokenSumsCountOnlyNonNegativeIntegers) {
    struct Case {
        std::string_view message;
        uint64_t context;
        uint64_t turn;
    };
    // In the first row the context is 10 + 5 = 15 and the turn is 10. The second reaches 17 in two
    // ways: 10 + 5 + 2 for the context and 10 + 7 for the turn. In the fifth, 1e30 counts 0, which
    // leaves the turn with its 3 output tokens. A "usage" that is an array and a message that is
    // not an object both give 0.
    const std::vector<Case> cases = {
        {R"({"usage":{"input_tokens":10,"cache_read_input_tokens":5}})", 15, 10},
        {R"({"usage":{"input_tokens":10,"output_tokens":7,"cache_read_input_tokens":5,
                      "cache_creation_input_tokens":2}})", 17, 17},
        {R"({"usage":{"input_tokens":4,"output_tokens":-1}})", 4, 4},
        {R"({"usage":{"input_tokens":2.5,"output_tokens":"7","cache_read_input_tokens":null}})", 0, 0},
        {R"({"usage":{"input_tokens":1e30,"output_tokens":3}})", 0, 3},
        {R"({"role":"assistant"})", 0, 0},
        {R"({"usage":[1,2]})", 0, 0},
        {"null", 0, 0},
        {"[1]", 0, 0},
        // Counts near the top of 64 bits stay at the maximum instead of wrapping.
        {R"({"usage":{"input_tokens":18446744073709551615,"output_tokens":2,
                      "cache_read_input_tokens":18446744073709551615}})",
         std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()},
    };
    for (const auto& c : cases) {
        json message = parse(c.message);
        EXPECT_EQ(context_tokens(message), c.context) << c.message;
        EXPECT_EQ(turn_tokens(message), c.turn) << c.message;
    }
}

TEST(StoredEventTest, ContentBlocksAndFields) {
    // Held in a variable because the span from content_blocks points into it. The second block has
    // nothing but its type, which is enough for has_tool_result.
    json message = parse(R"({"content":[{"type":"text","text":"a"},{"type":"tool_result"}]})");
    EXPECT_EQ(content_blocks(message).size(), 2u);
    EXPECT_TRUE(has_tool_result(message));
    EXPECT_THAT(content_blocks(parse(R"({"content":"text"})")), IsEmpty());
    EXPECT_THAT(content_blocks(parse("[1,2]")), IsEmpty());
    // A block that is the bare string "tool_result" has no members, and a type wrapped in an array
    // is not a string; neither counts as a result.
    EXPECT_FALSE(has_tool_result(parse(R"({"content":[{"type":"tool_use"},"tool_result"]})")));
    EXPECT_FALSE(has_tool_result(parse(R"({"content":[{"type":["tool_result"]}]})")));

    EXPECT_EQ(text_field(parse(R"({"text":"hello"})")), "hello");
    EXPECT_EQ(text_field(parse(R"({"text":1})")), std::nullopt);
    EXPECT_EQ(text_field(parse(R"("text")")), std::nullopt);
    EXPECT_EQ(question_field(parse(R"({"question":"Which one?","text":"x"})")), "Which one?");
    EXPECT_EQ(question_field(parse(R"({"question":null})")), std::nullopt);
}

TEST(StoredEventTest, BackgroundBashStartsNeedTheJsonTrueAndAnId) {
    struct Case {
        std::string_view block;
        std::optional<BackgroundBash> expected;
    };
    // Each row that expects nothing breaks just one condition and keeps the others, so a check
    // that gets lost in the code fails its own row. The second row shows that a missing command is
    // not such a condition: the start is kept with an empty command.
    const std::vector<Case> cases = {
        {R"({"type":"tool_use","name":"Bash","id":"t1","input":{"command":"sleep 9","run_in_background":true}})",
         BackgroundBash{"t1", "sleep 9"}},
        {R"({"type":"tool_use","name":"Bash","id":"t1","input":{"run_in_background":true}})",
         BackgroundBash{"t1", ""}},
        {R"({"type":"tool_use","name":"Bash","id":"t1","input":{"command":"x","run_in_background":"true"}})",
         std::nullopt},
        {R"({"type":"tool_use","name":"Bash","id":"t1","input":{"command":"x","run_in_background":1}})",
         std::nullopt},
        {R"({"type":"tool_use","name":"Bash","id":"t1","input":{"command":"x"}})", std::nullopt},
        {R"({"type":"tool_use","name":"Bash","id":"","input":{"run_in_background":true}})", std::nullopt},
        {R"({"type":"tool_use","name":"Bash","id":7,"input":{"run_in_background":true}})", std::nullopt},
        {R"({"type":"tool_use","name":"bash","id":"t1","input":{"run_in_background":true}})", std::nullopt},
        {R"({"type":"tool_result","name":"Bash","id":"t1","input":{"run_in_background":true}})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_use_blocks(parse(c.block)), c.expected) << c.block;
}

TEST(StoredEventTest, KilledShellIdsPreferShellIdWithoutFallingBackPastIt) {
    struct Case {
        std::string_view input;
        std::optional<std::string> expected;
    };
    // A "shell_id" of null counts as present, just as 5 does, so "bash_id" is not consulted in
    // either row. An empty "shell_id" is a string and is returned as it is. The last row's input
    // is plain text and has no members to look up.
    const std::vector<Case> cases = {
        {R"({"shell_id":"bash_1"})", "bash_1"},
        {R"({"bash_id":"bash_2"})", "bash_2"},
        {R"({"shell_id":"bash_1","bash_id":"bash_2"})", "bash_1"},
        {R"({"shell_id":5,"bash_id":"bash_2"})", std::nullopt},
        {R"({"shell_id":null,"bash_id":"bash_2"})", std::nullopt},
        {R"({"shell_id":""})", ""},
        {R"({})", std::nullopt},
        {R"("bash_2")", std::nullopt},
    };
    for (const auto& c : cases) {
        // The rows give just the input; the type and tool name around it are the same for all of
        // them, so a difference in the answer can come only from the input.
        json block = {{"type", "tool_use"}, {"name", "KillShell"}, {"input", parse(c.input)}};
        EXPECT_EQ(killed_shell_ids(block), c.expected) << c.input;
    }
    // Nothing is returned either when the call has no input at all, or when a "shell_id" is passed
    // to another tool.
    EXPECT_EQ(killed_shell_ids(parse(R"({"type":"tool_use","name":"KillShell"})")), std::nullopt);
    EXPECT_EQ(killed_shell_ids(parse(R"({"type":"tool_use","name":"Bash","input":{"shell_id":"b"}})")),
              std::nullopt);
}

TEST(StoredEventTest, ToolResultTextIsTheStringOrTheJoinedTextItems) {
    struct Case {
        std::string_view block;
        std::optional<ToolResult> expected;
    };
    // The third row reaches "d" past an image, a numeric text and a bare string, and no line feed
    // comes before it, since skipped items do not count as a first item. Content that is missing,
    // empty or an object still gives a result, with empty text; just a missing or non-string
    // "tool_use_id" gives none. These blocks carry no "type", as the single-block reader does not
    // ask for one.
    const std::vector<Case> cases = {
        {R"({"tool_use_id":"t1","content":"done"})", ToolResult{"t1", "done"}},
        {R"({"tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]})",
         ToolResult{"t1", "a\nb"}},
        {R"({"tool_use_id":"t1","content":[{"type":"image"},{"text":3},"c",{"text":"d"}]})",
         ToolResult{"t1", "d"}},
        {R"({"tool_use_id":"t1","content":[]})", ToolResult{"t1", ""}},
        {R"({"tool_use_id":"t1","content":{"text":"x"}})", ToolResult{"t1", ""}},
        {R"({"tool_use_id":"t1"})", ToolResult{"t1", ""}},
        {R"({"tool_use_id":1,"content":"done"})", std::nullopt},
        {R"({"content":"done"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_result_blocks(parse(c.block)), c.expected) << c.block;
}

TEST(StoredEventTest, CollectorsKeepBlockOrderAndSkipOtherBlocks) {
    // Starts, kills and results are interleaved, so each collector has to pick its own blocks and
    // leave the rest. The text block has a string "tool_use_id" and would pass tool_result_blocks;
    // only the type test in collect_tool_results keeps it out.
    json message = parse(R"({"content":[
        {"type":"tool_use","name":"Bash","id":"t1","input":{"command":"a","run_in_background":true}},
        {"type":"tool_use","name":"KillShell","id":"k1","input":{"shell_id":"bash_1"}},
        {"type":"tool_result","tool_use_id":"t0","content":"zero"},
        {"type":"text","tool_use_id":"not a result","text":"x"},
        {"type":"tool_use","name":"Bash","id":"t2","input":{"command":"b","run_in_background":true}},
        {"type":"tool_use","name":"KillShell","id":"k2","input":{"bash_id":"bash_2"}},
        {"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"one"}]}
    ]})");
    EXPECT_THAT(collect_tool_uses(message),
                ElementsAre(BackgroundBash{"t1", "a"}, BackgroundBash{"t2", "b"}));
    EXPECT_THAT(collect_killed_shells(message), ElementsAre("bash_1", "bash_2"));
    EXPECT_THAT(collect_tool_results(message),
                ElementsAre(ToolResult{"t0", "zero"}, ToolResult{"t1", "one"}));
    // A message that is not an object gives an empty list and no exception.
    EXPECT_THAT(collect_tool_uses(parse("null")), IsEmpty());
}

TEST(StoredEventTest, BackgroundShellIdIsTheWordAfterTheMarker) {
    struct Case {
        std::string_view text;
        std::optional<std::string> expected;
    };
    // In the first row the full stop ends the word, which leaves "bash_3". The third puts a
    // no-break space, a line feed and a tab before the word, so the trimming must know more than
    // ASCII blanks. With two markers the first one decides: "bash_7" stands before the second and
    // is taken, while nothing stands between the two in front of "bash_9". A word that starts with
    // "." is empty, and "with id:" in small letters is not the marker.
    const std::vector<Case> cases = {
        {"Command running in background with ID: bash_3. Output is being written…", "bash_3"},
        {"with ID:bash_4", "bash_4"},
        {"with ID: \u00a0\n\tbash_5\tmore", "bash_5"},
        {"with ID: bash_6\nnext line", "bash_6"},
        {"with ID: bash_7 and with ID: bash_8", "bash_7"},
        {"with ID:    ", std::nullopt},
        {"with ID: with ID: bash_9", std::nullopt},
        {"with ID: .bash", std::nullopt},
        {"Command finished", std::nullopt},
        {"with id: bash_1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(background_shell_id(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kivo_core::transport
