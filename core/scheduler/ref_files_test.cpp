#include "core/scheduler/ref_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/scheduler/fingerprint.h"
#include "core/verify/run_git.h"
#include "tests/support/git_worktree_fixture.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

namespace fs = std::filesystem;

// A repository "site" on main with two commits and a linked worktree of it on a branch with
// one more; `first` is the first commit, where refs named origin/main point.
struct Repo {
    Repo() {
        first = git.init_repo(repo);
        kivo_test::write_file(repo + "/README", "second\n");
        git.git(repo, {"commit", "-q", "-am", "second"});
        git.git(repo, {"worktree", "add", "-q", "-b", "kivo/ABC-1", worktree, "HEAD"});
        kivo_test::write_file(worktree + "/README", "third\n");
        git.git(worktree, {"commit", "-q", "-am", "third"});
    }
    void run(const std::vector<std::string>& args) const { git.git(repo, args); }

    kivo_test::IsolatedGit git;
    kivo_test::TempDir tmp;
    std::string repo = tmp / "site";
    std::string worktree = tmp / "wt";
    std::string first;
};

TEST(RefFiles, OriginMainIsMissingOnlyWhenNoRefFileOrPackedLineCanGiveIt) {
    struct Case {
        std::string name;
        std::function<void(Repo&)> setup;
        bool missing;
    };
    const Case cases[] = {
        {"no origin", [](Repo&) {}, true},
        {"another remote branch, packed",
         [](Repo& r) {
             r.run({"update-ref", "refs/remotes/origin/other", r.first});
             r.run({"pack-refs", "--all"});
         },
         true},
        {"origin/main loose",
         [](Repo& r) {
             r.run({"update-ref", "refs/remotes/origin/main", r.first});
         },
         false},
        {"origin/main packed",
         [](Repo& r) {
             r.run({"update-ref", "refs/remotes/origin/main", r.first});
             r.run({"pack-refs", "--all"});
             ASSERT_FALSE(fs::exists(r.repo + "/.git/refs/remotes/origin/main"));
         },
         false},
        {"a tag named origin/main",
         [](Repo& r) {
             r.run({"tag", "origin/main", r.first});
         },
         false},
        {"a packed tag named origin/main",
         [](Repo& r) {
             r.run({"tag", "origin/main", r.first});
             r.run({"pack-refs", "--all"});
         },
         false},
        {"a branch named origin/main",
         [](Repo& r) {
             r.run({"branch", "origin/main", r.first});
         },
         false},
        {"refs/origin/main",
         [](Repo& r) {
             r.run({"update-ref", "refs/origin/main", r.first});
         },
         false},
        {"origin/main/HEAD",
         [](Repo& r) {
             r.run({"update-ref", "refs/remotes/origin/trunk", r.first});
             r.run({"symbolic-ref", "refs/remotes/origin/main/HEAD", "refs/remotes/origin/trunk"});
         },
         false},
        {"a ref storage named in the configuration",
         [](Repo& r) {
             r.run({"config", "extensions.refStorage", "files"});
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Repo r;
        c.setup(r);
        for (const std::string& dir : {r.worktree, r.repo}) {
            SCOPED_TRACE(dir);
            const bool missing = ref_surely_missing(dir, "origin/main");
            EXPECT_EQ(missing, c.missing);
            // Never missing where git resolves it.
            const bool resolves =
                run_git(dir, {"rev-parse", "-q", "--verify", "origin/main"}).has_value();
            if (missing) EXPECT_FALSE(resolves);

            // The base is git's own answer, with the git it can do without left out.
            auto git_base = run_git(dir, {"merge-base", "origin/main", "HEAD"});
            if (!git_base) git_base = run_git(dir, {"merge-base", "main", "HEAD"});
            const std::string calls = r.tmp / "calls";
            r.git.put_git_shim("echo \"$*\" >> '" + calls + "'");
            EXPECT_EQ(review_base(dir), git_base.value());
            std::ifstream in(calls);
            std::stringstream seen;
            seen << in.rdbuf();
            EXPECT_EQ(seen.str(), resolves ? "merge-base origin/main HEAD\n"
                                  : missing
                                      ? "merge-base main HEAD\n"
                                      : "merge-base origin/main HEAD\nmerge-base main HEAD\n");
            r.git.put_git_shim("");
            fs::remove(calls);
        }
    }
}

TEST(RefFiles, ADirectoryThatIsNotAWorktreeRootLeavesItToGit) {
    Repo r;
    fs::create_directories(r.worktree + "/sub");
    EXPECT_TRUE(ref_surely_missing(r.worktree, "origin/main"));
    EXPECT_FALSE(ref_surely_missing(r.worktree + "/sub", "origin/main"));
    EXPECT_FALSE(ref_surely_missing(r.tmp / "nowhere", "origin/main"));
    EXPECT_TRUE(ref_surely_missing(r.worktree, "upstream/main"));
    EXPECT_FALSE(ref_surely_missing(r.worktree, "main"));
}

}  // namespace
}  // namespace kivo_core::scheduler
