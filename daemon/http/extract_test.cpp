/*
 * Checks the content type rule, the body readers and the cursor reader through tables of inputs,
 * each run against requests built in memory. Refusals are compared by status and by their whole
 * text, including the line and column of JSON errors, so a change of wording in the JSON reader
 * shows up here too. Input and Image exist only to give the body reader a record with required,
 * optional, defaulted and nested fields.
 */
#include "daemon/http/extract.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/util/record.h"

namespace kivo_daemon::http {
namespace {

struct Image {
    std::string media_type;
    std::string data;
};
KIVO_RECORD(Image, media_type, data);

struct Input {
    std::string key;
    std::string text;
    std::optional<std::string> note;
    std::vector<Image> images;
};
// `images` may be left out, as the accepted case does, and then takes its default; leaving out
// `text` is a 422.
KIVO_RECORD_FIELDS(Input, KIVO_FIELD(key), KIVO_FIELD(text), KIVO_FIELD(note),
                   KIVO_FIELD(images).or_default());

// Passing nullopt for `type` sends no Content-Type header at all, which must be refused just like
// a wrong one.
Request with_body(std::string body, std::optional<std::string> type = "application/json") {
    Request r;
    r.message.method(Verb::post);
    if (type) r.message.set("Content-Type", *type);
    r.message.body() = std::move(body);
    return r;
}

TEST(Extract, JsonContentTypes) {
    for (const char* ok :
         {"application/json", "application/json; charset=utf-8", "Application/JSON",
          "application/problem+json", "application/vnd.kivo+json;v=1"}) {
        EXPECT_TRUE(is_json_content_type(ok)) << ok;
    }
    // Near misses: "application/jsonx" and "text/json5" only begin like JSON, "json" has no slash,
    // and "application/+json" has nothing before the suffix.
    for (const char* bad :
         {"", "text/plain; charset=utf-8", "application/jsonx", "json", "application/+json",
          "application/x-www-form-urlencoded", "text/json5"}) {
        EXPECT_FALSE(is_json_content_type(bad)) << bad;
    }
}

TEST(Extract, JsonBodyRefusalsSeparateSyntaxFromShape) {
    struct Case {
        std::string body;
        std::optional<std::string> type;
        unsigned status;  // 0: accepted
        const char* text;
    };
    // Each body breaks one rule, so the expected status points to a single check; the two 415
    // bodies are valid JSON for that reason. Columns count from 1: in the trailing text case the
    // object fills columns 1 to 22, a blank is 23 and the `x` is 24. In the last case the
    // offending 5 is the 60th character. An empty body reports column 0, as nothing was read.
    const Case cases[] = {
        {R"({"key":"a","text":"t","extra":{"x":1},"note":null})", "application/json", 0, ""},
        {R"({"key":"a","text":"t"})", "text/plain; charset=utf-8", 415,
         "Expected request with `Content-Type: application/json`"},
        {R"({"key":"a","text":"t"})", std::nullopt, 415,
         "Expected request with `Content-Type: application/json`"},
        {"{", "application/json", 400,
         "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column "
         "1"},
        {"", "application/json", 400,
         "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {R"({"key":"a","text":"t"} x)", "application/json", 400,
         "Failed to parse the request body as JSON: trailing characters at line 1 column 24"},
        {R"({"key":"a"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `text` at line 1 "
         "column 11"},
        {R"({"key":"a","key":"b","text":"t"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: key: duplicate field `key` at "
         "line 1 column 17"},
        {R"({"key":"a","text":"t","images":[{"media_type":"png","data":5}]})", "application/json",
         422,
         "Failed to deserialize the JSON body into the target type: images[0].data: invalid type: "
         "integer `5`, expected a string at line 1 column 60"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = read_json_body<Input>(with_body(c.body, c.type));
        if (c.status == 0) {
            ASSERT_TRUE(got) << got.error().body;
            EXPECT_EQ(got->key, "a");
            // The accepted body sends `note` as null, which must read as no value, and an unknown
            // `extra` field, which must not cause a refusal.
            EXPECT_FALSE(got->note);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().status, c.status);
        EXPECT_EQ(got.error().body, c.text);
        EXPECT_EQ(got.error().content_type, "text/plain; charset=utf-8");
    }
    // A route that takes any JSON value refuses only what is not JSON.
    EXPECT_TRUE(read_json_value(with_body("[1,{\"a\":null}]")));
    // "nul" is a literal cut short, so it fails in the syntax pass and gives 400 rather than 422.
    EXPECT_EQ(read_json_value(with_body("nul")).error().status, 400u);
}

TEST(Extract, CursorQuery) {
    struct Case {
        const char* query;
        std::optional<int64_t> cursor;
        const char* refusal;  // "" when accepted
    };
    // Covers both ways to have no cursor (an empty query and one with other keys only), then the
    // largest int64_t and the number just above it, which must be refused rather than wrapped or
    // clamped.
    const Case cases[] = {
        {"", std::nullopt, ""},
        {"other=1", std::nullopt, ""},
        {"cursor=42", 42, ""},
        {"cursor=-7&x=y", -7, ""},
        {"cursor=9223372036854775807", INT64_MAX, ""},
        {"cursor=abc", std::nullopt,
         "Failed to deserialize query string: cursor: invalid value `abc`, expected a signed "
         "64-bit integer"},
        {"cursor=", std::nullopt,
         "Failed to deserialize query string: cursor: invalid value ``, expected a signed 64-bit "
         "integer"},
        {"cursor=1.5", std::nullopt,
         "Failed to deserialize query string: cursor: invalid value `1.5`, expected a signed "
         "64-bit integer"},
        {"cursor=9223372036854775808", std::nullopt,
         "Failed to deserialize query string: cursor: invalid value `9223372036854775808`, "
         "expected a "
         "signed 64-bit integer"},
        {"cursor=1&cursor=2", std::nullopt,
         "Failed to deserialize query string: duplicate field `cursor`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Request r;
        r.query = c.query;
        auto got = read_cursor_query(r);
        if (std::string_view(c.refusal).empty()) {
            ASSERT_TRUE(got) << got.error().body;
            // Compares optionals, so an absent cursor has to come back as nullopt; a 0 in its
            // place would fail.
            EXPECT_EQ(*got, c.cursor);
        } else {
            ASSERT_FALSE(got);
            // The status is the same for every refusal here, so the body text is what tells a bad
            // value from a repeated key.
            EXPECT_EQ(got.error().status, 400u);
            EXPECT_EQ(got.error().body, c.refusal);
        }
    }
}

}  // namespace
}  // namespace kivo_daemon::http
