#include "core/engine/classifier.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/log.h"
#include "core/util/regex.h"

namespace kivo_core::engine {
namespace {

using nlohmann::json;

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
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

struct Case {
    std::string tool;
    json input;
    std::optional<std::string> root;
    ActionClass expected;
};

std::optional<std::string_view> root_of(const Case& c) {
    if (!c.root) return std::nullopt;
    return std::string_view(*c.root);
}

TEST(Classifier, CaseTable) {
    const std::optional<std::string> repo = "/work/repo";
    const std::optional<std::string> none;
    auto bash = [](std::string command) { return json{{"command", std::move(command)}}; };
    auto file = [](std::string path) { return json{{"file_path", std::move(path)}}; };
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
        {"Bash", bash("curl -H 'Authorization: Bearer x' https://api"), none, ActionClass::AuthSecrets},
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
        EXPECT_EQ(classify_action(c.tool, c.input, root_of(c)).as_str(), c.expected.as_str())
            << c.tool << " " << c.input.dump() << " root=" << c.root.value_or("<none>");
    }
}

TEST(Classifier, Labels) {
    const std::vector<std::pair<ActionClass, std::string_view>> labels = {
        {ActionClass::Unknown, "unknown"},           {ActionClass::SafeReversible, "safe-reversible"},
        {ActionClass::AskSingleOption, "ask-single-option"}, {ActionClass::DesignFork, "design-fork"},
        {ActionClass::Destructive, "destructive"},   {ActionClass::BridgeRemoval, "bridge-removal"},
        {ActionClass::AuthSecrets, "auth-secrets"},  {ActionClass::OutsideRepo, "outside-repo"},
    };
    for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(labels[i].first.code(), i);
        EXPECT_EQ(labels[i].first.as_str(), labels[i].second);
    }
}

TEST(Classifier, PatternsAreTheGivenBytes) {
    using namespace patterns;
    const std::vector<std::pair<std::string_view, std::size_t>> sizes = {
        {destructive_re, 232}, {bridge_removal_re, 259}, {auth_secrets_re, 97}, {auth_words_re, 244},
        {credential_path_re, 133}, {raw_auth_re, 131}, {design_fork_re, 122}, {option_marker_re, 30},
        {file_tool_re, 50}, {read_file_tool_re, 26}, {shell_verb_re, 93}, {abs_path_re, 66},
    };
    for (const auto& [pattern, size] : sizes) {
        EXPECT_EQ(pattern.size(), size) << pattern;
        EXPECT_TRUE(util::Regex::compile(pattern).has_value()) << pattern;
    }
}

TEST(Classifier, ClassifiedText) {
    EXPECT_EQ(classified_text("Bash", json{{"command", "ls\n  -la"}, {"timeout", 5}}), "ls\n  -la");
    EXPECT_EQ(classified_text("Bash", json::object()), "Bash {}");
    EXPECT_EQ(classified_text("Bash", json{{"command", json::array({"ls"})}}), R"(Bash {"command":["ls"]})");
    EXPECT_EQ(classified_text("bash", json{{"command", "ls"}}), R"(bash {"command":"ls"})");
    EXPECT_EQ(classified_text("Write", json{{"z", 1}, {"content", "мост\n\"x\"\t"}, {"a", nullptr}}),
              "Write {\"a\":null,\"content\":\"мост\\n\\\"x\\\"\\t\",\"z\":1}");
    EXPECT_EQ(classified_text("Glob", json("*.rs")), R"(Glob "*.rs")");
}

TEST(Classifier, NormalizeAbsPath) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"/a/./b//c/../d/", "/a/b/d"}, {"/..", "/"},        {"", "/"},         {"/", "/"},
        {"a/b", "/a/b"},               {"../../x", "/x"},   {"/a/b/../../..", "/"},
        {"/work/repo/../other/a.rs", "/work/other/a.rs"},   {"/a/.../b", "/a/.../b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_abs_path(in), out) << in;
}

TEST(Classifier, OutsideRepo) {
    // The root is normalized before comparing.
    EXPECT_FALSE(is_outside_repo("Edit /work/repo/a.rs", "/work/./repo/"));
    EXPECT_TRUE(is_outside_repo("Edit /work/repo/a.rs", "/work/repo/sub"));
    EXPECT_FALSE(is_outside_repo("Edit /work/repo/a.rs", std::nullopt));
    // Every system prefix counts for reading tools and shell lines, none for writing tools.
    for (std::string_view prefix : {"/usr", "/bin", "/sbin", "/opt/homebrew", "/Library", "/System",
                                    "/Applications", "/private/tmp", "/tmp", "/var/folders",
                                    "/dev/null"}) {
        const std::string path = std::string(prefix) + "/x";
        EXPECT_FALSE(is_outside_repo("Grep " + path, "/work/repo")) << path;
        EXPECT_FALSE(is_outside_repo("touch " + path, "/work/repo")) << path;
        EXPECT_TRUE(is_outside_repo("NotebookEdit " + path, "/work/repo")) << path;
    }
    EXPECT_FALSE(is_outside_repo("cat /dev/null/x > /dev/null", "/work/repo"));  // not a listed verb
    EXPECT_TRUE(is_outside_repo("tee /dev/nullx/y", "/work/repo"));
    // Paths after = ( : , [ ; | & < > and quotes; the first outside one decides.
    EXPECT_TRUE(is_outside_repo("git -C=/work/other/x status", "/work/repo"));
    EXPECT_TRUE(is_outside_repo("cd /work/repo/a&&cd (/etc/x)", "/work/repo"));
    EXPECT_FALSE(is_outside_repo("cd x/etc/passwd", "/work/repo"));

    // A line far longer than one search piece is searched to its end.
    const std::string inside = repeat(" /work/repo/a/b", 20000);
    EXPECT_FALSE(is_outside_repo("cp" + inside, "/work/repo"));
    EXPECT_TRUE(is_outside_repo("cp" + inside + " '/etc/passwd'", "/work/repo"));
    EXPECT_TRUE(is_outside_repo("cp" + inside + "\t/etc/passwd" + inside, "/work/repo"));
}

TEST(Classifier, AskSingleOption) {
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
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_ask_single_option(text), expected) << text;
}

TEST(Classifier, RedactedInput) {
    EXPECT_EQ(redacted_input("Bash").dump(), R"({"class":"auth-secrets","redacted":true,"tool":"Bash"})");
}

// The linear credential-path check against the pattern as written, on a case table and on
// random texts over the characters that matter to it (separators, the end set, "{",
// backslashes, case-folding look-alikes such as the Kelvin sign and long s, Unicode blanks).
TEST(Classifier, CredentialPathMatchesThePatternAsWritten) {
    auto written = util::Regex::compile(patterns::credential_path_re, {.match_limit = 1'000'000'000});
    ASSERT_TRUE(written.has_value());
    auto as_written = [&](std::string_view text) {
        auto found = written->is_match(text);
        EXPECT_TRUE(found.has_value()) << text;
        return found.value_or(false);
    };

    const std::vector<std::pair<std::string, bool>> table = {
        {"/srv/app/deploy.token", true},   {"Read {\"file_path\":\"/srv/app/deploy.token\"}", true},
        {"/Users/x/.aws/credentials", false}, {"a.key", true},  {"x a.key", false},
        {"x/a.key", true},                 {"x\\a.key", true},   {"x\\a.key{", false},
        {"x\\a.key,{", true},              {"x\\a.key,b{", true}, {"x\\a,b.key{", false},
        {"/api-token}", true},             {"/OAUTH_KEY ", true}, {"/my.passwords'", true},
        {"/my.PASSWORD\"", true},          {"/a.keys/", true},    {"/.credential\n", true},
        {"/keyfile", false},               {"/a.\u212Aey", true},  {"/a.pa\u017F\u017Fword", true},
        {"/a.key\u00A0", true},            {"/a.key\u200Bz{", false}, {"/a.key\u3000{", true},
        {"/a.key\u0085", true},            {"x/.tokenizer{", false}, {"\\\\\\" + repeat("\\", 100) + ".key", true},
    };
    for (const auto& [text, expected] : table) {
        EXPECT_EQ(as_written(text), expected) << text;
        EXPECT_EQ(credential_path_matches(text), expected) << text;
    }

    // Which characters end a component: every code point up to U+3100 (all Unicode blanks
    // lie there) in the place where only a blank lets the pattern match.
    for (char32_t c = 1; c < 0x3100; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string text = "/a.key" + utf8(c) + "{";
        ASSERT_EQ(credential_path_matches(text), as_written(text)) << "U+" << std::hex << unsigned(c);
    }

    const std::vector<std::string> alphabet = {
        "/", "\\", ",", "{", "}", ".", "-", "_", "key", "KEY", "token", "Credential", "s",
        "password", "api", "auth", "oauth", "x", " ", "\n", "\"", "'", "\u212A", "e", "y",
        "\u00A0", "\u017F", "\u2028", "й",
    };
    std::mt19937 random(20260412);
    int positives = 0;
    for (int round = 0; round < 100000; ++round) {
        std::string text;
        const auto pieces = random() % 12;
        for (std::uint32_t k = 0; k < pieces; ++k) text += alphabet[random() % alphabet.size()];
        const bool expected = as_written(text);
        positives += expected;
        ASSERT_EQ(credential_path_matches(text), expected) << text;
    }
    EXPECT_GT(positives, 1000);  // the random texts do reach both answers
}

// The possessive form of auth_words_re against the pattern as written.
TEST(Classifier, AuthWordsLinearFormMatchesThePatternAsWritten) {
    std::string written(patterns::auth_words_re);
    const std::string_view branch = "\\brotate\\s+";
    const auto at = written.find(branch);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(written.insert(at + branch.size(), "+"), patterns::auth_words_linear_re);

    auto as_written = util::Regex::compile(patterns::auth_words_re, {.match_limit = 1'000'000'000});
    auto linear = util::Regex::compile(patterns::auth_words_linear_re);
    ASSERT_TRUE(as_written.has_value() && linear.has_value());
    const std::vector<std::string> alphabet = {"rotate", " ", "\t", "\n", "key", "KEY", "keys", "x",
                                               "_", "-", "api", "secret", "\u00A0", "й", ".env", "s"};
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
    EXPECT_EQ(linear->is_match("rotate" + std::string(100, ' ') + "key").value(), true);
}

TEST(Classifier, RawAuthMatchesThePatternAsWritten) {
    auto written = util::Regex::compile(patterns::raw_auth_re, {.match_limit = 1'000'000'000});
    ASSERT_TRUE(written.has_value());
    auto as_written = [&](std::string_view text) { return written->is_match(text).value(); };

    // The reach is counted in characters, not bytes, and ends at a line feed only before the
    // blank that opens the flag.
    std::vector<std::pair<std::string, bool>> table = {
        {"curl -ux", false},           {"curl -u ", true},         {"CURL\t--USER\n", true},
        {"curl\n-u ", true},           {"curl x\n -u ", false},   {"xcurl -u ", false},
        {"curl_ -u ", false},          {"\u00E9curl -u ", false}, {"curl\u00A0-u\u2028", true},
        {"curl -user ", false},        {"curl --u ", false},       {"a curl b -u c curl -u d", true},
        {"Authorization: x", true},    {"bearer $T", true},        {"basic  (", true},
    };
    for (const std::string unit : {"x", "\u00E9", "\u3000"}) {
        for (std::size_t n : {158u, 159u, 160u, 161u}) {
            // n characters between the word and the flag's blank
            table.emplace_back("curl " + repeat(unit, n - 1) + " -u ", n <= 160);
            table.emplace_back("curl " + repeat(unit, n - 1) + " -u curl -u ", true);
        }
    }
    for (const auto& [text, expected] : table) {
        EXPECT_EQ(as_written(text), expected) << text;
        EXPECT_EQ(raw_auth_matches(text), expected) << text;
    }

    const std::vector<std::string> alphabet = {
        "curl", "CURL", "Curl", " ", "\t", "\n", "-u", "--user", "-U", "x", "_", "\u00E9",
        "\u00A0", "\u2028", "-", "u", "user", repeat("y", 60), repeat("\u0436", 50), "bearer"};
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

// Escaped JSON is backslash-rich: the pattern as written gives up on it, the check decides.
TEST(Classifier, BackslashRichTextIsDecidedNotGivenUp) {
    const std::string text = "Write {\"content\":\"" + repeat("\\\\.key", 50000) + "{\"}";
    auto written = util::Regex::compile(patterns::credential_path_re);
    ASSERT_TRUE(written.has_value());
    auto found = written->is_match(text);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind, util::RegexError::Kind::match_limit);

    std::ostringstream lines;
    log::init({.filter = "info", .color = false, .out = &lines});
    EXPECT_FALSE(credential_path_matches(text));
    EXPECT_EQ(classify_text(text, "/work/repo"), ActionClass::Unknown);
    EXPECT_EQ(classify_text(repeat("\\", 20000), std::nullopt), ActionClass::Unknown);
    log::init({.filter = "info", .color = false});
    EXPECT_EQ(lines.str(), "");
}

// A pattern that runs out of its match budget never lets the call fall below Destructive.
TEST(Classifier, MatchLimitFailsSafe) {
    const std::string text = repeat("удалx", 100000);
    std::ostringstream lines;
    log::init({.filter = "info", .color = false, .out = &lines});
    EXPECT_EQ(classify_text(text, std::nullopt), ActionClass::Destructive);
    log::init({.filter = "info", .color = false});
    const std::string logged = lines.str();
    EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
    EXPECT_NE(logged.find("pattern=bridge_removal_re"), std::string::npos) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

TEST(Classifier, InvalidUtf8IsJudgedOnItsLossyForm) {
    EXPECT_EQ(classify_text("rm -rf \xFF\xFE build", std::nullopt), ActionClass::Destructive);
    EXPECT_EQ(classify_text("ls \xC3", std::nullopt), ActionClass::Unknown);
}

}  // namespace
}  // namespace kivo_core::engine
