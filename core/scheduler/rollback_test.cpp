#include "core/scheduler/rollback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/git_repos.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A repository with a commit of its own, and a linked worktree of it on a branch of its
// own, as the scheduler lays them out.
class RollbackTest : public ::testing::Test {
protected:
    RollbackTest() {
        repos.write(repo, "app.txt", "v1\n");
        commit(repo, "start");
        worktree = repos.add_worktree("ABC-1", "kivo/ABC-1");
    }

    std::string commit(const std::string& dir, const std::string& message) {
        return repos.commit(dir, message);
    }
    std::string git_ok(const std::string& dir, std::vector<std::string> args) {
        return repos.git(dir, args);
    }

    kivo_test::GitRepos repos;
    const std::string& repo = repos.repo();
    std::string worktree;
};

TEST_F(RollbackTest, AMainCheckoutIsLeftAloneAlsoFromASubdirectory) {
    std::filesystem::create_directories(repo + "/src");
    kivo_test::write_file(repo + "/src/lib.txt", "v1\n");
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
    kivo_test::write_file(worktree + "/.handoff/OTHER-2.md", "not ours\n");
    commit(worktree, "after");
    kivo_test::write_file(worktree + "/app.txt", "v4 unsaved\n");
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
    git_ok(worktree, {"add", "app.txt"});

    // Through the provider, as the watchdog calls it.
    HandoffRollback provider;
    orchestrator::RollbackProvider& rollback = provider;
    EXPECT_EQ(rollback.rollback(worktree, "ABC-1"), "rollback: незакоммиченное отброшено (HEAD, хендоффа нет)");
    EXPECT_EQ(git_ok(worktree, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(read_file(worktree + "/app.txt"), "v2\n");
    EXPECT_EQ(git_ok(worktree, {"status", "--porcelain"}), "");
}

TEST_F(RollbackTest, ADirectoryOutsideAnyRepositoryGivesTheLogStepsError) {
    const std::string plain = repos.dir() / "plain";
    std::filesystem::create_directories(plain);
    auto result = rollback_to_last_green(plain, "ABC-1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              R"(git ["log", "-n1", "--format=%H", "--", ".handoff/ABC-1.md"]: )"
              "fatal: not a git repository (or any of the parent directories): .git");
}

}  // namespace
}  // namespace kivo_core::scheduler
