/*
 * Pins how goal and batch requests and model choices are read from JSON, how model choices are
 * written, and how a resume target looks in debug text. Most tests walk a table of inputs and
 * compare the exact result, with "" standing for a read that succeeds. The error wording is part
 * of what is checked, so a change in the reader's messages fails here even if the same bodies are
 * still refused. Further tests cover equality, autonomy names and very deep or long bodies.
 */
#include "daemon/dto/goal_request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/util/json_write.h"

namespace kivo_daemon::dto {
namespace {

using kivo_core::util::debug_text;
using kivo_core::util::json::dump_compact;

// "" when the read succeeded, else the reader's message (without its place).
template <class T>
std::string message_of(const std::expected<T, JsonError>& got) {
    return got ? std::string() : got.error().message;
}

TEST(GoalRequestDto, ReadsBodiesByTheStrictRules) {
    struct Case {
        const char* body;
        const char* error;  // "" when the body reads
    };
    // Unknown keys are skipped, whatever they hold, but a repeated known key is an error. A cap
    // must be written as an integer: 1e3 is refused although its value is whole, and 4294967296 is
    // one more than 32 bits can hold. Null means absent for the optional members and is refused
    // for `target`.
    const Case cases[] = {
        {R"({"target":"X"})", ""},
        {R"({"target":"X","fix_cap":null,"no_progress_cap":null,"autonomy":null,"models":null})", ""},
        {R"({"target":"X","extra":{"deep":[1,{"a":null}]}})", ""},
        {R"({"target":"X","fix_cap":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"target":"X","fix_cap":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"target":"X","fix_cap":2.5})", "invalid type: floating point `2.5`, expected u32"},
        {R"({"target":"X","no_progress_cap":1e3})",
         "invalid type: floating point `1000.0`, expected u32"},
        {R"({"target":"X","autonomy":"SAFE"})",
         "unknown variant `SAFE`, expected one of `off`, `safe`, `all`"},
        {R"({"target":"X","autonomy":{"safe":null}})",
         "invalid type: map, expected enum Autonomy"},
        {R"({"fix_cap":3})", "missing field `target`"},
        {R"({"target":null})", "invalid type: null, expected a string"},
        {R"({"target":"X","target":"Y"})", "duplicate field `target`"},
        {R"({"target":"X","models":{"reporter":{"provider":"claude"}}})", "missing field `model`"},
        {R"({"target":"X","models":{"reporter":{"provider":null,"model":"m"}}})",
         "invalid type: null, expected a string"},
        {R"(["X"])", "invalid type: sequence, expected struct GoalRequestDto"},
        {R"({"target":"X"} {})", "trailing characters"},
        {R"({"target":"X")", "EOF while parsing an object"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(GoalRequestDto::deserialize(c.body)), c.error) << c.body;
    }

    auto plain = GoalRequestDto::deserialize(R"({"target":"X"})");
    auto nulls = GoalRequestDto::deserialize(
        R"({"target":"X","fix_cap":null,"autonomy":null,"models":null,"approved":true,)"
        R"("resumed_from":"goal-1"})");
    // Both results are dereferenced below, so the test must stop if either read failed.
    ASSERT_TRUE(plain && nulls);
    // Equality covers every member, so this also shows that the caps, autonomy and models stay
    // absent and `approved` stays false.
    EXPECT_EQ(*plain, GoalRequestDto{.target = "X"});
    // `approved` and `resumed_from` have no key: a body cannot set them
    EXPECT_EQ(*nulls, *plain);
}

TEST(GoalRequestDto, ReadsEveryMember) {
    // The keys come in the reverse of their declared order, here and inside `models`, to show that
    // reading does not depend on order.
    auto got = GoalRequestDto::deserialize(
        R"({"models":{"reporter":{"model":"haiku"},"review":{"provider":"codex","model":"o3"}},)"
        R"("autonomy":"all","no_progress_cap":4294967295,"fix_cap":0,"target":"Цель"})");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->target, "Цель");
    EXPECT_EQ(got->fix_cap, 0u);  // zero is a cap, not an absent one
    // The largest value a 32-bit cap can hold; one more is refused in the table above.
    EXPECT_EQ(got->no_progress_cap, 4294967295u);
    EXPECT_EQ(got->autonomy, Autonomy::all);
    ASSERT_TRUE(got->models);
    // The body gives this slot no provider, and a missing provider reads as "", the role's
    // default.
    EXPECT_EQ(got->models->reporter, (ModelSlotDto{.provider = "", .model = "haiku"}));
    EXPECT_EQ(got->models->review, (ModelSlotDto{.provider = "codex", .model = "o3"}));
    EXPECT_FALSE(got->models->executor || got->models->judge);
    EXPECT_FALSE(got->approved);
    EXPECT_EQ(autonomy_name(Autonomy::off), "off");
    EXPECT_EQ(autonomy_name(Autonomy::safe), "safe");
    EXPECT_EQ(autonomy_name(Autonomy::all), "all");
}

TEST(GoalModelsDto, CompactTextKeepsDeclarationOrderValueFormSortsKeys) {
    const ModelSlotDto codex{.provider = "codex", .model = "m"};
    const ModelSlotDto claude{.provider = "claude", .model = "haiku"};
    struct Case {
        GoalModelsDto models;
        const char* compact;
        const char* value;
    };
    // The third and fourth rows tell the two orders apart. With `review` and `reporter` both set,
    // the compact text puts `review` first, as declared, while the value form puts `reporter`
    // first, as sorted; inside a slot `model` likewise moves ahead of `provider`. The last row
    // checks that quotes and line breaks are escaped and that non-ASCII letters are kept as they
    // are.
    const Case cases[] = {
        {{}, "{}", "{}"},
        {{.review = codex}, R"({"review":{"provider":"codex","model":"m"}})",
         R"({"review":{"model":"m","provider":"codex"}})"},
        {{.executor = claude, .reporter = codex},
         R"({"executor":{"provider":"claude","model":"haiku"},"reporter":{"provider":"codex","model":"m"}})",
         R"({"executor":{"model":"haiku","provider":"claude"},"reporter":{"model":"m","provider":"codex"}})"},
        {{.review = codex, .reporter = claude},
         R"({"review":{"provider":"codex","model":"m"},"reporter":{"provider":"claude","model":"haiku"}})",
         R"({"reporter":{"model":"haiku","provider":"claude"},"review":{"model":"m","provider":"codex"}})"},
        {{.judge = ModelSlotDto{.provider = "", .model = "опус \"x\"\n"}},
         R"({"judge":{"provider":"","model":"опус \"x\"\n"}})",
         R"({"judge":{"model":"опус \"x\"\n","provider":""}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.models.serialize(), c.compact);
        EXPECT_EQ(dump_compact(c.models.to_value()), c.value);
        auto text_back = GoalModelsDto::from_str(c.compact);
        // Reads from the value itself, not from its dumped text, so from_value is covered
        // separately from from_str.
        auto value_back = GoalModelsDto::from_value(c.models.to_value());
        ASSERT_TRUE(text_back && value_back) << c.compact;
        EXPECT_EQ(*text_back, c.models);
        EXPECT_EQ(*value_back, c.models);
    }
    EXPECT_EQ(claude.serialize(), R"({"provider":"claude","model":"haiku"})");
    EXPECT_EQ(dump_compact(claude.to_value()), R"({"model":"haiku","provider":"claude"})");
}

TEST(GoalModelsDto, StoredTextMustBeOneWholeRecord) {
    // White space on both sides is accepted, and a null slot counts as absent.
    EXPECT_TRUE(GoalModelsDto::from_str(" {\"judge\":null}\n"));
    EXPECT_EQ(message_of(GoalModelsDto::from_str(R"({} x)")), "trailing characters");
    // An empty text is an error, unlike `{}`, which reads as a record with no slots.
    EXPECT_EQ(message_of(GoalModelsDto::from_str("")), "EOF while parsing a value");
    EXPECT_EQ(message_of(GoalModelsDto::from_str(R"({"judge":{"model":1}})")),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(message_of(GoalModelsDto::from_value(nlohmann::json::array())),
              "invalid type: sequence, expected struct GoalModelsDto");
    EXPECT_EQ(message_of(ModelSlotDto::deserialize(R"({"provider":"claude"})")),
              "missing field `model`");
    EXPECT_EQ(message_of(ModelSlotDto::deserialize(R"({"model":null})")),
              "invalid type: null, expected a string");
    // The nested braces build the object {"model":"opus"}: nlohmann::json takes a list of pairs
    // that start with a string as an object.
    auto slot = ModelSlotDto::from_value(nlohmann::json{{"model", "opus"}});
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, (ModelSlotDto{.provider = "", .model = "opus"}));
}

TEST(GoalModelsDto, EqualityIsExactPerSlot) {
    const GoalModelsDto base{.executor = ModelSlotDto{"claude", "opus"}};
    const GoalModelsDto same{.executor = ModelSlotDto{"claude", "opus"}};
    EXPECT_EQ(base, same);
    EXPECT_NE(base, (GoalModelsDto{.executor = ModelSlotDto{"claude", "Opus"}}));
    EXPECT_NE(base, (GoalModelsDto{.executor = ModelSlotDto{"", "opus"}}));
    EXPECT_NE(base, (GoalModelsDto{.executor = ModelSlotDto{"claude", "opus "}}));
    // A slot that is present but blank is not the same as an absent one, so code that clears a
    // choice must reset the optional, not empty its strings.
    EXPECT_NE(GoalModelsDto{}, (GoalModelsDto{.executor = ModelSlotDto{"", ""}}));
    EXPECT_NE(base, (GoalModelsDto{.judge = ModelSlotDto{"claude", "opus"}}));
    EXPECT_TRUE(GoalModelsDto{}.empty());
    // empty() looks at whether a slot is present, not at what it contains.
    EXPECT_FALSE((GoalModelsDto{.reporter = ModelSlotDto{}}).empty());
    // Optional records: two absent ones are equal, absent and present are not.
    EXPECT_EQ(std::optional<GoalModelsDto>(), std::optional<GoalModelsDto>());
    // A present record without slots still differs from no record at all.
    EXPECT_NE(std::optional<GoalModelsDto>(), std::optional<GoalModelsDto>(GoalModelsDto{}));
}

TEST(BatchRegisterDto, ReadRules) {
    struct Case {
        const char* body;
        const char* error;
    };
    // An empty `run_ids` list reads, since refusing it is left to the handler, but a missing or
    // null list does not. The empty `executor` object fails on `model` alone because `provider`
    // has a default.
    const Case cases[] = {
        {R"({"batch_id":"b-1","run_ids":[]})", ""},
        {R"({"run_ids":["r"],"batch_id":"b-1","models":null,"other":1})", ""},
        {R"({"batch_id":"b-1"})", "missing field `run_ids`"},
        {R"({"batch_id":"b-1","run_ids":"r"})", "invalid type: string \"r\", expected a sequence"},
        {R"({"batch_id":"b-1","run_ids":null})", "invalid type: null, expected a sequence"},
        {R"({"batch_id":null,"run_ids":[]})", "invalid type: null, expected a string"},
        {R"({"batch_id":"b","run_ids":[],"models":{"executor":{}}})", "missing field `model`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(BatchRegisterDto::deserialize(c.body)), c.error) << c.body;
    }
    auto got = BatchRegisterDto::deserialize(
        R"({"batch_id":"b-1","run_ids":["goal-1","goal-2"],"models":{"review":{"model":"m"}}})");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (BatchRegisterDto{.batch_id = "b-1",
                                      .run_ids = {"goal-1", "goal-2"},
                                      .models = GoalModelsDto{.review = ModelSlotDto{"", "m"}}}));
}

TEST(ResumeTarget, DebugTextNamesEveryMemberOnOneLine) {
    // The first target continues under its own id, the second resumes another run, so between them
    // every optional member is shown both set and unset.
    const std::vector<ResumeTarget> targets = {
        {.run_id = "goal-1-2",
         .target = "ENG-\"7\"\n",
         .approved = true,
         .models = GoalModelsDto{.reporter = ModelSlotDto{"codex", "m"}}},
        {.target = "Проект", .resumed_from = "goal-1-1", .autonomy = Autonomy::off},
    };
    // The quote and line break in `target` come out escaped, which keeps the log entry on one
    // line. Autonomy prints as `Off` here, not as its JSON name "off".
    EXPECT_EQ(debug_text(targets),
              R"([ResumeTarget { run_id: Some("goal-1-2"), target: "ENG-\"7\"\n", approved: true, )"
              R"(models: Some(GoalModelsDto { executor: None, judge: None, review: None, )"
              R"(reporter: Some(ModelSlotDto { provider: "codex", model: "m" }) }), )"
              R"(resumed_from: None, autonomy: None }, )"
              R"(ResumeTarget { run_id: None, target: "Проект", approved: false, models: None, )"
              R"(resumed_from: Some("goal-1-1"), autonomy: Some(Off) }])");
}

// A stored status names its autonomy as the request did; anything else names none.
TEST(Autonomy, IsReadBackFromTheNameItIsStoredUnder) {
    for (const Autonomy a : {Autonomy::off, Autonomy::safe, Autonomy::all}) {
        // Comparing the optional with a plain level also fails when no level was found.
        EXPECT_EQ(autonomy_named(autonomy_name(a)), a) << autonomy_name(a);
    }
    // Near misses in case or spacing must not match, and neither must "", which autonomy_name
    // returns for a value without a name.
    for (const std::string_view other : {"", "Off", "ALL", " safe", "none"}) {
        EXPECT_EQ(autonomy_named(other), std::nullopt) << other;
    }
}

TEST(GoalRequestDto, DeepOrHugeBodiesFailWithoutExhaustingTheStack) {
    // The brackets are never closed, so getting the recursion error instead of an end-of-text
    // error shows that the depth limit stops the reader first. They sit under an unknown key,
    // which means skipped values are held to the limit too.
    const std::string deep = R"({"target":"X","extra":)" + std::string(100000, '[');
    EXPECT_EQ(message_of(GoalRequestDto::deserialize(deep)), "recursion limit exceeded");
    // Here the nesting is under a known key. A second `{` is also bad syntax where a key is due,
    // so the check asks for a failure without naming the message.
    const std::string deep_models = R"({"target":"X","models":)" + std::string(100000, '{');
    EXPECT_FALSE(GoalRequestDto::deserialize(deep_models));
    // Builds 200001 zeros in one flat array: length alone must not trip the depth limit.
    std::string wide = R"({"target":"X","extra":[)";
    for (int i = 0; i < 200000; ++i) wide += "0,";
    wide += "0]}";
    EXPECT_TRUE(GoalRequestDto::deserialize(wide));
}

}  // namespace
}  // namespace kivo_daemon::dto
