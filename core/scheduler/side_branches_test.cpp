#include "core/scheduler/side_branches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/git_repos.h"

namespace kivo_core::scheduler {
namespace {

using testing::ElementsAre;
using testing::Optional;

// A repository whose run made side branches of every kind: only a new one whose commits are all
// on the checked-out branch goes; one that was there before the run, one with work of its own,
// the daemon's own and one a tree has checked out stay.
TEST(SideBranches, OnlyANewBranchWhoseCommitsAreOnTheCheckedOutBranchIsDeleted) {
    kivo_test::GitRepos repos;
    const std::string repo = repos.repo();
    repos.git(repo, {"branch", "before"});
    const auto at_start = local_branches(repo);
    ASSERT_THAT(at_start, Optional(std::set<std::string>{"before", "main"}));

    // An executor's side branch, merged by a fast-forward of main.
    repos.git(repo, {"checkout", "-q", "-b", "side"});
    repos.write(repo, "side.txt", "side\n");
    repos.commit(repo, "side");
    repos.git(repo, {"checkout", "-q", "main"});
    repos.git(repo, {"merge", "-q", "--ff-only", "side"});
    // Work that is not on main: its only copy.
    repos.git(repo, {"checkout", "-q", "-b", "wip"});
    repos.write(repo, "wip.txt", "wip\n");
    repos.commit(repo, "wip");
    repos.git(repo, {"checkout", "-q", "main"});
    repos.git(repo, {"branch", "kivo/run-1/ENG-1"});
    repos.add_worktree("held", "held");

    const auto deleted = delete_merged_side_branches(repo, *at_start);

    EXPECT_THAT(deleted, ElementsAre("side"));
    EXPECT_THAT(local_branches(repo),
                Optional(std::set<std::string>{"before", "held", "kivo/run-1/ENG-1", "main",
                                               "wip"}));
    // Nothing is left to delete a second time.
    EXPECT_TRUE(delete_merged_side_branches(repo, *at_start).empty());
}

TEST(SideBranches, AListGitCannotGiveIsNoneAndDeletesNothing) {
    kivo_test::TempDir plain;
    EXPECT_EQ(local_branches(plain.path()), std::nullopt);
    EXPECT_TRUE(delete_merged_side_branches(plain.path(), {}).empty());
}

}  // namespace
}  // namespace kivo_core::scheduler
