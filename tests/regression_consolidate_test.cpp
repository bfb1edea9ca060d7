// The regression-consolidate subcommand of the real kivo-daemon executable, committing into a
// real git repository in a temporary directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/regression/manifest.h"
#include "core/util/json_record.h"
#include "daemon/regression/score.h"
#include "tests/support/daemon_process.h"
#include "tests/support/git_repos.h"
#include "tests/support/regression_batch.h"

namespace {

namespace fs = std::filesystem;
namespace json = kivo_core::util::json;
using kivo_daemon::regression::RawRunArtifact;
using kivo_daemon::regression::RunScore;

// Drives the consolidation command end to end and judges it by its exit status, its two output
// streams and the state left in git: HEAD, the index and the files under kDir. Each test starts
// from a fresh fixture with a repository, a batch of one passing and one failing run, and a
// manifest for their scenario. The consolidate helper builds a valid command line, and the tests
// vary what surrounds it, such as stray staged files or a missing manifest. kDir spells out the
// date and batch id that the helper passes, so they must change together.
constexpr std::string_view kDir = "regression/loop/reports/2025-06-01/b-1";

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

// Every line of `text` indented by `n` blanks.
std::string indent(std::string_view text, std::size_t n) {
    // The first line gets its blanks here, the later ones after each newline: indent("{\n}", 4)
    // gives "    {\n    }". Text that ends in a newline would end in n stray blanks.
    std::string out(n, ' ');
    for (char c : text) {
        out += c;
        if (c == '\n') out.append(n, ' ');
    }
    return out;
}

class RegressionConsolidateTest : public ::testing::Test {
  protected:
    // The members below are already initialised when this body runs, so both paths and both
    // artifacts can be used here. The order in the runs list matters: batch.json and the table in
    // batch.md are expected to show r-ok before r-bad.
    RegressionConsolidateTest() {
        kivo_test::write_manifest(scenarios, "demo");
        kivo_test::write_batch(reports, "b-1", R"({"runs": ["r-ok", "r-bad"], "finished": true})",
                               {ok_run, bad_run});
    }

    // Starts from a complete, valid set of flags. An empty repo stands for the root of the
    // fixture's repository, and extra goes last so that it can add an optional flag.
    Outcome consolidate(std::vector<std::string> extra = {}, std::string repo = {}) {
        std::vector<std::string> args = {"regression-consolidate",
                                         "--repo",
                                         repo.empty() ? repos.repo() : repo,
                                         "--date",
                                         "2025-06-01",
                                         "--reports",
                                         reports.string(),
                                         "--batch",
                                         "b-1",
                                         "--scenarios",
                                         scenarios.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = daemon.run(std::move(args));
        // A process ended by a signal becomes -1, which no expectation here accepts, so a crash
        // cannot pass for exit code 0 or 1.
        return {.out = r.out, .err = r.err, .status = r.status.signal ? -1 : r.status.code};
    }

    std::string report(std::string_view name) const {
        return kivo_test::read_text_file(fs::path(repos.repo()) / kDir / name);
    }

    // Paths in the index that differ from HEAD, named from the top of the repository and sorted by
    // git. The expected lists carry no final newline, and an empty string means that nothing is
    // staged.
    std::string staged() { return repos.git(repos.repo(), {"diff", "--cached", "--name-only"}); }

    // Members are initialised in the order of declaration, and reports and scenarios are built
    // from repos, so repos has to stay above them. Both directories lie beside the repository, not
    // inside it.
    kivo_test::GitRepos repos;
    kivo_test::Daemon daemon;
    fs::path reports = fs::path(repos.dir().path()) / "reports";
    fs::path scenarios = fs::path(repos.dir().path()) / "scenarios";
    RawRunArtifact ok_run = kivo_test::demo_artifact("r-ok", "demo");
    RawRunArtifact bad_run = kivo_test::demo_artifact("r-bad", "demo", "fail");
};

// The bad command lines share one fixture and their side effects are checked once at the end, so a
// write by any of them fails the test. A bad word wins over missing flags: with --repo alone
// given, the stray "x y" is named instead of the usage text being printed.
TEST_F(RegressionConsolidateTest, RefusalsPrintOneLineAndWriteNothing) {
    constexpr std::string_view kUsage =
        "usage: kivo-daemon regression-consolidate --repo DIR --date YYYY-MM-DD --reports DIR "
        "--batch ID [--scenarios DIR] [--narrative-file PATH]\n";
    const std::string head = repos.git(repos.repo(), {"rev-parse", "HEAD"});
    auto only = [](std::vector<std::string> w) {
        w.insert(w.begin(), "regression-consolidate");
        return w;
    };
    // The full command line with `extra` after it; a flag repeated there replaces the first.
    auto with = [&](std::vector<std::string> extra) {
        auto w = only({"--repo", repos.repo(), "--date", "2025-06-01", "--reports",
                       reports.string(), "--batch", "b-1", "--scenarios", scenarios.string()});
        w.insert(w.end(), extra.begin(), extra.end());
        return w;
    };
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    // Leaving out --batch alone is enough to get the usage text. --narrative is unknown although
    // --narrative-file begins with it, so flags cannot be shortened.
    const Case cases[] = {
        {only({}), std::string(kUsage)},
        {only({"--repo", "r", "--date", "2025-06-01", "--reports", "x"}), std::string(kUsage)},
        {with({"--narrative"}), "unknown arg \"--narrative\"\n"},
        {only({"--repo", "r", "x y"}), "unknown arg \"x y\"\n"},
        {with({"--scenarios"}), "--scenarios needs a value\n"},
        // A value is taken whatever it looks like; the narrative is read before anything else.
        {with({"--narrative-file", "--repo"}), "--repo: No such file or directory\n"},
        // The later --batch wins, and an id that could leave the reports directory is refused
        // before any path is built from it.
        {with({"--batch", ".."}), "batch id .. — только непустой [a-z0-9-]\n"},
        {with({"--batch", "../b-1"}), "batch id ../b-1 — только непустой [a-z0-9-]\n"},
        {with({"--batch", "b-1/../../x"}), "batch id b-1/../../x — только непустой [a-z0-9-]\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        // The brackets keep word borders visible in a failure message: [x y] cannot be mistaken
        // for [x] [y].
        for (const auto& w : c.words) shown += "[" + w + "] ";
        auto r = daemon.run(c.words);
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.status.code, 1) << shown;
    }
    EXPECT_FALSE(fs::exists(fs::path(repos.repo()) / "regression"));
    EXPECT_EQ(staged(), "");
    EXPECT_EQ(repos.git(repos.repo(), {"rev-parse", "HEAD"}), head);
    // Looks beside the repository too, since a batch id containing ".." would resolve to a place
    // outside reports. directory_iterator promises no order, hence the sort before the comparison.
    std::vector<std::string> around;
    for (const auto& e : fs::directory_iterator(repos.dir().path())) {
        around.push_back(e.path().filename().string());
    }
    std::ranges::sort(around);
    EXPECT_EQ(around, (std::vector<std::string>{"repo", "reports", "scenarios"}));
}

// The command runs twice on unchanged input: the first run makes the commit, the second has to
// leave HEAD where it is. Six files are two for the batch and two for each of the two runs, 2 + 2
// * 2, and the second run still counts six although it commits nothing.
TEST_F(RegressionConsolidateTest, CommitsTheScorecardsOnceAndThenFindsNothingToDo) {
    Outcome first = consolidate();
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, "consolidated batch b-1: файлов 6, commit=true\n");
    EXPECT_EQ(first.status, 0);

    const std::string d(kDir);
    EXPECT_EQ(repos.git(repos.repo(), {"log", "-1", "--format=%s"}),
              "chore(regression): batch b-1 scorecard");
    // The empty format drops the commit header and leaves the paths. Git sorts them by name, so
    // r-bad precedes r-ok here, unlike in the batch reports.
    EXPECT_EQ(repos.git(repos.repo(), {"show", "--name-only", "--format=", "HEAD"}),
              d + "/batch.json\n" + d + "/batch.md\n" + d + "/r-bad.json\n" + d + "/r-bad.md\n" +
                  d + "/r-ok.json\n" + d + "/r-ok.md");
    EXPECT_EQ(staged(), "");
    EXPECT_EQ(report("r-ok.json"), kivo_test::read_text_file(reports / "b-1" / "r-ok.json"));

    auto manifest = kivo_core::regression::load_scenario_manifest(scenarios / "demo.yaml");
    ASSERT_TRUE(manifest) << manifest.error();
    // The expected scores come from score_run itself and not from literals, so new scoring weights
    // need no edit here as long as one run stays green and the other red.
    const RunScore ok = kivo_daemon::regression::score_run(ok_run, *manifest);
    const RunScore bad = kivo_daemon::regression::score_run(bad_run, *manifest);
    // The expected texts below hard-code "ok", "RED", "true" and "false", so there is no point in
    // going on if the fixtures stop giving one green and one red run.
    ASSERT_FALSE(ok.red);
    ASSERT_TRUE(bad.red);
    // The mean of the two scores with a half rounded up: 90 and 75 would give (90 + 75 + 1) / 2 =
    // 83, while plain integer division would cut 82.5 to 82.
    const auto total = static_cast<std::uint32_t>((ok.total + bad.total + 1) / 2);
    // Each score is an object inside an array, two levels down at two blanks a level, hence the
    // indent of 4. One red run is enough to make the batch red.
    EXPECT_EQ(report("batch.json"),
              "{\n  \"scorecard_version\": 1,\n  \"batch_id\": \"b-1\",\n  \"runs\": [\n" +
                  indent(json::to_pretty(ok), 4) + ",\n" + indent(json::to_pretty(bad), 4) +
                  "\n  ],\n  \"red\": true,\n  \"total\": " + std::to_string(total) + "\n}\n");
    EXPECT_EQ(report("batch.md"),
              fmt::format("# Batch b-1 (scorecard v1)\n"
                          "\n"
                          "- score: **{}** · **RED**\n"
                          "- прогонов: 2\n"
                          "\n"
                          "| run | scenario | score | red | scenario_success |\n"
                          "|---|---|---|---|---|\n"
                          "| r-ok | demo | {} | ok | true |\n"
                          "| r-bad | demo | {} | RED | false |\n"
                          "\n"
                          "## Аналитика (LLM narrative)\n"
                          "\n"
                          "_narrative недоступен (reporter не запускался или упал) — score и "
                          "verdict выше посчитаны кодом и не зависят от этого блока._\n",
                          total, ok.total, bad.total));

    const std::string head = repos.git(repos.repo(), {"rev-parse", "HEAD"});
    Outcome second = consolidate();
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.out, "no-op (уже консолидирован) batch b-1: файлов 6, commit=false\n");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(repos.git(repos.repo(), {"rev-parse", "HEAD"}), head);
}

// The foreign path is noticed after the reports were written and staged. The refusal holds back
// the commit but rolls nothing back, so the last expectation finds the six reports in the index
// next to the stray file.
TEST_F(RegressionConsolidateTest, RefusesToCommitAFileItDidNotWrite) {
    const std::string head = repos.git(repos.repo(), {"rev-parse", "HEAD"});
    repos.write(repos.repo(), "notes/wip.txt", "half done\n");
    repos.git(repos.repo(), {"add", "notes/wip.txt"});

    Outcome out = consolidate();
    EXPECT_EQ(out.err,
              "staged чужой путь notes/wip.txt — консолидация не забирает посторонний WIP\n");
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(repos.git(repos.repo(), {"rev-parse", "HEAD"}), head);
    const std::string d(kDir);
    EXPECT_EQ(staged(), "notes/wip.txt\n" + d + "/batch.json\n" + d + "/batch.md\n" + d +
                            "/r-bad.json\n" + d + "/r-bad.md\n" + d + "/r-ok.json\n" + d +
                            "/r-ok.md");
}

// Someone's staged deletion of a file that reads like a new report is still their change, not
// a rename into the reports: it is refused, and neither committed nor unstaged.
TEST_F(RegressionConsolidateTest, AStagedDeletionThatLooksLikeARenameIsRefusedAndKept) {
    // Needed to get a real batch.md, whose bytes become the note. The same input gives the same
    // report, so the later run writes a file identical to the one being deleted.
    ASSERT_EQ(consolidate().status, 0);
    repos.write(repos.repo(), "notes/scorecard.md", report("batch.md"));
    // git rm clears the work tree as well as the index, so the next consolidation has files to add
    // again instead of finding nothing to do.
    repos.git(repos.repo(), {"rm", "-rq", "regression"});
    repos.commit(repos.repo(), "scorecard moved to the notes");
    // This deletion stays staged. With rename detection on, git would pair it with the new
    // batch.md and list just the new path, hiding the change in notes from a check of staged
    // names.
    repos.git(repos.repo(), {"rm", "-q", "notes/scorecard.md"});
    const std::string head = repos.git(repos.repo(), {"rev-parse", "HEAD"});

    Outcome out = consolidate();
    EXPECT_EQ(out.err,
              "staged чужой путь notes/scorecard.md — консолидация не забирает посторонний WIP\n");
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(repos.git(repos.repo(), {"rev-parse", "HEAD"}), head);
    // "D" followed by a blank column means the deletion is staged and the work tree holds no
    // further change. --no-renames keeps it from being folded into a rename in this listing too.
    EXPECT_EQ(repos.git(repos.repo(), {"status", "--porcelain", "--no-renames", "notes"}),
              "D  notes/scorecard.md");
}

// Git names staged paths from the top of the repository, not from the directory given as --repo.
// Files written to regression/ below sub are listed as sub/regression/, so the command's own first
// file counts as foreign.
TEST_F(RegressionConsolidateTest, ARepositorySubdirectoryStagesUnderAnotherNameAndIsRefused) {
    const std::string sub = repos.repo() + "/sub";
    fs::create_directories(sub);

    Outcome out = consolidate({}, sub);
    EXPECT_EQ(out.err, "staged чужой путь sub/" + std::string(kDir) +
                           "/batch.json — консолидация не забирает посторонний WIP\n");
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(repos.git(repos.repo(), {"log", "-1", "--format=%s"}), "start");
}

TEST_F(RegressionConsolidateTest, AMissingManifestStopsAfterTheEarlierRunsWereWritten) {
    // Rewrites the index of b-1 but passes just the r-ghost artifact, so the test relies on
    // r-ok.json from the fixture's constructor still being there. No manifest exists for the
    // scenario "ghost".
    kivo_test::write_batch(reports, "b-1", R"({"runs": ["r-ok", "r-ghost"]})",
                           {kivo_test::demo_artifact("r-ghost", "ghost")});

    Outcome out = consolidate({"--narrative-file", (reports / "none.md").string()});
    EXPECT_EQ(out.err, (reports / "none.md").string() + ": No such file or directory\n");
    EXPECT_EQ(out.status, 1);
    EXPECT_FALSE(fs::exists(fs::path(repos.repo()) / "regression"));

    // Runs are handled in index order: r-ok is scored and written, then the manifest for r-ghost
    // cannot be read. That manifest is needed before r-ghost's files are written, and the batch
    // files and the staging come after the runs, so r-ok's two files are left behind unstaged.
    out = consolidate();
    EXPECT_EQ(out.err, "манифест ghost: " + (scenarios / "ghost.yaml").string() +
                           " не читается: No such file or directory\n");
    EXPECT_EQ(out.status, 1);
    const fs::path dir = fs::path(repos.repo()) / kDir;
    EXPECT_TRUE(fs::exists(dir / "r-ok.json"));
    EXPECT_TRUE(fs::exists(dir / "r-ok.md"));
    EXPECT_FALSE(fs::exists(dir / "r-ghost.json"));
    EXPECT_FALSE(fs::exists(dir / "batch.json"));
    EXPECT_EQ(staged(), "");
}

}  // namespace
