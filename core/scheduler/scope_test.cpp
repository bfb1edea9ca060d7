/*
 * Pins the scope rules with tables of inputs and expected results, from single patterns up to the
 * telemetry row of an issue. The first two tests work on a manifest built in memory; the last
 * writes a real one into a temporary checkout, because the pre-profile loads it from disk. A
 * failing row prints its input, so it can be found without a debugger.
 */
#include "core/scheduler/scope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/scheduler/proof_telemetry.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

verify::VerifyManifest manifest_with(bool docs, bool contract) {
    verify::VerifyManifest m{.version = 1, .suite = {{"make", "test"}}};
    if (docs) {
        m.profiles.docs_content = verify::ProfileRecipe{.include = {"docs/**", "README.md"},
                                                        .exclude = {"docs/internal/**"}};
    }
    if (contract) {
        m.profiles.contract = verify::ProfileRecipe{.include = {"agent/**", "docs/api.md"}};
    }
    return m;
}

TEST(Scope, PatternsAndPathVerdicts) {
    struct Match {
        std::string pattern;
        std::string path;
        bool matches;
    };
    const Match matches[] = {
        {"docs/**", "docs", true},
        {"docs/**", "docs/a.md", true},
        {"docs/**", "docs/x/y.md", true},
        {"docs/**", "docs/", true},
        {"docs/**", "docs2/a.md", false},
        {"docs/**", "docs-old/readme.md", false},
        {"docs/**", "doc", false},
        {"docs/**", "Docs/a.md", false},
        {"/**", "", true},
        {"/**", "/x", true},
        {"/**", "x", false},
        {"**", "**", true},
        {"**", "a", false},
        {"docs/a.md", "docs/a.md", true},
        {"docs/a.md", "./docs/a.md", false},
        {"docs/*", "docs/a", false},
    };
    for (const Match& m : matches) {
        EXPECT_EQ(scope_matches(m.pattern, m.path), m.matches) << m.pattern << " ~ " << m.path;
    }

    using P = VerifyProfile;
    struct Verdict {
        Paths paths;
        bool docs;
        bool contract;
        P verdict;
    };
    // The same path changes its verdict with the recipes present: "docs/api.md" is contract when
    // both exist, but docs-content once the contract recipe is gone. "docs/internal/x.md" is full
    // because the exclude removes it and no contract pattern picks it up.
    const Verdict verdicts[] = {
        {{}, true, true, P::full},
        {{"docs/guide.md"}, true, true, P::docs_content},
        {{"README.md", "docs"}, true, true, P::docs_content},
        {{"docs/guide.md", "src/main.cpp"}, true, true, P::full},
        {{"src/main.cpp", "agent/x"}, true, true, P::full},
        {{"docs/internal/x.md"}, true, true, P::full},
        {{"docs/api.md"}, true, true, P::contract},
        {{"docs/guide.md", "agent/prompt.md"}, true, true, P::contract},
        {{"docs/api.md"}, true, false, P::docs_content},
        {{"docs/guide.md"}, false, true, P::full},
        {{"agent/x"}, false, true, P::contract},
        {{"docs/guide.md"}, false, false, P::full},
    };
    for (const Verdict& v : verdicts) {
        EXPECT_EQ(paths_in_scope(manifest_with(v.docs, v.contract), v.paths), v.verdict)
            << testing::PrintToString(v.paths) << " docs=" << v.docs << " contract=" << v.contract;
    }
}

TEST(Scope, BacktickedTokensAndDeclaredPaths) {
    struct Tokens {
        std::string line;
        Paths tokens;
    };
    // "..x/ok" survives since only a segment that is exactly ".." counts as climbing. The escaped
    // characters check that Unicode spaces are treated like plain ones: inside a token they reject
    // it, at its ends they are trimmed off.
    const Tokens tokens[] = {
        {"Поменяй только `docs/a.md`.", {"docs/a.md"}},
        {"before `a` between `b` after", {"a", "b"}},
        {"`a b` `/abs` `../up` `x/../y` `x/..` `..x/ok` ` pad ` ``", {"..x/ok", "pad"}},
        {"`a`b`c", {"a", "c"}},
        {"`a`b", {"a"}},
        {"`a\u00a0b` `a\u2028b` `\u3000c\t`", {"c"}},
        {"no backticks", {}},
        {"", {}},
    };
    for (const Tokens& t : tokens) EXPECT_EQ(backticked_path_tokens(t.line), t.tokens) << t.line;

    const auto manifest = manifest_with(true, true);
    struct Scan {
        std::string description;
        Paths declared;
    };
    // "ТОЛЬКО" needs lowering that handles Cyrillic, not just ASCII. In the carriage-return case
    // the line naming `docs/b.md` lacks the keyword, so its token is left out although the lines
    // around it declare theirs.
    const Scan scans[] = {
        {"Поменяй ТОЛЬКО `docs/a.md`.", {"docs/a.md"}},
        {"Only `docs/a.md` and `docs/b.md` change", {"docs/a.md", "docs/b.md"}},
        {"Change `docs/a.md` and nothing else", {}},
        {"commonly `docs/c.md`", {"docs/c.md"}},
        {"only `src/x.cpp` `docs/api.md` `docs/internal/y.md` `docs/a.md`", {"docs/a.md"}},
        {"intro\r\nonly `docs/a.md`\r\nthen `docs/b.md`\r\nтолько `README.md`\r",
         {"docs/a.md", "README.md"}},
        {"only `docs/b.md`\nonly `docs/a.md` `docs/b.md`", {"docs/b.md", "docs/a.md", "docs/b.md"}},
        {"", {}},
    };
    for (const Scan& s : scans) {
        EXPECT_EQ(declared_scope_paths(manifest, s.description), s.declared) << s.description;
    }
}

// `docs_extra` lands between the docs-content keys and the next table header, so a key given there
// belongs to the docs-content recipe. It must end with a newline, or the header would join its
// line.
void write_manifest(const fs::path& checkout, const std::string& docs_extra) {
    fs::create_directories(checkout / ".kivo");
    kivo_test::write_file(checkout / ".kivo/verify.toml",
                          "version = 1\nsuite = [[\"make\", \"test\"]]\n"
                          "[profiles.docs_content]\ninclude = [\"docs/**\"]\n" +
                              docs_extra + "[profiles.contract]\ninclude = [\"docs/api.md\"]\n");
}

TEST(Scope, PreProfileOfAnIssueText) {
    kivo_test::TempDir dir;
    const fs::path checkout = dir / "repo";
    fs::create_directories(checkout);
    const auto missing = verify::load_verify_manifest(checkout);
    ASSERT_FALSE(missing.has_value());
    // This must run before the first write_manifest call, while the checkout still has no
    // manifest. The loader's own message is reused, so the test does not fix its wording.
    EXPECT_EQ(pre_profile_scope(checkout, "only `docs/a.md`"),
              DeclaredDocsScope{.reason = "verify manifest не прочитан для pre-profile: " +
                                          missing.error()});

    struct Case {
        std::string docs_extra;
        std::string description;
        DeclaredDocsScope want;
    };
    // Four tokens on two lines shrink to two paths: `docs/api.md` is also contract and drops out,
    // the repeated `docs/b.md` is merged, and sorting puts `docs/a.md` first.
    const std::string declares =
        "Правки только в `docs/b.md`\nи ещё only `docs/a.md`, `docs/b.md`, `docs/api.md`";
    // The bad model appears twice to fix the order of checks: with declared paths it decides the
    // reason and discards them, without any the missing scope is reported and the model is never
    // looked at.
    const Case cases[] = {
        {"",
         declares,
         {.reason = "явный docs-content scope: docs/a.md, docs/b.md",
          .pre_profile = VerifyProfile::docs_content,
          .paths = {"docs/a.md", "docs/b.md"}}},
        {"executor_model = \"sonnet\"\n",
         declares,
         {.reason = "явный docs-content scope: docs/a.md, docs/b.md",
          .pre_profile = VerifyProfile::docs_content,
          .paths = {"docs/a.md", "docs/b.md"},
          .executor_model = "claude-sonnet-4-6"}},
        {"executor_model = \"gpt-9\"\n",
         declares,
         {.reason = "executor_model профиля невалиден — standard/full"}},
        {"executor_model = \"gpt-9\"\n",
         "only `docs/api.md` and `src/a.cpp`",
         {.reason = "нет явного exclusive docs-content scope"}},
        {"", "", {.reason = "нет явного exclusive docs-content scope"}},
    };
    for (const Case& c : cases) {
        write_manifest(checkout, c.docs_extra);
        EXPECT_EQ(pre_profile_scope(checkout, c.description), c.want) << c.docs_extra;
    }

    // The pre-profile goes into the issue's proof telemetry, one row per issue.
    write_manifest(checkout, "");
    // ENG-0 already has a row, so declaring it again must rewrite that row in place and drop its
    // old "hit:x", while ENG-1 gets a new row at the end.
    std::vector<ProofIssueFact> telemetry{{.issue = "ENG-0", .profile = "full", .cache = "hit:x"}};
    declare_issue_scope(telemetry, "ENG-1", checkout, "only `docs/a.md`");
    declare_issue_scope(telemetry, "ENG-0", checkout, "nothing declared");
    EXPECT_EQ(
        telemetry,
        (std::vector<ProofIssueFact>{
            {"ENG-0", "full", "not_applicable", "нет явного exclusive docs-content scope"},
            {"ENG-1", "docs-content", "not_applicable", "явный docs-content scope: docs/a.md"},
        }));
}

}  // namespace
}  // namespace kivo_core::scheduler
