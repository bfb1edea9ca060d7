/*
 * Pins the JSON text of a session spec from both sides: the exact bytes written, the round trip
 * through the reader, the looser inputs it takes and the messages it refuses others with. One
 * small spec and its literal JSON are the fixed point, since the writer must produce that text and
 * the accepted variants must decode to that spec. A second spec sets the fields the small one
 * leaves absent.
 */
#include "core/store/session_spec.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo_core::store {
namespace {

// The pieces join into one text without white space and are compared byte for byte, so a change to
// example() or to the field order must be repeated here.
constexpr std::string_view kExample =
    R"({"key":"A-1","dir":"/w","prompt":"go","permission_prompt_tool":null,"mcp_config":null,)"
    R"("permission_mode":null,"effort":null,"model":"opus","fallback_model":null,)"
    R"("resume_session_id":null,"extra_args":[]})";

SessionSpec example() {
    SessionSpec spec;
    spec.key = "A-1";
    spec.dir = "/w";
    spec.prompt = "go";
    spec.model = "opus";
    return spec;
}

// Sets every optional field and adds what JSON must escape or keep: quotes, a newline, a tab,
// non-ASCII text, JSON inside a string and an empty argument.
SessionSpec full() {
    return SessionSpec{
        .key = "B-2",
        .dir = "/дом/repo.worktrees/B-2",
        .prompt = "строка \"в кавычках\"\nи перевод\tстроки",
        .permission_prompt_tool = "mcp__kivo__permission",
        .mcp_config = R"({"mcpServers":{}})",
        .permission_mode = "acceptEdits",
        .effort = "high",
        .model = "claude-opus",
        .fallback_model = "sonnet",
        .resume_session_id = "3f1c",
        .extra_args = {"--verbose", ""},
    };
}

TEST(SessionSpecTest, WritesAllElevenKeysInOrderWithNulls) {
    auto text = write_session_spec(example());
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, kExample);
}

TEST(SessionSpecTest, WrittenSpecsReadBackUnchanged) {
    // The default spec shows that empty strings count as present: its key, dir and prompt are
    // written as "" and must not read back as missing fields.
    for (const SessionSpec& spec : {example(), full(), SessionSpec{}}) {
        auto text = write_session_spec(spec);
        ASSERT_TRUE(text) << text.error().text();
        auto back = read_session_spec(*text);
        ASSERT_TRUE(back) << *text << ": " << back.error().text();
        EXPECT_EQ(*back, spec) << *text;
    }
}

TEST(SessionSpecTest, ADirThatIsNotUtf8CannotBeWritten) {
    SessionSpec spec = example();
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, though a POSIX path may hold them.
    spec.dir = "/w/\xff\xfe";
    auto text = write_session_spec(spec);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), "path contains invalid UTF-8 characters");
}

TEST(SessionSpecTest, ReadingAcceptsTheForgivingObjectForms) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"keys in any order, white space around",
         " \t\r\n{\"extra_args\":[],\"model\":\"opus\",\"prompt\":\"go\",\"dir\":\"/"
         "w\",\"key\":\"A-1\"}\n"},
        {"unknown keys are skipped whatever their value",
         R"({"key":"A-1","future":{"deep":[1,{"x":null}]},"dir":"/w","prompt":"go","n":-1.5e3,)"
         R"("model":"opus","extra_args":[],"flag":true})"},
        {"null reads as absent",
         R"({"key":"A-1","dir":"/w","prompt":"go","permission_mode":null,"effort":null,)"
         R"("model":"opus","extra_args":[]})"},
        {"the array form", R"(["A-1","/w","go",null,null,null,null,"opus",null,null,[]])"},
    };
    // Each form must give the same spec as example(); in the array form "opus" is the eighth
    // element because model is the eighth field.
    for (const auto& c : cases) {
        auto spec = read_session_spec(c.text);
        ASSERT_TRUE(spec) << c.name << ": " << spec.error().text();
        EXPECT_EQ(*spec, example()) << c.name;
    }
}

TEST(SessionSpecTest, ReadingRefusesWhatIsNotASpec) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"key":"A-1","dir":"/w","prompt":"go"})", "missing field `extra_args`"},
        {R"({"extra_args":[]})", "missing field `key`"},
        {R"({"key":"A-1","dir":"/w","prompt":"go","model":"a","model":"b","extra_args":[]})",
         "duplicate field `model`"},
        {R"(["A-1","/w","go"])", "invalid length 3, expected struct SessionSpec with 11 elements"},
        {R"(["A-1","/w","go",null,null,null,null,null,null,null])",
         "invalid length 10, expected struct SessionSpec with 11 elements"},
        {R"(["A-1","/w","go",null,null,null,null,null,null,null,[],"more"])",
         "invalid length 12, expected struct SessionSpec with 11 elements"},
        {"5", "invalid type: integer `5`, expected struct SessionSpec"},
        {R"("spec")", "invalid type: string \"spec\", expected struct SessionSpec"},
        {R"({"key":1,"dir":"/w","prompt":"go","extra_args":[]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"key":"k","dir":"/w","prompt":"go","extra_args":[1]})",
         "invalid type: integer `1`, expected a string"},
    };
    // With several required fields absent the first in field order is named: an object holding
    // only extra_args reports `key`, not `dir` or `prompt`.
    for (const auto& c : cases) {
        auto spec = read_session_spec(c.text);
        ASSERT_FALSE(spec) << c.text;
        EXPECT_EQ(spec.error().message, c.message) << c.text;
    }
    // Positions come with the reader's errors; trailing text is refused.
    auto trailing = read_session_spec(std::string(kExample) + " x");
    // The text before " x" is valid on its own, so only the trailing part can cause this refusal.
    ASSERT_FALSE(trailing);
    EXPECT_GT(trailing.error().line, 0u);
    EXPECT_FALSE(read_session_spec(""));
}

}  // namespace
}  // namespace kivo_core::store
