/*
 * Pins down how declared records turn into JSON text and back, comparing whole output strings and
 * exact error texts. Small record types are declared first, each with a different mix of member
 * options, and the tests send them through the text form, the DOM value form or a Reader driven by
 * hand. Error positions are part of the contract here, so changing a sample text usually means
 * counting its columns again. Two variants over the same payload structs cover tagged objects: one
 * goes through a hand-written Codec, the other through the tag helpers called step by step.
 */
#include "core/util/json_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivo_core::util::json {
namespace {

// The shape of the session launch record: three required texts, seven optional ones written
// as null, and a required list.
struct SessionSpec {
    std::string key;
    std::string dir;
    std::string prompt;
    std::optional<std::string> permission_prompt_tool;
    std::optional<std::string> mcp_config;
    std::optional<std::string> permission_mode;
    std::optional<std::string> effort;
    std::optional<std::string> model;
    std::optional<std::string> fallback_model;
    std::optional<std::string> resume_session_id;
    std::vector<std::string> extra_args;
    bool operator==(const SessionSpec&) const = default;
};
// The members are listed in the same order as in the struct. The tests below rely on that order
// twice: for the sequence of written keys and for the places in the array form.
KIVO_RECORD(SessionSpec, key, dir, prompt, permission_prompt_tool, mcp_config, permission_mode,
            effort, model, fallback_model, resume_session_id, extra_args);

struct Slot {
    std::string provider;
    std::string model;
    bool operator==(const Slot&) const = default;
};
// A missing provider reads as an empty string, while a missing model is an error. An empty
// provider is still written, since or_default() affects reading and not writing.
KIVO_RECORD_FIELDS(Slot, KIVO_FIELD(provider).or_default(), KIVO_FIELD(model));

struct Models {
    std::optional<Slot> executor;
    std::optional<Slot> judge;
    std::optional<Slot> review;
    std::optional<Slot> reporter;
    bool operator==(const Models&) const = default;
};
// Absent members leave no key behind, so a Models with nothing set is written as {} and not as
// four nulls.
KIVO_RECORD_FIELDS(Models, KIVO_FIELD(executor).omit_when_absent(),
                   KIVO_FIELD(judge).omit_when_absent(), KIVO_FIELD(review).omit_when_absent(),
                   KIVO_FIELD(reporter).omit_when_absent());

enum class Level { off, safe, all };
// The lower-case string is the JSON spelling in both directions. Matching is case-sensitive:
// "safe" reads and "SAFE" is an unknown variant.
KIVO_ENUM(Level, {Level::off, "off", "Off"}, {Level::safe, "safe", "Safe"},
          {Level::all, "all", "All"});

struct Request {
    std::string target;
    std::optional<std::uint32_t> fix_cap;
    std::optional<Level> autonomy;
    std::optional<Models> models;
    bool approved = false;
};
// approved has no key in either direction: it is not written, and an "approved" in the input is
// skipped like an unknown key, so the member keeps its initial false.
KIVO_RECORD_FIELDS(Request, KIVO_FIELD(target), KIVO_FIELD(fix_cap).omit_when_absent(),
                   KIVO_FIELD(autonomy).omit_when_absent(),
                   KIVO_FIELD(models).omit_when_absent(), KIVO_FIELD(approved).without_key());

struct Widths {
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    double ratio = 0;
};
// Every member defaults, so each case can carry one key.
KIVO_RECORD_FIELDS(Widths, KIVO_FIELD(u32).or_default(), KIVO_FIELD(u64).or_default(),
                   KIVO_FIELD(i32).or_default(), KIVO_FIELD(i64).or_default(),
                   KIVO_FIELD(ratio).or_default());

struct Mixed {
    std::string type_;
    std::map<std::string, std::int64_t> counts;
    nlohmann::json extra;
    std::vector<Slot> slots;
    bool operator==(const Mixed&) const = default;
};
// The member type_ appears as "type" in texts, in error messages and in error paths. extra takes
// any JSON value, null included, so null there is a value and not an absence.
KIVO_RECORD_FIELDS(Mixed, KIVO_FIELD(type_).with_key("type"), KIVO_FIELD(counts),
                   KIVO_FIELD(extra), KIVO_FIELD(slots));

struct WithPath {
    std::filesystem::path dir;
};
KIVO_RECORD(WithPath, dir);

struct Pool {
    std::vector<std::uint64_t> waits;
};
struct Facts {
    std::string id;
    Pool pool;
};
KIVO_RECORD(Pool, waits);
// pool may be missing as a whole and is then an empty Pool. That does not make waits optional:
// once a pool is given, it must contain its list.
KIVO_RECORD_FIELDS(Facts, KIVO_FIELD(id), KIVO_FIELD(pool).or_default());

// Gives a successful result a text of its own, so comparing it with an expected error fails with a
// readable difference instead of touching an error that is not there.
std::string error_of(const auto& result) {
    return result ? std::string("(no error)") : result.error().text();
}

// Text and record are compared in both directions. Equal records alone would not reveal a changed
// key order or a null that had been dropped.
TEST(JsonRecord, SessionSpecExampleRoundTripsByteForByte) {
    const std::string text =
        R"({"key":"A-1","dir":"/w","prompt":"go","permission_prompt_tool":null,"mcp_config":null,)"
        R"("permission_mode":null,"effort":null,"model":"opus","fallback_model":null,)"
        R"("resume_session_id":null,"extra_args":[]})";
    SessionSpec spec;
    spec.key = "A-1";
    spec.dir = "/w";
    spec.prompt = "go";
    spec.model = "opus";
    EXPECT_EQ(to_compact(spec), text);
    auto back = from_text<SessionSpec>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, spec);
    EXPECT_EQ(to_compact(*back), text);

    // The second record holds what needs care in strings: a quote, line breaks, a tab, a control
    // character and non-ASCII letters.
    SessionSpec full;
    full.key = "k\"\n";
    full.dir = "/дом/w";
    full.prompt = "line1\nline2\t\x01";
    full.permission_prompt_tool = "mcp__gate";
    // An empty string is a present value. It must come back as a set optional holding "", not as
    // an absent one, and the comparison of the whole record checks that.
    full.effort = "";
    full.extra_args = {"--a", "b c"};
    auto again = from_text<SessionSpec>(to_compact(full));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, full);
    // Line breaks inside strings are written as escapes, so a compact record stays on one line
    // even though key and prompt contain them.
    EXPECT_EQ(to_compact(full).find('\n'), std::string::npos);
}

TEST(JsonRecord, SessionSpecReadRules) {
    struct Case {
        const char* text;
        const char* want;  // error text, or "" when the read succeeds
    };
    const Case cases[] = {
        // Extra key with a nested value is skipped; absent optionals stay absent.
        {R"({"zz":{"a":[1,{"b":null}]},"extra_args":[],"prompt":"p","dir":"d","key":"k"})", ""},
        {R"({"key":"k","dir":"d","prompt":"p"})", "missing field `extra_args` at line 1 column 34"},
        {R"({"extra_args":[]})", "missing field `key` at line 1 column 17"},
        {R"({"key":"k","dir":"d","prompt":"p","extra_args":[],"model":"a","model":"b"})",
         "duplicate field `model` at line 1 column 70"},
        {R"(["a","b","c"])",
         "invalid length 3, expected struct SessionSpec with 11 elements at line 1 column 13"},
        {R"(["k","d","p",null,null,null,null,"m",null,null,["x"],"twelfth"])",
         "invalid length 12, expected struct SessionSpec with 11 elements at line 1 column 63"},
        {R"("text")", "invalid type: string \"text\", expected struct SessionSpec at line 1 column 6"},
        {R"(17)", "invalid type: integer `17`, expected struct SessionSpec at line 1 column 2"},
        {R"({"key":1})", "invalid type: integer `1`, expected a string at line 1 column 8"},
        {R"({"key":null})", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"key":"k","dir":"d","prompt":"p","extra_args":"x"})",
         "invalid type: string \"x\", expected a sequence at line 1 column 50"},
        {R"({"key":"k","dir":"d","prompt":"p","extra_args":[1]})",
         "invalid type: integer `1`, expected a string at line 1 column 49"},
        {R"({"key":"k","dir":"d","prompt":"p","extra_args":[]} x)",
         "trailing characters at line 1 column 52"},
        {"{\"key\":\"k\",\n\"dir\":\"d\",\"prompt\":\"p\"}",
         "missing field `extra_args` at line 2 column 23"},
    };
    for (const auto& c : cases) {
        auto got = from_text<SessionSpec>(c.text);
        // Looks at the first character, because comparing the pointer with "" would compare
        // addresses and not contents.
        if (*c.want == 0) {
            EXPECT_TRUE(got) << c.text << " -> " << error_of(got);
        } else {
            EXPECT_EQ(error_of(got), c.want) << c.text;
        }
    }
}

TEST(JsonRecord, ArrayFormReadsInDeclarationOrder) {
    // Places count through the member list: "plan" is the sixth element and lands in
    // permission_mode, "opus" is the eighth and lands in model. The nulls keep the places of
    // absent optionals and cannot be left out.
    auto got = from_text<SessionSpec>(
        R"(["k","d","p",null,null,"plan",null,"opus",null,null,["--x"]])");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->permission_mode, "plan");
    EXPECT_EQ(got->model, "opus");
    EXPECT_EQ(got->extra_args, std::vector<std::string>{"--x"});

    // Only or_default() members may be cut from the end.
    auto short_facts = from_text<Facts>(R"(["r1"])");
    ASSERT_TRUE(short_facts) << short_facts.error().text();
    EXPECT_EQ(short_facts->id, "r1");
    EXPECT_TRUE(short_facts->pool.waits.empty());
    // id has no default, so an empty array is too short for Facts, although the one-element array
    // above was accepted. Pool fails in the same way because waits is required.
    EXPECT_EQ(error_of(from_text<Facts>("[]")),
              "invalid length 0, expected struct Facts with 2 elements at line 1 column 2");
    EXPECT_EQ(error_of(from_text<Pool>("[]")),
              "invalid length 0, expected struct Pool with 1 element at line 1 column 2");
    // The two bracket levels mean different things: the outer one is Pool in array form with its
    // single member, the inner one is the waits list itself.
    auto pool = from_text<Facts>(R"({"id":"r","pool":[[5,6]]})");
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_EQ(pool->pool.waits, (std::vector<std::uint64_t>{5, 6}));
}

TEST(JsonRecord, IntegerWidthsAreEnforced) {
    struct Case {
        const char* text;
        const char* want;
    };
    // The limits are tested in pairs: 4294967295 fits u32 and 4294967296 does not. An integer out
    // of range is an invalid value, while a number with a fraction or exponent is an invalid type
    // even when it is whole: 1e3 is refused and shown as 1000.0. In the other direction, the
    // integer 1 is accepted for ratio, and -0 for an unsigned member.
    const Case cases[] = {
        {R"({"u32":4294967295,"u64":18446744073709551615,"i32":-2147483648,)"
         R"("i64":-9223372036854775808,"ratio":1})",
         ""},
        {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"u32":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"u32":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"u32":2.5})", "invalid type: floating point `2.5`, expected u32"},
        {R"({"u32":1e3})", "invalid type: floating point `1000.0`, expected u32"},
        {R"({"u32":"1"})", "invalid type: string \"1\", expected u32"},
        {R"({"u64":18446744073709551616})",
         "invalid value: integer `18446744073709551616`, expected u64"},
        {R"({"u64":-0})", ""},
        {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"i64":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"i64":-9223372036854775809})",
         "invalid value: integer `-9223372036854775809`, expected i64"},
        {R"({"ratio":true})", "invalid type: boolean `true`, expected f64"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        // The index size() - 1 is that of the closing brace, so {"u32":-1} becomes
        // {"u32":-1,"zz":0}. The text stays valid JSON, and the refused number is followed by
        // another member.
        if (*c.want != 0) text.insert(text.size() - 1, R"(,"zz":0)");
        Reader r(text);
        Widths w;
        bool ok = read(r, w);
        if (*c.want == 0) {
            EXPECT_TRUE(ok) << c.text << " -> " << r.error().text();
        } else {
            EXPECT_FALSE(ok) << c.text;
            // message is the bare description. The place is kept apart from it and added by
            // text(), so these expectations need no columns.
            EXPECT_EQ(r.error().message, c.want) << c.text;
        }
    }
    auto w = from_text<Widths>(R"({"u32":4294967295,"u64":18446744073709551615,"i32":-2147483648,)"
                               R"("i64":-9223372036854775808,"ratio":0.25})");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->u32, 4294967295u);
    EXPECT_EQ(w->u64, 18446744073709551615u);
    EXPECT_EQ(w->i32, INT32_MIN);
    EXPECT_EQ(w->i64, INT64_MIN);
    // Exact comparison is fine here, since 0.25 is a power of two and has an exact binary form.
    EXPECT_EQ(w->ratio, 0.25);
    EXPECT_EQ(to_compact(*w),
              R"({"u32":4294967295,"u64":18446744073709551615,"i32":-2147483648,)"
              R"("i64":-9223372036854775808,"ratio":0.25})");
}

TEST(JsonRecord, OptionalNestedEnumAndKeylessMembers) {
    // For an optional member, null and a missing key read the same. Writing the record back shows
    // that the nulls are not kept: only target remains.
    auto r = from_text<Request>(R"({"target":"X","fix_cap":null,"autonomy":null,"models":null})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->fix_cap || r->autonomy || r->models);
    EXPECT_EQ(to_compact(*r), R"({"target":"X"})");

    auto full = from_text<Request>(
        R"({"approved":true,"models":{"reporter":{"model":"haiku"},"review":{"model":"o","provider":"codex"}},)"
        R"("autonomy":"safe","fix_cap":0,"target":"X"})");
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_FALSE(full->approved);  // no key: never read
    // Zero is a present value, distinct from an absent cap, and it is written again below as
    // "fix_cap":0.
    EXPECT_EQ(full->fix_cap, 0u);
    EXPECT_EQ(full->autonomy, Level::safe);
    ASSERT_TRUE(full->models && full->models->reporter);
    // The input gave this slot no provider. The default fills it on reading, and the text below
    // then contains "provider":"", so reading and writing can add keys.
    EXPECT_EQ(full->models->reporter->provider, "");
    // The input had its keys in another order. Output follows the declaration at each level, so
    // review comes before reporter and provider before model, and approved is gone.
    EXPECT_EQ(to_compact(*full),
              R"({"target":"X","fix_cap":0,"autonomy":"safe","models":{"review":{"provider":"codex","model":"o"},)"
              R"("reporter":{"provider":"","model":"haiku"}}})");
    // The value form sorts keys at every level.
    EXPECT_EQ(dump_compact(to_value(*full->models)),
              R"({"reporter":{"model":"haiku","provider":""},"review":{"model":"o","provider":"codex"}})");
    EXPECT_EQ(to_compact(Models{}), "{}");

    EXPECT_EQ(error_of(from_text<Request>(R"({"target":"X","autonomy":"SAFE"})")),
              "unknown variant `SAFE`, expected one of `off`, `safe`, `all` at line 1 column 31");
    EXPECT_EQ(error_of(from_text<Request>(R"({"target":"X","autonomy":1})")),
              "invalid type: integer `1`, expected enum Level at line 1 column 26");
    // The column is that of the brace closing the inner Slot, 51, and not the end of the text:
    // each record checks its required members when its own object ends.
    EXPECT_EQ(error_of(from_text<Request>(R"({"target":"X","models":{"reporter":{"provider":"c"}}})")),
              "missing field `model` at line 1 column 51");
    EXPECT_EQ(error_of(from_text<Request>(R"({"fix_cap":3})")),
              "missing field `target` at line 1 column 13");
    EXPECT_EQ(error_of(from_text<Request>(R"({"target":"X","target":"Y"})")),
              "duplicate field `target` at line 1 column 23");
}

// The keys read inside a member's value must not change which member the outer key named: a
// nested key of the same length once stood in for it, and a longer one freed the text the
// outer key was compared from.
TEST(JsonRecord, KeysInsideAValueNeverStandInForTheKeyBeforeIt) {
    const std::string long40(40, 'k');
    const std::string long110(110, 'q');
    struct Case {
        std::string what;
        std::string text;
    };
    // In the first case "executor" and "reporter" both have eight characters. Inside the executor
    // slot "reporter" is an unknown key to skip, but it also names a member of Models, so a mix-up
    // would fill the wrong slot or fail on the number 1. Each text sets executor with model "m"
    // and no other slot, which lets one set of checks serve them all.
    const Case cases[] = {
        {"nested key as long as the outer one, naming a later member",
         R"({"target":"X","models":{"executor":{"model":"m","reporter":1}}})"},
        {"nested key longer than any read before",
         R"({"target":"t",")" + long40 + R"(":1,"models":{"executor":{"model":"m",")" + long110 +
             R"(":1}}})"},
        {"nested keys growing at every level",
         R"({"models":{"executor":{"model":"m",")" + long40 + R"(":{")" + long110 +
             R"(":[{"reporter":1}]}}},"target":"t"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = from_text<Request>(c.text);
        EXPECT_TRUE(r) << r.error().text();
        // The failure is already recorded above. Skipping to the next case avoids reading through
        // empty optionals and still lets the remaining texts run.
        if (!r || !r->models || !r->models->executor) continue;
        EXPECT_EQ(r->models->executor->model, "m");
        EXPECT_FALSE(r->models->judge || r->models->review || r->models->reporter);
    }
}

TEST(JsonRecord, MapsRawValuesListsAndRenamedKeys) {
    // Keys are given out of order on purpose of the comparison below: counts and extra come out
    // sorted, b after a and z after a, while the record's own members keep their declared order.
    Mixed m{.type_ = "t",
            .counts = {{"b", 2}, {"a", -1}},
            .extra = nlohmann::json::parse(R"({"z":[1,2.5,"s"],"a":{"y":null,"x":true}})"),
            .slots = {Slot{"p", "m"}}};
    const std::string text = to_compact(m);
    EXPECT_EQ(text,
              R"({"type":"t","counts":{"a":-1,"b":2},"extra":{"a":{"x":true,"y":null},"z":[1,2.5,"s"]},)"
              R"("slots":[{"provider":"p","model":"m"}]})");
    auto back = from_text<Mixed>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
    EXPECT_EQ(error_of(from_text<Mixed>(R"({"type":"t","counts":[],"extra":1,"slots":[]})")),
              "invalid type: sequence, expected a map at line 1 column 22");
    // counts, extra and slots are missing as well, but the wrong type is met first and is what
    // gets reported. No line or column follows, since a DOM value has no place in a text.
    auto v = from_value<Mixed>(nlohmann::json{{"type", 5}});
    EXPECT_EQ(error_of(v), "invalid type: integer `5`, expected a string");
    auto ok = from_value<Mixed>(to_value(m));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, m);
}

TEST(JsonRecord, PathsAreStringsAndStrictWritingRefusesInvalidUtf8) {
    auto p = from_text<WithPath>(R"({"dir":"/дом/w"})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->dir, std::filesystem::path("/дом/w"));
    EXPECT_EQ(to_compact(*p), R"({"dir":"/дом/w"})");
    EXPECT_EQ(error_of(from_text<WithPath>(R"({"dir":1})")),
              "invalid type: integer `1`, expected path string at line 1 column 8");
    // The strict check happens on writing: the record is first built into an ordered tree, which
    // accepts the byte, and only the dump refuses it. The index counts within the string, not the
    // output: '/' is 0, 'w' is 1, 0xFF is 2.
    auto bad = dump_compact_strict(write<nlohmann::ordered_json>(WithPath{"/w\xff"}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid UTF-8 byte at index 2: 0xFF");
}

TEST(JsonRecord, PrettyFormAndInvalidUtf8NeverThrows) {
    SessionSpec spec;
    spec.key = "k";
    spec.dir = "/w\xff";
    EXPECT_EQ(to_pretty(Slot{"a", "b"}), "{\n  \"provider\": \"a\",\n  \"model\": \"b\"\n}");
    std::string compact = to_compact(spec);
    // The single bad byte is replaced by the three bytes EF BF BD, the UTF-8 form of U+FFFD, so
    // the written string is longer than the member.
    EXPECT_NE(compact.find("\"dir\":\"/w\xEF\xBF\xBD\""), std::string::npos) << compact;
    EXPECT_NE(to_pretty(spec).find("\"extra_args\": []"), std::string::npos);
    auto strict = dump_compact_strict(write<nlohmann::ordered_json>(spec));
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message, "invalid UTF-8 byte at index 2: 0xFF");
}

// An internally tagged decision: {"kind":"allow"}, {"kind":"allow_with","updated_input":..},
// {"kind":"deny","message":".."}.
struct Allow {
    bool operator==(const Allow&) const = default;
};
struct AllowWith {
    nlohmann::json updated_input;
    bool operator==(const AllowWith&) const = default;
};
struct Deny {
    std::string message;
    bool operator==(const Deny&) const = default;
};
// A record without members is allowed. Its fields add nothing, so a tagged Allow consists of its
// tag alone.
KIVO_RECORD(Allow);
KIVO_RECORD(AllowWith, updated_input);
KIVO_RECORD(Deny, message);
using Decision = std::variant<Allow, AllowWith, Deny>;

}  // namespace

// An explicit specialization must stand in a namespace that encloses the primary template, so the
// unnamed namespace is closed before this one and reopened after it.
template <>
struct Codec<Decision> {
    // The order must match the alternatives of Decision, because writing picks the name by variant
    // index: Deny has index 2 and gets "deny".
    static constexpr std::string_view kinds[] = {"allow", "allow_with", "deny"};
    static bool read(Reader& r, Decision& out) {
        std::string kind;
        // The tag may stand anywhere in the object. Peeking finds it without moving the reader on,
        // so the chosen record below reads the same object from its start and skips "kind" as an
        // unknown key.
        if (!peek_tag(r, "kind", "internally tagged enum Decision", kind)) return false;
        // The json:: prefix is needed because the member function read hides the namespace's
        // functions of that name. emplace replaces the old content of out before reading begins,
        // so a failed read does not leave the previous decision in place.
        if (kind == "allow") return json::read(r, out.emplace<Allow>());
        if (kind == "allow_with") return json::read(r, out.emplace<AllowWith>());
        if (kind == "deny") return json::read(r, out.emplace<Deny>());
        return unknown_variant(r, kind, kinds);
    }
    template <class J>
    static J write(const Decision& d) {
        // The visitor sees only the payload, so it converts a copy back to a Decision to learn the
        // index: an AllowWith gives 1 and thus "allow_with".
        return std::visit(
            [](const auto& v) { return write_tagged<J>("kind", kinds[Decision(v).index()], v); },
            d);
    }
};

namespace {

TEST(JsonRecord, ErrorsNameThePathOfTheValue) {
    struct Case {
        std::string text;
        const char* path;
        const char* message;
    };
    // A bad value is named by its full path, such as slots[1].model. A missing field is named by
    // the record lacking it, hence slots[1], or an empty path at the top. The first text also
    // lacks "type", but the bad value is met before that check.
    const Case cases[] = {
        {R"({"slots":[{"model":"a"},{"model":7}]})", "slots[1].model",
         "invalid type: integer `7`, expected a string"},
        {R"({"type":"t","counts":{},"extra":null,"slots":[{"model":"a"},{}]})", "slots[1]",
         "missing field `model`"},
        {R"({"type":"t","counts":{"a":1.5}})", "counts.a", "invalid type: floating point"},
        {R"({"type":"t","type":"u"})", "type", "duplicate field `type`"},
        {R"({"counts":{}})", "", "missing field `type`"},
        {R"({"decision":{"kind":"maybe"}})", "decision", "unknown variant `maybe`"},
    };
    for (const auto& c : cases) {
        JsonError e;
        // The two target types give different result types, so the error is copied out and checked
        // in one place afterwards.
        if (std::string_view(c.text).find("decision") != std::string_view::npos) {
            auto r = from_text<std::map<std::string, Decision>>(c.text);
            ASSERT_FALSE(r) << c.text;
            e = r.error();
        } else {
            auto r = from_text<Mixed>(c.text);
            ASSERT_FALSE(r) << c.text;
            e = r.error();
        }
        EXPECT_EQ(e.path, c.path) << c.text;
        // Only the beginning is compared, so a case can leave out the tail of a long message, such
        // as the list of expected variants.
        EXPECT_TRUE(e.message.starts_with(c.message)) << e.message;
    }
    // A value read back from a DOM keeps its path, having no place in a text.
    auto v = from_value<Mixed>(nlohmann::json{{"type", "t"}, {"counts", nlohmann::json::object()}, {"extra", 1}, {"slots", {1}}});
    ASSERT_FALSE(v);
    // The list holds the number 1 where a Slot is expected, and index 0 names that element.
    EXPECT_EQ(v.error().path, "slots[0]");
    EXPECT_EQ(v.error().line, 0u);
}

TEST(JsonRecord, InternallyTaggedVariants) {
    EXPECT_EQ(to_compact(Decision{Deny{"no"}}), R"({"kind":"deny","message":"no"})");
    EXPECT_EQ(to_compact(Decision{Allow{}}), R"({"kind":"allow"})");
    const Decision with_input = AllowWith{{{"b", 1}, {"a", 2}}};
    EXPECT_EQ(dump_compact(to_value(with_input)),
              R"({"kind":"allow_with","updated_input":{"a":2,"b":1}})");

    // The tag comes last here, after a member of the payload and an unknown nested value, so it
    // has to be found before Deny can be read.
    auto d = from_text<Decision>(R"({"message":"m","x":[{}],"kind":"deny"})");
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(*d, Decision{Deny{"m"}});
    auto w = from_text<std::vector<Decision>>(R"([{"kind":"allow"},{"kind":"allow_with","updated_input":{"p":1}}])");
    ASSERT_TRUE(w) << w.error().text();
    const Decision want = AllowWith{{{"p", 1}}};
    EXPECT_EQ((*w)[1], want);

    EXPECT_EQ(error_of(from_text<Decision>(R"({"message":"m"})")),
              "missing field `kind` at line 1 column 15");
    EXPECT_EQ(error_of(from_text<Decision>(R"({"kind":"deny","kind":"allow"})")),
              "duplicate field `kind` at line 1 column 22");
    // Column 0 shows that peeking left the reader at the start of the text. The duplicate above
    // does have a column, as it is detected during the scan itself.
    EXPECT_EQ(error_of(from_text<Decision>(R"({"kind":"maybe"})")),
              "unknown variant `maybe`, expected one of `allow`, `allow_with`, `deny` at line 1 column 0");
    EXPECT_EQ(error_of(from_text<Decision>(R"({"kind":"deny"})")),
              "missing field `message` at line 1 column 15");
    EXPECT_EQ(error_of(from_text<Decision>("[]")),
              "invalid type: sequence, expected internally tagged enum Decision at line 1 column 1");
}


// A report-like record: empty members are left out and read back as the same empty values;
// only the object form is accepted.
struct Report {
    std::string state{};
    std::string summary{};
    std::vector<std::string> lines{};
    std::map<std::string, std::uint64_t> waits{};
    std::uint64_t tokens = 0;
    bool operator==(const Report&) const = default;
};
// The two options belong together: a key left out when empty must also be allowed to be missing on
// reading, or the record could not read its own output. state has neither, so it is required and
// is written even when empty.
KIVO_RECORD_FIELDS(Report, KIVO_FIELD(state), KIVO_FIELD(summary).or_default().omit_when_empty(),
                   KIVO_FIELD(lines).or_default().omit_when_empty(),
                   KIVO_FIELD(waits).or_default().omit_when_empty(),
                   KIVO_FIELD(tokens).or_default().omit_when_empty());
KIVO_OBJECT_ONLY(Report);

TEST(JsonRecord, EmptyMembersLeftOutAndArrayFormRefusedWhereDeclared) {
    EXPECT_EQ(to_compact(Report{.state = "ready"}), R"({"state":"ready"})");
    // The zero inside waits is kept, because the map is not empty. A zero in tokens itself counts
    // as empty and leaves the key out.
    const Report full{.state = "s", .summary = "x", .lines = {"a"}, .waits = {{"w", 0}}, .tokens = 7};
    EXPECT_EQ(to_compact(full), R"({"state":"s","summary":"x","lines":["a"],"waits":{"w":0},"tokens":7})");
    for (const Report& r : {Report{.state = "ready"}, full}) {
        auto back = from_text<Report>(to_compact(r));
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, r);
    }
    EXPECT_EQ(error_of(from_text<Report>(R"(["s"])")),
              "invalid type: sequence, expected struct Report at line 1 column 1");
    // The refusal also holds for records nested in a list: column 16 is the bracket opening the
    // second element.
    EXPECT_EQ(error_of(from_text<std::vector<Report>>(R"([{"state":"s"},["s"]])")),
              "invalid type: sequence, expected struct Report at line 1 column 16");
}

using Op = std::variant<Allow, Deny>;
// The position of a name is the index of its alternative in Op, so both lists must keep the same
// order.
constexpr std::string_view op_names[] = {"allow", "deny"};

// Runs the steps a tagged read consists of: find the tag and turn it into an index, read the
// alternative with that index, then check that nothing follows. The first failing step stops the
// chain, and its error stays in the reader. An empty result means success.
std::string read_op(std::string_view text, TagForm form, Op& out) {
    Reader r(text);
    std::size_t index = 0;
    if (!read_tag(r, "kind", "internally tagged enum Op", op_names, form, index) ||
        !read_alternative(r, out, index) || !r.finish()) {
        return r.error().text();
    }
    return "";
}

TEST(JsonRecord, TagsByNameOrIndex) {
    struct Case {
        const char* text;
        TagForm form;
        const char* error;  // "" when it reads
        std::size_t index = 0;
    };
    // A numeric tag is the variant index and needs name_or_index; under TagForm::name the number 1
    // is a type error. With two alternatives, 0 and 1 are valid, 2 and -1 are out of range, and
    // 0.0 is no integer at all. In the second case "message" is a number and still passes, since
    // Allow has no such member and skips it.
    const Case cases[] = {
        {R"({"message":"m","kind":"deny"})", TagForm::name, "", 1},
        {R"({"kind":"allow","message":1})", TagForm::name, "", 0},
        {R"({"kind":1,"message":"m"})", TagForm::name_or_index, "", 1},
        {R"({"kind":0})", TagForm::name_or_index, "", 0},
        {R"({"kind":1,"message":"m"})", TagForm::name,
         "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"kind":2})", TagForm::name_or_index,
         "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 9"},
        {R"({"kind":-1})", TagForm::name_or_index,
         "invalid value: integer `-1`, expected variant index 0 <= i < 2 at line 1 column 10"},
        {R"({"kind":0.0})", TagForm::name_or_index,
         "invalid type: floating point `0.0`, expected variant identifier at line 1 column 11"},
        {R"({"x":[1],"kind":"Deny"})", TagForm::name,
         "unknown variant `Deny`, expected one of `allow`, `deny` at line 1 column 22"},
        {R"({"kind":"deny"})", TagForm::name, "missing field `message` at line 1 column 15"},
        {R"({"kind":"deny","kind":"deny","message":"m"})", TagForm::name,
         "duplicate field `kind` at line 1 column 22"},
        {R"({"message":"m"})", TagForm::name, "missing field `kind` at line 1 column 15"},
        {R"(["deny","m"])", TagForm::name,
         "invalid type: sequence, expected internally tagged enum Op at line 1 column 1"},
    };
    for (const auto& c : cases) {
        Op op;
        EXPECT_EQ(read_op(c.text, c.form, op), c.error) << c.text;
        // The index says something about the input only after a successful read, so failing cases
        // compare just the error text.
        if (*c.error == 0) EXPECT_EQ(op.index(), c.index) << c.text;
    }
    Op op;
    ASSERT_EQ(read_op(R"({"kind":"deny","message":"no"})", TagForm::name, op), "");
    // The table compares indexes only; this checks that the payload arrives too.
    EXPECT_EQ(op, Op{Deny{"no"}});
}

}  // namespace
}  // namespace kivo_core::util::json
