/*
 * Checks the JSON writers by comparing their output with exact strings: key order, escaping,
 * repair of invalid UTF-8 and indentation. The compact and pretty forms repair bad bytes, while
 * the strict form returns an error instead.
 */
#include "core/util/json_write.h"

#include <gtest/gtest.h>

namespace kivo_core::util::json {
namespace {

TEST(JsonWrite, CompactSortsAdHocKeysAtEveryLevelByBytes) {
    // Byte order puts "_" (0x5F) before "a" (0x61), "Z" before "e", and "é", which starts with
    // 0xC3, after "z". The ordered_json below keeps insertion order instead.
    nlohmann::json v = {{"b", 1}, {"a", {{"z", nullptr}, {"Z", true}, {"é", 1}, {"e", 2}}},
                        {"_", nlohmann::json::array()}, {"c", nlohmann::json::object()}};
    EXPECT_EQ(dump_compact(v), R"({"_":[],"a":{"Z":true,"e":2,"z":null,"é":1},"b":1,"c":{}})");
    nlohmann::ordered_json o;
    o["b"] = 1;
    o["a"] = 2;
    EXPECT_EQ(dump_compact(o), R"({"b":1,"a":2})");
}

TEST(JsonWrite, EscapesControlCharactersAndKeepsUnicodeRaw) {
    nlohmann::json v = std::string("q\"b\\n\nt\tc\x01\x1f\x7fж😀/", 19);
    // Only bytes below 0x20 are escaped; 0x7f passes through raw.
    EXPECT_EQ(dump_compact(v), "\"q\\\"b\\\\n\\nt\\tc\\u0001\\u001f\x7fж😀/\"");
    EXPECT_EQ(dump_compact(nlohmann::json(2.0)), "2.0");
    EXPECT_EQ(dump_compact(nlohmann::json(0.1)), "0.1");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
    nlohmann::json v = {{"k\xff", std::string("a\xc3(b\xe2\x82")}};
    // Each broken sequence becomes one U+FFFD, in keys too, and the "(" after the cut-off 0xC3
    // survives.
    EXPECT_EQ(dump_compact(v), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD(b\xEF\xBF\xBD\"}");
    EXPECT_NO_THROW(dump_pretty(v));
    auto strict = dump_compact_strict(nlohmann::ordered_json{{"k", "ok\xc3("}});
    ASSERT_FALSE(strict);
    // Index 3 is the "(" that stands where a continuation byte was due, not the 0xC3 at index 2.
    EXPECT_EQ(strict.error().text(), "invalid UTF-8 byte at index 3: 0x28");
    EXPECT_EQ(dump_compact_strict(nlohmann::ordered_json{{"k", "ok"}}).value(), R"({"k":"ok"})");
}

TEST(JsonWrite, PrettyUsesTwoSpacesOneKeyPerLine) {
    nlohmann::ordered_json o;
    o["name"] = "x";
    o["list"] = {1, 2};
    o["empty_list"] = nlohmann::json::array();
    o["empty_map"] = nlohmann::json::object();
    o["nested"] = {{"k", nullptr}};
    EXPECT_EQ(dump_pretty(o),
              "{\n"
              "  \"name\": \"x\",\n"
              "  \"list\": [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"empty_list\": [],\n"
              "  \"empty_map\": {},\n"
              "  \"nested\": {\n"
              "    \"k\": null\n"
              "  }\n"
              "}");
}

}  // namespace
}  // namespace kivo_core::util::json
