/*
 * Checks the regex wrapper from the outside: syntax semantics, groups, iteration over matches,
 * error kinds and the once-only compilation of shared patterns. Three helpers compile a pattern
 * and reduce a result to a plain value, so most tests are a pattern, a subject and an expected
 * answer. Engine failures travel separately from "no match", and the tests keep the two apart: an
 * expected without a value is a failure, while an empty optional or false is a normal answer.
 * Offsets are bytes, which matters wherever a subject holds multi-byte characters.
 */
#include "core/util/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kivo_core::util {
namespace {

// Yields a usable Regex or ends the process: EXPECT_TRUE only records the failure and carries on,
// so the abort keeps the return from dereferencing an expected that holds no value.
Regex compiled(std::string_view pattern, RegexLimits limits = {}) {
    auto re = Regex::compile(pattern, limits);
    EXPECT_TRUE(re.has_value()) << pattern << ": " << (re ? "" : re.error().text);
    if (!re) std::abort();
    return *re;
}

// A match error fails the test through EXPECT_TRUE and then reads as false, so a row expecting
// false cannot pass silently because of an error.
bool matches(std::string_view pattern, std::string_view subject) {
    auto found = compiled(pattern).is_match(subject);
    EXPECT_TRUE(found.has_value()) << found.error().text;
    return found.value_or(false);
}

std::string first(std::string_view pattern, std::string_view subject) {
    auto found = compiled(pattern).find(subject);
    EXPECT_TRUE(found.has_value()) << found.error().text;
    if (!found || !*found) return "<none>";
    return std::string((*found)->text);
}

TEST(RegexTest, SemanticsOfTheSyntax) {
    struct Case {
        std::string_view pattern;
        std::string_view subject;
        bool expected;
    };
    // is_match searches anywhere in the subject, so rows that must cover the whole text pin it
    // with ^ and $. The `{0,3}x` row matches "\nx" because the class may repeat zero times and the
    // match then starts at the x itself.
    const std::vector<Case> cases = {
        // (?i) folds case in every script.
        {"(?i)реком", "РЕКОМЕНДУЮ вариант", true},
        {"реком", "РЕКОМЕНДУЮ", false},
        {"(?i)too many requests", "Too Many Requests", true},
        {"(?i)ΣΟΦΙΑ", "σοφια", true},
        // \b and \w are Unicode: letters around a word stop a boundary.
        {"\\bfoo\\b", "éfooé", false},
        {"\\bfoo\\b", "жfoo", false},
        {"\\bfoo\\b", "é foo é", true},
        {"\\b429\\b", "error 429: slow down", true},
        {"\\b429\\b", "code 4290", false},
        {"^\\w+$", "мир_2", true},
        // \d and \s are Unicode.
        {"^\\d+$", "\u0663\u0664", true},  // Arabic-Indic digits
        {"a\\sb", "a\u00A0b", true},
        {"a\\sb", "a\u3000b", true},
        {"a\\sb", "a\u200Bb", false},
        // `.` never crosses a line feed (a carriage return is an ordinary character).
        {"a.b", "a\nb", false},
        {"a.b", "a\rb", true},
        {"a.b", "aжb", true},
        {"[^.\\n]{0,3}x", "\nx", true},
        // `$` and `^` at line boundaries only under (?m); `$` never before a final LF.
        {"abc$", "abc\n", false},
        {"abc$", "abc", true},
        {"^b", "a\nb", false},
        {"(?m)^b", "a\nb", true},
        {"(?m)a$", "a\nb", true},
        {"a$", "a\nb", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches(c.pattern, c.subject), c.expected) << c.pattern << " on " << c.subject;
    }
}

// Order of alternatives decides between matches at the same position: "a|ab" stops at "a" although
// "ab" would be longer.
TEST(RegexTest, AlternationIsLeftmostFirst) {
    EXPECT_EQ(first("a|ab", "ab"), "a");
    EXPECT_EQ(first("ab|a", "ab"), "ab");
    EXPECT_EQ(first("b|a", "xab"), "a");  // leftmost position wins over alternative order
    EXPECT_EQ(first("x", "abc"), "<none>");
}

TEST(RegexTest, CapturesByIndexAndName) {
    const Regex re = compiled(R"((?i)reset[s]?\s+(?:at\s+)?(?<when>\d{1,2}(?::\d{2})?\s*(?:am|pm)?)(z)?)");
    auto caps = re.captures("limit reached; Resets at 10:30 am (UTC)");
    ASSERT_TRUE(caps.has_value());
    ASSERT_TRUE(caps->has_value());
    const RegexCaptures& c = **caps;
    // Three groups: the whole match, `when` and the optional `z`. The size comes from the pattern,
    // so it counts `z` even though that group matches nothing here.
    EXPECT_EQ(c.size(), 3u);
    EXPECT_EQ(c.whole().text, "Resets at 10:30 am");
    // "limit reached; " is 15 bytes long, so the match starts at offset 15.
    EXPECT_EQ(c.whole().start, 15u);
    ASSERT_TRUE(c.group(1).has_value());
    EXPECT_EQ(c.group(1)->text, "10:30 am");
    ASSERT_TRUE(c.named("when").has_value());
    EXPECT_EQ(c.named("when")->start, c.group(1)->start);
    EXPECT_FALSE(c.group(2).has_value());  // did not take part
    EXPECT_FALSE(c.group(3).has_value());  // does not exist
    EXPECT_FALSE(c.named("nope").has_value());

    // After "reset" and the space the pattern needs a digit, so "later" gives a successful call
    // holding an empty optional.
    auto none = re.captures("reset later");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST(RegexTest, IteratesNonOverlappingMatches) {
    const Regex path =
        compiled(R"((?m)(?:^|[\s"'=(:,\[;|&<>])(/[A-Za-z0-9._-]+(?:/[A-Za-z0-9._-]+)+))");
    // A path needs an accepted character or a line start before it and at least two segments.
    // "/no/pe" follows a letter outside the class, and "/tmp" has a single segment, so both are
    // left out.
    auto all = path.captures_all("cat /etc/hosts >/tmp/x/y\n/usr/bin 'ж/no/pe' /tmp");
    ASSERT_TRUE(all.has_value());
    std::vector<std::string_view> paths;
    for (const auto& c : *all) paths.push_back(c.group(1)->text);
    EXPECT_EQ(paths, (std::vector<std::string_view>{"/etc/hosts", "/tmp/x/y", "/usr/bin"}));

    const Regex marker = compiled(R"((?m)^\s*(\[\d+\]|\d+[.)])\s+\S)");
    // "no 4. here" does not count: only whitespace may stand between the line start and the
    // number.
    EXPECT_EQ(marker.count("Choose:\n1. first\n2) second\n[3] third\nno 4. here"), 3u);
    EXPECT_EQ(marker.count("Recommended:\n  1. only one"), 1u);

    // Matches cover [0, 2) and [2, 4); the fifth letter is left alone, as "aa" cannot reuse a
    // letter already consumed.
    auto aa = compiled("aa").find_all("aaaaa");
    ASSERT_TRUE(aa.has_value());
    ASSERT_EQ(aa->size(), 2u);
    EXPECT_EQ((*aa)[1].start, 2u);
}

TEST(RegexTest, EmptyMatchesAdvanceByWholeCharacters) {
    auto spans = [](std::string_view pattern, std::string_view subject) {
        auto all = compiled(pattern).find_all(subject);
        EXPECT_TRUE(all.has_value());
        std::vector<std::pair<std::size_t, std::size_t>> out;
        for (const auto& m : all.value_or(std::vector<RegexMatch>{})) out.emplace_back(m.start, m.end);
        return out;
    };
    using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
    // Between two-byte letters the empty matches sit on character boundaries only.
    EXPECT_EQ(spans("", "жж"), (Spans{{0, 0}, {2, 2}, {4, 4}}));
    // The emoji takes four bytes, so after the empty match at 0 the search resumes at 4 and finds
    // [4, 5). The empty match at 5 touches the end of that one and is dropped.
    EXPECT_EQ(spans("x*", "😀x"), (Spans{{0, 0}, {4, 5}}));
    // No empty match right where the previous match ended.
    EXPECT_EQ(spans("a*", "baaa"), (Spans{{0, 0}, {1, 4}}));
    EXPECT_EQ(spans("a*", ""), (Spans{{0, 0}}));
}

TEST(RegexTest, InvalidPatternIsACompileError) {
    auto bad = Regex::compile("(unclosed");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, RegexError::Kind::compile);
    EXPECT_TRUE(bad.error().text.starts_with("regex: ")) << bad.error().text;
    // "(unclosed" is nine bytes, so the missing parenthesis is noticed at the end of the pattern,
    // offset 9.
    EXPECT_NE(bad.error().text.find("offset 9"), std::string::npos) << bad.error().text;
    // \C could split a character: refused.
    EXPECT_FALSE(Regex::compile("a\\Cb").has_value());
}

TEST(RegexTest, LimitsAreReportedNotTakenForNoMatch) {
    // The final "!" keeps `$` from matching, and nested repeats can split 40 letters in an
    // exponential number of ways, so backtracking exhausts a budget of 1000 before it can prove
    // there is no match.
    const std::string subject = std::string(40, 'a') + "!";
    const Regex tight = compiled("(a+)+$", {.match_limit = 1000});
    auto result = tight.is_match(subject);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, RegexError::Kind::match_limit);
    EXPECT_EQ(result.error().text, "regex: match limit exceeded");
    EXPECT_FALSE(tight.find_all(subject).has_value());
    EXPECT_FALSE(tight.count(subject).has_value());
    EXPECT_FALSE(tight.captures(subject).has_value());
    // The same pattern within its budget answers normally.
    EXPECT_EQ(tight.is_match("aaa"), true);
}

TEST(RegexTest, InvalidUtf8SubjectIsReported) {
    const Regex re = compiled("b");
    // A byte that never occurs in UTF-8, a three-byte sequence cut short, and an encoded
    // surrogate. Each subject also contains a valid "b", yet find_all returns the error rather
    // than the matches it could have found.
    for (std::string_view subject : {"a\xFF b", "ab\xE2\x82", "\xED\xA0\x80 b"}) {
        auto result = re.find_all(subject);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, RegexError::Kind::invalid_utf8);
        EXPECT_TRUE(result.error().text.starts_with("regex: subject is not valid UTF-8"));
    }
    // A default string_view has a null data pointer; it must act as an empty subject, not as an
    // error.
    EXPECT_EQ(re.is_match(std::string_view{}), false);
}

TEST(RegexTest, LazyPatternCompilesOnceAndIsSharedAcrossThreads) {
    static const LazyRegex rate_limit_re{
        "rate-limit regex",
        R"((?i)(\b429\b|too many requests|превышен лимит запросов|лимит запросов (?:превышен|исчерпан|достигнут)))"};
    std::vector<std::jthread> threads;
    std::vector<const Regex*> seen(8);
    std::vector<int> hits(8);
    // Both vectors have their full size before the threads start, and each thread writes only its
    // own element, so no lock is needed.
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            seen[t] = &rate_limit_re.get();
            for (int i = 0; i < 200; ++i) {
                if (rate_limit_re->is_match("Ошибка: ЛИМИТ ЗАПРОСОВ ИСЧЕРПАН").value_or(false)) ++hits[t];
            }
        });
    }
    // Destroying the jthreads joins them, so the results are complete before they are read below.
    threads.clear();
    for (std::size_t t = 0; t < seen.size(); ++t) {
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_EQ(hits[t], 200);
    }
    EXPECT_EQ(rate_limit_re.name(), "rate-limit regex");
}

TEST(RegexDeathTest, LazyPatternThatDoesNotCompileEndsTheProcess) {
    static const LazyRegex broken{"abs_path_re", "(?m)(/[a-z"};
    // EXPECT_DEATH runs the call in a child process and matches its stderr, so the test process
    // itself survives the failed compile.
    EXPECT_DEATH((void)broken.get(), "fatal: abs_path_re compiles");
}

}  // namespace
}  // namespace kivo_core::util
