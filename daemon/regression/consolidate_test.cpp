/*
 * Exercises batch consolidation from two sides: whole regression_consolidate calls over batches
 * laid out in temporary directories, and direct calls to the scoring, rendering and git helpers
 * with hand-built values. The refusal cases compare the error text and then look at the disk,
 * since how far the report directory got shows which check stopped the work. One case uses a real
 * git repository and follows the path through to the commit. The failing consolidations end before
 * git is called, so a plain directory can stand in for their repository.
 */
#include "daemon/regression/consolidate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/util/read_file.h"
#include "tests/support/git_repos.h"
#include "tests/support/regression_batch.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon::regression {
namespace {

namespace fs = std::filesystem;

// Fills just the fields the batch total and table need. The rest keep their defaults, which is why
// the batch table below expects scenario_success to read false.
RunScore scored(std::string run, std::uint32_t total, bool red) {
    RunScore s;
    s.run_id = std::move(run);
    s.scenario = "demo";
    s.total = total;
    s.red = red;
    return s;
}

// A batch directory that holds nothing but what each case puts there.
struct Dirs {
    // Must stay the first member: the paths below are initialized from it in declaration order.
    // They are only names, and none of the three directories exists until a case or the code under
    // test creates it.
    kivo_test::TempDir tmp;
    fs::path repo = fs::path(tmp.path()) / "repo";
    fs::path reports = fs::path(tmp.path()) / "reports";
    fs::path scenarios = fs::path(tmp.path()) / "scenarios";

    // The defaults pass the date and batch checks, so a case overrides only the value it is about.
    ConsolidateRequest request(std::string date = "2025-06-01", std::string batch = "b-1") const {
        return {.repo = repo,
                .date = std::move(date),
                .reports = reports,
                .batch = std::move(batch),
                .scenarios = scenarios,
                .narrative = std::nullopt};
    }
};

TEST(ConsolidateTest, RefusesBadDatesIdsAndCompletionFilesBeforeCreatingAnything) {
    struct Case {
        std::string date;
        std::string batch;
        std::optional<std::string> complete;  // none: no complete.json
        std::string error;
    };
    // The rows follow the order of the checks: date, batch id, complete.json, run ids.
    // "2025-13-99" passes the date check, being ten bytes of digits and hyphens, and so fails only
    // on the absent complete.json. With "ok" before "../x" the error still names "../x", because
    // all ids are checked before the first artifact is read; otherwise the absent ok.json would be
    // reported.
    const Case cases[] = {
        {"2025-1-1", "b-1", R"({"runs":["a"]})", R"(date "2025-1-1" — ожидается YYYY-MM-DD)"},
        {"2025/01/01", "b-1", R"({"runs":["a"]})", R"(date "2025/01/01" — ожидается YYYY-MM-DD)"},
        {"2025-06-011", "b-1", R"({"runs":["a"]})", R"(date "2025-06-011" — ожидается YYYY-MM-DD)"},
        {"2025-13-99", "b-1", std::nullopt,
         "batch b-1 не завершён (complete.json): No such file or directory"},
        {"2025-06-01", "a/b", R"({"runs":["a"]})", "batch id a/b — только непустой [a-z0-9-]"},
        {"2025-06-01", "..", R"({"runs":["a"]})", "batch id .. — только непустой [a-z0-9-]"},
        {"2025-06-01", "b-1", "{\"runs\": [", "complete.json: "},
        {"2025-06-01", "b-1", R"({"run": ["a"]})", "complete.json без runs"},
        {"2025-06-01", "b-1", R"({"runs": "a"})", "complete.json без runs"},
        {"2025-06-01", "b-1", R"([["a"]])", "complete.json без runs"},
        {"2025-06-01", "b-1", R"({"runs": [1, 2, null]})", "complete.json: пустой runs"},
        {"2025-06-01", "b-1", R"({"runs": []})", "complete.json: пустой runs"},
        {"2025-06-01", "b-1", R"({"runs": ["ok", "../x"]})",
         R"(run id "../x" не годится в имя файла)"},
        {"2025-06-01", "b-1", R"({"runs": [""]})", R"(run id "" не годится в имя файла)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date + " " + c.batch + " " + c.complete.value_or("(none)"));
        Dirs d;
        if (c.complete) {
            // Also where an unchecked batch of "a/b" would have looked for it.
            fs::create_directories(d.reports / c.batch);
            kivo_test::write_file(d.reports / c.batch / "complete.json", *c.complete);
        }
        auto r = regression_consolidate(d.request(c.date, c.batch));
        ASSERT_FALSE(r);
        // The broken JSON row gives only a prefix, as the parser's own wording follows it; the
        // size comparison still demands that some cause is there.
        if (c.error == "complete.json: ") {
            EXPECT_TRUE(r.error().starts_with(c.error) && r.error().size() > c.error.size())
                << r.error();
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
        // The report directory is created below the repository with its parents, so a repo path
        // that still does not exist proves the refusal came before that step.
        EXPECT_FALSE(fs::exists(d.repo));
    }
}

TEST(ConsolidateTest, ScenarioNamesFromArtifactsCannotReachOutsideTheScenarioDirectory) {
    Dirs d;
    // A valid manifest where "<scenarios>/../s.yaml" points.
    kivo_test::write_manifest(d.tmp.path(), "s");
    kivo_test::write_batch(d.reports, "b-1", R"({"runs": ["r-1"]})",
                           {kivo_test::demo_artifact("r-1", "../s")});
    auto r = regression_consolidate(d.request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "scenario id ../s — только [a-z0-9-]");
    // The report directory is made before any artifact is read, so it exists here. It is empty
    // because the scenario id is checked before the run's JSON copy is written.
    EXPECT_TRUE(fs::is_empty(d.repo / "regression/loop/reports/2025-06-01/b-1"));
}

TEST(ConsolidateTest, AReportThatCannotBeWrittenIsNamedByItsRepositoryPath) {
    Dirs d;
    kivo_test::write_manifest(d.scenarios, "demo");
    kivo_test::write_batch(d.reports, "b-1", R"({"runs": ["r-1"]})",
                           {kivo_test::demo_artifact("r-1", "demo")});
    const std::string dir = "regression/loop/reports/2025-06-01/b-1";
    // A non-empty directory under the report's name cannot be replaced by a file, which makes the
    // Markdown write fail while the JSON write before it succeeds.
    fs::create_directories(d.repo / dir / "r-1.md" / "x");
    auto r = regression_consolidate(d.request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), dir + "/r-1.md: Is a directory");
    // Reports written before the failure stay in place; nothing is rolled back.
    EXPECT_TRUE(fs::exists(d.repo / dir / "r-1.json"));
    EXPECT_FALSE(fs::exists(d.repo / dir / ".r-1.md.tmp"));
}

TEST(ConsolidateTest, SkipsRunIdsThatAreNotTextsAndCommitsTheRest) {
    kivo_test::GitRepos repos;
    const fs::path reports = fs::path(repos.dir().path()) / "reports";
    const fs::path scenarios = fs::path(repos.dir().path()) / "scenarios";
    kivo_test::write_manifest(scenarios, "demo");
    kivo_test::write_batch(
        reports, "b-1", R"({"runs": ["a", 1, "b"]})",
        {kivo_test::demo_artifact("a", "demo"), kivo_test::demo_artifact("b", "demo")});
    auto r = regression_consolidate({.repo = repos.repo(),
                                     .date = "2025-06-01",
                                     .reports = reports,
                                     .batch = "b-1",
                                     .scenarios = scenarios,
                                     .narrative = "  looks fine\n"});
    ASSERT_TRUE(r) << r.error();
    const std::string d = "regression/loop/reports/2025-06-01/b-1/";
    // Two files for each of the two text ids plus the two batch files make six; the number 1 in
    // runs adds none. The order is by bytes: "b.md" precedes "batch.json" because "." sorts before
    // "a".
    EXPECT_EQ(r->written, (std::vector<std::string>{d + "a.json", d + "a.md", d + "b.json",
                                                    d + "b.md", d + "batch.json", d + "batch.md"}));
    EXPECT_TRUE(r->committed);
    EXPECT_TRUE(kivo_core::util::read_utf8_file(fs::path(repos.repo()) / d / "batch.md", 1 << 20)
                    .value_or("")
                    .ends_with("## Аналитика (LLM narrative)\n\nlooks fine\n"));
}

TEST(ConsolidateTest, BatchTotalIsTheRoundedMeanAndAnyRedRunMakesItRed) {
    // The means are 82.5 and 81.5, and both go up. Rounding halves to even would turn the first
    // into 82.
    EXPECT_EQ(build_batch_score("b", {scored("a", 80, false), scored("b", 85, false)}).total, 83u);
    EXPECT_EQ(build_batch_score("b", {scored("a", 80, false), scored("b", 83, false)}).total, 82u);
    EXPECT_EQ(build_batch_score("b", {}).total, 0u);
    // The sum, 8589934590, does not fit in 32 bits; adding as double keeps it exact, and the mean
    // lands on the largest value the clamp lets through.
    EXPECT_EQ(
        build_batch_score("b", {scored("a", 4294967295u, false), scored("b", 4294967295u, false)})
            .total,
        4294967295u);

    EXPECT_FALSE(build_batch_score("b", {scored("a", 1, false), scored("b", 1, false)}).red);
    const BatchScore red =
        build_batch_score("b-2", {scored("a", 90, false), scored("b", 10, true)});
    EXPECT_TRUE(red.red);
    EXPECT_EQ(red.batch_id, "b-2");
    EXPECT_EQ(red.scorecard_version, 1u);
    ASSERT_EQ(red.runs.size(), 2u);
    EXPECT_EQ(red.runs[1].run_id, "b");
    // The total stays the plain mean, (90 + 10) / 2 = 50; a red run adds the mark but does not
    // lower the score.
    EXPECT_TRUE(render_batch_markdown(red, std::nullopt).contains("- score: **50** · **RED**\n"));
}

TEST(ConsolidateTest, RunMarkdownShowsFailuresUnescaped) {
    RunScore s = scored("r-1", 42, true);
    s.scenario_success = false;
    s.critical = {{"verdict-matches-expected", false, "verdict=fail, ожидание=Pass"},
                  {"no-leaks", true, "processes=Some(0)"}};
    // Each category is given as score, weight, reasons. "speed" is listed first here but rendered
    // second, since the map orders by name. The "|" inside a reason goes into the table row as it
    // is, and an empty reason list leaves an empty cell.
    s.categories = {{"speed", {50, 15, {"slow", "a|b"}}}, {"autonomy", {100, 15, {}}}};
    // The verdict line is taken from the artifact, not from the score, so the odd characters have
    // to be supplied here.
    RawRunArtifact a = kivo_test::demo_artifact("r-1", "demo", "fail_*x*");
    EXPECT_EQ(render_run_markdown(s, a),
              "# Run r-1 — demo (scorecard v1)\n"
              "\n"
              "- verdict: `fail_*x*`; ожидание сценария: НЕ доказано\n"
              "- score: **42** · **RED (critical)**\n"
              "\n"
              "## Critical assertions\n"
              "\n"
              "- [ ] `verdict-matches-expected` — verdict=fail, ожидание=Pass\n"
              "- [x] `no-leaks` — processes=Some(0)\n"
              "\n"
              "## Категории\n"
              "\n"
              "| категория | вес | баллы | причина |\n"
              "|---|---|---|---|\n"
              "| autonomy | 15% | 100 |  |\n"
              "| speed | 15% | 50 | slow; a|b |\n");

    s.red = false;
    s.scenario_success = true;
    const std::string green = render_run_markdown(s, a);
    // The blank line straight after the score shows that no red mark was appended.
    EXPECT_TRUE(green.contains("ожидание сценария: доказано\n- score: **42**\n\n")) << green;
}

TEST(ConsolidateTest, BatchMarkdownNarrativeIsTrimmedAndBlankOneLeavesAnEmptyLine) {
    const BatchScore b = build_batch_score("b-1", {scored("r-1", 70, false)});
    const std::string head =
        "# Batch b-1 (scorecard v1)\n"
        "\n"
        "- score: **70**\n"
        "- прогонов: 1\n"
        "\n"
        "| run | scenario | score | red | scenario_success |\n"
        "|---|---|---|---|---|\n"
        "| r-1 | demo | 70 | ok | false |\n"
        "\n"
        "## Аналитика (LLM narrative)\n"
        "\n";
    // A blank narrative still counts as given: it trims to nothing and leaves an empty line, while
    // the fixed notice is kept for an absent one.
    EXPECT_EQ(render_batch_markdown(b, " \n\t\n"), head + "\n");
    // Trimming also removes the no-break space U+00A0, not just ASCII blanks.
    EXPECT_EQ(render_batch_markdown(b, "\u00a0*Good* run\n\n"), head + "*Good* run\n");
}

TEST(ConsolidateTest, GitRunsInTheRepositoryAndNamesTheCommandOnFailure) {
    kivo_test::TempDir dir;
    kivo_test::IsolatedGit isolated;
    auto r = git_in_repo(dir.path(), {"add", "--", "x"});
    ASSERT_FALSE(r);
    // Only the start is compared, because git's message goes on after these words. The argument
    // list shows no "-C" and no path, as the repository is passed as the working directory.
    EXPECT_TRUE(r.error().starts_with(R"(git ["add", "--", "x"]: fatal: not a git repository)"))
        << r.error();
    // Here git cannot be started in a directory that does not exist, so the cause is the system's
    // error instead of git's standard error.
    r = git_in_repo(dir / "missing", {"status"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), R"(git ["status"]: No such file or directory (os error 2))");

    // Empty pieces are dropped, spaces inside a piece are kept, and a last piece without a newline
    // still counts.
    EXPECT_EQ(nonempty_lines("a\n\nb c\n\n"), (std::vector<std::string>{"a", "b c"}));
    EXPECT_EQ(nonempty_lines(""), std::vector<std::string>{});
    EXPECT_EQ(nonempty_lines("x"), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace kivo_daemon::regression
