/*
 * Feeds sample messages to is_rate_limited and is_overloaded and compares both answers, so a text
 * meant for one test also shows what the other makes of it. Near misses stand beside the matches
 * to pin down where the patterns stop, and a second test covers word boundaries next to letters
 * outside ASCII.
 */
#include "core/transport/limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo_core::transport {
namespace {

TEST(LimitsTest, RecognisesRateLimitsAndOverload) {
    struct Case {
        std::string text;
        bool rate_limited;
        bool overloaded;
    };
    // "4290" and "x429" fail because the number must stand as a whole word. "rate limit" by itself
    // is no report; it needs an ending such as "ed", " exceeded" or " reached". "the server is
    // overloaded" lacks the error name and the codes that count as overload.
    const std::vector<Case> cases = {
        {"API Error: 429 slow down", true, false},
        {"status=429", true, false},
        {"request id 4290 failed", false, false},
        {"x429", false, false},
        {"TOO MANY REQUESTS", true, false},
        {"Too many requests, try later", true, false},
        {R"({"type": "error", "error": {"type"  :   "rate_limit_error"}})", true, false},
        {"rate_limit_error", true, false},
        {"ratelimit_error", true, false},
        {"You have been rate-limited", true, false},
        {"Rate limit exceeded", true, false},
        {"rate_limit reached", true, false},
        {"ratelimited", true, false},
        {"You've reached your usage limit", true, false},
        {"you have reached your cap", true, false},
        {"Claude usage limit reached. Your limit will reset at 5pm", true, false},
        {"usage cap exceeded", true, false},
        {"the rate limit", false, false},
        {"rate limit", false, false},
        {"ЛИМИТ ЗАПРОСОВ ИСЧЕРПАН", true, false},
        {"Ошибка: превышен лимит запросов", true, false},
        {"Лимит запросов достигнут", true, false},
        {"лимит запросов", false, false},
        {"503 Service Unavailable", false, true},
        {"service_unavailable", false, true},
        {"OverLoaded_Error", false, true},
        {R"({"type":"overloaded_error","message":"Overloaded"})", false, true},
        {"API Error: 529", false, true},
        {"5290 items", false, false},
        {"the server is overloaded", false, false},
        {"503 and then 429", true, true},
        {"", false, false},
        // A stray byte that is not UTF-8 does not hide the words around it.
        {"\xff too many requests \xfe", true, false},
        {"\xc3 529", false, true},
    };
    // The text is printed on failure, since it is what identifies the row.
    for (const auto& c : cases) {
        EXPECT_EQ(is_rate_limited(c.text), c.rate_limited) << c.text;
        EXPECT_EQ(is_overloaded(c.text), c.overloaded) << c.text;
    }
}

TEST(LimitsTest, NumbersAreWholeWordsInTheUnicodeSense) {
    // A letter of any script glued to the number makes it part of a longer word.
    EXPECT_FALSE(is_rate_limited("код429"));
    // In UTF-8 the letter is two bytes outside ASCII; a boundary judged by ASCII alone would
    // accept the number after it.
    EXPECT_FALSE(is_overloaded("é503"));
    EXPECT_TRUE(is_rate_limited("код 429"));
    EXPECT_TRUE(is_overloaded("(503)"));
}

}  // namespace
}  // namespace kivo_core::transport
