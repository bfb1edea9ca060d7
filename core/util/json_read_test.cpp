/*
 * Checks the strict reader from outside, by the exact error text with its place, the decoded
 * values and how far each call moves through the text. Whole texts go through one helper that
 * reads a raw value and then requires the end of the text, so either step can supply the error.
 * The later tests drive the reader by hand to check skipping, the depth limit and the rule that
 * the first error stays.
 */
#include "core/util/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo_core::util::json {
namespace {

// Reads one whole text as a raw value; the error text, or "" on success.
std::string raw_error(std::string_view text, nlohmann::json* out = nullptr) {
    Reader r(text);
    nlohmann::json v;
    // finish() runs only after a good read, and a failure in either call leaves its error in r.
    // `out` is assigned only on success, so a failing text leaves the caller's value alone.
    if (r.read_raw(v) && r.finish()) {
        if (out) *out = std::move(v);
        return "";
    }
    return r.error().text();
}

TEST(JsonRead, MalformedTextsFailWithPlace) {
    struct Case {
        std::string text;
        const char* want;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[x]", "expected value at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "invalid number at line 1 column 2"},
        {"1e+", "invalid number at line 1 column 3"},
        {"1e999", "number out of range at line 1 column 5"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800x")", "unexpected end of hex escape at line 1 column 7"},
        {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[]\n\n  ]", "trailing characters at line 3 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(raw_error(c.text), c.want) << c.text;
}

TEST(JsonRead, RawValuesDecodeEscapesAndKeepLastDuplicate) {
    nlohmann::json v;
    ASSERT_EQ(raw_error(" {\"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\\u0000\",\"n\":[-1,"
                        "18446744073709551615,18446744073709551616,2.5e-1,true,false,null,"
                        "-9223372036854775808,-9223372036854775809,"
                        "123456789012345678901234567890],"
                        "\"k\":1,\"k\":2,\"u\":\"Привет\"}\r\n",
                        &v),
              "");
    // The explicit length keeps the final NUL, which a plain C string would lose: 9 single-byte
    // characters, 2 bytes for é, 4 for the emoji joined from its surrogate pair, and 1 for the NUL
    // make 16.
    EXPECT_EQ(v["s"].get<std::string>(), std::string("a\"\\/\b\f\n\r\té😀\0", 16));
    EXPECT_EQ(v["n"][0].get<std::int64_t>(), -1);
    // The largest unsigned 64-bit value still reads as a number; the next element, one higher,
    // comes back as a string.
    EXPECT_EQ(v["n"][1].get<std::uint64_t>(), 18446744073709551615u);
    // An integer past 64 bits is kept exactly, as the text it was written as: as a double it
    // would read as another number.
    EXPECT_EQ(v["n"][2], "18446744073709551616");
    EXPECT_EQ(v["n"][7].get<std::int64_t>(), INT64_MIN);
    // One below INT64_MIN, so it falls under the same rule as integers too large for 64 bits.
    EXPECT_EQ(v["n"][8], "-9223372036854775809");
    EXPECT_EQ(v["n"][9], "123456789012345678901234567890");
    EXPECT_EQ(v["n"][3].get<double>(), 0.25);
    EXPECT_EQ(v["n"][4], true);
    EXPECT_TRUE(v["n"][6].is_null());
    EXPECT_EQ(v["k"], 2);
    EXPECT_EQ(v["u"], "Привет");
}

TEST(JsonRead, NestingIsBoundedWithoutRecursingPerLevel) {
    // 128 levels are fine everywhere; 129 are refused; 100 000 are refused, never a crash.
    std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(raw_error(ok), "");
    std::string over = std::string(129, '[') + std::string(129, ']');
    EXPECT_EQ(raw_error(over), "recursion limit exceeded at line 1 column 129");
    std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    EXPECT_EQ(raw_error(deep), "recursion limit exceeded at line 1 column 129");
    std::string deep_objects;
    for (int i = 0; i < 100'000; ++i) deep_objects += "{\"a\":";
    // Each level is the 5 bytes `{"a":`, so 128 levels take 640 bytes and the refused brace is
    // byte 641. The objects are left unclosed, so the limit has to strike before the end of the
    // text is reached.
    EXPECT_EQ(raw_error(deep_objects), "recursion limit exceeded at line 1 column 641");

    // Skipping an unknown member is bounded the same way.
    const std::string wrapped = "[" + deep + "]";
    // The reader keeps only a view, so `wrapped` has to be a named string that outlives it.
    Reader skip(wrapped);
    ASSERT_TRUE(skip.begin_array("a sequence"));
    ASSERT_TRUE(skip.next_element());
    EXPECT_FALSE(skip.skip_value());
    EXPECT_EQ(skip.error().message, "recursion limit exceeded");
}

TEST(JsonRead, SkipValueConsumesExactlyOneValue) {
    // The skipped value holds a string with an escaped quote followed by `]`. A skipper that
    // merely counted brackets would end the array there and lose its place before "y".
    Reader r(R"({"x":{"a":[1,{"b":[[],{}]},"s\"]"],"c":null},"y":7})");
    ASSERT_TRUE(r.begin_object("a map"));
    std::string_view key;
    ASSERT_TRUE(r.next_key(key));
    EXPECT_EQ(key, "x");
    ASSERT_TRUE(r.skip_value());
    ASSERT_TRUE(r.next_key(key));
    EXPECT_EQ(key, "y");
    std::uint32_t y = 0;
    ASSERT_TRUE(r.read_integer(y, "u32"));
    EXPECT_EQ(y, 7u);
    EXPECT_FALSE(r.next_key(key));
    // next_key() returns false both at the end of an object and on an error, so only failed()
    // shows that this was a normal end.
    EXPECT_FALSE(r.failed());
    EXPECT_TRUE(r.finish());
}

TEST(JsonRead, FirstErrorSticks) {
    Reader r("[true, 5]");
    ASSERT_TRUE(r.begin_array("a sequence"));
    ASSERT_TRUE(r.next_element());
    std::string s;
    EXPECT_FALSE(r.read_string(s, "a string"));
    // The scalar of the wrong kind is consumed before the error is placed: `[true` is 5 bytes,
    // hence column 5.
    EXPECT_EQ(r.error().text(), "invalid type: boolean `true`, expected a string at line 1 column 5");
    bool b = false;
    EXPECT_FALSE(r.read_bool(b, "a boolean"));
    EXPECT_FALSE(r.next_element());
    EXPECT_FALSE(r.finish());
    // The same text as before shows that none of the three calls in between replaced the error,
    // though the text still holds unread input.
    EXPECT_EQ(r.error().text(), "invalid type: boolean `true`, expected a string at line 1 column 5");
}

}  // namespace
}  // namespace kivo_core::util::json
