/*
 * Fixes the exact results of the option validators and of build_agent_args. The validators are
 * tried with tables of good and bad values, including the text of their refusals. The build tests
 * start from a minimal record, change a few fields and compare the whole argument vector, so an
 * extra, missing or misplaced argument fails them. Where a bad option is dropped instead of
 * refused, a log capture counts the warnings as well.
 */
#include "core/transport/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace kivo_core::transport {
namespace {

using K = TransportError::Kind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Leaves every optional field unset, so each argument beyond the base list comes from what a test
// adds.
store::SessionSpec minimal() {
    store::SessionSpec spec;
    spec.key = "A-1";
    spec.dir = "/w";
    spec.prompt = "go";
    return spec;
}

// The prompt "go" here must match the one in minimal().
const std::vector<std::string> kBase = {"-p",          "go", "--output-format", "stream-json",
                                        "--input-format", "stream-json", "--verbose"};

// Writes out an expected list as the base arguments followed by `tail`, in the order
// build_agent_args appends them.
std::vector<std::string> with_base(std::vector<std::string> tail) {
    std::vector<std::string> all = kBase;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

TEST(ResolveModelAlias, AliasesAndWireIdsAfterTrimming) {
    struct Case {
        const char* name;
        const char* wire;
    };
    // Covers both columns of the model table, with and without surrounding blanks; a wire id must
    // come back unchanged.
    const Case cases[] = {
        {"opus", "claude-opus-4-8"},
        {" sonnet\t", "claude-sonnet-4-6"},
        {"\u3000haiku\u00a0", "claude-haiku-4-5-20251001"},  // Unicode white space
        {"fable", "claude-fable-5"},
        {"claude-sonnet-4-6", "claude-sonnet-4-6"},
        {" claude-opus-4-8 ", "claude-opus-4-8"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_model_alias(c.name), c.wire) << c.name;
}

TEST(ResolveModelAlias, UnknownOrMiscasedNamesFailWithTheNameAsGiven) {
    // Case counts, and a match must be whole: "claude-opus" is only the beginning of a wire id. "
    // Opus " must come back in the error with its blanks.
    for (const char* name : {"Opus", " Opus ", "", "gpt", "claude-opus"}) {
        auto r = resolve_model_alias(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), (TransportError{K::InvalidModel, name}));
    }
    // The error's own text lists the same choices as model_refusal, after a "transport: " prefix.
    EXPECT_EQ(resolve_model_alias("Opus").error().text(),
              "transport: unknown model Opus (allowed: opus|sonnet|haiku|fable or their wire-id)");
}

TEST(ParsePermissionMode, TrimmedExactModesOnly) {
    EXPECT_EQ(parse_permission_mode(" plan "), "plan");
    EXPECT_EQ(parse_permission_mode("acceptEdits"), "acceptEdits");
    EXPECT_EQ(parse_permission_mode("default"), "default");
    EXPECT_EQ(parse_permission_mode("\tbypassPermissions\n"), "bypassPermissions");
    // "acceptedits" differs from a real mode only in case, and "bypass" is only the start of one.
    for (const char* bad : {"Plan", "", "  ", "acceptedits", "bypass"}) {
        EXPECT_EQ(parse_permission_mode(bad), std::nullopt) << bad;
    }
}

TEST(MapEffort, TableTrimmedAndCaseSensitive) {
    EXPECT_EQ(map_effort("low"), "low");
    EXPECT_EQ(map_effort("medium"), "medium");
    EXPECT_EQ(map_effort("high"), "high");
    EXPECT_EQ(map_effort("xhigh"), "xhigh");
    EXPECT_EQ(map_effort("max"), "max");
    // The one level whose passed value differs from its name.
    EXPECT_EQ(map_effort(" ultracode"), "xhigh");
    // Trimming happens before the lookup and before the error is made, so the blanks are gone from
    // it, unlike in a model error.
    EXPECT_EQ(map_effort(" XHIGH ").error(), (TransportError{K::InvalidEffort, "XHIGH"}));
    EXPECT_EQ(map_effort("").error(), (TransportError{K::InvalidEffort, ""}));
}

// A value the agent cannot take is refused naming the values it can; one it takes (as the
// readers above read it) is not.
TEST(SettingRefusals, NameTheAllowedValuesOfWhatTheAgentCannotTake) {
    EXPECT_EQ(model_refusal("gpt-5"),
              "unknown model gpt-5 (allowed: opus|sonnet|haiku|fable or their wire-id)");
    // "ultra" is a prefix of an allowed level, which isn't enough. "ultracode" is listed under its
    // own name, not as the "xhigh" it is passed as.
    EXPECT_EQ(effort_refusal("ultra"),
              "unknown effort ultra (allowed: low|medium|high|xhigh|max|ultracode)");
    EXPECT_EQ(permission_mode_refusal("yolo"),
              "unknown permission mode yolo (allowed: default|acceptEdits|bypassPermissions|plan)");
    // Blanks around a known name are no reason to refuse it, since the refusals read values
    // through the resolvers.
    EXPECT_EQ(model_refusal(" opus "), std::nullopt);
    EXPECT_EQ(model_refusal("claude-haiku-4-5-20251001"), std::nullopt);
    EXPECT_EQ(effort_refusal("ultracode"), std::nullopt);
    EXPECT_EQ(permission_mode_refusal(" plan"), std::nullopt);
    EXPECT_NE(permission_mode_refusal(""), std::nullopt);
}

TEST(CheckExtraArg, RefusesTheTwoFlagsAloneOrWithAValue) {
    for (const char* bad : {"--bare", "--bare=1", "--dangerously-skip-permissions",
                            "--dangerously-skip-permissions=true", "--bare="}) {
        EXPECT_EQ(check_extra_arg(bad).error(), (TransportError{K::ForbiddenArg, bad})) << bad;
    }
    // Near misses must pass: a longer word, a shorter one, and "bare" with one hyphen or none.
    // Only the exact flag, or the flag followed directly by "=", is refused.
    for (const char* ok : {"--barely", "--verbose", "bare", "-bare", "--dangerously-skip"}) {
        EXPECT_TRUE(check_extra_arg(ok)) << ok;
    }
}

TEST(BuildAgentArgs, MinimalSpecGivesExactlyTheSevenBaseArguments) {
    EXPECT_THAT(*build_agent_args(minimal()), ElementsAreArray(kBase));
    store::SessionSpec empty_prompt = minimal();
    empty_prompt.prompt = "";
    EXPECT_THAT(*build_agent_args(empty_prompt),
                ElementsAre("-p", "", "--output-format", "stream-json", "--input-format",
                            "stream-json", "--verbose"));
}

// Sets every option that build_agent_args handles and pins their order, with the extra arguments
// last. The mode is given with a leading blank and the models as aliases, so the list also shows
// that resolved values are passed, not the raw ones.
TEST(BuildAgentArgs, EveryOptionInItsPlace) {
    store::SessionSpec spec = minimal();
    spec.permission_prompt_tool = "mcp__gate__ask";
    spec.mcp_config = "/w/mcp.json";
    spec.permission_mode = " acceptEdits";
    spec.effort = "high";
    spec.model = "opus";
    spec.fallback_model = "sonnet";
    spec.resume_session_id = "s-9";
    spec.extra_args = {"--add-dir", "/x"};
    EXPECT_THAT(*build_agent_args(spec),
                ElementsAreArray(with_base({"--permission-prompt-tool", "mcp__gate__ask",
                                            "--permission-mode", "acceptEdits", "--effort", "high",
                                            "--model", "claude-opus-4-8", "--fallback-model",
                                            "claude-sonnet-4-6", "--resume", "s-9", "--mcp-config",
                                            "/w/mcp.json", "--add-dir", "/x"})));
}

// An agent's session id is one argument's value: whatever is not of the agent's own shape (an
// option, a blank, a path, a line) is never passed, and the session starts afresh.
TEST(BuildAgentArgs, OnlyASessionIdOfTheAgentsOwnShapeIsResumed) {
    struct Case {
        std::string id;
        bool resumed;
    };
    // The cases at 128 and 129 bytes sit on either side of the length limit. "-p" and
    // "--dangerously-skip-permissions" fail on their first character, "s=9" and "../s" on
    // characters outside the alphabet.
    const Case cases[] = {
        {"0b7a0c1e-5d2f-4c3a-9e11-2f6d8a4b7c90", true},
        {"s-9", true},
        {"fake-session", true},
        {"--dangerously-skip-permissions", false},
        {"-p", false},
        {"", false},
        {"s 9", false},
        {"s\n9", false},
        {"../s", false},
        {"s=9", false},
        {"\xd1\x81-9", false},
        {std::string(129, 'a'), false},
        {std::string(128, 'a'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(is_agent_session_id(c.id), c.resumed);
        // A new capture for each case, so the count below belongs to this id alone.
        kivo_test::LogCapture log;
        store::SessionSpec spec = minimal();
        spec.resume_session_id = c.id;
        // A refused id must leave exactly the base arguments: neither "--resume" nor its value may
        // remain.
        EXPECT_THAT(*build_agent_args(spec),
                    ElementsAreArray(c.resumed ? with_base({"--resume", c.id}) : kBase));
        EXPECT_EQ(log.lines_with("session id агента не похож на свой — сессия начнётся заново")
                      .size(),
                  c.resumed ? 0u : 1u);
    }
}

TEST(BuildAgentArgs, FallbackEqualToTheModelIsDroppedWithOneWarning) {
    kivo_test::LogCapture log;
    store::SessionSpec spec = minimal();
    // An alias with blanks and a bare wire id: they are equal only once both are resolved, which
    // is the comparison under test.
    spec.model = " sonnet ";
    spec.fallback_model = "claude-sonnet-4-6";
    EXPECT_THAT(*build_agent_args(spec), ElementsAreArray(with_base({"--model", "claude-sonnet-4-6"})));
    auto warns = log.lines_with("--fallback-model == model — пропущен (TOVRA-1555)");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_THAT(warns[0], ::testing::HasSubstr("WARN kivo_core::transport::embedded::args"));
    // The warning shows the values as the record gave them, so the blanks around the alias are
    // still there.
    EXPECT_THAT(warns[0], ::testing::HasSubstr("model=\" sonnet \""));
    EXPECT_THAT(warns[0], ::testing::HasSubstr("fallback=claude-sonnet-4-6"));

    // Without a model the fallback is always passed.
    spec.model.reset();
    EXPECT_THAT(*build_agent_args(spec),
                ElementsAreArray(with_base({"--fallback-model", "claude-sonnet-4-6"})));
}

TEST(BuildAgentArgs, PermissionModeAndPromptTool) {
    kivo_test::LogCapture log;
    store::SessionSpec spec = minimal();
    spec.permission_prompt_tool = "tool";

    // A valid bypass mode is passed on, and the prompt tool set above must disappear from the
    // list.
    spec.permission_mode = "bypassPermissions";
    EXPECT_THAT(*build_agent_args(spec),
                ElementsAreArray(with_base({"--permission-mode", "bypassPermissions"})));

    // An unknown mode is dropped, but the prompt tool stays, so permission questions still have
    // somewhere to go.
    spec.permission_mode = "yolo";
    EXPECT_THAT(*build_agent_args(spec), ElementsAreArray(with_base({"--permission-prompt-tool", "tool"})));
    auto warns = log.lines_with("невалидный --permission-mode отброшен (TOVRA-1526)");
    // The capture has been open since the first build, so a count of one also shows that the valid
    // mode logged nothing.
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_THAT(warns[0], ::testing::HasSubstr("raw=yolo"));

    // With no mode at all the arguments are the same as for an invalid one.
    spec.permission_mode.reset();
    EXPECT_THAT(*build_agent_args(spec), ElementsAreArray(with_base({"--permission-prompt-tool", "tool"})));
}

// Each of these must fail the build as a whole, with the error equal in kind and in the text it
// carries.
TEST(BuildAgentArgs, ValidationErrors) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*edit)(store::SessionSpec&);
        TransportError error;
    };
    const Case cases[] = {
        {"capitalised model", [](store::SessionSpec& s) { s.model = "Opus"; },
         {K::InvalidModel, "Opus"}},
        {"unknown fallback", [](store::SessionSpec& s) { s.fallback_model = " gpt "; },
         {K::InvalidModel, " gpt "}},
        {"effort in capitals", [](store::SessionSpec& s) { s.effort = "XHIGH"; },
         {K::InvalidEffort, "XHIGH"}},
        {"forbidden second extra arg",
         [](store::SessionSpec& s) {
             s.model = "Opus";  // the refused argument is reported before anything else
             s.extra_args = {"--add-dir", "--bare"};
         },
         {K::ForbiddenArg, "--bare"}},
        {"forbidden flag with a value",
         [](store::SessionSpec& s) { s.extra_args = {"--dangerously-skip-permissions=true"}; },
         {K::ForbiddenArg, "--dangerously-skip-permissions=true"}},
    };
    for (const Case& c : cases) {
        // A fresh record for each case, so one edit can't reach the next.
        store::SessionSpec spec = minimal();
        c.edit(spec);
        auto args = build_agent_args(spec);
        ASSERT_FALSE(args) << c.what;
        EXPECT_EQ(args.error(), c.error) << c.what;
    }
}

}  // namespace
}  // namespace kivo_core::transport
