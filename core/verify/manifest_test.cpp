/*
 * Pins the manifest reader's behaviour as seen by its callers: the parsed record, the exact error
 * text, and which of several problems in one manifest is reported. Texts go straight to
 * `parse_verify_manifest` in tables of cases, while the fixture writes real files and calls
 * `load_verify_manifest` to cover path prefixes, system errors and repeated reads. Results are
 * compared whole, so a refusal with the wrong wording fails just like a wrong record. The last
 * tests cover the pure helpers for path patterns, recipes and command text, which need no file.
 */
#include "core/verify/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/util/debug_text.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::verify {

// Sits in the record's own namespace, outside the anonymous one, because GoogleTest finds
// `PrintTo` by argument-dependent lookup. It prints a bare record, such as the expected side when
// a test compares against `minimal()`.
void PrintTo(const VerifyManifest& m, std::ostream* os) { *os << util::debug_text(m); }

namespace {

using Result = std::expected<VerifyManifest, std::string>;

// Wraps the text so that it converts to a `Result` without a value. An expected refusal can then
// stand in the same table column as an expected record.
Result error(std::string text) { return std::unexpected(std::move(text)); }

// The smallest record that passes validation, with `prepare`, `single_test` and both profiles left
// at their defaults. Tests copy it and change single fields, so a difference in an untouched field
// also fails the comparison.
VerifyManifest minimal() { return {.version = 1, .suite = {{"make", "test"}}}; }

// Renders either state of a result for failure messages. The "error " prefix keeps a refusal
// distinguishable from a record, and the text is quoted so that its limits are visible.
std::string shown(const Result& r) {
    return r ? util::debug_text(*r) : "error " + util::debug_quote(r.error());
}

// Each case: a manifest text and the record or the exact error text it gives.
TEST(ParseVerifyManifest, TextsGiveTheRecordOrTheFirstErrorInValidationOrder) {
    struct Case {
        std::string name;
        std::string text;
        Result want;
    };
    // Two cases share this record, one written with table headers and one with dotted keys and
    // inline tables in another key order. Both must give the same result, so neither spelling nor
    // key order may matter.
    VerifyManifest full = minimal();
    // The trailing empty word in the second command must survive: a blank word is refused as the
    // program, not as a later argument.
    full.prepare = {{"npm", "ci"}, {"make", "gen", ""}};
    full.single_test = Command{"cargo", "test", "--", "--exact", "{name}"};
    full.profiles.docs_content =
        ProfileRecipe{.include = {"docs/**", "README.md"},
                      .exclude = {"docs/api/**"},
                      .suite = {{"mdlint", "docs"}},
                      .executor_model = "haiku"};
    // Leaves `exclude`, `suite` and `executor_model` unset, which shows that a recipe may give
    // just its include patterns.
    full.profiles.contract = ProfileRecipe{.include = {"schema/**"}};
    // A profile table holding nothing but an unknown key still gives a recipe that is present and
    // empty. That differs from an absent profile, which stays `nullopt` as `docs_content` does
    // here.
    VerifyManifest empty_contract = minimal();
    empty_contract.profiles.contract = ProfileRecipe{};
    VerifyManifest later_empty_arg = minimal();
    later_empty_arg.suite = {{"sh", "-c", "", ""}};
    // The placeholder counts when it is part of a longer word, and the word is stored unexpanded.
    VerifyManifest filter_inside = minimal();
    filter_inside.single_test = Command{"go", "test", "-run", "--filter={name}-x"};

    // Several refusals carry two faults to fix the order of checks: version before suite, suite
    // before prepare, docs patterns before the docs suite, the docs recipe before the contract
    // one, and patterns before `single_test`. Swapping checks in the parser changes which message
    // users see and fails here. Type errors point at the value, not the key: in `version = "1"`
    // the key, blanks and equals sign fill ten columns, so the error names column 11. For
    // `[[profiles]]` the position is the header itself, column 1.
    const Case cases[] = {
        {"every field, headers", R"(
version = 1
prepare = [["npm", "ci"], ["make", "gen", ""]]
suite = [["make", "test"]]
single_test = ["cargo", "test", "--", "--exact", "{name}"]
[profiles.docs_content]
include = ["docs/**", "README.md"]
exclude = ["docs/api/**"]
suite = [["mdlint", "docs"]]
executor_model = "haiku"
[profiles.contract]
include = ["schema/**"]
)",
         full},
        {"every field, dotted keys and inline tables", R"(
suite = [["make", "test"]]
profiles.docs_content = { include = ["docs/**", "README.md"], exclude = ["docs/api/**"], suite = [["mdlint", "docs"]], executor_model = "haiku" }
profiles.contract.include = ["schema/**"]
single_test = ["cargo", "test", "--", "--exact", "{name}"]
prepare = [["npm", "ci"], ["make", "gen", ""]]
version = 1
)",
         full},
        {"unknown keys at every level", R"(
version = 1
suite = [["make", "test"]]
owner = { name = 3, list = [1, "x"] }
[profiles]
extra = "x"
[profiles.later]
include = 7
[profiles.contract]
comment = [[1], 2.5]
)",
         empty_contract},
        {"later empty arguments", "version = 1\nsuite = [[\"sh\", \"-c\", \"\", \"\"]]", later_empty_arg},
        {"placeholder inside a longer word",
         "version = 1\nsuite = [[\"make\", \"test\"]]\nsingle_test = [\"go\", \"test\", \"-run\", \"--filter={name}-x\"]",
         filter_inside},

        {"version 2 hides an empty suite", "version = 2\nsuite = []",
         error("незнакомая version 2 (гейт понимает 1)")},
        {"version 0", "version = 0\nsuite = [[\"make\"]]", error("незнакомая version 0 (гейт понимает 1)")},
        {"largest u32 version", "version = 4294967295\nsuite = [[\"make\"]]",
         error("незнакомая version 4294967295 (гейт понимает 1)")},
        {"version as a string", "version = \"1\"\nsuite = [[\"make\"]]",
         error("невалидный TOML: invalid type string for `version`, expected an integer in "
               "0..=4294967295, at line 1, column 11")},
        {"version as a float", "version = 1.0\nsuite = [[\"make\"]]",
         error("невалидный TOML: invalid type float for `version`, expected an integer in "
               "0..=4294967295, at line 1, column 11")},
        {"negative version", "version = -1\nsuite = [[\"make\"]]",
         error("невалидный TOML: invalid value -1 for `version`, expected an integer in "
               "0..=4294967295, at line 1, column 11")},
        {"version past u32", "version = 4294967296\nsuite = [[\"make\"]]",
         error("невалидный TOML: invalid value 4294967296 for `version`, expected an integer in "
               "0..=4294967295, at line 1, column 11")},
        {"missing version", "suite = [[\"make\"]]", error("невалидный TOML: missing field `version`")},
        {"missing suite", "version = 1", error("невалидный TOML: missing field `suite`")},
        {"empty suite", "version = 1\nsuite = []", error("suite пуст — гейту нечего гонять")},
        {"empty suite command", "version = 1\nsuite = [[\"make\"], []]", error("пустая команда в suite")},
        {"blank program", "version = 1\nsuite = [[\" \\t\\u3000\", \"x\"]]", error("пустая команда в suite")},
        {"suite of strings", "version = 1\nsuite = [\"make test\"]",
         error("невалидный TOML: invalid type string for `suite[0]`, expected a command (an array "
               "of strings), at line 2, column 10")},
        {"a number inside a command", "version = 1\nsuite = [[\"make\", 1]]",
         error("невалидный TOML: invalid type integer for `suite[0][1]`, expected a string, at "
               "line 2, column 19")},
        {"bad prepare after a bad suite", "version = 1\nprepare = [[]]\nsuite = [[\"\"]]",
         error("пустая команда в suite")},
        {"bad prepare", "version = 1\nprepare = [[\"\"]]\nsuite = [[\"make\"]]",
         error("пустая команда в prepare")},
        {"unsafe include", "version = 1\nsuite = [[\"make\"]]\nprofiles.contract.include = [\"../x\"]",
         error("небезопасный profile path-pattern \"../x\"")},
        {"quoted pattern", "version = 1\nsuite = [[\"make\"]]\nprofiles.contract.include = [\"/a\\\"\\\\\\t\\u0001\"]",
         error("небезопасный profile path-pattern \"/a\\\"\\\\\\t\\u{1}\"")},
        {"docs exclude before docs suite", R"(
version = 1
suite = [["make"]]
[profiles.docs_content]
include = ["docs/**"]
exclude = ["a/../b"]
suite = [[]]
)",
         error("небезопасный profile path-pattern \"a/../b\"")},
        {"docs suite before any contract problem", R"(
version = 1
suite = [["make"]]
[profiles.docs_content]
suite = [[" "]]
[profiles.contract]
include = ["/abs/**"]
)",
         error("пустая команда в profile suite")},
        {"contract after a passing docs recipe", R"(
version = 1
suite = [["make"]]
[profiles.docs_content]
include = ["docs/**"]
[profiles.contract]
include = ["api/**"]
exclude = ["   "]
)",
         error("небезопасный profile path-pattern \"   \"")},
        {"patterns before single_test", R"(
version = 1
suite = [["make"]]
single_test = []
profiles.contract.include = ["/abs/**"]
)",
         error("небезопасный profile path-pattern \"/abs/**\"")},
        {"empty single_test", "version = 1\nsuite = [[\"make\"]]\nsingle_test = []",
         error("single_test пуст (убери ключ или задай argv)")},
        {"blank single_test program", "version = 1\nsuite = [[\"make\"]]\nsingle_test = [\" \", \"{name}\"]",
         error("single_test пуст (убери ключ или задай argv)")},
        {"single_test without placeholder", "version = 1\nsuite = [[\"make\"]]\nsingle_test = [\"t\", \"{nam}\", \"name\"]",
         error("single_test без {name}-плейсхолдера")},
        {"single_test as one string", "version = 1\nsuite = [[\"make\"]]\nsingle_test = \"t {name}\"",
         error("невалидный TOML: invalid type string for `single_test`, expected a command (an "
               "array of strings), at line 3, column 15")},
        {"recipe in array form", "version = 1\nsuite = [[\"make\"]]\nprofiles.contract = [[\"a/**\"], []]",
         error("невалидный TOML: invalid type array for `profiles.contract`, expected a table, at "
               "line 3, column 21")},
        {"profiles as an array of tables", "version = 1\nsuite = [[\"make\"]]\n[[profiles]]\n",
         error("невалидный TOML: invalid type array for `profiles`, expected a table, at line 3, "
               "column 1")},
        {"executor model as a list", "version = 1\nsuite = [[\"make\"]]\nprofiles.docs_content.executor_model = [\"x\"]",
         error("невалидный TOML: invalid type array for `profiles.docs_content.executor_model`, "
               "expected a string, at line 3, column 40")},
    };
    for (const Case& c : cases) {
        const Result got = parse_verify_manifest(c.text);
        // Equality of two `std::expected` values requires the same state and then equal contents.
        // A non-fatal check lets the remaining rows run, with the name telling which one failed.
        EXPECT_EQ(got, c.want) << c.name << "\n got: " << shown(got) << "\nwant: " << shown(c.want);
    }
}

// The reader's own texts: only their prefix and their position are ours to fix.
TEST(ParseVerifyManifest, SyntaxErrorsAreInvalidTomlWithThePosition) {
    // In order: an unclosed array, an integer too large for 64 bits, a duplicate key, a raw
    // control byte, a byte that is not UTF-8, and a NUL. The last string is built with a length
    // because the constructor taking just a pointer would stop at the NUL. Unlike 4294967296 in
    // the table above, the 20-digit version fails in the TOML reader itself, so its wording is not
    // pinned.
    const std::string texts[] = {
        "version = 1\nsuite = [[\"make\"]\n",
        "version = 99999999999999999999\nsuite = [[\"make\"]]",
        "version = 1\nversion = 1\nsuite = [[\"make\"]]",
        "version = 1\nsuite = [[\"make\"]]\n\x01",
        "version = 1\nsuite = [[\"make\xff\"]]",
        std::string("version = 1\nsuite = [[\"make\0\"]]", 29),
    };
    for (const std::string& text : texts) {
        auto got = parse_verify_manifest(text);
        // Must be fatal: calling `error()` on a result that holds a record is undefined behaviour.
        ASSERT_FALSE(got) << util::debug_quote(text);
        EXPECT_TRUE(got.error().starts_with("невалидный TOML: ")) << got.error();
        EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
    }
}

// Nesting that the reader would follow recursively until the stack overflows.
TEST(ParseVerifyManifest, DeepNestingIsRefusedBeforeTheReaderSeesIt) {
    auto repeat = [](std::string_view piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    // The text form of `minimal()`. Keys added after it are unknown ones, so a text that is
    // accepted must still read as exactly that record.
    const std::string base = "version = 1\nsuite = [[\"make\", \"test\"]]\n";
    // Covers a header, an array-of-tables header after a byte order mark, a dotted key, and
    // mixtures. In the fourth text no single key or header is too deep, but the 501 parts of the
    // `b` header plus the 601 parts of the `c` key make 1102 levels, over the bound of 1024. The
    // last text adds 101 key parts a round, so it passes the bound by the eleventh round at the
    // latest.
    const std::string deep[] = {
        base + "[" + repeat("a.", 100000) + "a]\n",
        "\xEF\xBB\xBF[[" + repeat("a.", 100000) + "a]]\n" + base,
        base + repeat("a.", 100000) + "a = 1\n",
        base + "[x.y]\n" + repeat("a.", 600) + "a = 1\n[" + repeat("b.", 500) + "b]\n" +
            repeat("c.", 600) + "c = 1\n",
        base + "x = [\n" + repeat("{" + repeat("k.", 100) + "k = [\n", 200) + "1",
    };
    for (const std::string& text : deep) {
        auto got = parse_verify_manifest(text);
        ASSERT_FALSE(got);
        // The last text is also unterminated, so matching this prefix shows that the nesting bound
        // is reported ahead of the syntax error.
        EXPECT_TRUE(got.error().starts_with("невалидный TOML: keys and values nested deeper than 1024 levels, at line "))
            << got.error();
    }
    // Dots in strings, comments and values are not nesting; moderate depth still reads.
    const std::string shallow[] = {
        base + "note = \"" + repeat(".", 5000) + "\"\n" + "# " + repeat(".", 5000) + "\n",
        base + "floats = [" + repeat("1.5, ", 2000) + "]\n",
        base + "\"" + repeat("a.", 3000) + "\" = 1\n" + "'''\n",
        base + "[" + repeat("a.", 400) + "a]\n" + repeat("b.", 400) + "b = {" + repeat("c.", 100) + "c = 1}\n",
    };
    // The fourth text comes nearest the bound: 401 header parts, 401 key parts and 101 inside the
    // inline table make 903 key levels. The 2000 floats add breadth and decimal points, not depth.
    for (const std::string& text : shallow) {
        auto got = parse_verify_manifest(text);
        // Picks out the third text by its ending. Its quoted key of 6000 characters is one key
        // despite the dots, so the failure has to come from the string opened after it.
        if (text.ends_with("'''\n")) {
            // An unterminated multi-line string: the reader's error, not the nesting bound.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().find("nested deeper"), std::string::npos) << got.error();
        } else {
            EXPECT_EQ(got, minimal()) << shown(got);
        }
    }
}

// GoogleTest builds a new fixture object for each test, so tests get their own temporary
// directory. The `.kivo` directory is not created up front, which leaves a test free to start with
// no manifest at all.
class LoadVerifyManifest : public ::testing::Test {
protected:
    // May be called repeatedly within a test, since `create_directories` accepts a directory that
    // already exists.
    std::string write(std::string_view content) {
        std::filesystem::create_directories(tmp / ".kivo");
        kivo_test::write_file(manifest, content);
        return manifest;
    }
    // Has to stay declared before `manifest`: members are initialised in declaration order, and
    // the path below is built from this one.
    kivo_test::TempDir tmp;
    std::string manifest = tmp / ".kivo/verify.toml";
};

TEST_F(LoadVerifyManifest, ReadsTheFileOfTheCheckoutAnewOnEveryCall) {
    write("version = 1\nsuite = [[\"make\", \"test\"]]\n");
    EXPECT_EQ(load_verify_manifest(tmp.path()), minimal());
    write("version = 1\nsuite = [[\"make\", \"check\"]]\n");
    VerifyManifest changed = minimal();
    changed.suite = {{"make", "check"}};
    // The same path now holds other content, so a result cached from the first load would still
    // say `make test` and fail here.
    EXPECT_EQ(load_verify_manifest(tmp.path()), changed);
    // A trailing slash on the directory does not double the separator.
    EXPECT_EQ(load_verify_manifest(tmp.path() + "/"), changed);
}

TEST_F(LoadVerifyManifest, ReadFailuresNameThePathAndTheSystemsError) {
    // Ends the message of failures to read the file. Content failures, tested further down, carry
    // the path but not this tail.
    const std::string tail = " — цикл без verify-гейта запрещён (ADR-0008)";
    // Nothing has been written yet, so even the `.kivo` directory is absent and the error is the
    // plain "no such file" one.
    EXPECT_EQ(load_verify_manifest(tmp.path()),
              error(manifest + " не читается: No such file or directory (os error 2)" + tail));

    // Puts a directory where the file belongs, to provoke a different system error at the same
    // path.
    std::filesystem::create_directories(manifest);
    EXPECT_EQ(load_verify_manifest(tmp.path()),
              error(manifest + " не читается: Is a directory (os error 21)" + tail));
    // The directory must go before the next `write`, which needs a regular file under that name.
    std::filesystem::remove(manifest);

    // Not UTF-8: a read failure, not invalid TOML.
    write("version = 1\nsuite = [[\"make\xC3\x28\"]]\n");
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The loader reports
    // this as a read failure, whereas the parser given bad bytes directly reports invalid TOML.
    EXPECT_EQ(load_verify_manifest(tmp.path()),
              error(manifest + " не читается: stream did not contain valid UTF-8" + tail));

    // A runaway file is not read into memory whole.
    write("version = 1\nsuite = [[\"make\"]]\n#" + std::string(2 * 1024 * 1024, 'x'));
    // The 2 MiB of filler is a TOML comment after a valid manifest, so size is the sole reason for
    // refusal.
    EXPECT_EQ(load_verify_manifest(tmp.path()),
              error(manifest + " не читается: File too large (os error 27)" + tail));
}

TEST_F(LoadVerifyManifest, ContentFailuresArePrefixedWithThePath) {
    write("version = 2\nsuite = []\n");
    // Both the version and the suite are wrong here. The loader passes on the parser's first
    // error, with the path and a colon in front.
    EXPECT_EQ(load_verify_manifest(tmp.path()),
              error(manifest + ": незнакомая version 2 (гейт понимает 1)"));
    write("version = 1\n");
    EXPECT_EQ(load_verify_manifest(tmp.path()),
              error(manifest + ": невалидный TOML: missing field `suite`"));
}

TEST_F(LoadVerifyManifest, APathThatIsNotUtf8IsShownWithReplacementCharacters) {
    const std::string dir = tmp / "repo\xFF";
    std::filesystem::create_directories(dir + "/.kivo");
    kivo_test::write_file(dir + "/.kivo/verify.toml", "version = 3\nsuite = []\n");
    // The version error proves that the file was found through the raw 0xFF byte. Just the
    // displayed path has that byte replaced by U+FFFD, which keeps the message valid UTF-8.
    EXPECT_EQ(load_verify_manifest(dir),
              error(tmp.path() + "/repo\uFFFD/.kivo/verify.toml: незнакомая version 3 (гейт понимает 1)"));
}

TEST_F(LoadVerifyManifest, AFifoAtThePathDoesNotHoldTheCaller) {
    std::filesystem::create_directories(tmp / ".kivo");
    // A plain blocking open of a FIFO for reading waits until a writer appears. None ever does
    // here, so a loader that opened it that way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    // No writer: an empty text, read at once.
    EXPECT_EQ(load_verify_manifest(tmp.path()),
              error(manifest + ": невалидный TOML: missing field `version`"));
}

TEST(ProfilePatterns, UnsafeOnlyWhenBlankAbsoluteOrClimbing) {
    struct Case {
        std::string pattern;
        bool safe;
    };
    // A piece is refused when it is exactly `..` between slashes, so `a/..b` and `..a/b..` pass.
    // Backslashes do not separate pieces, and a leading blank keeps ` /x` from counting as
    // absolute. Blankness includes Unicode white space such as U+3000.
    const Case cases[] = {
        {"docs/**", true},  {"./docs/**", true}, {"a/..b", true},  {"~/x", true},
        {" /x", true},      {"a\\..\\b", true},  {"..a/b..", true}, {"**", true},
        {"", false},        {"   ", false},      {"\u3000\t", false}, {"/abs/**", false},
        {"/", false},       {"../x", false},     {"a/../b", false}, {"a/..", false},
        {"..", false},      {"a//../", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_safe_profile_pattern(c.pattern), c.safe) << util::debug_quote(c.pattern);
    }
}

TEST(ProfilePatterns, DirectoryPatternsCoverTheirTreeAndOthersOnePath) {
    struct Case {
        std::string pattern;
        std::string path;
        bool matches;
    };
    const Case cases[] = {
        {"docs/**", "docs", true},     {"docs/**", "docs/guide/a.md", true},
        {"docs/**", "docs/", true},    {"docs/**", "docs2/a.md", false},
        {"docs/**", "doc", false},     {"docs/**", "Docs/a.md", false},
        {"**", "**", true},            {"**", "a", false},
        {"*.md", "a.md", false},       {"*.md", "*.md", true},
        {"/**", "", true},             {"/**", "/x", true},
        {"/**", "x", false},           {"a/b", "a/b", true},
        {"a/b", "a/b/c", false},       {"./docs/**", "docs/a", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scope_matches(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;
    }
}

TEST(ProfilePatterns, ARecipeAdmitsWhatAnIncludeMatchesAndNoExcludeDoes) {
    // The exclude lies inside the included tree, so `docs/api/v1.md` matches both lists and the
    // exclude wins. It also removes the directory path `docs/api` itself.
    const ProfileRecipe docs{.include = {"docs/**", "README.md"}, .exclude = {"docs/api/**"}};
    EXPECT_TRUE(recipe_admits(docs, "docs/guide.md"));
    EXPECT_TRUE(recipe_admits(docs, "README.md"));
    EXPECT_FALSE(recipe_admits(docs, "docs/api/v1.md"));
    EXPECT_FALSE(recipe_admits(docs, "docs/api"));
    EXPECT_FALSE(recipe_admits(docs, "src/main.rs"));
    // A recipe without includes admits nothing, rather than everything its excludes leave over.
    const ProfileRecipe no_includes{.exclude = {"x"}};
    EXPECT_FALSE(recipe_admits(no_includes, "anything"));
    EXPECT_FALSE(recipe_admits(ProfileRecipe{}, ""));
}

TEST(DisplayCommand, WordsJoinedBySingleBlanks) {
    // Words are joined without quoting, so `a b` looks like two words and an empty word shows as a
    // double blank. The text therefore cannot be split back into the command.
    EXPECT_EQ(display_command({"cargo", "test", "--", "a b"}), "cargo test -- a b");
    EXPECT_EQ(display_command({"sh", "", "x"}), "sh  x");
    EXPECT_EQ(display_command({}), "");
}

}  // namespace
}  // namespace kivo_core::verify
