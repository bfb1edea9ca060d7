/*
 * Exercises rollback_to_last_green against repositories built by running git, and compares both
 * the returned text and what is left on disk. The fixture lays out a main checkout and a linked
 * worktree beside it; a test then commits, dirties files, rolls back, and reads HEAD, git status
 * or file contents to see what survived. Uncommitted edits are planted before the rollback so that
 * an unwanted reset, or a missing one, shows up in a file. The failure cases put a shell shim in
 * front of git to make a chosen subcommand hang or fail. The expected texts repeat the rollback's
 * messages word for word, so a change of wording there has to be made here too.
 */
#include "core/scheduler/rollback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/scheduler/submodules.h"
#include "core/verify/run_git.h"
#include "tests/support/git_repos.h"
#include "tests/support/git_worktree_fixture.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

// A failed run is recorded but does not stop the test: the caller carries on with an empty string,
// so later checks may fail as a consequence of the first.
std::string git_ok(const std::string& dir, std::vector<std::string> args) {
    auto out = run_git(dir, args);
    EXPECT_TRUE(out) << out.error();
    return out.value_or("");
}

// A file that cannot be opened reads as empty, so a comparison with non-empty text also proves the
// file exists.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A repository with one commit, and a linked worktree of it on a branch of its own, as the
// scheduler lays them out.
class RollbackTest : public ::testing::Test {
protected:
    RollbackTest() {
        std::filesystem::create_directories(repo);
        git_ok(repo, {"init", "-q", "-b", "main"});
        kivo_test::write_file(repo + "/app.txt", "v1\n");
        commit(repo, "start");
        // The start commit has to exist by now, because the new branch is created from HEAD.
        git_ok(repo, {"worktree", "add", "-q", "-b", "kivo/ABC-1", worktree, "HEAD"});
    }

    // Stages everything, untracked files included, and returns the full hash of the new HEAD. The
    // identity is passed on the command line, so no configured user is needed. With nothing to
    // commit, git fails and the hash returned is the old HEAD.
    std::string commit(const std::string& dir, const std::string& message) {
        git_ok(dir, {"add", "-A"});
        git_ok(dir, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", message});
        return git_ok(dir, {"rev-parse", "HEAD"});
    }

    kivo_test::IsolatedGit git;
    // Declared before the two paths because their initializers use it.
    kivo_test::TempDir tmp;
    std::string repo = tmp / "site";
    std::string worktree = tmp / "site.worktrees/ABC-1";
};

TEST_F(RollbackTest, AMainCheckoutIsLeftAloneAlsoFromASubdirectory) {
    std::filesystem::create_directories(repo + "/src");
    kivo_test::write_file(repo + "/src/lib.txt", "v1\n");
    // Both files must be tracked before they are edited: a hard reset leaves untracked files
    // alone, so the test could not notice one.
    commit(repo, "src");
    kivo_test::write_file(repo + "/app.txt", "unsaved\n");
    kivo_test::write_file(repo + "/src/lib.txt", "unsaved\n");
    // Below the top git names the two directories differently (absolute and relative).
    for (const std::string& dir : {repo, repo + "/src"}) {
        EXPECT_EQ(rollback_to_last_green(dir, "ABC-1"),
                  "rollback пропущен — dir не изолированный worktree (главный чекаут)")
            << dir;
    }
    EXPECT_EQ(read_file(repo + "/app.txt"), "unsaved\n");
    EXPECT_EQ(read_file(repo + "/src/lib.txt"), "unsaved\n");
}

TEST_F(RollbackTest, AWorktreeGoesBackToTheNewestCommitOfItsHandoffNote) {
    std::filesystem::create_directories(worktree + "/.handoff");
    kivo_test::write_file(worktree + "/.handoff/ABC-1.md", "first\n");
    commit(worktree, "handoff 1");
    kivo_test::write_file(worktree + "/app.txt", "v2\n");
    kivo_test::write_file(worktree + "/.handoff/ABC-1.md", "second\n");
    const std::string green = commit(worktree, "handoff 2");
    // Work after the last hand-off: a commit without the note, a tracked edit, a new file.
    kivo_test::write_file(worktree + "/app.txt", "v3\n");
    // Another item's note must not count as this one's. If the log matched the whole .handoff
    // directory, this later commit would be the target instead of the second hand-off.
    kivo_test::write_file(worktree + "/.handoff/OTHER-2.md", "not ours\n");
    commit(worktree, "after");
    kivo_test::write_file(worktree + "/app.txt", "v4 unsaved\n");
    // Written after the last commit, so it stays untracked and survives the reset, whereas the
    // committed OTHER-2.md is removed by it.
    kivo_test::write_file(worktree + "/scratch.txt", "untracked\n");

    EXPECT_EQ(rollback_to_last_green(worktree, "ABC-1"),
              "rollback: к последнему зелёному хендоффу " + green.substr(0, 12));
    EXPECT_EQ(git_ok(worktree, {"rev-parse", "HEAD"}), green);
    EXPECT_EQ(read_file(worktree + "/app.txt"), "v2\n");
    EXPECT_FALSE(std::filesystem::exists(worktree + "/.handoff/OTHER-2.md"));
    EXPECT_EQ(read_file(worktree + "/scratch.txt"), "untracked\n");  // a hard reset only
}

TEST_F(RollbackTest, WithoutAHandoffCommitTheWorktreeLosesOnlyItsUncommittedChanges) {
    kivo_test::write_file(worktree + "/app.txt", "v2\n");
    const std::string head = commit(worktree, "work");
    kivo_test::write_file(worktree + "/app.txt", "unsaved\n");
    // Staging puts the edit in the index as well, so the empty status below shows that both index
    // and working file were restored.
    git_ok(worktree, {"add", "app.txt"});

    // Through the provider, as the watchdog calls it.
    HandoffRollback provider;
    orchestrator::RollbackProvider& rollback = provider;
    EXPECT_EQ(rollback.rollback({.dir = worktree, .issue = "ABC-1"}, {}, {}), "rollback: незакоммиченное отброшено (HEAD, хендоффа нет)");
    EXPECT_EQ(git_ok(worktree, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(read_file(worktree + "/app.txt"), "v2\n");
    EXPECT_EQ(git_ok(worktree, {"status", "--porcelain"}), "");
}

// A later session of the item (a review fix, say) starts where the executor finished, after
// the executor's last hand-off note: its restart keeps the executor's work.
TEST_F(RollbackTest, TheResetNeverGoesBelowTheCommitTheSessionStartedFrom) {
    std::filesystem::create_directories(worktree + "/.handoff");
    kivo_test::write_file(worktree + "/.handoff/ABC-1.md", "note\n");
    const std::string note = commit(worktree, "handoff");
    kivo_test::write_file(worktree + "/app.txt", "executor done\n");
    const std::string executor_done = commit(worktree, "executor");

    struct Case {
        const char* name;
        // Runs inside the loop, not while the table is built, and moves the worktree's HEAD. The
        // cases share one worktree, so each starts from the history the previous rollback left and
        // their order matters.
        std::function<std::optional<std::string>()> arrange;  // the session's start commit
        std::string want_head;
        std::string want_text;
    };
    std::string fix_note;
    const Case cases[] = {
        {"a note older than the start: back to the start",
         [&] {
             // The log still finds the first note, since this commit does not touch it. The start
             // is not in that note's history but is in HEAD's, so the reset drops this commit and
             // stops at the start.
             kivo_test::write_file(worktree + "/app.txt", "fix in progress\n");
             commit(worktree, "fix 1");
             return std::optional<std::string>(executor_done);
         },
         executor_done, "rollback: к началу сессии " + executor_done.substr(0, 12) +
                            " (хендофф " + note.substr(0, 12) + " старше)"},
        {"the session's own note after the start wins",
         [&] {
             kivo_test::write_file(worktree + "/.handoff/ABC-1.md", "fix note\n");
             fix_note = commit(worktree, "fix handoff");
             kivo_test::write_file(worktree + "/app.txt", "after the fix note\n");
             commit(worktree, "fix 2");
             // History is now start, fix note, fix 2. The start lies in the fix note's history, so
             // the note is the target and just fix 2 is dropped.
             return std::optional<std::string>(executor_done);
         },
         "fix note", ""},
        {"a start no longer in HEAD's history (rewritten): HEAD",
         [&] {
             // Takes the branch back below the start and grows it another way. The start commit
             // still exists as an object, so git can compare it, but it is in neither the note's
             // history nor HEAD's.
             git_ok(worktree, {"reset", "-q", "--hard", note});
             kivo_test::write_file(worktree + "/app.txt", "rewritten\n");
             commit(worktree, "rewritten");
             return std::optional<std::string>(executor_done);
         },
         "HEAD", "rollback: незакоммиченное отброшено (HEAD, начало сессии " + executor_done.substr(0, 12) +
                     " не в истории)"},
    };
    for (const Case& c : cases) {
        const auto start = c.arrange();
        // Read after arrange, which moves HEAD; the rewritten case expects exactly this commit to
        // be kept.
        const std::string head_before = git_ok(worktree, {"rev-parse", "HEAD"});
        kivo_test::write_file(worktree + "/app.txt", "unsaved\n");
        const std::string want_head = c.want_head == "HEAD"       ? head_before
                                      : c.want_head == "fix note" ? fix_note
                                                                  : c.want_head;
        const std::string want_text = c.want_text.empty()
                                          ? "rollback: к последнему зелёному хендоффу " + fix_note.substr(0, 12)
                                          : c.want_text;
        EXPECT_EQ(rollback_to_last_green(worktree, "ABC-1", start), want_text) << c.name;
        EXPECT_EQ(git_ok(worktree, {"rev-parse", "HEAD"}), want_head) << c.name;
        EXPECT_EQ(git_ok(worktree, {"status", "--porcelain"}), "") << c.name;
    }
}

// A git that hangs (a huge history, a stuck file system) is cut off at the deadline, and
// nothing is reset.
TEST_F(RollbackTest, TheRollbackEndsAtItsDeadline) {
    kivo_test::write_file(worktree + "/app.txt", "unsaved\n");
    // Hangs at the log, which comes after the isolation check and before any reset, so the unsaved
    // edit must still be there.
    git.put_git_shim("if [ \"$1\" = log ]; then sleep 30; fi");
    auto result = rollback_to_last_green(worktree, "ABC-1", std::nullopt, {},
                                         util::deadline_in(std::chrono::milliseconds(200)));
    ASSERT_FALSE(result) << *result;
    // The error begins with the command that was cut off, so the check is on its ending.
    EXPECT_TRUE(result.error().ends_with(": timed out")) << result.error();
    EXPECT_EQ(read_file(worktree + "/app.txt"), "unsaved\n");
}

TEST_F(RollbackTest, ADirectoryOutsideAnyRepositoryGivesTheIsolationChecksError) {
    const std::string plain = tmp / "plain";
    std::filesystem::create_directories(plain);
    auto result = rollback_to_last_green(plain, "ABC-1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              R"(git ["rev-parse", "--git-dir"]: )"
              "fatal: not a git repository (or any of the parent directories): .git");
}

TEST_F(RollbackTest, WhenIsolationCannotBeCheckedNothingIsReset) {
    kivo_test::write_file(repo + "/app.txt", "unsaved main\n");
    kivo_test::write_file(worktree + "/app.txt", "unsaved worktree\n");
    // Fails the first lookup, then the second with the first succeeding. The linked worktree must
    // be spared as well: an unanswered check stops the rollback whatever the directory really is.
    for (const std::string probe : {"--git-dir", "--git-common-dir"}) {
        git.put_git_shim("if [ \"$1 $2\" = 'rev-parse " + probe +
                         "' ]; then echo ' fatal: cannot tell ' >&2; exit 128; fi");
        for (const std::string& dir : {repo, worktree}) {
            auto result = rollback_to_last_green(dir, "ABC-1");
            ASSERT_FALSE(result) << dir << ": " << *result;
            EXPECT_EQ(result.error(),
                      R"(git ["rev-parse", ")" + probe + R"("]: fatal: cannot tell)")
                << dir;
        }
    }
    EXPECT_EQ(read_file(repo + "/app.txt"), "unsaved main\n");
    EXPECT_EQ(read_file(worktree + "/app.txt"), "unsaved worktree\n");
}

// A hard reset leaves submodules where a session put them: the rollback puts them back at the
// commits the tree records, their uncommitted changes gone as the tree's own are.
TEST(RollbackSubmodules, TheSubmodulesGoBackWithTheTree) {
    kivo_test::GitRepos repos;
    const std::string lib = repos.add_plain_repo("lib", "data.txt", "data\n");
    repos.add_submodule(repos.repo(), lib, "sub");
    repos.commit(repos.repo(), "sub");
    const std::string wt = repos.add_worktree("ABC-1", "kivo/ABC-1");
    // Git leaves submodules empty in a new worktree, so sub has to be filled before a session can
    // change it.
    ASSERT_TRUE(checkout_submodules(wt, {.source = checkout_modules_dir(repos.repo())}));
    repos.write(wt + "/sub", "data.txt", "session\n");
    // Moves the submodule off the commit the tree records; the edit that follows adds an
    // uncommitted change on top, so both have to be undone.
    repos.commit(wt + "/sub", "session");
    repos.write(wt + "/sub", "data.txt", "unsaved\n");
    // Git prints a space before the M for an unstaged change; the output arrives trimmed, hence
    // its absence here.
    ASSERT_EQ(git_ok(wt, {"status", "--porcelain"}), "M sub");

    EXPECT_EQ(rollback_to_last_green(wt, "ABC-1"),
              "rollback: незакоммиченное отброшено (HEAD, хендоффа нет)");
    // Empty just when sub is back at its recorded commit with no edits left in it.
    EXPECT_EQ(git_ok(wt, {"status", "--porcelain"}), "");
    EXPECT_EQ(read_file(wt + "/sub/data.txt"), "data\n");
}

}  // namespace
}  // namespace kivo_core::scheduler
