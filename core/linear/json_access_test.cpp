/*
 * Reads one small document through valid, escaped and impossible pointers, and checks that the
 * impossible ones give an empty text, false or null.
 */
#include "core/linear/json_access.h"

#include <gtest/gtest.h>

namespace kivo_core::linear {
namespace {

TEST(JsonAccess, WalksObjectsAndArraysAndNeverThrows) {
    // The keys "a/b" and "m~n" can be reached only through escapes, and "s" holds the text "true",
    // which must not pass for the boolean.
    const auto doc = nlohmann::json::parse(
        R"({"a":{"b":[{"c":"x"},{"c":7}],"t":true,"f":false,"s":"true"},"a/b":"slash","m~n":"tilde"})");
    const std::pair<const char*, std::string> texts[] = {
        {"/a/b/0/c", "x"},
        {"/a/b/1/c", ""},
        {"/a/b/2/c", ""},
        {"/a/b/01/c", ""},
        {"/a/b/+0/c", ""},
        {"/a/b/-/c", ""},
        {"/a/b/x/c", ""},
        {"/a/b/0/c/d", ""},
        {"/a~1b", "slash"},
        {"/m~0n", "tilde"},
        {"a", ""},
        {"/missing", ""},
        {"/a/b/99999999999999999999999/c", ""},
    };
    for (const auto& [pointer, expected] : texts) {
        EXPECT_EQ(text_at(doc, pointer), expected) << pointer;
    }
    // The empty pointer takes no step, so the answer is the root object itself, not a copy.
    EXPECT_EQ(json_at(doc, ""), &doc);
    EXPECT_TRUE(is_true_at(doc, "/a/t"));
    for (const char* p : {"/a/f", "/a/s", "/a/none", "/a/t/x"})
        EXPECT_FALSE(is_true_at(doc, p)) << p;
    EXPECT_EQ(text_at(nlohmann::json("top"), ""), "top");
    EXPECT_EQ(json_at(nlohmann::json(nullptr), "/x"), nullptr);
}

}  // namespace
}  // namespace kivo_core::linear
