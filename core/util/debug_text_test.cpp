/*
 * Pins the exact debug text of strings, records, optionals, lists, enums and doubles. The types
 * declared here are registered through KIVO_RECORD and KIVO_ENUM, which supply the names that
 * debug_text prints. One comparison on a list of Target values drives the recursion from list to
 * record to optional to nested record.
 */
#include "core/util/debug_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo_core::util {
namespace {

struct Slot {
    std::string provider;
    std::string model;
};
KIVO_RECORD(Slot, provider, model);

// The fields are chosen to reach different branches of DebugText: text, bool, and optionals
// holding text, a record and an integer.
struct Target {
    std::optional<std::string> run_id;
    std::string target;
    bool approved = false;
    std::optional<Slot> models;
    std::optional<std::uint32_t> cap;
};
KIVO_RECORD(Target, run_id, target, approved, models, cap);

struct Empty {};
KIVO_RECORD(Empty);

enum class Verdict { pass, non_success };
// Each entry carries two texts, and the debug text uses the last: non_success prints as
// NonSuccess, not as non-success.
KIVO_ENUM(Verdict, {Verdict::pass, "pass", "Pass"}, {Verdict::non_success, "non-success", "NonSuccess"});

TEST(DebugText, QuotesWithEscapes) {
    EXPECT_EQ(debug_quote("a\"b\\c\nd\re\tf"), R"("a\"b\\c\nd\re\tf")");
    // The explicit length of 3 keeps the leading NUL, which would otherwise end the string at
    // once.
    EXPECT_EQ(debug_quote(std::string("\0\x1b\x7f", 3)), R"("\0\u{1b}\u{7f}")");
    // C1 controls are control characters too; other non-ASCII text stays as it is.
    EXPECT_EQ(debug_quote("a\u0085b\u009f\u00a0я"), "\"a\\u{85}b\\u{9f}\u00a0я\"");
    EXPECT_EQ(debug_quote("жё 😀"), "\"жё 😀\"");
    // 0xff can start no UTF-8 sequence and 0xc3 lacks its second byte, so each is escaped on its
    // own.
    EXPECT_EQ(debug_quote("a\xff\xc3"), R"("a\xff\xc3")");
}

TEST(DebugText, RecordsOptionalsListsAndEnums) {
    std::vector<Target> targets = {
        Target{.run_id = "goal-1", .target = "ENG-1", .approved = true, .models = Slot{"", "haiku"},
               .cap = 3},
        Target{.run_id = std::nullopt, .target = "say \"hi\"", .approved = false,
               .models = std::nullopt, .cap = std::nullopt},
    };
    EXPECT_EQ(debug_text(targets),
              R"([Target { run_id: Some("goal-1"), target: "ENG-1", approved: true, )"
              R"(models: Some(Slot { provider: "", model: "haiku" }), cap: Some(3) }, )"
              R"(Target { run_id: None, target: "say \"hi\"", approved: false, models: None, cap: None }])");
    EXPECT_EQ(debug_text(std::vector<std::string>{}), "[]");
    EXPECT_EQ(debug_text(std::vector<std::string>{"worktree", "remove", "/x"}),
              R"(["worktree", "remove", "/x"])");
    EXPECT_EQ(debug_text(std::optional<int>(128)), "Some(128)");
    EXPECT_EQ(debug_text(Verdict::non_success), "NonSuccess");
    EXPECT_EQ(debug_text(std::optional<Verdict>(Verdict::pass)), "Some(Pass)");
    // A record without fields prints its bare name, with no braces.
    EXPECT_EQ(debug_text(Empty{}), "Empty");
    EXPECT_EQ(debug_text(2.0), "2.0");
}

}  // namespace
}  // namespace kivo_core::util
