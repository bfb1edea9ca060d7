/*
 * Checks which texts count as holding a credential, and what the redacting functions return for
 * them. The cases separate the bare marker search from the callers that collapse white space
 * first.
 */
#include "core/util/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo_core::util {
namespace {

TEST(RedactTest, CredentialMarkersAreFoundInAnyAsciiCase) {
    struct Case {
        std::string text;
        bool hit;
    };
    const Case cases[] = {
        {"Authorization: Basic x", true},
        {"curl -H 'BEARER abc'", true},
        {"set TOKEN=abc", true},
        {"Password=hunter2", true},
        {"client_secret=s", true},
        {"used 1200 tokens, bearer-less", false},
        {"token = spaced out", false},
        {"bearer\tabc", false},  // the marker needs the blank; callers collapse first
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(may_hold_credential(c.text), c.hit) << c.text;
}

TEST(RedactTest, CollapsesThenRedactsOrCuts) {
    // Two tabs follow the word here; only after collapsing do they become the blank that the
    // marker needs.
    EXPECT_EQ(collapse_redact_cut("  Bearer\t\tabc  ", "скрыто", 10), "скрыто");
    EXPECT_EQ(collapse_redact_cut(" a \n b ", "скрыто", 10), "a b");
    // These letters take two bytes each in UTF-8, so a limit counted in bytes would cut after two
    // or three of them.
    EXPECT_EQ(collapse_redact_cut("ёжики в тумане", "скрыто", 5), "ёжики…");
    EXPECT_EQ(collapse_redact_cut("ёжики", "скрыто", 5), "ёжики");
    EXPECT_EQ(collapse_redact_cut(" \t\n", "скрыто", 5), "");
}

TEST(RedactTest, KeepsATextWholeOrReplacesItWhole) {
    // The line breaks and the indent would be lost if the collapsed form were returned.
    const std::string output = "test a ... ok\n  test b ... FAILED\n";
    EXPECT_EQ(text_or_notice(output, "скрыто"), output);  // not collapsed, not cut
    EXPECT_EQ(text_or_notice("GET /x\nbearer\nabc", "скрыто"), "скрыто");
    EXPECT_EQ(text_or_notice("Authorization: x", "скрыто"), "скрыто");
}

TEST(RedactTest, MasksEveryOccurrenceOfAKnownSecret) {
    // The last two occurrences touch, so each must get a notice of its own.
    EXPECT_EQ(mask_secret("key k3y and k3yk3y", "k3y"),
              "key (значение скрыто) and (значение скрыто)(значение скрыто)");
    EXPECT_EQ(mask_secret("no secret here", "k3y"), "no secret here");
    EXPECT_EQ(mask_secret("nothing to mask", ""), "nothing to mask");
}

}  // namespace
}  // namespace kivo_core::util
