/*
 * Drives run_verify against throwaway git repositories and checks its verdict together with what
 * it leaves behind: journal rows, cache entries and locks, published status, and the files of the
 * worktree. The manifests used here are shell one-liners that append a word to a log, so comparing
 * the log's lines shows which commands ran and in what order. A test commits the manifest to the
 * repository first, then creates the work item's worktree, then runs the verification. Journal,
 * log and cache accumulate within one rig, so repeated runs in a test build on each other, while
 * table-driven tests make a fresh rig for each case.
 */
#include "core/verify/verify_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/util/redact.h"
#include "tests/support/process_group.h"
#include "tests/support/verify_repo_rig.h"

namespace kivo_core::verify {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

// Texts of journal rows that the tests compare in full, so a change of wording in the verifier has
// to be made here too. The first belongs to a lookup bypassed over uncommitted tracked changes,
// the second to a full run with no nominated tests.
constexpr const char* kDirty = "worktree dirty — reusable proof запрещён";
constexpr const char* kNoTests = "нет номинированных тестов (путь без судьи)";

// A file that is missing or cannot be opened reads as an empty string, not as a failure; the stop
// test relies on this while it polls for a pid file that does not exist yet.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Signal 0 only probes for the process. ESRCH is required because another error, such as EPERM,
// would mean that the process still exists. A zombie answers the probe as well, so true also
// implies that the killed command was waited for.
bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

using Rig = kivo_test::VerifyRepoRig;

// A manifest whose commands log their word into the rig's log; a nominated test logs
// "test <name>" and is green when its name starts with "green". Empty scripts leave the
// command out.
std::string manifest(const Rig& r, const std::string& prepare_script,
                     const std::string& suite_script) {
    // The test's name arrives as `$0`, the first argument after the script of `sh -c`. The exit
    // code depends on the name alone and not on the tree: "red_a" exits 1 even with the
    // implementation in place, which is what a sound test does once the implementation is
    // reverted, and "green_b" exits 0 as a vacuous test would.
    const std::string test =
        "echo test $0 >> " + r.log + "; case $0 in green*) exit 0;; *) exit 1;; esac";
    // An empty prepare_script gives `prepare = []`, while the suite always gets its one command.
    // Only the docs_content profile has a suite of its own, which lets a test tell that suite from
    // the fallback to the general one.
    return "version = 1\n"
           "prepare = [" +
           (prepare_script.empty() ? "" : Rig::sh(prepare_script)) +
           "]\n"
           "suite = [" +
           Rig::sh(suite_script) +
           "]\n"
           "single_test = " +
           Rig::sh(test, "{name}") +
           "\n"
           "[profiles.docs_content]\n"
           "suite = [" +
           Rig::sh(r.logs("docs")) + "]\n";
}

// Holds one rig per test, so nothing cached or journaled in one test reaches another. Tests that
// need several independent runs build further rigs locally and call run_verify directly.
class RunVerifyTest : public ::testing::Test {
  protected:
    void commit_default_manifest() {
        v.commit_manifest(manifest(v, v.logs("prepare"), v.logs("suite")));
    }

    // Always verifies the same issue on the same board, so a second call meets the proofs, status
    // and journal of the first. The caller's earlier reads and the report of the run's end stay at
    // their defaults.
    std::optional<VerifyVerdict> run(std::string_view repo, std::optional<fs::path> worktree,
                                     std::vector<std::string> tests = {},
                                     VerifyProfile profile = VerifyProfile::full,
                                     std::stop_token stop = {}) {
        return run_verify(v.rig.board, repo, "ENG-1", worktree, tests, profile, stop);
    }

    std::string status() const {
        return scheduler::proof_cache_status(v.rig.board, "ENG-1").value_or("<none>");
    }
    std::string git_status(const std::string& dir) {
        return v.repos.git(dir, {"status", "--porcelain", "--untracked-files=normal"});
    }

    Rig v;
};

TEST_F(RunVerifyTest, ARefusedRepositoryOrAMissingManifestWritesOneErrorRowAndNothingElse) {
    struct Case {
        std::string repo;
        std::string why_prefix;
    };
    // Only the manifest's path is expected at the start of the row; the reason that follows it is
    // left open.
    const std::string no_manifest = v.repos.repo() + "/.kivo/verify.toml";
    // A name has to be exactly one plain path component. "repo/." would lead to an existing
    // checkout and is refused all the same. The name with a NUL needs its explicit length of 5,
    // since the literal would otherwise end after "re"; the row shows that byte escaped as `\0`.
    const Case cases[] = {
        {"", R"(недопустимое имя репозитория "" — verify отказан)"},
        {".", R"(недопустимое имя репозитория "." — verify отказан)"},
        {"..", R"(недопустимое имя репозитория ".." — verify отказан)"},
        {"../repo", R"(недопустимое имя репозитория "../repo" — verify отказан)"},
        {"repo/.", R"(недопустимое имя репозитория "repo/." — verify отказан)"},
        {std::string("re\0po", 5), R"(недопустимое имя репозитория "re\0po" — verify отказан)"},
        {"repo", no_manifest},  // the repository has no manifest committed
        {"missing", v.repos.dir() / "missing/.kivo/verify.toml"},
    };
    for (const auto& c : cases) {
        // A board of its own per case makes "exactly one row" checkable. It points at the
        // fixture's repositories, so "repo" names a real checkout that lacks only the manifest.
        kivo_test::VerifyBoardRig fresh;
        fresh.board.repo_base = v.repos.dir().path();
        EXPECT_EQ(
            run_verify(fresh.board, c.repo, "ENG-1", std::nullopt, {"a"}, VerifyProfile::full),
            VerifyVerdict::Error);
        const auto journal = fresh.journal();
        ASSERT_EQ(journal.size(), 1u) << c.repo;
        EXPECT_THAT(journal[0], StartsWith("verify-error|" + c.why_prefix));
        // false differs from none here: an Error publishes that there is no pass, whereas no cache
        // status is written because the run ended before any lookup.
        EXPECT_EQ(scheduler::pass_published(fresh.board, "ENG-1"), false);
        EXPECT_EQ(scheduler::proof_cache_status(fresh.board, "ENG-1"), std::nullopt);
    }
    EXPECT_FALSE(fs::exists(v.cache_root().parent_path()));
}

TEST_F(RunVerifyTest, ACleanPassStoresAProofThatTheNextIdenticalRunUsesInsteadOfRunning) {
    commit_default_manifest();
    const std::string wt = v.work_item();

    ASSERT_EQ(run("repo", wt), VerifyVerdict::Pass);
    const auto entries = v.cache_names("entries");
    ASSERT_EQ(entries.size(), 1u);
    // Journal rows and the status carry only the first 12 characters of the entry's name, so the
    // expected texts are derived from the file that was stored.
    const std::string key12 = entries[0].substr(0, 12);
    EXPECT_THAT(v.rig.journal(), ElementsAre("verify-cache-miss|proof " + key12,
                                             std::string("verify-revert-skipped|") + kNoTests));
    EXPECT_EQ(status(), "miss:" + key12);
    EXPECT_THAT(v.log_lines(), ElementsAre("prepare", "suite"));
    EXPECT_THAT(v.cache_names("locks"), IsEmpty());

    // The journal still holds the two rows of the first run, and the hit adds one, which makes
    // three. There is no second verify-revert-skipped row because a hit returns before that step.
    EXPECT_EQ(run("repo", wt), VerifyVerdict::Pass);
    const auto journal = v.rig.journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back(), "verify-cache-hit|proof " + key12);
    EXPECT_EQ(v.rig.journal().size(), 3u);
    EXPECT_EQ(status(), "hit:" + key12);
    EXPECT_THAT(v.log_lines(), ElementsAre("prepare", "suite"));  // nothing ran again
}

TEST_F(RunVerifyTest, TheRepositorysManifestDecidesNotTheWorktreesCopy) {
    commit_default_manifest();
    const std::string wt = v.work_item();
    // The branch under verification rewrites its own copy to pass without checks.
    v.repos.write(wt, ".kivo/verify.toml",
                  "version = 1\nsuite = [" + Rig::sh(v.logs("agent")) + "]\n");
    // Committing the rewrite keeps the tree clean, so the run takes the ordinary path and the only
    // open question is which manifest it reads. Had the branch's copy been used, the log would
    // hold "agent".
    v.repos.commit(wt, "skip the checks");

    EXPECT_EQ(run("repo", wt), VerifyVerdict::Pass);
    EXPECT_THAT(v.log_lines(), ElementsAre("prepare", "suite"));
}

TEST_F(RunVerifyTest, AFailingSuiteStoresNoProofAndLeavesItsReason) {
    v.commit_manifest(manifest(v, "", v.logs("suite") + "; echo boom >&2; exit 1"));
    const std::string wt = v.work_item();

    EXPECT_EQ(run("repo", wt), VerifyVerdict::Fail);
    // The second run shows that a failure is not remembered: it misses again and runs the suite
    // again, hence two miss rows and two "suite" lines.
    EXPECT_EQ(run("repo", wt), VerifyVerdict::Fail);
    EXPECT_THAT(v.cache_names("entries"), IsEmpty());
    EXPECT_THAT(v.rig.rows_of("verify-cache-miss"), testing::SizeIs(2));
    EXPECT_THAT(v.rig.rows_of("verify-error"), IsEmpty());
    EXPECT_THAT(v.log_lines(), ElementsAre("suite", "suite"));
    // The verdict text is made of the command in backticks, its exit status and what it wrote to
    // stderr.
    EXPECT_EQ(scheduler::verify_verdict_text(v.rig.board, "ENG-1"),
              "`sh -c " + v.logs("suite") + "; echo boom >&2; exit 1` exit Some(1): boom");
}

// The commands judge the commit: untracked files are set aside while they run and given back
// after, over what the run wrote at their paths; they keep no proof from the cache, and a
// failure names them first.
TEST_F(RunVerifyTest, UntrackedFilesAreSetAsideForTheRunAndGivenBackAfterIt) {
    // The suite probes both halves of the rule. It logs "sees-notes" if the untracked file is
    // visible to it, then writes its own notes.txt, so giving the file back has to replace
    // something at the same path.
    v.commit_manifest(
        manifest(v, v.logs("prepare"),
                 v.logs("suite") + "; if [ -e notes.txt ]; then echo sees-notes >> " + v.log +
                     "; fi; echo suite > notes.txt"));
    const std::string wt = v.work_item();
    v.repos.write(wt, "notes.txt", "scratch");
    v.repos.write(wt, "data/a.txt", "a");

    EXPECT_EQ(run("repo", wt, {"red_a"}), VerifyVerdict::Pass);
    EXPECT_THAT(v.log_lines(), ElementsAre("prepare", "test red_a", "suite"));
    EXPECT_THAT(v.rig.rows_of("verify-cache-miss"), testing::SizeIs(1));
    EXPECT_THAT(v.rig.rows_of("verify-cache-bypass"), IsEmpty());
    // Untracked files do not count as a dirty tree: the lookup was a miss and not a bypass, and
    // the proof was stored.
    EXPECT_THAT(v.cache_names("entries"), testing::SizeIs(1));
    // "scratch" and not "suite" shows that the user's file wins over the one written by the run.
    EXPECT_EQ(read_text(wt + "/notes.txt"), "scratch");
    EXPECT_EQ(read_text(wt + "/data/a.txt"), "a");
    EXPECT_EQ(git_status(wt), "?? data/\n?? notes.txt");
    // The holding directory is gone once everything is back; if it remained, the next run would
    // take it for the leftovers of a killed one.
    EXPECT_FALSE(fs::exists(*aside_dir(wt)));

    // The same commit is proven already, whatever lies beside it.
    EXPECT_EQ(run("repo", wt, {"red_a"}), VerifyVerdict::Pass);
    EXPECT_THAT(v.rig.rows_of("verify-cache-hit"), testing::SizeIs(1));
    EXPECT_THAT(v.log_lines(), ElementsAre("prepare", "test red_a", "suite"));

    // A suite that fails without a file it needs: the failure says what was not committed.
    Rig needs;
    needs.commit_manifest(manifest(needs, "", "test -e needed.txt"));
    const std::string other = needs.work_item();
    needs.repos.write(other, "needed.txt", "needed");
    EXPECT_EQ(run_verify(needs.rig.board, "repo", "ENG-1", other, {}, VerifyProfile::full),
              VerifyVerdict::Fail);
    // `test -e` prints nothing, so the text ends right after the colon and the space. The line
    // about the uncommitted file comes before the command's own failure.
    EXPECT_EQ(scheduler::verify_verdict_text(needs.rig.board, "ENG-1"),
              "not committed: needed.txt\n`sh -c test -e needed.txt` exit Some(1): ");
    EXPECT_EQ(read_text(other + "/needed.txt"), "needed");
}

// A verification cut off by a kill while it held files aside: the next one of the same
// checkout gives them back first, over what the cut-off run wrote at their paths, and sets them
// aside again.
TEST_F(RunVerifyTest, FilesAKilledRunHeldAsideAreGivenBackByTheNextRun) {
    // This suite passes only if neither file is in the worktree while it runs, so a Pass together
    // with both files present afterwards proves that they were given back and set aside again.
    v.commit_manifest(manifest(v, "", "test ! -e kept.txt && test ! -e taken.txt"));
    const std::string wt = v.work_item();
    // Recreates what a killed run leaves behind: held files lie under "files" at their paths
    // relative to the worktree. kept.txt exists only there, while taken.txt also exists in the
    // worktree with other content, which must lose.
    const fs::path held = *aside_dir(wt) / "files";
    fs::create_directories(held);
    kivo_test::write_file(held / "kept.txt", "held");
    kivo_test::write_file(held / "taken.txt", "held");
    v.repos.write(wt, "taken.txt", "the cut-off run's");

    EXPECT_EQ(run("repo", wt), VerifyVerdict::Pass);
    EXPECT_EQ(read_text(wt + "/kept.txt"), "held");
    EXPECT_EQ(read_text(wt + "/taken.txt"), "held");
    EXPECT_FALSE(fs::exists(*aside_dir(wt)));
}

TEST_F(RunVerifyTest, ANarrowProfileRunsItsOwnSuiteOnly) {
    commit_default_manifest();
    const std::string wt = v.work_item();

    // Under the full profile green_a would be reported as vacuous and fail the run, so this Pass
    // shows that the nominated test is ignored. The log holds neither "prepare" nor a test line: a
    // narrow profile runs its suite alone.
    EXPECT_EQ(run("repo", wt, {"green_a"}, VerifyProfile::docs_content), VerifyVerdict::Pass);
    EXPECT_EQ(v.rig.rows_of("verify-revert-skipped"),
              std::vector<std::string>{"профиль docs-content не запускает red-on-revert"});
    EXPECT_THAT(v.log_lines(), ElementsAre("docs"));

    // The contract profile has no recipe here: the manifest's suite stands in.
    EXPECT_EQ(run("repo", wt, {}, VerifyProfile::contract), VerifyVerdict::Pass);
    // The row of the docs run is still in the journal, so the contract run's row is the last one.
    const auto skipped = v.rig.rows_of("verify-revert-skipped");
    ASSERT_FALSE(skipped.empty());
    EXPECT_EQ(skipped.back(), "профиль contract не запускает red-on-revert");
    EXPECT_THAT(v.log_lines(), ElementsAre("docs", "suite"));
}

TEST_F(RunVerifyTest, TheRedOnRevertCheckGoesOnOrDecides) {
    struct Case {
        std::vector<std::string> tests;
        VerifyVerdict verdict;
        std::vector<std::string> rows;  // after the cache miss
        std::vector<std::string> log;
        std::optional<std::string> verdict_text;
    };
    // Tests run and are listed in request order, hence red_b before red_a. A green test does not
    // hide the others: both run, only green_b is named, and the suite is never reached. The
    // invalid "bad-name" is found after prepare but before any test starts, so the valid red_a
    // does not run either.
    const Case cases[] = {
        {{"red_b", "red_a"},
         VerifyVerdict::Pass,
         {"verify-red-on-revert|номинированные тесты красные на откате: [red_b, red_a]"},
         {"prepare", "test red_b", "test red_a", "suite"},
         std::nullopt},
        {{"red_a", "green_b"},
         VerifyVerdict::Fail,
         {"verify-vacuous|тесты-пустышки (зелёные на откате имплементации): [green_b]"},
         {"prepare", "test red_a", "test green_b"},
         "red-on-revert: тесты [green_b] зелёные без имплементации — покрытие фиктивно"},
        {{"red_a", "bad-name"},
         VerifyVerdict::Error,
         {R"(verify-error|red-on-revert: невалидное имя номинированного теста: "bad-name")"},
         {"prepare"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        Rig fresh;
        fresh.commit_manifest(manifest(fresh, fresh.logs("prepare"), fresh.logs("suite")));
        const std::string wt = fresh.work_item();
        EXPECT_EQ(run_verify(fresh.rig.board, "repo", "ENG-1", wt, c.tests, VerifyProfile::full),
                  c.verdict);
        auto journal = fresh.rig.journal();
        ASSERT_FALSE(journal.empty());
        EXPECT_THAT(journal[0], StartsWith("verify-cache-miss|proof "));
        // The first row carries a key that differs from rig to rig, so it is matched by its prefix
        // and dropped before the exact comparison.
        journal.erase(journal.begin());
        EXPECT_EQ(journal, c.rows);
        EXPECT_EQ(fresh.log_lines(), c.log);
        EXPECT_EQ(scheduler::verify_verdict_text(fresh.rig.board, "ENG-1"), c.verdict_text);
        // Only an Error publishes something through run_verify itself, namely false. After a Pass
        // or a Fail the board still has no published result.
        EXPECT_EQ(scheduler::pass_published(fresh.rig.board, "ENG-1"),
                  c.verdict == VerifyVerdict::Error ? std::optional<bool>(false) : std::nullopt);
        EXPECT_THAT(fresh.cache_names("entries"),
                    testing::SizeIs(c.verdict == VerifyVerdict::Pass ? 1 : 0));
        EXPECT_THAT(fresh.cache_names("locks"), IsEmpty());
        // The check takes the implementation out of the worktree while the tests run, so each
        // outcome, including the early ones, must end with the committed content back in place.
        EXPECT_EQ(read_text(wt + "/src/lib.sh"), "echo implemented\n");
        EXPECT_EQ(git_status(wt), "");
    }
}

TEST_F(RunVerifyTest, AFailingPrepareEndsTheRunBeforeAnyTestAndReleasesTheLock) {
    struct Case {
        std::string prepare;  // after logging "prepare"
        std::string why;
    };
    // The failing script contains the log path of its rig, which is not known yet, so `{script}`
    // holds its place and is filled in below. The second case has no such placeholder because the
    // notice replaces the whole reason, command included.
    const Case cases[] = {
        {"echo no deps >&2; exit 3", "verify-prepare: `sh -c {script}` exit Some(3): no deps"},
        // Its output may quote a credential: the row keeps the notice instead.
        {"echo 'Authorization: Bearer x' >&2; exit 3",
         std::string(util::kCheckDetailsHiddenNotice)},
    };
    for (const auto& c : cases) {
        Rig fresh;
        const std::string script = fresh.logs("prepare") + "; " + c.prepare;
        fresh.commit_manifest(manifest(fresh, script, fresh.logs("suite")));
        const std::string wt = fresh.work_item();

        EXPECT_EQ(run_verify(fresh.rig.board, "repo", "ENG-1", wt, {"red_a"}, VerifyProfile::full),
                  VerifyVerdict::Error);
        std::string why = c.why;
        if (auto at = why.find("{script}"); at != std::string::npos) why.replace(at, 8, script);
        EXPECT_EQ(fresh.rig.rows_of("verify-error"), std::vector<std::string>{why});
        EXPECT_EQ(scheduler::pass_published(fresh.rig.board, "ENG-1"), false);
        EXPECT_THAT(fresh.log_lines(), ElementsAre("prepare"));
        EXPECT_THAT(fresh.cache_names("locks"), IsEmpty());
        EXPECT_THAT(fresh.cache_names("entries"), IsEmpty());
    }
}

TEST_F(RunVerifyTest, UncommittedChangesToTrackedFilesSurviveTheRefusedRevert) {
    commit_default_manifest();
    const std::string wt = v.work_item();
    v.repos.write(wt, "src/lib.sh", "echo work in progress\n");

    // Going ahead with the revert would overwrite the edit. The lookup only declines to use or
    // store a proof and lets the run continue; the refusal comes from the red-on-revert step, so
    // the journal has both rows in this order.
    EXPECT_EQ(run("repo", wt, {"red_a"}), VerifyVerdict::Error);
    EXPECT_THAT(v.rig.journal(), ElementsAre(std::string("verify-cache-bypass|") + kDirty,
                                             StartsWith("verify-error|red-on-revert: worktree ")));
    EXPECT_EQ(read_text(wt + "/src/lib.sh"), "echo work in progress\n");
    EXPECT_THAT(v.log_lines(), IsEmpty());  // refused before prepare could run
}

// The cache lookup's status of the run directory answers the revert's question about
// uncommitted work when it lists no change of a tracked path; any such change it lists, even
// one that is no tracked change (a submodule's untracked files), has the tracked state read on
// its own.
TEST_F(RunVerifyTest, TheTrackedStateIsReadAgainOnlyWhenTheLookupsStatusListedAChange) {
    struct Case {
        const char* name;
        std::function<void(Rig&, const std::string&)> make;
        VerifyVerdict verdict;
        int statuses;
    };
    // The last number is how many `git status --porcelain` calls the run makes. One means that the
    // lookup's answer was reused, two that the tracked state was read separately. The submodule
    // case needs the second read to reach Pass, since the first one alone looks like uncommitted
    // work.
    const Case cases[] = {
        {"committed", [](Rig&, const std::string&) {}, VerifyVerdict::Pass, 1},
        {"untracked file", [](Rig& r, const std::string& wt) { r.repos.write(wt, "n.txt", "x"); },
         VerifyVerdict::Pass, 1},
        {"unstaged change",
         [](Rig& r, const std::string& wt) { r.repos.write(wt, "src/lib.sh", "echo wip\n"); },
         VerifyVerdict::Error, 2},
        {"staged change",
         [](Rig& r, const std::string& wt) {
             r.repos.write(wt, "src/lib.sh", "echo wip\n");
             r.repos.git(wt, {"add", "src/lib.sh"});
         },
         VerifyVerdict::Error, 2},
        // Listed as a change of the submodule, which holds no tracked change.
        {"untracked file in a submodule",
         [](Rig& r, const std::string& wt) {
             // The submodule's source needs at least one commit before it can be added. Git
             // refuses local paths as submodule sources by default, hence the protocol setting on
             // both the add and the update.
             const std::string lib = r.repos.dir() / "lib";
             fs::create_directories(lib);
             r.repos.git(lib, {"init", "-q", "-b", "main"});
             r.repos.git(lib, {"commit", "-q", "--allow-empty", "-m", "lib"});
             // On the base, so that the revert leaves it alone.
             r.repos.git(r.repos.repo(), {"-c", "protocol.file.allow=always", "submodule", "add",
                                          "-q", lib, "sub"});
             r.repos.commit(r.repos.repo(), "sub");
             // Merging brings the submodule's entry into the branch but does not populate its
             // directory; the update does that, so that the untracked file below lands inside a
             // real checkout.
             r.repos.git(wt, {"merge", "-q", "main"});
             r.repos.git(
                 wt, {"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init"});
             r.repos.write(wt, "sub/n.txt", "x");
         },
         VerifyVerdict::Pass, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig fresh;
        fresh.commit_manifest(manifest(fresh, fresh.logs("prepare"), fresh.logs("suite")));
        const std::string wt = fresh.work_item();
        c.make(fresh, wt);
        const std::string calls = fresh.repos.dir() / "calls";
        // The shim goes in only after the case has prepared its tree, so the git calls of the
        // setup are not counted. It writes the arguments of each call on one line, which lets the
        // loop below count lines.
        fresh.repos.isolated().put_git_shim("echo \"$*\" >> '" + calls + "'");

        EXPECT_EQ(run_verify(fresh.rig.board, "repo", "ENG-1", wt, {"red_a"}, VerifyProfile::full),
                  c.verdict);
        std::istringstream log(read_text(calls));
        int statuses = 0;
        for (std::string line; std::getline(log, line);) {
            statuses += line.find("status --porcelain") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(statuses, c.statuses) << read_text(calls);
        // Refusing the revert happens before prepare, so an Error must leave the log empty, and a
        // Pass must not.
        EXPECT_EQ(fresh.log_lines().empty(), c.verdict == VerifyVerdict::Error);
    }
}

// A prepare that rewrites a tracked file (a lock file, say) is the verification's own change:
// the revert goes ahead on it, and the run puts the file back when it ends. The caller hears
// that the run found its tracked files clean at the end only where nothing was left to reset.
TEST_F(RunVerifyTest, TrackedFilesAPrepareRewritesAreNotRefusedAndAreResetAfterTheRun) {
    struct Case {
        std::vector<std::string> tests;
        bool rewrites;
        std::vector<std::string> log;
        bool left_to_reset;  // the revert resets the tree itself before the suite
    };
    // README.md shows who does the reset. With red_a nominated, the revert step has already
    // restored the file before the suite, so the end of the run finds nothing to do and
    // tracked_clean is true. Without tests the rewritten file lasts through the suite, the final
    // reset restores it and tracked_clean is false. The two cases without a rewrite are the
    // controls.
    const Case cases[] = {
        {{"red_a"}, true, {"prepare", "test red_a", "suite"}, false},
        {{}, true, {"prepare", "suite"}, true},
        {{"red_a"}, false, {"prepare", "test red_a", "suite"}, false},
        {{}, false, {"prepare", "suite"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tests.size() << (c.rewrites ? " rewrites" : ""));
        Rig fresh;
        fresh.commit_manifest(manifest(
            fresh,
            fresh.logs("prepare") + (c.rewrites ? "; echo regenerated > README.md" : ""),
            fresh.logs("suite")));
        const std::string wt = fresh.work_item();
        ReadAfterVerify after;
        EXPECT_EQ(run_verify(fresh.rig.board, "repo", "ENG-1", wt, c.tests, VerifyProfile::full,
                             {}, {}, &after),
                  VerifyVerdict::Pass);
        EXPECT_THAT(fresh.rig.rows_of("verify-error"), IsEmpty());
        EXPECT_EQ(fresh.log_lines(), c.log);
        EXPECT_EQ(read_text(wt + "/README.md"), "start\n");
        EXPECT_EQ(git_status(wt), "");
        EXPECT_EQ(after.tracked_clean, !c.left_to_reset);
    }
}

TEST_F(RunVerifyTest, AProofThatCannotBeStoredLosesOnlyTheProof) {
    // The suite itself leaves the cache unable to take the entry.
    const std::string entries = v.cache_root() / "entries";
    v.commit_manifest(
        manifest(v, "", v.logs("suite") + "; rm -rf " + entries + "; : > " + entries));
    const std::string wt = v.work_item();

    EXPECT_EQ(run("repo", wt), VerifyVerdict::Pass);
    const auto errors = v.rig.rows_of("verify-cache-publish-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(errors[0].empty());
    // The status turns from the miss into a bypass that gives the same reason as the journal row,
    // while the verdict stays Pass.
    EXPECT_EQ(status(), "bypass:publish: " + errors[0]);
    EXPECT_THAT(v.rig.rows_of("verify-error"), IsEmpty());
    EXPECT_THAT(v.cache_names("locks"), IsEmpty());
}

TEST_F(RunVerifyTest, AWorktreeThatIsNotThereIsAnErrorNotACrash) {
    commit_default_manifest();

    EXPECT_EQ(run("repo", v.repos.dir() / "gone"), VerifyVerdict::Error);
    const auto journal = v.rig.journal();
    ASSERT_EQ(journal.size(), 2u);
    // The lookup cannot describe a missing worktree and is bypassed, which does not end the run.
    // The Error comes from the next step, where git fails while untracked files are to be set
    // aside.
    EXPECT_THAT(journal[0], StartsWith("verify-cache-bypass|"));
    EXPECT_THAT(journal[1],
                StartsWith("verify-error|незакоммиченные файлы не отделить от коммита: git "));
    EXPECT_THAT(v.cache_names("locks"), IsEmpty());
}

// A stop while a command of the run is busy: the run returns none and writes nothing more,
// its process is gone, the lock released and the worktree as committed.
TEST_F(RunVerifyTest, AStopAtAnyCommandUnwindsTheRun) {
    struct Case {
        std::string name;
        bool prepare_hangs;
        bool test_hangs;
        bool suite_hangs;
        std::size_t rows;  // journal rows: the miss, and the red-on-revert row once it was reached
    };
    // The suite case has one more row because the red-on-revert check has finished by then. A stop
    // during the single test hits while the implementation is reverted, so that case is the
    // hardest on the restoring of the worktree.
    const Case cases[] = {
        {"prepare", true, false, false, 1},
        {"single test", false, true, false, 1},
        {"suite", false, false, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig fresh;
        const std::string pid_file = fresh.outside / "pid";
        // `exec` keeps the shell's process id, so the number written to the file belongs to the
        // very process that sleeps. Its 30 seconds are a ceiling; the stop is expected to end it
        // long before.
        const std::string hang = "echo $$ > " + pid_file + "; exec sleep 30";
        const auto step = [&](bool hangs, std::string_view word) {
            return fresh.logs(word) + (hangs ? "; " + hang : "");
        };
        const std::string test =
            "echo test $0 >> " + fresh.log + (c.test_hangs ? "; " + hang : "; exit 1");
        // Written out by hand because manifest() fixes the script of the single test, and here
        // that script must be able to hang.
        fresh.commit_manifest("version = 1\nprepare = [" +
                              Rig::sh(step(c.prepare_hangs, "prepare")) + "]\nsuite = [" +
                              Rig::sh(step(c.suite_hangs, "suite")) +
                              "]\nsingle_test = " + Rig::sh(test, "{name}") + "\n");
        const std::string wt = fresh.work_item();

        std::stop_source stop;
        // Starts as Pass so that the none expected below can only come from run_verify's return.
        std::optional<VerifyVerdict> verdict = VerifyVerdict::Pass;
        std::thread runner([&] {
            verdict = run_verify(fresh.rig.board, "repo", "ENG-1", wt, {"red_a"},
                                 VerifyProfile::full, stop.get_token());
        });
        // Waiting for the pid makes sure that the chosen command is running; an earlier stop could
        // end the run at another step and change the number of rows.
        ASSERT_TRUE(kivo_test::eventually([&] { return !read_text(pid_file).empty(); }));
        const pid_t pid = std::stoi(read_text(pid_file));
        stop.request_stop();
        // The verdict is a plain variable written by the other thread, so it may be read only
        // after the join. The join also means that run_verify has returned, and killing the
        // command, releasing the lock and resetting the worktree must all be done by then.
        runner.join();

        EXPECT_EQ(verdict, std::nullopt);
        EXPECT_TRUE(process_gone(pid));
        const auto journal = fresh.rig.journal();
        ASSERT_EQ(journal.size(), c.rows);
        EXPECT_THAT(journal[0], StartsWith("verify-cache-miss|"));
        EXPECT_THAT(fresh.rig.rows_of("verify-error"), IsEmpty());
        EXPECT_THAT(fresh.cache_names("locks"), IsEmpty());
        EXPECT_THAT(fresh.cache_names("entries"), IsEmpty());
        EXPECT_EQ(git_status(wt), "");
        EXPECT_EQ(read_text(wt + "/src/lib.sh"), "echo implemented\n");
    }
}

}  // namespace
}  // namespace kivo_core::verify
