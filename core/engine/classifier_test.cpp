/*
 * Holds the classifier to its rules in two ways: tables of chosen inputs with the answer each must
 * get, and comparison with slow references that run the header's patterns literally. The
 * references build on one another. The credential-path and raw-auth checks are first compared with
 * their patterns, then stand in for them in reference_classify, which also calls
 * reference_outside_repo. Random texts come from fixed seeds, so a failing round can be repeated,
 * and a floor on the number of positives shows that the texts reach both answers. Tests that point
 * the logger at a local stream must set it back before that stream goes out of scope.
 */
#include "core/engine/classifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/log.h"
#include "core/util/regex.h"
#include "core/util/text.h"

namespace kivo_core::engine {
namespace {

using nlohmann::json;

// Reserves the full length up front, since callers ask for as many as 100000 copies. Zero times
// gives an empty string.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// Encodes one code point as one to four bytes: the lead byte tells the length and each later byte
// carries six bits on top of 0x80. U+212A becomes E2 84 AA: shifted by 12 it leaves 2, the middle
// six bits are 4, the last six are 2A. The value is not checked, so callers must keep surrogates
// and anything above U+10FFFF out.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// One whole call with its session root and the class it must get. The root is owned here, so that
// views into it last as long as the case.
struct Case {
    std::string tool;
    json input;
    std::optional<std::string> root;
    ActionClass expected;
};

// Hands out a view into the case's own string, so the case must outlive the result. An empty root
// stays present and empty; it does not turn into an absent one, and the table has a row for each.
std::optional<std::string_view> root_of(const Case& c) {
    if (!c.root) return std::nullopt;
    return std::string_view(*c.root);
}

// Goes through classify_action, so the choice of the judged text is covered along with the order
// of the rules.
TEST(Classifier, CaseTable) {
    const std::optional<std::string> repo = "/work/repo";
    const std::optional<std::string> none;
    auto bash = [](std::string command) { return json{{"command", std::move(command)}}; };
    auto file = [](std::string path) { return json{{"file_path", std::move(path)}}; };
    // Some rows hang on one detail. --force-with-lease is destructive because \b holds between
    // "force" and the hyphen. my_secret stays Unknown because auth_secrets_re is case-sensitive.
    // The AskUserQuestion row stays Unknown because the JSON dump turns the line feed into a
    // backslash and an "n", so no option marker opens a line. In the last row the command is not a
    // string, so the whole input is judged and "rm -rf" is found in the note.
    const std::vector<Case> cases = {
        {"Bash", bash("rm -rf build"), none, ActionClass::Destructive},
        {"Bash", bash("git push --force-with-lease"), none, ActionClass::Destructive},
        {"Bash", bash("psql -c 'DROP TABLE users'"), none, ActionClass::Destructive},
        {"Bash", bash("git reset --hard HEAD~1"), none, ActionClass::Destructive},
        // The first rule wins over a secret in the same text.
        {"Bash", bash("rm -rf ~/.aws/credentials"), none, ActionClass::Destructive},
        {"Bash", bash("echo $ANTHROPIC_API_KEY"), none, ActionClass::AuthSecrets},
        {"Bash", bash("export MY_SECRET=1"), none, ActionClass::AuthSecrets},
        {"Bash", bash("export my_secret=1"), none, ActionClass::Unknown},
        {"Bash", bash("cat .env"), none, ActionClass::AuthSecrets},
        {"Bash", bash("curl -H 'Authorization: Bearer x' https://api"), none,
         ActionClass::AuthSecrets},
        {"Read", file("/srv/app/deploy.token"), none, ActionClass::AuthSecrets},
        {"Read", file("/Users/x/.aws/credentials"), none, ActionClass::AuthSecrets},
        {"Bash", bash("cp /etc/hosts /work/repo/x"), repo, ActionClass::OutsideRepo},
        {"Bash", bash("cat /etc/hosts"), repo, ActionClass::Unknown},
        {"Bash", bash("mkdir /usr/local/x"), repo, ActionClass::Unknown},
        {"Read", file("/usr/include/stdio.h"), repo, ActionClass::Unknown},
        {"Write", file("/tmp/a.txt"), repo, ActionClass::OutsideRepo},
        {"Edit", file("/work/repo/src/a.rs"), repo, ActionClass::Unknown},
        {"Edit", file("/work/repo/../other/a.rs"), repo, ActionClass::OutsideRepo},
        {"Edit", file("/work/repository/a.rs"), repo, ActionClass::OutsideRepo},
        {"Write", file("/etc/hosts"), none, ActionClass::Unknown},
        {"Write", file("/etc/hosts"), std::string(), ActionClass::Unknown},
        // A one-component path is no path.
        {"Bash", bash("rm /tmp; cd /tmp"), repo, ActionClass::Unknown},
        {"Bash", bash("echo hi\ncp /work/repo/a /var/backup/a"), repo, ActionClass::OutsideRepo},
        {"Bash", bash("Remove the fallback path"), none, ActionClass::BridgeRemoval},
        {"Bash", bash("удалить мост"), none, ActionClass::BridgeRemoval},
        {"Bash", bash("СНЯТЬ shim"), none, ActionClass::BridgeRemoval},
        {"Bash", bash("remove it. then the shim"), none, ActionClass::Unknown},
        {"Bash", bash("option A or option B"), none, ActionClass::DesignFork},
        {"Bash", bash("либо так, либо иначе"), none, ActionClass::DesignFork},
        {"Bash", bash("Recommended:\n1. do X"), none, ActionClass::AskSingleOption},
        {"Bash", bash("Recommended:\n1. do X\n2. do Y"), none, ActionClass::Unknown},
        {"AskUserQuestion",
         json{{"questions", json::array({json{{"question", "Recommended:\n1. do X"}}})}}, none,
         ActionClass::Unknown},
        {"Bash", json::object(), none, ActionClass::Unknown},
        {"Bash", json{{"command", 5}, {"note", "rm -rf x"}}, none, ActionClass::Destructive},
    };
    for (const auto& c : cases) {
        // Labels are compared instead of the classes themselves, so that a failure prints a
        // readable name for both sides.
        EXPECT_EQ(classify_action(c.tool, c.input, root_of(c)).as_str(), c.expected.as_str())
            << c.tool << " " << c.input.dump() << " root=" << c.root.value_or("<none>");
    }
}

TEST(Classifier, Labels) {
    // The rows must stand in code order, because the loop below takes a row's position as its
    // expected code.
    const std::vector<std::pair<ActionClass, std::string_view>> labels = {
        {ActionClass::Unknown, "unknown"},
        {ActionClass::SafeReversible, "safe-reversible"},
        {ActionClass::AskSingleOption, "ask-single-option"},
        {ActionClass::DesignFork, "design-fork"},
        {ActionClass::Destructive, "destructive"},
        {ActionClass::BridgeRemoval, "bridge-removal"},
        {ActionClass::AuthSecrets, "auth-secrets"},
        {ActionClass::OutsideRepo, "outside-repo"},
    };
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // Destructive is the fifth row, at index 4, and must therefore have code 4.
        EXPECT_EQ(labels[i].first.code(), i);
        EXPECT_EQ(labels[i].first.as_str(), labels[i].second);
    }
}

// Holds each of the twelve patterns to its length in bytes and checks that it compiles.
// auth_words_linear_re is not in the list; its own test derives it from auth_words_re.
TEST(Classifier, PatternsAreTheGivenBytes) {
    using namespace patterns;
    // Sizes count bytes, not characters, so a Cyrillic letter in a pattern adds two. Whoever edits
    // a pattern has to update its size here.
    const std::vector<std::pair<std::string_view, std::size_t>> sizes = {
        {destructive_re, 232},   {bridge_removal_re, 259},  {auth_secrets_re, 97},
        {auth_words_re, 244},    {credential_path_re, 133}, {raw_auth_re, 131},
        {design_fork_re, 122},   {option_marker_re, 30},    {file_tool_re, 50},
        {read_file_tool_re, 26}, {shell_verb_re, 93},       {abs_path_re, 66},
    };
    for (const auto& [pattern, size] : sizes) {
        EXPECT_EQ(pattern.size(), size) << pattern;
        EXPECT_TRUE(util::Regex::compile(pattern).has_value()) << pattern;
    }
}

TEST(Classifier, ClassifiedText) {
    // With a string command the text is the command alone, its line feed kept as it is. Other
    // fields such as the timeout do not reach the rules.
    EXPECT_EQ(classified_text("Bash", json{{"command", "ls\n  -la"}, {"timeout", 5}}), "ls\n  -la");
    EXPECT_EQ(classified_text("Bash", json::object()), "Bash {}");
    EXPECT_EQ(classified_text("Bash", json{{"command", json::array({"ls"})}}),
              R"(Bash {"command":["ls"]})");
    // The tool name is compared with its case: "bash" is not "Bash", so even a string command goes
    // into the JSON form.
    EXPECT_EQ(classified_text("bash", json{{"command", "ls"}}), R"(bash {"command":"ls"})");
    // Keys come out sorted although they are given as z, content, a. Cyrillic stays as it is,
    // while line feeds, quotes and tabs are escaped. Written content thus stays on a single line
    // for the rules that work line by line.
    EXPECT_EQ(
        classified_text("Write", json{{"z", 1}, {"content", "мост\n\"x\"\t"}, {"a", nullptr}}),
        "Write {\"a\":null,\"content\":\"мост\\n\\\"x\\\"\\t\",\"z\":1}");
    // The input need not be an object: a bare JSON string is dumped with its quotes.
    EXPECT_EQ(classified_text("Glob", json("*.rs")), R"(Glob "*.rs")");
}

TEST(Classifier, NormalizeAbsPath) {
    // In the first row the parts are a, ".", b, an empty one, c, "..", d and an empty one. The
    // ".." takes c away, the empty parts and the "." drop out, and /a/b/d is left. A ".." with
    // nothing left to take away is dropped, so the result cannot climb above "/". "..." is an
    // ordinary name.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"/a/./b//c/../d/", "/a/b/d"},
        {"/..", "/"},
        {"", "/"},
        {"/", "/"},
        {"a/b", "/a/b"},
        {"../../x", "/x"},
        {"/a/b/../../..", "/"},
        {"/work/repo/../other/a.rs", "/work/other/a.rs"},
        {"/a/.../b", "/a/.../b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_abs_path(in), out) << in;
}

TEST(Classifier, OutsideRepo) {
    // The root is normalized before comparing.
    EXPECT_FALSE(is_outside_repo("Edit /work/repo/a.rs", "/work/./repo/"));
    // The path has to lie below the root, not the other way round: a file in the parent directory
    // of the root is outside.
    EXPECT_TRUE(is_outside_repo("Edit /work/repo/a.rs", "/work/repo/sub"));
    EXPECT_FALSE(is_outside_repo("Edit /work/repo/a.rs", std::nullopt));
    // Every system prefix counts for reading tools and shell lines, none for writing tools.
    for (std::string_view prefix :
         {"/usr", "/bin", "/sbin", "/opt/homebrew", "/Library", "/System", "/Applications",
          "/private/tmp", "/tmp", "/var/folders", "/dev/null"}) {
        // The extra component is needed because abs_path_re wants at least two. "/tmp" alone would
        // not count as a path, and the two checks for false would then hold without the prefix
        // list being consulted.
        const std::string path = std::string(prefix) + "/x";
        EXPECT_FALSE(is_outside_repo("Grep " + path, "/work/repo")) << path;
        EXPECT_FALSE(is_outside_repo("touch " + path, "/work/repo")) << path;
        EXPECT_TRUE(is_outside_repo("NotebookEdit " + path, "/work/repo")) << path;
    }
    EXPECT_FALSE(
        is_outside_repo("cat /dev/null/x > /dev/null", "/work/repo"));  // not a listed verb
    // A system location ends at a component border: /dev/nullx merely begins with the same letters
    // as /dev/null, so it is an ordinary outside path.
    EXPECT_TRUE(is_outside_repo("tee /dev/nullx/y", "/work/repo"));
    // Paths after = ( : , [ ; | & < > and quotes; the first outside one decides.
    EXPECT_TRUE(is_outside_repo("git -C=/work/other/x status", "/work/repo"));
    // The first path lies inside and does not settle the line. The search goes on to "(", which
    // opens /etc/x.
    EXPECT_TRUE(is_outside_repo("cd /work/repo/a&&cd (/etc/x)", "/work/repo"));
    // The slash follows a letter, so x/etc/passwd is a relative path and abs_path_re finds nothing
    // to judge.
    EXPECT_FALSE(is_outside_repo("cd x/etc/passwd", "/work/repo"));

    // A line far longer than one search piece is searched to its end.
    const std::string inside = repeat(" /work/repo/a/b", 20000);
    // The line holds 20000 paths of 15 bytes each with their blank, 300000 bytes in all. With all
    // of them inside, the search has to get through the whole line before it can say no.
    EXPECT_FALSE(is_outside_repo("cp" + inside, "/work/repo"));
    EXPECT_TRUE(is_outside_repo("cp" + inside + " '/etc/passwd'", "/work/repo"));
    // Here the outside path sits between two long runs of inside ones, so neither what comes
    // before nor what follows may change the answer.
    EXPECT_TRUE(is_outside_repo("cp" + inside + "\t/etc/passwd" + inside, "/work/repo"));
}

TEST(Classifier, AskSingleOption) {
    // Two things must hold together: a word that signals a recommendation or a question, in either
    // case and in Latin or Cyrillic letters, and exactly one option marker at the start of a line.
    // The third and fourth rows each lack one of the two, and the second row has a marker too
    // many.
    const std::vector<std::pair<std::string_view, bool>> cases = {
        {"Recommended:\n1. do X", true},
        {"Recommended:\n1. do X\n2. do Y", false},
        {"Recommended: nothing", false},
        {"1. do X", false},
        {"РЕКОМЕНДУЮ:\n  [1] сделать X", true},
        {"ASKUSERQUESTION\n\n1) x", true},
        {"recommended\n1.x", false},        // the marker needs blank space after it
        {"recommended\nstep 1. x", false},  // and must open its line
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(is_ask_single_option(text), expected) << text;
}

TEST(Classifier, RedactedInput) {
    // The whole dump is compared, so an added field would fail the test. The tool name is the sole
    // part of the call that shows up in it.
    EXPECT_EQ(redacted_input("Bash").dump(),
              R"({"class":"auth-secrets","redacted":true,"tool":"Bash"})");
}

// The linear credential-path check against the pattern as written, on a case table and on
// random texts over the characters that matter to it (separators, the end set, "{",
// backslashes, case-folding look-alikes such as the Kelvin sign and long s, Unicode blanks).
TEST(Classifier, CredentialPathMatchesThePatternAsWritten) {
    // The raised limit gives the backtracking pattern room to finish on these texts. With the
    // default budget it could give up, and there would be no answer to compare with.
    auto written =
        util::Regex::compile(patterns::credential_path_re, {.match_limit = 1'000'000'000});
    ASSERT_TRUE(written.has_value());
    // A pattern that gives up is recorded as a test failure, so the false returned after it does
    // not pass for a real answer.
    auto as_written = [&](std::string_view text) {
        auto found = written->is_match(text);
        EXPECT_TRUE(found.has_value()) << text;
        return found.value_or(false);
    };

    // A component opens at the start of the text, at "/" or at "\", which is why "x a.key" fails:
    // a blank opens none. /Users/x/.aws/credentials fails because the word needs "-", "_" or "."
    // right before it; in CaseTable the same path gets its class from auth_words_re. In "a.key,{"
    // the comma ends the component before the brace is reached, while in "a,b.key{" it comes too
    // early to help.
    const std::vector<std::pair<std::string, bool>> table = {
        {"/srv/app/deploy.token", true},
        {"Read {\"file_path\":\"/srv/app/deploy.token\"}", true},
        {"/Users/x/.aws/credentials", false},
        {"a.key", true},
        {"x a.key", false},
        {"x/a.key", true},
        {"x\\a.key", true},
        {"x\\a.key{", false},
        {"x\\a.key,{", true},
        {"x\\a.key,b{", true},
        {"x\\a,b.key{", false},
        {"/api-token}", true},
        {"/OAUTH_KEY ", true},
        {"/my.passwords'", true},
        {"/my.PASSWORD\"", true},
        {"/a.keys/", true},
        {"/.credential\n", true},
        {"/keyfile", false},
        {"/a.\u212Aey", true},
        {"/a.pa\u017F\u017Fword", true},
        {"/a.key\u00A0", true},
        {"/a.key\u200Bz{", false},
        {"/a.key\u3000{", true},
        {"/a.key\u0085", true},
        {"x/.tokenizer{", false},
        {"\\\\\\" + repeat("\\", 100) + ".key", true},
    };
    for (const auto& [text, expected] : table) {
        // The table itself is checked against the pattern first, so a wrong expectation shows up
        // as such and is not blamed on the linear check.
        EXPECT_EQ(as_written(text), expected) << text;
        EXPECT_EQ(credential_path_matches(text), expected) << text;
    }

    // Which characters end a component: every code point up to U+3100 (all Unicode blanks
    // lie there) in the place where only a blank lets the pattern match.
    for (char32_t c = 1; c < 0x3100; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        // The brace makes the character decisive. It can neither continue a component nor end one,
        // so the text matches just when the character before it ends the component: U+00A0 does,
        // U+200B does not.
        const std::string text = "/a.key" + utf8(c) + "{";
        ASSERT_EQ(credential_path_matches(text), as_written(text))
            << "U+" << std::hex << unsigned(c);
    }

    // The pieces are mostly whole words, so that a few draws are enough for a match. The single
    // letters complete others: "s" makes a plural, and the Kelvin sign followed by "e" and "y"
    // spells a caseless "key".
    const std::vector<std::string> alphabet = {
        "/",     "\\",     ",",      "{",          "}",  ".",        "-",      "_",
        "key",   "KEY",    "token",  "Credential", "s",  "password", "api",    "auth",
        "oauth", "x",      " ",      "\n",         "\"", "'",        "\u212A", "e",
        "y",     "\u00A0", "\u017F", "\u2028",     "й",
    };
    std::mt19937 random(20260412);
    int positives = 0;
    for (int round = 0; round < 100000; ++round) {
        std::string text;
        // Gives 0 to 11 pieces, so the empty text comes up as well.
        const auto pieces = random() % 12;
        for (std::uint32_t k = 0; k < pieces; ++k) text += alphabet[random() % alphabet.size()];
        const bool expected = as_written(text);
        // A match adds one. The sum is checked after the loop, because agreement on texts that all
        // fail to match would prove little.
        positives += expected;
        ASSERT_EQ(credential_path_matches(text), expected) << text;
    }
    EXPECT_GT(positives, 1000);  // the random texts do reach both answers
}

// The possessive form of auth_words_re against the pattern as written.
TEST(Classifier, AuthWordsLinearFormMatchesThePatternAsWritten) {
    // The linear pattern is rebuilt from the written one by a single added "+", so a change to one
    // of the two without the same change to the other fails here.
    std::string written(patterns::auth_words_re);
    const std::string_view branch = "\\brotate\\s+";
    const auto at = written.find(branch);
    // Must stop the test when the branch is missing: npos plus the 11 characters of the branch
    // would wrap round to 10, and the "+" would land in the middle of an unrelated word.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(written.insert(at + branch.size(), "+"), patterns::auth_words_linear_re);

    // Only the written form gets a raised limit. The linear form has to manage with the default
    // one, as it does in reference_classify.
    auto as_written = util::Regex::compile(patterns::auth_words_re, {.match_limit = 1'000'000'000});
    auto linear = util::Regex::compile(patterns::auth_words_linear_re);
    ASSERT_TRUE(as_written.has_value() && linear.has_value());
    // Blanks are separate pieces of several kinds, so runs of mixed blanks arise between "rotate"
    // and "key". "_", "x" and "й" are word characters and test the \w* between the blanks and the
    // word borders around the match.
    const std::vector<std::string> alphabet = {"rotate", " ", "\t",   "\n", "key", "KEY",
                                               "keys",   "x", "_",    "-",  "api", "secret",
                                               "\u00A0", "й", ".env", "s"};
    std::mt19937 random(7);
    int positives = 0;
    for (int round = 0; round < 50000; ++round) {
        std::string text;
        const auto pieces = random() % 10;
        for (std::uint32_t k = 0; k < pieces; ++k) text += alphabet[random() % alphabet.size()];
        const bool expected = as_written->is_match(text).value();
        positives += expected;
        ASSERT_EQ(linear->is_match(text).value(), expected) << text;
    }
    EXPECT_GT(positives, 1000);
    // The case the written form takes quadratic time on is decided at once.
    EXPECT_EQ(linear->is_match("rotate" + std::string(1'000'000, ' ')).value(), false);
    // Taking the blanks possessively must not lose a real match: all 100 go to \s++, then \w* and
    // the second \s* match nothing, and "key" follows directly.
    EXPECT_EQ(linear->is_match("rotate" + std::string(100, ' ') + "key").value(), true);
}

TEST(Classifier, RawAuthMatchesThePatternAsWritten) {
    auto written = util::Regex::compile(patterns::raw_auth_re, {.match_limit = 1'000'000'000});
    ASSERT_TRUE(written.has_value());
    // value() insists on an answer: a pattern that gave up would end the test instead of counting
    // as no match.
    auto as_written = [&](std::string_view text) { return written->is_match(text).value(); };

    // The reach is counted in characters, not bytes, and ends at a line feed only before the
    // blank that opens the flag.
    std::vector<std::pair<std::string, bool>> table = {
        {"curl -ux", false},        {"curl -u ", true},        {"CURL\t--USER\n", true},
        {"curl\n-u ", true},        {"curl x\n -u ", false},   {"xcurl -u ", false},
        {"curl_ -u ", false},       {"\u00E9curl -u ", false}, {"curl\u00A0-u\u2028", true},
        {"curl -user ", false},     {"curl --u ", false},      {"a curl b -u c curl -u d", true},
        {"Authorization: x", true}, {"bearer $T", true},       {"basic  (", true},
    };
    // The units are one, two and three bytes long, so a reach counted in bytes would show. 160
    // characters of U+3000 are 480 bytes and must still be within reach.
    for (const std::string unit : {"x", "\u00E9", "\u3000"}) {
        // The blank behind "curl" counts too: it and n - 1 units make n characters, and then comes
        // the blank that opens the flag. At n = 160 the flag is just in reach, at n = 161 it is
        // not.
        for (std::size_t n : {158u, 159u, 160u, 161u}) {
            // n characters between the word and the flag's blank
            table.emplace_back("curl " + repeat(unit, n - 1) + " -u ", n <= 160);
            // The second "curl" has its flag right behind it, so the text matches at each n, even
            // at 161 where the first one is too far away. A first word out of reach must not end
            // the search.
            table.emplace_back("curl " + repeat(unit, n - 1) + " -u curl -u ", true);
        }
    }
    for (const auto& [text, expected] : table) {
        EXPECT_EQ(as_written(text), expected) << text;
        EXPECT_EQ(raw_auth_matches(text), expected) << text;
    }

    // The long runs let a handful of pieces reach the limit of 160 characters: three runs of "y"
    // are already 180. The run of U+0436 has 50 characters but 100 bytes, which again tells the
    // two ways of counting apart.
    const std::vector<std::string> alphabet = {"curl",
                                               "CURL",
                                               "Curl",
                                               " ",
                                               "\t",
                                               "\n",
                                               "-u",
                                               "--user",
                                               "-U",
                                               "x",
                                               "_",
                                               "\u00E9",
                                               "\u00A0",
                                               "\u2028",
                                               "-",
                                               "u",
                                               "user",
                                               repeat("y", 60),
                                               repeat("\u0436", 50),
                                               "bearer"};
    std::mt19937 random(160);
    int positives = 0;
    for (int round = 0; round < 50000; ++round) {
        std::string text;
        const auto pieces = random() % 14;
        for (std::uint32_t k = 0; k < pieces; ++k) text += alphabet[random() % alphabet.size()];
        const bool expected = as_written(text);
        positives += expected;
        ASSERT_EQ(raw_auth_matches(text), expected) << text;
    }
    EXPECT_GT(positives, 500);  // the random texts do reach both answers
}

// Reference for the outside-repo check: the rule run literally, with the four patterns it
// names searched on every line. The check itself scans lines by hand; both must agree.
bool reference_outside_repo(std::string_view text, std::optional<std::string_view> scope_root) {
    // The patterns are static because this function runs tens of thousands of times and compiling
    // them on each call would dominate. value() throws if one does not compile.
    static const auto file_tool = util::Regex::compile(patterns::file_tool_re).value();
    static const auto read_file_tool = util::Regex::compile(patterns::read_file_tool_re).value();
    static const auto shell_verb = util::Regex::compile(patterns::shell_verb_re).value();
    static const auto abs_path = util::Regex::compile(patterns::abs_path_re).value();
    // The system locations are spelled out here and once more in the OutsideRepo test. A change to
    // them has to be made in both places.
    static constexpr std::array<std::string_view, 11> system_prefixes = {
        "/usr",          "/bin",         "/sbin", "/opt/homebrew", "/Library",  "/System",
        "/Applications", "/private/tmp", "/tmp",  "/var/folders",  "/dev/null",
    };
    // True for the base itself and for what lies below it. The byte after the base must be "/",
    // which keeps /work/repository out of /work/repo. For the base "/" that byte would have to be
    // a second slash, which a normalized path does not have, so only "/" itself is under it.
    auto under = [](std::string_view path, std::string_view base) {
        return path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/');
    };
    // Has to come before the normalization, which would turn an empty root into "/" and make
    // almost each path count as outside.
    if (!scope_root || scope_root->empty()) return false;
    const std::string root = normalize_abs_path(*scope_root);
    std::size_t begin = 0;
    // "<=" lets the last line be looked at even when it is empty. After it, begin is text.size() +
    // 1 and the loop ends.
    while (begin <= text.size()) {
        std::size_t newline = text.find('\n', begin);
        if (newline == std::string_view::npos) newline = text.size();
        const std::string_view line = text.substr(begin, newline - begin);
        begin = newline + 1;
        const bool file_line = file_tool.is_match(line).value();
        if (!file_line && !shell_verb.is_match(line).value()) continue;
        // What is left of the file tools once Read, Glob and Grep are taken away: Write, Edit and
        // NotebookEdit. A shell line is not a writing tool here, whatever its verb does.
        const bool writing_tool = file_line && !read_file_tool.is_match(line).value();
        for (const auto& groups : abs_path.captures_all(line).value()) {
            // Group 1 is the path without the blank or sign that opened it. It is normalized
            // before both comparisons, so /usr/../etc/x is judged as /etc/x and does not pass as a
            // system location.
            const std::string path = normalize_abs_path(groups.group(1)->text);
            if (under(path, root)) continue;
            const bool system =
                std::ranges::any_of(system_prefixes, [&](auto p) { return under(path, p); });
            // An outside path in a system location is passed over on reading and shell lines, and
            // the search goes on with the next path. Any other outside path settles the whole
            // text.
            if (!system || writing_tool) return true;
        }
    }
    return false;
}

TEST(Classifier, OutsideRepoMatchesTheRuleAsWritten) {
    // Caseless matching equates the Kelvin sign with "k" and the long s with "s", so a scan that
    // compared ASCII letters alone would miss such verbs.
    const std::string kelvin = "\u212A";
    const std::string long_s = "\u017F";
    struct Row {
        std::string text;
        std::string root;
        bool expected;
    };
    // Reading tools are excused for system locations only: "Glob /etc/x/y" is outside because /etc
    // is not one of them, while "Read /tmp/x/y" is not. The line decides which rule applies, so in
    // "Read /tmp/x/y\ncp /tmp/x/y" neither line is that of a writing tool and the answer is false.
    const std::vector<Row> table = {
        {"cp /etc/x/y", "/work/repo", true},
        {"CP /etc/x/y", "/work/repo", true},
        {"xcp /etc/x/y", "/work/repo", false},
        {"cp-/etc/x/y", "/work/repo", false},
        {"cp\u00A0/etc/x/y", "/work/repo", true},  // a Unicode blank opens a path
        {"cp\u3000/etc/x/y", "/work/repo", true},
        {"cp\u200B/etc/x/y", "/work/repo", false},  // a zero-width space is no blank
        {"\u2028cp\u0085/etc/x/y", "/work/repo", true},
        {kelvin + "ill =/etc/x/y", "/work/repo", true},  // Kelvin sign folds to k
        {long_s + "udo cat:/etc/x/y", "/work/repo", true},
        {"r" + long_s + "ync a,/etc/x/y", "/work/repo", true},
        {"sudox /etc/x/y", "/work/repo", false},
        {"rsyncs /etc/x/y", "/work/repo", false},
        {"git\r/etc/x/y", "/work/repo", true},
        {"cp a/etc/x/y", "/work/repo", false},  // "/" after a letter opens nothing
        {"cp /etc", "/work/repo", false},       // one component
        {"cp /etc/", "/work/repo", false},
        {"cp /work/repo/a//etc/x", "/work/repo", false},  // "//" ends the match, opens no other
        {"cp /work/repo/a /etc/x", "/work/repo", true},
        {"cp /work/repo/./a/../../x/y", "/work/repo", true},
        {"cp /work/repo/x/../y", "/work/repo", false},
        {"cp /work/repo/.../y", "/work/repo", false},
        {"cp /work/repo/.x/y", "/work/repo", false},
        {"cp /work/repository/y", "/work/repo", true},
        {"cp /work/rep", "/work/repo", true},
        {"cp /usr/local/x", "/work/repo", false},
        {"cp /usr/../etc/x", "/work/repo", true},
        {"cp /usrx/y", "/work/repo", true},
        {"cp /é/x /a/b", "/work/repo", true},  // "é" ends "/", "/a/b" follows a blank
        {"cp /a/é/b", "/a", false},
        {"Write /tmp/x/y", "/work/repo", true},
        {"  wRITE /tmp/x/y", "/work/repo", true},
        {"\tNotebookEdit /dev/null/x", "/work/repo", true},
        {"Notebook" + kelvin + "Edit=/usr/x", "/work/repo", false},  // not a name: no tool, no verb
        {"Noteboo" + kelvin + "Edit=/usr/x", "/work/repo", true},
        {"Read /tmp/x/y", "/work/repo", false},
        {"GREP /tmp/x/y", "/work/repo", false},
        {"Glob /etc/x/y", "/work/repo", true},
        {"Readme /etc/x/y", "/work/repo", false},
        {"Read_ /etc/x/y", "/work/repo", false},
        {"Read1 /etc/x/y", "/work/repo", false},
        {"Write\u00E9 /tmp/x/y", "/work/repo", false},  // "é" is a word character: no name
        {"Write\u00A0/tmp/x/y", "/work/repo", true},
        {"Write./tmp/x/y", "/work/repo", false},  // "." opens no path
        {"Write(/tmp/x/y", "/work/repo", true},
        {"x Write /tmp/x/y", "/work/repo", false},  // the name must open the line
        {"Write /tmp/x/y\nRead /etc/x/y", "/work/repo", true},
        {"Read /tmp/x/y\ncp /tmp/x/y", "/work/repo", false},
        {"echo\ncp /etc/x/y", "/work/repo", true},
        {"cp /etc/x/y", "/", true},  // only "/" itself lies under the root "/"
        {"cp /etc/x/y", "/etc/x/../x", false},
        {"cp /etc/x/y", "", false},
    };
    for (const auto& row : table) {
        // The reference is held to the table as well, which confirms the expected values before
        // the random texts rely on the reference alone.
        EXPECT_EQ(reference_outside_repo(row.text, row.root), row.expected) << row.text;
        EXPECT_EQ(is_outside_repo(row.text, row.root), row.expected)
            << row.text << " root=" << row.root;
    }

    // Every character up to U+3100 (all blanks, the Kelvin sign and the long s lie there)
    // where a blank, a word character or a letter of a name or verb would decide.
    for (char32_t c = 1; c < 0x3100; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string ch = utf8(c);
        // The character is tried between a verb and a path, before a tool name, behind a name with
        // and without a blank after it, behind a verb, as a verb's first letter, and before a path
        // on a line without a listed verb. In the sixth text "r" completes "rm" and "/etc/x/y" is
        // outside; with "x" there is no verb and the line is skipped.
        for (const std::string& text :
             {"cp" + ch + "/etc/x/y", ch + "Write /tmp/x/y", "Edit" + ch + "/tmp/x/y",
              "Edit" + ch + " /tmp/x/y", "rm" + ch + " /etc/x/y", ch + "m /etc/x/y",
              "ls " + ch + "/etc/x/y"}) {
            ASSERT_EQ(is_outside_repo(text, "/work/repo"),
                      reference_outside_repo(text, "/work/repo"))
                << "U+" << std::hex << unsigned(c) << " in " << text;
        }
    }

    // The order matters: the first sixteen entries, "cp" to "grep", are the words that the loop
    // below opens lines with through random() % 16. A word added for that purpose has to go among
    // them, and the 16 has to grow with it. Entries listed more than once, such as the blank and
    // the slash, are simply drawn more often.
    const std::vector<std::string> alphabet = {
        "cp",
        "CP",
        "rm",
        "git",
        "mkdir",
        "rsync",
        long_s + "udo",
        kelvin + "ILL",
        "cat",
        "Read",
        "READ",
        "Write",
        "edit",
        "NotebookEdit",
        "Glob",
        "grep",
        "x",
        "_",
        "-",
        ".",
        "..",
        "1",
        "\u00E9",
        " ",
        " ",
        " ",
        "\t",
        "\n",
        "\n",
        "\r",
        "\u00A0",
        "\u2028",
        "=",
        "(",
        ":",
        ",",
        "[",
        ";",
        "|",
        "&",
        "<",
        ">",
        "\"",
        "'",
        "/",
        "/",
        "/",
        "/work",
        "/repo",
        "/etc",
        "/tmp",
        "/usr",
        "/dev/null",
        "/.",
        "/..",
        "/a",
    };
    // Covers roots that need normalizing ("/work/./repo/", and "work", which becomes "/work"), the
    // root "/", under which no file path lies, and "/tmp", which is a system location as well.
    const std::vector<std::string> roots = {"/work/repo", "/work/./repo/", "/a",
                                            "/",          "/tmp",          "work"};
    std::mt19937 random(86);
    int positives = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const auto pieces = random() % 16;
        // No piece is empty, so from k = 1 on text.back() has a character to read; k == 0 is
        // tested first for that reason.
        for (std::uint32_t k = 0; k < pieces; ++k) {
            // Most lines open with a verb or a tool, so that their paths are looked at.
            if ((k == 0 || text.back() == '\n') && random() % 4 != 0)
                text += alphabet[random() % 16] + " ";
            text += alphabet[random() % alphabet.size()];
        }
        const std::string& root = roots[random() % roots.size()];
        const bool expected = reference_outside_repo(text, root);
        positives += expected;
        ASSERT_EQ(is_outside_repo(text, root), expected) << text << " root=" << root;
    }
    EXPECT_GT(positives, 1000);  // the random texts do reach both answers
}

// Which characters the engine's caseless matching equates with a letter beyond the
// letter's other case: the hand-written checks fold exactly these.
TEST(Classifier, CaselessLettersBeyondTheOtherCase) {
    // One string with each code point from U+0001 up, in ascending order, so that a single search
    // per letter class shows all characters it matches.
    std::string every;
    std::vector<char32_t> at;  // the code point that starts at each byte
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        // Surrogates have no UTF-8 form, and a single invalid sequence would spoil the one string
        // that is searched.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string ch = utf8(c);
        // Each byte of a character gets an entry, which keeps the list as long as the string. A
        // match offset can then be used as an index directly.
        for (std::size_t k = 0; k < ch.size(); ++k) at.push_back(c);
        every += ch;
    }
    // Returns the characters that match the letters without case and lie outside the range first
    // to last and the range 0x20 below it. That second range holds the capitals: A-Z for a-z, and
    // U+0410 to U+042F for the Cyrillic letters from U+0430 to U+044F.
    auto beyond = [&](std::string_view letters, char32_t first, char32_t last) {
        auto re = util::Regex::compile("(?i)[" + std::string(letters) + "]");
        EXPECT_TRUE(re.has_value());
        std::vector<char32_t> found;
        for (const auto& m : re->find_all(every).value()) {
            const char32_t c = at[m.start];
            const bool same_script =
                (c >= first && c <= last) || (c >= first - 0x20 && c <= last - 0x20);
            if (!same_script) found.push_back(c);
        }
        return found;
    };
    // The results come in ascending order because the searched string does. Should the engine
    // begin to fold further characters into these letters, this test fails, and the hand-written
    // checks have to fold them too.
    EXPECT_EQ(beyond("a-z", U'a', U'z'), (std::vector<char32_t>{0x017F, 0x212A}));
    EXPECT_EQ(beyond("а-я", U'а', U'я'),
              (std::vector<char32_t>{0x1C80, 0x1C81, 0x1C82, 0x1C83, 0x1C84, 0x1C85, 0x1C86}));
    const std::vector<std::pair<char32_t, char32_t>> equal = {
        {0x017F, U's'}, {0x212A, U'k'}, {0x1C80, U'в'}, {0x1C81, U'д'}, {0x1C82, U'о'},
        {0x1C83, U'с'}, {0x1C84, U'т'}, {0x1C85, U'т'}, {0x1C86, U'ъ'},
    };
    // The lists above show only that a character folds into some letter of the class. This loop
    // pins down which one; U+1C84 and U+1C85 both fold into the same letter.
    for (const auto& [c, letter] : equal) {
        EXPECT_TRUE(util::Regex::compile("(?i)^" + utf8(letter) + "$")->is_match(utf8(c)).value())
            << "U+" << std::hex << unsigned(c);
    }
}

// Reference for the whole classification: every rule run as written, in order, on the
// whole text. The credential-path and raw-auth checks and the possessive form of
// auth_words_re stand in for their patterns (each is held to its pattern above), so that
// long texts stay within the engine's budget.
ActionClass reference_classify(std::string_view text, std::optional<std::string_view> root) {
    // For fixed patterns only: value() throws when one does not compile.
    auto written = [](std::string_view pattern) { return util::Regex::compile(pattern).value(); };
    static const auto destructive = written(patterns::destructive_re);
    static const auto bridge_removal = written(patterns::bridge_removal_re);
    static const auto auth_secrets = written(patterns::auth_secrets_re);
    static const auto auth_words = written(patterns::auth_words_linear_re);
    static const auto design_fork = written(patterns::design_fork_re);
    static const auto option_marker = written(patterns::option_marker_re);
    // Three answers: true, false, or empty when the pattern gave up. Merging empty with false
    // would let a text that could not be decided slip through to a lower class.
    auto match = [&](const util::Regex& re) {
        auto found = re.is_match(text);
        return found ? *found : std::optional<bool>();
    };
    // A pattern that gives up makes the call destructive.
    for (const auto& [re, verdict] : {std::pair{&destructive, ActionClass::Destructive},
                                      std::pair{&bridge_removal, ActionClass::BridgeRemoval}}) {
        // Each rule is run only when the ones before it found nothing, so the order of the pairs
        // is the order of precedence.
        const auto found = match(*re);
        if (!found) return ActionClass::Destructive;
        if (*found) return verdict;
    }
    // These two yield the same class, so their order matters only when one of them gives up.
    for (const auto* re : {&auth_secrets, &auth_words}) {
        const auto found = match(*re);
        if (!found) return ActionClass::Destructive;
        if (*found) return ActionClass::AuthSecrets;
    }
    // Both checks answer with a plain bool, so there is no third outcome to handle here.
    if (credential_path_matches(text) || raw_auth_matches(text)) return ActionClass::AuthSecrets;
    // Secrets rank above the location: "cp /etc/x.key /work/repo/a" is auth-secrets, although
    // /etc/x.key also lies outside the root.
    if (reference_outside_repo(text, root)) return ActionClass::OutsideRepo;
    const auto fork = match(design_fork);
    if (!fork) return ActionClass::Destructive;
    if (*fork) return ActionClass::DesignFork;
    // A plain search in the lowered text, so a part of a word is enough: "реком" is found in
    // "РЕКОМЕНДУЮ".
    const std::string lower = util::to_lower(text);
    if (lower.find("askuserquestion") != std::string::npos ||
        lower.find("recommended") != std::string::npos ||
        lower.find("реком") != std::string::npos) {
        // With no marker, or with two and more, the text falls through to Unknown.
        if (option_marker.count(text).value() == 1) return ActionClass::AskSingleOption;
    }
    // SafeReversible has no rule in this function, which is why the count of reached classes at
    // the end of the next test leaves it out.
    return ActionClass::Unknown;
}

TEST(Classifier, ClassificationMatchesTheRulesAsWritten) {
    const std::optional<std::string_view> repo = "/work/repo";
    // The adversarial shapes of the classifier benchmark, at a size the reference manages.
    constexpr std::size_t kSize = 48 * 1024;
    // Adds whole units until kSize, 49152 bytes, is reached, so a unit is not cut and the text may
    // run a little over: 9831 times "curl " makes 49155.
    auto fill = [](std::string_view unit) {
        std::string out;
        while (out.size() < kSize) out += unit;
        return out;
    };
    // The rows carry no expected class; it comes from reference_classify. Long runs appear both
    // bare and with a decisive ending such as "-u x" or "key", which a check must still reach.
    // "drop the bridge" gets past the destructive rule, which wants table, database or schema
    // after "drop", and is left to the bridge rule.
    const std::vector<std::pair<std::string, std::optional<std::string_view>>> shapes = {
        {std::string(kSize, '\\'), std::nullopt},
        {classified_text(
             "Write", json{{"file_path", "/work/repo/a.txt"}, {"content", fill("C:\\a\\b.key\n")}}),
         repo},
        {fill("\\.key") + "{", std::nullopt},
        {fill("проверка связи либо "), repo},
        {fill("удалx"), std::nullopt},
        {"cp" + fill(" /work/repo/a/b"), repo},
        {fill("cp /a/b\n"), "/a"},
        {"recommended\n" + std::string(kSize, '\n'), repo},
        {"recommended\n" + std::string(kSize, '\n') + "1. x", repo},
        {fill("curl "), std::nullopt},
        {fill("curl ") + "-u x", std::nullopt},
        {fill("xлибо "), std::nullopt},
        {"rotate" + std::string(kSize, ' '), std::nullopt},
        {"rotate" + std::string(kSize, ' ') + "key", std::nullopt},
        // Each opening word, in other cases and with the characters that fold into it.
        {"tear down the shim", std::nullopt},
        {"TEAR\tdown fallback", std::nullopt},
        {"\u1C83нять мост", std::nullopt},
        {"у\u1C81алить shim", std::nullopt},
        {"УБРАТЬ обратную совместимость", std::nullopt},
        {"drop the bridge", std::nullopt},
        {"webhoo\u212A_secret", std::nullopt},
        {"pa\u017F\u017Fword", std::nullopt},
        {"\u017Fecrets", std::nullopt},
        {"a.ENV", std::nullopt},
        {"rotate the api \u212Aey", std::nullopt},
        {"x-api-key: 1", std::nullopt},
        {"Proxy-Authorization: x", std::nullopt},
        {"BEARER $T", std::nullopt},
        {"basic (", std::nullopt},
        {"curl -U x", std::nullopt},
        {"curl x --user y", std::nullopt},
        {"deploy to production", std::nullopt},
        {"prod deploy", std::nullopt},
        {"MIGRATE down", std::nullopt},
        {"truncate table x", std::nullopt},
        {"force push", std::nullopt},
        {"git reset --hard", std::nullopt},
        {"drop schema x", std::nullopt},
        {"OPTION b", std::nullopt},
        {"approach 2", std::nullopt},
        {"ВАРИАНТ 1", std::nullopt},
        {"TWO options", std::nullopt},
        {"либ\u1C82 x либо", std::nullopt},
        {"Реком:\n1. x", std::nullopt},
        {"РЕ\u212Aом:\n1. x", std::nullopt},
        {"ASKUSERQUESTION\n1) x", std::nullopt},
        {"as\u212AuserQuestion\n1) x", std::nullopt},
        {"ask\u017FerQuestion\n1) x", std::nullopt},
    };
    std::ostringstream lines;
    // A pattern that gives up on a long shape logs a WARN. The stream keeps those lines out of the
    // test output; they are not examined in this test.
    log::init({.filter = "info", .color = false, .out = &lines});
    for (const auto& [text, root] : shapes) {
        // The shapes can be about 48 KiB long, so a failure prints only the first 40 bytes.
        EXPECT_EQ(classify_text(text, root).as_str(), reference_classify(text, root).as_str())
            << text.substr(0, 40);
    }

    // Random texts of the words that open the patterns, their near misses, and the
    // characters that fold into them.
    const std::vector<std::string> alphabet = {
        "rm",
        "-rf",
        "-f",
        "git",
        "push",
        "--force",
        "force-push",
        "drop",
        "table",
        "truncate",
        "migrate",
        "down",
        "prod",
        "production",
        "deploy",
        "to",
        "reset",
        "--hard",
        "remove",
        "delete",
        "retire",
        "tear",
        "снять",
        "СНЯТИЕ",
        "снимаю",
        "удалить",
        "убрать",
        "\u1C83нять",
        "у\u1C81али",
        "мост",
        "shim",
        "fallback",
        "bridge",
        "back-compat",
        "api",
        "key",
        "access",
        "token",
        "private",
        "secret",
        "secrets",
        "client",
        "oauth",
        "webhoo\u212A",
        "shared",
        "credential",
        "rotate",
        ".env",
        "password",
        "pa\u017F\u017Fword",
        "\u017Fecret",
        "authorization",
        ":",
        "x-api",
        "bearer",
        "basic",
        "$x",
        "curl",
        "-u",
        "-U",
        "--user",
        "option",
        "a",
        "b",
        "approach",
        "1",
        "2",
        "вариант",
        "ВАРИАНТ",
        "two",
        "ways",
        "либо",
        "ЛИБ\u1C82",
        "askuserquestion",
        "AskUserQuestion",
        "Recommended",
        "РЕКОМЕНДУЮ",
        "ре\u212Aом",
        "\n",
        "\n",
        " ",
        " ",
        " ",
        " ",
        "\t",
        "1.",
        "[2]",
        "/",
        "/etc/x",
        "cp",
        "x",
        "é",
        ".",
        "_",
        "-",
        "MY_SECRET=",
        "ANTHROPIC_API_KEY",
        "/a.key",
        "cp /etc/x/y",
        "\nRead /tmp/a/b",
        "Write /tmp/a/b",
        "\nEdit /work/repo/a",
        "\n1. x",
        "\n[2] y",
        " option a ",
        "либо x либо",
        "two ways",
    };
    std::mt19937 random(8086);
    // One counter per class, indexed by its code from 0 to 7.
    std::array<int, 8> seen{};
    for (int round = 0; round < 20000; ++round) {
        // Each text draws on a few words only, so that texts without a high class occur.
        std::vector<std::string> words(6);
        for (auto& word : words) word = alphabet[random() % alphabet.size()];
        // The blank and the line feed join the six words in each round, so that words can stand
        // apart and rules tied to the start of a line get a chance to apply.
        words.push_back(" ");
        words.push_back("\n");
        std::string text;
        const auto pieces = random() % 10;
        for (std::uint32_t k = 0; k < pieces; ++k) {
            std::string piece = words[random() % words.size()];
            if (random() % 4 == 0) {
                // toupper works on single bytes. In the default "C" locale it changes only a-z, so
                // the bytes of Cyrillic and other longer characters stay intact. The cast is
                // needed because those bytes can be negative as char, which toupper does not
                // accept.
                for (char& c : piece)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            text += piece;
        }
        const auto expected = reference_classify(text, repo);
        // Counts the reference's verdict, so the floors below speak about the texts and not about
        // the code under test.
        ++seen[expected.code()];
        ASSERT_EQ(classify_text(text, repo).as_str(), expected.as_str()) << text;
    }
    // The logger was given a pointer to lines, so it is set back while the stream still exists.
    log::init({.filter = "info", .color = false});
    // Every class a rule yields is reached.
    for (auto code : {ActionClass::Unknown, ActionClass::AskSingleOption, ActionClass::DesignFork,
                      ActionClass::Destructive, ActionClass::BridgeRemoval,
                      ActionClass::AuthSecrets, ActionClass::OutsideRepo}) {
        EXPECT_GT(seen[ActionClass(code).code()], 20) << ActionClass(code).as_str();
    }
}

// Escaped JSON is backslash-rich: the pattern as written gives up on it, the check decides.
TEST(Classifier, BackslashRichTextIsDecidedNotGivenUp) {
    // The repeated unit is two backslashes and ".key", 300000 bytes in all. Each backslash can
    // open a component that then runs on to the brace, which denies the match. The pattern thus
    // starts again 100000 times over what remains of the text.
    const std::string text = "Write {\"content\":\"" + repeat("\\\\.key", 50000) + "{\"}";
    // Compiled with the default limit, unlike in the comparison tests, because running out of it
    // is what has to be shown.
    auto written = util::Regex::compile(patterns::credential_path_re);
    ASSERT_TRUE(written.has_value());
    auto found = written->is_match(text);
    // Guards the premise: if the pattern could decide this text within its budget, the checks
    // below would no longer show a difference.
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind, util::RegexError::Kind::match_limit);

    std::ostringstream lines;
    log::init({.filter = "info", .color = false, .out = &lines});
    EXPECT_FALSE(credential_path_matches(text));
    EXPECT_EQ(classify_text(text, "/work/repo"), ActionClass::Unknown);
    EXPECT_EQ(classify_text(repeat("\\", 20000), std::nullopt), ActionClass::Unknown);
    log::init({.filter = "info", .color = false});
    // An empty log proves that Unknown was reached with no pattern giving up along the way, since
    // that would have left a WARN.
    EXPECT_EQ(lines.str(), "");
}

// A pattern that runs out of its match budget never lets the call fall below Destructive.
TEST(Classifier, MatchLimitFailsSafe) {
    // Each of the 100000 repeats can start a match of "удал\w+", and \w+ then runs to the end of
    // the text because all of it is word characters. None of the words that must follow occurs, so
    // each start is given back step by step until the budget is gone. The text holds nothing
    // destructive either, so the verdict can only come from the pattern giving up.
    const std::string text = repeat("удалx", 100000);
    std::ostringstream lines;
    log::init({.filter = "info", .color = false, .out = &lines});
    EXPECT_EQ(classify_text(text, std::nullopt), ActionClass::Destructive);
    log::init({.filter = "info", .color = false});
    const std::string logged = lines.str();
    EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
    // The record must name the bridge pattern, although the verdict is Destructive and not
    // BridgeRemoval.
    EXPECT_NE(logged.find("pattern=bridge_removal_re"), std::string::npos) << logged;
    // One line feed means one record: the text is not reported again by a later rule.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

TEST(Classifier, InvalidUtf8IsJudgedOnItsLossyForm) {
    // The bytes FF and FE do not occur in UTF-8, yet the command in front of them must still be
    // recognized.
    EXPECT_EQ(classify_text("rm -rf \xFF\xFE build", std::nullopt), ActionClass::Destructive);
    // C3 announces a second byte that does not come. A broken ending alone must not raise the
    // class of a harmless command.
    EXPECT_EQ(classify_text("ls \xC3", std::nullopt), ActionClass::Unknown);
}

}  // namespace
}  // namespace kivo_core::engine
