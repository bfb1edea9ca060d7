/*
 * Pins the exact wording of both renderings of a transport error. One test walks a table with an
 * entry for each variant and compares the display text; the other checks the debug form, including
 * its escapes and its use through the generic formatter.
 */
#include "core/agent_env/transport_error.h"

#include <gtest/gtest.h>

#include <optional>

namespace kivo_core::transport {
namespace {

TEST(TransportError, DisplayTexts) {
    using K = TransportError::Kind;
    struct Case {
        TransportError e;
        const char* text;
    };
    // The details are chosen to show that they pass through unchanged: " Opus" keeps its leading
    // blank, hence the two blanks after "model", and "XHIGH" keeps its case.
    const Case cases[] = {
        {{K::Unavailable, ""},
         "transport: claude binary not found (PATH + known dirs; set KIVO_CLAUDE_BIN)"},
        {{K::ForbiddenArg, "--bare"}, "transport: forbidden arg --bare (subscription/gate invariant)"},
        {{K::NoSuchSession, "k-1"}, "transport: no such session k-1"},
        {{K::Spawn, "Permission denied (os error 13)"},
         "transport: spawn failed: Permission denied (os error 13)"},
        {{K::Stdin, "Broken pipe"}, "transport: stdin write failed: Broken pipe"},
        {{K::InvalidModel, " Opus"},
         "transport: unknown model  Opus (allowed: opus|sonnet|haiku|fable or their wire-id)"},
        {{K::InvalidEffort, "XHIGH"},
         "transport: unknown effort XHIGH (allowed: low|medium|high|xhigh|max|ultracode)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.e.text(), c.text);
    // Being the last variant, it moves if one is inserted or removed before it.
    EXPECT_EQ(static_cast<int>(K::InvalidEffort), 6);
}

TEST(TransportError, DebugFormNamesTheVariantAndQuotesTheDetail) {
    using K = TransportError::Kind;
    EXPECT_EQ(TransportError{K::Unavailable}.debug(), "Unavailable");
    EXPECT_EQ(TransportError({K::ForbiddenArg, "--bare=1"}).debug(), R"(ForbiddenArg("--bare=1"))");
    EXPECT_EQ(TransportError({K::NoSuchSession, "a\"b"}).debug(), R"(NoSuchSession("a\"b"))");
    // The detail holds a real line feed, while the raw string expects a backslash and an n.
    EXPECT_EQ(TransportError({K::Stdin, "line\nbreak"}).debug(), R"(Stdin("line\nbreak"))");
    EXPECT_EQ(TransportError({K::InvalidEffort, "XHIGH"}).debug(), R"(InvalidEffort("XHIGH"))");
    // The generic debug formatter renders it the same way, also inside other values.
    std::optional<TransportError> some = TransportError{K::Spawn, "Permission denied"};
    EXPECT_EQ(util::debug_text(some), R"(Some(Spawn("Permission denied")))");
}

}  // namespace
}  // namespace kivo_core::transport
