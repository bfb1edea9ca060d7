#include "core/util/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kivo_core::util {
namespace {

using Pieces = std::vector<std::string_view>;

// NBSP, EN QUAD, LINE SEPARATOR, IDEOGRAPHIC SPACE and NEL are White_Space;
// ZERO WIDTH SPACE and the BOM are not.
constexpr std::string_view kNbsp = "\u00A0";
constexpr std::string_view kNel = "\u0085";
constexpr std::string_view kLineSep = "\u2028";
constexpr std::string_view kIdeoSpace = "\u3000";
constexpr std::string_view kZwsp = "\u200B";

TEST(TextTest, WhiteSpaceIsTheUnicodeProperty) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680',
                       U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
        EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
    }
    for (char32_t c : {U'a', U'\0', U'\u200B', U'\uFEFF', U'\u180E', U'_'}) {
        EXPECT_FALSE(is_white_space(c)) << static_cast<uint32_t>(c);
    }
}

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceAtTheEnds) {
    const std::string text = std::string(kNbsp) + " \t\n" + std::string(kIdeoSpace) + "a " +
                             std::string(kNel) + "b" + std::string(kLineSep) + "\r\n" +
                             std::string(kNbsp);
    const std::string inner = "a " + std::string(kNel) + "b";
    EXPECT_EQ(trim(text), inner);
    EXPECT_EQ(trim_start(text), inner + std::string(kLineSep) + "\r\n" + std::string(kNbsp));
    EXPECT_EQ(trim_end(text), std::string(kNbsp) + " \t\n" + std::string(kIdeoSpace) + inner);
    EXPECT_EQ(trim(" \n\t "), "");
    EXPECT_EQ(trim(""), "");
    // Zero-width space is not white space and stays.
    EXPECT_EQ(trim(std::string(kZwsp) + " x"), std::string(kZwsp) + " x");
    // Invalid bytes count as ordinary characters, never read past the ends.
    EXPECT_EQ(trim(" \xE2\x80 "), "\xE2\x80");
    EXPECT_EQ(trim("\x80"), "\x80");
}

TEST(TextTest, SplitAndCollapseWhiteSpace) {
    const std::string text = "  Привет,\n\t мир" + std::string(kNbsp) + "и" + std::string(kLineSep) +
                             "всё  ";
    EXPECT_EQ(split_white_space(text), (Pieces{"Привет,", "мир", "и", "всё"}));
    EXPECT_EQ(collapse_white_space(text), "Привет, мир и всё");
    EXPECT_EQ(split_white_space(" \n "), Pieces{});
    EXPECT_EQ(collapse_white_space(""), "");
    EXPECT_EQ(collapse_white_space("one"), "one");
}

TEST(TextTest, CountsScalarValuesNotBytes) {
    EXPECT_EQ(count_chars(""), 0u);
    EXPECT_EQ(count_chars("abc"), 3u);
    EXPECT_EQ(count_chars("реком"), 5u);
    EXPECT_EQ(count_chars("😀x"), 2u);
    // e + combining acute: two scalar values.
    EXPECT_EQ(count_chars("e\u0301"), 2u);
    // Each ill-formed sequence counts as the one character it decodes to.
    EXPECT_EQ(count_chars("a\xE2\x82z"), 3u);
    EXPECT_EQ(count_chars("\xF0\x80\x80"), 3u);
}

TEST(TextTest, CutKeepsTheFirstCharactersAndMarksTheCut) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string expected;
    };
    std::string letters;
    for (int i = 0; i < 300; ++i) letters += "ж";
    std::string letters240;
    for (int i = 0; i < 240; ++i) letters240 += "ж";
    const std::vector<Case> cases = {
        {"", 3, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc…"},
        {"абвг", 3, "абв…"},
        {"😀😀", 1, "😀…"},
        {"abc", 0, "…"},
        {std::string(600, 'x'), 600, std::string(600, 'x')},
        {std::string(601, 'x'), 600, std::string(600, 'x') + "…"},
        {letters, 240, letters240 + "…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_chars(c.text, c.n), c.expected) << c.text.substr(0, 20) << " / " << c.n;
    }
    EXPECT_EQ(count_chars(cut_chars(std::string(601, 'x'), 600)), 601u);
    EXPECT_EQ(take_chars("абв", 2), "аб");
    EXPECT_EQ(take_chars("абв", 9), "абв");
}
TEST(TextTest, CompactTextCollapsesThenCuts) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"две\n   строки", 400, "две строки"},
        {std::string(401, 'x'), 400, std::string(400, 'x') + "…"},
        {std::string(400, 'x'), 400, std::string(400, 'x')},
        // The limit counts the collapsed text: four bytes of input, three characters kept whole.
        {"a \t b", 3, "a b"},
        {"  a" + std::string(kNbsp) + "bc  d ", 4, "a bc…"},
        {"абв где", 5, "абв г…"},
        {" \n\t" + std::string(kIdeoSpace), 10, ""},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compact_text(c.text, c.limit), c.expected) << c.text.substr(0, 20) << " / " << c.limit;
    }
}


TEST(TextTest, LowerCasingIsFullUnicodeInTheRootLocale) {
    EXPECT_EQ(to_lower("РЕКОМЕНДУЮ Recommended"), "рекомендую recommended");
    EXPECT_EQ(to_lower("ÀÉÎ ΣΑΣ"), "àéî σας");  // final sigma
    // Root locale: dotted capital I becomes i + combining dot, dotless I stays "i".
    EXPECT_EQ(to_lower("\u0130I"), "i\u0307i");
    EXPECT_EQ(to_lower(""), "");
    EXPECT_EQ(to_lower("AskUserQuestion"), "askuserquestion");
    // Ill-formed input still yields valid UTF-8.
    EXPECT_EQ(to_lower("A\xFF"), "a\uFFFD");

    EXPECT_EQ(to_ascii_lower("Bearer ТОКЕН Token=X"), "bearer ТОКЕН token=x");
    EXPECT_EQ(to_ascii_lower(std::string("A\0\xFFZ", 4)), std::string("a\0\xFFz", 4));
}

TEST(TextTest, LossyDecodingReplacesMaximalSubparts) {
    // The replacement counts from the Unicode standard's table of ill-formed sequences.
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const std::string r = "\uFFFD";
    const std::vector<Case> cases = {
        {"plain ascii", "plain ascii"},
        {"кириллица 😀", "кириллица 😀"},
        {"a\x80z", "a" + r + "z"},                        // lone continuation byte
        {"\xC0\xAF", r + r},                              // overlong lead never valid
        {"\xE0\x80\xAF", r + r + r},                      // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},                      // encoded surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},              // past U+10FFFF
        {"\xE2\x82", r},                                  // truncated: one maximal subpart
        {"\xF0\x9F\x98", r},                              // truncated four-byte form
        {"\xE2\x82z", r + "z"},                           // truncated, then ASCII
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "😀"},       // truncated, then whole
        {"\xFF\xFE", r + r},                              // never-valid bytes
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},  // the standard's own example
    };
    for (const auto& c : cases) {
        const std::string decoded = from_utf8_lossy(c.bytes);
        EXPECT_EQ(decoded, c.expected);
        EXPECT_TRUE(is_valid_utf8(decoded));
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected);
        // Counting agrees with decoding.
        EXPECT_EQ(count_chars(c.bytes), count_chars(decoded));
    }
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
    EXPECT_TRUE(is_valid_utf8("\uFFFD\U0010FFFF"));

    EXPECT_EQ(valid_utf8_prefix("a\x80z"), 1u);
    EXPECT_EQ(valid_utf8_prefix("\xE2\x82z"), 0u);
    EXPECT_EQ(valid_utf8_prefix("ab\xF0\x9F\x98"), 2u);
    EXPECT_EQ(valid_utf8_prefix("кириллица 😀"), std::string_view("кириллица 😀").size());
}

TEST(TextTest, ByteCutsLandOnCharacterBoundaries) {
    const std::string text = "ab\u0436\u20AC😀";  // 1,1,2,3,4 bytes: boundaries 0 1 2 4 7 11
    const std::vector<std::size_t> floors = {0, 1, 2, 2, 4, 4, 4, 7, 7, 7, 7, 11, 11};
    const std::vector<std::size_t> ceils = {0, 1, 2, 4, 4, 7, 7, 7, 11, 11, 11, 11, 11};
    for (std::size_t i = 0; i < floors.size(); ++i) {
        EXPECT_EQ(floor_char_boundary(text, i), floors[i]) << i;
        EXPECT_EQ(ceil_char_boundary(text, i), ceils[i]) << i;
    }
    EXPECT_EQ(head_bytes(text, 6), "ab\u0436");
    EXPECT_EQ(head_bytes(text, 100), text);
    EXPECT_EQ(head_bytes("", 3), "");
    EXPECT_EQ(tail_bytes(text, 6), "😀");
    EXPECT_EQ(tail_bytes(text, 7), "\u20AC😀");
    EXPECT_EQ(tail_bytes(text, 100), text);
    EXPECT_EQ(tail_bytes(text, 0), "");
    // Stray continuation bytes never move a cut outside the text.
    EXPECT_EQ(floor_char_boundary("\x80\x80\x80\x80\x80", 3), 3u);
    EXPECT_LE(ceil_char_boundary("\xE2\x82", 1), 2u);
}

TEST(TextTest, TruncateWithEllipsisKeepsTheTail) {
    const std::string text = "ab\u20ACcd";  // 7 bytes, the euro sign at 2..4
    const struct {
        std::size_t max;
        std::string want;
    } cases[] = {
        {7, text},                        // fits: unchanged, no marker
        {100, text},
        {6, "\u2026b\u20ACcd"},
        {5, "\u2026\u20ACcd"},              // cut on the euro sign's start
        {4, "\u2026cd"},                     // cut inside the euro sign moves forward
        {2, "\u2026cd"},
        {0, "\u2026"},
    };
    for (const auto& c : cases) {
        const std::string got = truncate_with_ellipsis(text, c.max);
        EXPECT_EQ(got, c.want) << c.max;
        EXPECT_LE(got.size(), c.max + kEllipsis.size()) << c.max;
    }
    EXPECT_EQ(truncate_with_ellipsis("", 0), "");
}

TEST(TextTest, RandomBytesKeepEveryHelperConsistent) {
    // Bytes drawn mostly from UTF-8 lead and continuation ranges, so both well-formed and
    // ill-formed sequences of every length appear.
    std::mt19937 rng(20240611);
    const std::vector<unsigned char> alphabet = {'a', ' ', 0x80, 0x8F, 0x9F, 0xBF, 0xC2, 0xC0, 0xD0,
                                                 0xE0, 0xE2, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        const std::size_t n = rng() % 10;
        for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(alphabet[rng() % alphabet.size()]));

        const std::string decoded = from_utf8_lossy(bytes);
        ASSERT_TRUE(is_valid_utf8(decoded));
        ASSERT_EQ(count_chars(bytes), count_chars(decoded));
        ASSERT_EQ(take_chars(bytes, count_chars(bytes)), bytes);
        const std::string_view trimmed = trim(bytes);
        ASSERT_NE(std::string_view(bytes).find(trimmed), std::string_view::npos);
        for (std::size_t i = 0; i <= bytes.size() + 1; ++i) {
            const std::size_t lo = floor_char_boundary(bytes, i);
            const std::size_t hi = ceil_char_boundary(bytes, i);
            ASSERT_LE(lo, std::min(i, bytes.size()));
            ASSERT_GE(hi, std::min(i, bytes.size()));
            ASSERT_LE(hi, bytes.size());
            ASSERT_LE(head_bytes(bytes, i).size(), i);
            ASSERT_LE(tail_bytes(bytes, i).size(), i);
        }
        // On well-formed text the boundaries are exactly the character starts.
        if (is_valid_utf8(bytes)) {
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                const bool start = (static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80;
                ASSERT_EQ(floor_char_boundary(bytes, i) == i, start) << i;
                ASSERT_EQ(ceil_char_boundary(bytes, i) == i, start) << i;
            }
        }
    }
}

}  // namespace
}  // namespace kivo_core::util
