// The README's table of environment variables against the variables the code reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/util/regex.h"
#include "core/util/text.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kivo_core::util::Regex;

const fs::path kSource = KIVO_SOURCE_DIR;

std::optional<Regex> compiled(std::string_view pattern) {
    auto re = Regex::compile(pattern);
    if (!re) {
        ADD_FAILURE() << pattern << ": " << re.error().text;
        return std::nullopt;
    }
    return std::move(*re);
}

// Every group 1 of `pattern` in `text`.
std::vector<std::string> matches(std::string_view pattern, std::string_view text) {
    std::vector<std::string> out;
    auto re = compiled(pattern);
    if (!re) return out;
    auto found = re->captures_all(text);
    EXPECT_TRUE(found) << pattern;
    if (!found) return out;
    for (const auto& c : *found) {
        if (auto g = c.group(1)) out.emplace_back(g->text);
    }
    return out;
}

// A name the environment may hold, quoted.
constexpr std::string_view kQuotedName = R"re("([A-Za-z_][A-Za-z0-9_]*)")re";

// The environment variables a source text reads, the way this code base reads them:
// - a literal name handed to a function whose name says it reads the environment
//   (getenv, env_text, env_var, an EnvLookup called `env`, ...) or to the lookup of a
//   settings helper (`switch_on(env, "NAME")`);
// - the files a verification setting names (`verify_home_file("NAME", ...)`);
// - every name with the project's own prefix, wherever it is written;
// - the names of a list, written in place or as a named array, that a loop walks while it
//   hands each name to an environment reader.
std::set<std::string> names_read(std::string_view text) {
    constexpr std::string_view kReader = R"re(\b(?!set|unset|put)\w*env\w*)re";
    std::set<std::string> names;
    const std::string direct = std::string(kReader) + R"re(\s*\(\s*)re" + std::string(kQuotedName);
    const std::string looked_up = R"re(\(\s*env\s*,\s*)re" + std::string(kQuotedName);
    const std::string files = R"re(verify_home_file\(\s*)re" + std::string(kQuotedName);
    for (const std::string& pattern :
         {direct, looked_up, files, std::string(R"re("(KIVO_[A-Z0-9_]+)")re")}) {
        for (auto& name : matches(pattern, text)) names.insert(std::move(name));
    }
    auto loops = compiled(
        R"re(for \((?:const char\*|std::string_view|const auto&|auto) (\w+) : (\{[^}]*\}|k\w+)\)\s*\{?([^;]*;))re");
    if (!loops) return names;
    auto found = loops->captures_all(text);
    EXPECT_TRUE(found);
    if (!found) return names;
    for (const auto& loop : *found) {
        const std::string var(loop.group(1)->text);
        const std::string body(loop.group(3)->text);
        auto reader = compiled(std::string(kReader) + R"re(\([^;]*\b)re" + var + R"re(\b)re");
        if (!reader) continue;
        auto reads = reader->is_match(body);
        if (!reads || !*reads) continue;
        std::string list(loop.group(2)->text);
        if (!list.starts_with("{")) {
            const auto defined =
                matches(R"re(\b)re" + list + R"re(\b\s*(?:=\s*)?(\{[^}]*\}))re", text);
            EXPECT_FALSE(defined.empty()) << "the list " << list << " is not defined beside its loop";
            if (defined.empty()) continue;
            list = defined.front();
        }
        for (auto& name : matches(kQuotedName, list)) names.insert(std::move(name));
    }
    return names;
}

// The names written in backticks in the first column of the README's Configuration table,
// in lower case: the proxy variables are read in both cases.
std::set<std::string> names_in_readme() {
    const std::string readme = kivo_test::read_text_file((kSource / "README.md").string());
    const auto start = readme.find("\n## Configuration\n");
    EXPECT_NE(start, std::string::npos);
    if (start == std::string::npos) return {};
    const auto end = readme.find("\n## ", start + 1);
    const std::string section = readme.substr(start, end - start);
    std::set<std::string> names;
    for (const auto& cell : matches(R"re((?m)^\|([^|]*)\|)re", section)) {
        for (const auto& name : matches("`([A-Za-z_][A-Za-z0-9_]*)`", cell)) {
            names.insert(kivo_core::util::to_ascii_lower(name));
        }
    }
    return names;
}

TEST(ReadmeEnvironmentTable, NamesEveryVariableTheCodeReads) {
    std::map<std::string, std::set<std::string>> read;  // name → the files that read it
    for (const char* top : {"core", "daemon"}) {
        for (const auto& entry : fs::recursive_directory_iterator(kSource / top)) {
            const std::string file = entry.path().filename().string();
            if (!entry.is_regular_file() || file.ends_with("_test.cpp") ||
                file.ends_with("_fuzz.cpp") ||
                (!file.ends_with(".cpp") && !file.ends_with(".h"))) {
                continue;
            }
            const std::string text = kivo_test::read_text_file(entry.path().string());
            for (const auto& name : names_read(text)) {
                read[name].insert(fs::relative(entry.path(), kSource).string());
            }
        }
    }
    // The scan itself must see the reads it is meant to see.
    for (const char* known : {"KIVO_DAEMON_ADDR", "HOME", "LINEAR_API_KEY", "EVIDENCE_KEY_FILE",
                              "KIVO_REVIEW_ENABLED", "https_proxy", "RUSTFLAGS"}) {
        EXPECT_TRUE(read.contains(known)) << known;
    }
    const std::set<std::string> documented = names_in_readme();
    for (const auto& [name, files] : read) {
        EXPECT_TRUE(documented.contains(kivo_core::util::to_ascii_lower(name)))
            << name << " (read in " << testing::PrintToString(files)
            << ") is missing from the README's Configuration table";
    }
}

// The README says of an on/off setting that "`0`/`off`/`false`" switch it off; the code must read
// exactly those settings with the one switch reader, which takes all three words.
TEST(ReadmeEnvironmentTable, OnOffSettingsAreReadWithTheSwitchReader) {
    std::set<std::string> switched;
    for (const char* top : {"core", "daemon"}) {
        for (const auto& entry : fs::recursive_directory_iterator(kSource / top)) {
            const std::string file = entry.path().filename().string();
            if (!entry.is_regular_file() || file.ends_with("_test.cpp") ||
                !file.ends_with(".cpp")) {
                continue;
            }
            const std::string text = kivo_test::read_text_file(entry.path().string());
            for (auto& name : matches(R"re(switch_on\(\s*env\s*,\s*)re" + std::string(kQuotedName),
                                      text)) {
                switched.insert(std::move(name));
            }
        }
    }
    const std::string readme = kivo_test::read_text_file((kSource / "README.md").string());
    std::set<std::string> documented;
    for (const auto& row : matches(R"re((?m)^(\|[^\n]*`0`/`off`/`false`[^\n]*)$)re", readme)) {
        const std::string first_cell = row.substr(0, row.find('|', 1));
        for (auto& name : matches("`([A-Z_][A-Z0-9_]*)`", first_cell)) {
            documented.insert(std::move(name));
        }
    }
    EXPECT_TRUE(documented.contains("KIVO_GOAL_AUTORESUME"));
    EXPECT_EQ(switched, documented);
}

TEST(ReadmeEnvironmentTable, TheScanFindsEachWayOfReading) {
    const std::string code = R"(
        const char* a = std::getenv("ONE");
        auto b = util::env_text("TWO");
        auto c = env("THREE");
        bool d = switch_on(env, "FOUR");
        auto e = verify_home_file("FIVE", "five");
        std::string_view f = "KIVO_SIX";
        for (const char* name : {"SEVEN", "EIGHT"}) {
            auto v = util::env_text(name);
        }
        constexpr std::array<std::string_view, 2> kListed = {"NINE", "ten"};
        for (std::string_view name : kListed) {
            auto v = util::env_text(std::string(name).c_str());
        }
        ::setenv("WRITTEN", "x", 1);
        for (const char* dir : {"tmp", "locks"}) make(dir);
        std::string g = "NOT_READ";
    )";
    EXPECT_EQ(names_read(code), (std::set<std::string>{"EIGHT", "FIVE", "FOUR", "KIVO_SIX", "NINE",
                                                       "ONE", "SEVEN", "THREE", "TWO", "ten"}));
}

}  // namespace
