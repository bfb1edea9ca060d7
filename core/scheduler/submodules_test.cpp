#include "core/scheduler/submodules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/scheduler/worktree.h"
#include "core/util/read_file.h"
#include "core/verify/run_git.h"
#include "tests/support/git_repos.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The main checkout <dir>/repo with the submodule "sub" (from <dir>/lib, a local path) holding
// the submodule "deep" (from "../deep", relative), both checked out there and committed; the
// repositories they came from are gone, so only the main checkout's clones hold them.
class SubmodulesTest : public ::testing::Test {
  protected:
    SubmodulesTest() {
        const std::string deep = repos.add_plain_repo("deep", "deep.txt", "deep\n");
        const std::string lib = repos.add_plain_repo("lib", "data.txt", "data\n");
        repos.add_submodule(lib, "../deep", "deep");
        repos.commit(lib, "deep");
        repos.add_submodule(repo, lib, "sub");
        repos.commit(repo, "sub");
        fs::remove_all(lib);
        fs::remove_all(deep);
    }

    std::string git(const fs::path& dir, const std::vector<std::string>& args) {
        return repos.git(dir.native(), args);
    }
    // A new linked worktree of the main checkout, its submodules not checked out.
    fs::path worktree(const std::string& name) { return repos.add_worktree(name, "kivo/" + name); }
    SubmoduleCheckout from_main(SubmoduleMove move = SubmoduleMove::keep, std::string before = "") {
        return {.source = checkout_modules_dir(repo), .move = move, .before = std::move(before)};
    }
    // Commits `file` in the main checkout's "sub" and the new pointer in the main checkout: the
    // new commit of "sub".
    std::string move_main_sub(const std::string& file) {
        repos.write(repo + "/sub", file, file);
        const std::string moved = repos.commit(repo + "/sub", file);
        git(repo, {"add", "sub"});
        git(repo, {"commit", "-q", "-m", "sub " + file});
        return moved;
    }

    kivo_test::GitRepos repos;
    const std::string repo = repos.repo();
};

TEST_F(SubmodulesTest, AWorktreeGetsItsNestedSubmodulesFromTheMainCheckoutLeavingItsConfigAlone) {
    const std::string config = git(repo, {"config", "--local", "--list"});
    const fs::path wt = worktree("ABC-1");
    ASSERT_FALSE(fs::exists(wt / "sub/data.txt"));

    auto checked = checkout_submodules(wt, from_main());
    ASSERT_TRUE(checked) << checked.error().path << ": " << checked.error().reason;

    EXPECT_TRUE(fs::exists(wt / "sub/data.txt"));
    EXPECT_TRUE(fs::exists(wt / "sub/deep/deep.txt"));
    EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");
    EXPECT_EQ(git(repo, {"config", "--local", "--list"}), config);
    // The clones are the worktree's own: its removal takes them.
    EXPECT_TRUE(fs::is_directory(fs::path(repo) / ".git/worktrees/ABC-1/modules/sub"));
    ASSERT_TRUE(remove_worktree(repo, "ABC-1"));
    EXPECT_FALSE(fs::exists(fs::path(repo) / ".git/worktrees/ABC-1"));
    EXPECT_TRUE(fs::exists(fs::path(repo) / "sub/deep/deep.txt"));
}

// A repository without submodules pays no git for them; an anchor is read from the files.
TEST(Submodules, WithoutGitmodulesNoGitRuns) {
    kivo_test::GitRepos plain;
    const fs::path wt = plain.add_worktree("ABC-1", "kivo/ABC-1");
    const std::string calls = plain.dir() / "git-calls";
    plain.isolated().put_git_shim("echo \"$@\" >> '" + calls + "'");

    EXPECT_TRUE(checkout_submodules(wt, {.source = checkout_modules_dir(plain.repo())}));
    EXPECT_TRUE(follow_submodules(wt, plain.repo(), submodule_anchor(wt), true));
    EXPECT_TRUE(submodule_anchor(wt).has_value());
    EXPECT_FALSE(fs::exists(calls)) << util::read_file_bytes(calls, 4096).value_or("");
    // The shim does see the daemon's git.
    EXPECT_TRUE(run_git(wt.native(), {"status"}));
    EXPECT_TRUE(fs::exists(calls));
}

// What each way of moving does with a submodule that stands at the old pointer, and with one a
// session moved elsewhere itself.
TEST_F(SubmodulesTest, KeepFollowAndForceMoveWhatTheyShould) {
    const fs::path wt = worktree("ABC-1");
    ASSERT_TRUE(checkout_submodules(wt, from_main()));
    const std::string old_pointer = git(wt, {"rev-parse", "HEAD"});
    const std::string old_sub = git(wt / "sub", {"rev-parse", "HEAD"});
    const std::string new_sub = move_main_sub("later.txt");
    git(wt, {"reset", "-q", "--hard", "main"});

    // keep: the submodule stays where it was.
    ASSERT_TRUE(checkout_submodules(wt, from_main()));
    EXPECT_EQ(git(wt / "sub", {"rev-parse", "HEAD"}), old_sub);
    // follow from a commit that recorded another pointer: not the pointer's doing, it stays.
    ASSERT_TRUE(
        checkout_submodules(wt, from_main(SubmoduleMove::follow, git(wt, {"rev-parse", "HEAD"}))));
    EXPECT_EQ(git(wt / "sub", {"rev-parse", "HEAD"}), old_sub);
    // follow from the old pointer: it moves, the commit fetched from the main checkout's clone.
    ASSERT_TRUE(checkout_submodules(wt, from_main(SubmoduleMove::follow, old_pointer)));
    EXPECT_EQ(git(wt / "sub", {"rev-parse", "HEAD"}), new_sub);
    EXPECT_TRUE(fs::exists(wt / "sub/later.txt"));
    EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");

    // A session's own commit in the submodule stays with follow, and goes with force, as do
    // its uncommitted changes.
    repos.write((wt / "sub").native(), "mine.txt", "mine");
    repos.commit((wt / "sub").native(), "mine");
    repos.write((wt / "sub").native(), "data.txt", "changed");
    const std::string mine = git(wt / "sub", {"rev-parse", "HEAD"});
    ASSERT_TRUE(checkout_submodules(wt, from_main(SubmoduleMove::follow, old_pointer)));
    EXPECT_EQ(git(wt / "sub", {"rev-parse", "HEAD"}), mine);
    ASSERT_TRUE(checkout_submodules(wt, from_main(SubmoduleMove::force)));
    EXPECT_EQ(git(wt / "sub", {"rev-parse", "HEAD"}), new_sub);
    EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");
}

// The base checkout follows a commit made in a worktree's clone, fetched from there; a
// submodule it never checked out stays so.
TEST_F(SubmodulesTest, TheMainCheckoutFollowsACommitMadeInAWorktreesClone) {
    const fs::path wt = worktree("ABC-1");
    ASSERT_TRUE(checkout_submodules(wt, from_main()));
    repos.write((wt / "sub").native(), "bump.txt", "bump");
    const std::string bumped = repos.commit((wt / "sub").native(), "bump");
    git(wt, {"add", "sub"});
    git(wt, {"commit", "-q", "-m", "bump"});
    const std::optional<std::string> anchor = submodule_anchor(repo);
    git(repo, {"merge", "-q", "--ff-only", "kivo/ABC-1"});

    auto moved = follow_submodules(repo, wt, anchor, /*populate=*/false);
    ASSERT_TRUE(moved) << moved.error().path << ": " << moved.error().reason;
    EXPECT_EQ(git(fs::path(repo) / "sub", {"rev-parse", "HEAD"}), bumped);
    EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
    ASSERT_TRUE(remove_worktree(repo, "ABC-1"));
    EXPECT_EQ(git(fs::path(repo) / "sub", {"cat-file", "-t", bumped}), "commit");

    git(repo, {"submodule", "deinit", "-q", "-f", "sub"});
    EXPECT_TRUE(follow_submodules(repo, repo, anchor, /*populate=*/false));
    EXPECT_FALSE(fs::exists(fs::path(repo) / "sub/.git"));
}

// A submodule clone whose configuration names another work tree (an agent can write it): the
// daemon's git moves the submodule in its own tree, follow and force alike, and writes nothing
// where the configuration points, an existing file there included.
TEST_F(SubmodulesTest, APlantedWorkTreeOfASubmoduleCloneIsNotWhereItsGitWrites) {
    const fs::path wt = worktree("ABC-1");
    ASSERT_TRUE(checkout_submodules(wt, from_main()));
    const std::string old_pointer = git(wt, {"rev-parse", "HEAD"});
    const fs::path elsewhere = repos.dir() / "elsewhere";
    fs::create_directories(elsewhere);
    repos.write(elsewhere.native(), "data.txt", "mine");
    git(wt / "sub", {"config", "core.worktree", elsewhere.native()});
    const std::string new_sub = move_main_sub("later.txt");
    git(wt, {"reset", "-q", "--hard", "main"});

    auto followed = checkout_submodules(wt, from_main(SubmoduleMove::follow, old_pointer));
    ASSERT_TRUE(followed) << followed.error().path << ": " << followed.error().reason;
    EXPECT_TRUE(fs::exists(wt / "sub/later.txt"));
    auto forced = checkout_submodules(wt, from_main(SubmoduleMove::force));
    ASSERT_TRUE(forced) << forced.error().path << ": " << forced.error().reason;
    EXPECT_EQ(kivo_test::read_text_file(elsewhere / "data.txt"), "mine");
    EXPECT_FALSE(fs::exists(elsewhere / "later.txt"));
    EXPECT_FALSE(fs::exists(elsewhere / "deep"));
    EXPECT_EQ(git(wt, {"--git-dir", git(wt / "sub", {"rev-parse", "--absolute-git-dir"}),
                       "rev-parse", "HEAD"}),
              new_sub);
}

// A submodule path that is a link to another repository: the daemon's git does not work there
// (that repository's HEAD stays), and the fault names the submodule.
TEST_F(SubmodulesTest, ALinkInASubmodulePathIsRefusedNamingIt) {
    const fs::path wt = worktree("ABC-1");
    ASSERT_TRUE(checkout_submodules(wt, from_main()));
    const std::string old_pointer = git(wt, {"rev-parse", "HEAD"});
    const std::string other = repos.add_plain_repo("other", "other.txt", "other\n");
    const std::string other_head = git(other, {"rev-parse", "HEAD"});
    move_main_sub("later.txt");
    git(wt, {"reset", "-q", "--hard", "main"});
    fs::remove_all(wt / "sub");
    fs::create_directory_symlink(other, wt / "sub");

    for (const SubmoduleCheckout& how :
         {from_main(SubmoduleMove::follow, old_pointer), from_main(SubmoduleMove::force)}) {
        auto refused = checkout_submodules(wt, how);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().path, "sub");
        EXPECT_EQ(refused.error().reason, "путь сабмодуля — символическая ссылка");
        EXPECT_EQ(git(other, {"rev-parse", "HEAD"}), other_head);
        EXPECT_EQ(git(other, {"status", "--porcelain"}), "");
    }
}

// A submodule the main checkout holds no clone of, whose URL leads nowhere: the fault names it
// and says where it looked.
TEST_F(SubmodulesTest, ASubmoduleThatCannotBeCheckedOutIsNamed) {
    git(repo, {"submodule", "deinit", "-q", "-f", "sub"});
    fs::remove_all(fs::path(repo) / ".git/modules");
    const fs::path wt = worktree("ABC-1");

    auto checked = checkout_submodules(wt, from_main());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().path, "sub");
    EXPECT_THAT(checked.error().reason, StartsWith("главный чекаут не держит коммит "));
    EXPECT_THAT(checked.error().reason, HasSubstr("lib"));
}

// A relative URL of a repository without a remote points from the main checkout's directory,
// not from the worktree's: where the submodule's repository is gone, the fault names the
// place it was looked for and git's own cause, not the warning git gives before it.
TEST(Submodules, ARelativeUrlWithoutARemotePointsFromTheMainCheckout) {
    kivo_test::GitRepos repos;
    const std::string lib = repos.add_plain_repo("lib", "data.txt", "data\n");
    repos.add_submodule(repos.repo(), "../lib", "sub");
    repos.commit(repos.repo(), "sub");
    repos.git(repos.repo(), {"submodule", "deinit", "-q", "-f", "sub"});
    fs::remove_all(fs::path(repos.repo()) / ".git/modules");
    const std::string config = repos.git(repos.repo(), {"config", "--local", "--list"});
    const fs::path wt = repos.add_worktree("run/ABC-1", "kivo/run/ABC-1");
    const SubmoduleCheckout how{.source = checkout_modules_dir(repos.repo()),
                                .main_checkout = repos.repo()};

    fs::rename(lib, repos.dir() / "moved");
    auto missing = checkout_submodules(wt, how);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().reason,
                HasSubstr("fatal: repository '" + lib + "' does not exist"));
    EXPECT_EQ(repos.git(repos.repo(), {"config", "--local", "--list"}), config);

    fs::rename(repos.dir() / "moved", lib);
    // Local paths as the user's configuration allows them.
    kivo_test::ScopedEnv env;
    env.set("GIT_CONFIG_COUNT", "1")
        .set("GIT_CONFIG_KEY_0", "protocol.file.allow")
        .set("GIT_CONFIG_VALUE_0", "always");
    auto checked = checkout_submodules(wt, how);
    ASSERT_TRUE(checked) << checked.error().path << ": " << checked.error().reason;
    EXPECT_TRUE(fs::exists(wt / "sub/data.txt"));
    EXPECT_EQ(repos.git(repos.repo(), {"config", "--local", "--list"}), config);
}

// A worktree taken over by a later run moves with its submodules, which keep working there.
TEST_F(SubmodulesTest, ATreeWithSubmodulesIsTakenOverWithThem) {
    auto made = ensure_worktree(repo, "run7/ABC-1");
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(checkout_submodules(*made, from_main()));
    repos.write((*made / "sub/deep").native(), "draft.txt", "draft");

    auto taken = take_over_worktree(repo, "run7/ABC-1", "run8/ABC-1");
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_TRUE(*taken);
    const fs::path to = **taken;
    EXPECT_FALSE(fs::exists(*made));
    EXPECT_EQ(git(to / "sub", {"rev-parse", "--show-toplevel"}), (to / "sub").native());
    EXPECT_EQ(git(to / "sub/deep", {"rev-parse", "--show-toplevel"}), (to / "sub/deep").native());
    EXPECT_EQ(git(to / "sub/deep", {"status", "--porcelain"}), "?? draft.txt");
    EXPECT_TRUE(checkout_submodules(to, from_main()));
    EXPECT_TRUE(remove_worktree(repo, "run8/ABC-1"));
}

// A take-over cut off by a kill between moving the tree and putting its submodules' clones back
// leaves them set aside, pointing at where the tree was before that move: the next take-over
// puts them back pointing at where the tree is now.
TEST_F(SubmodulesTest, ClonesLeftAsideByACutTakeOverAreLinkedAgainByTheNext) {
    auto made = ensure_worktree(repo, "run7/ABC-1");
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(checkout_submodules(*made, from_main()));
    // run8's take-over, cut off after git moved the tree.
    const fs::path cut = worktree_path(repo, "run8/ABC-1");
    git(repo, {"branch", "-m", "kivo/run7/ABC-1", "kivo/run8/ABC-1"});
    auto aside = set_submodule_clones_aside(*made);
    ASSERT_TRUE(aside && *aside);
    fs::create_directories(cut.parent_path());
    git(repo, {"worktree", "move", made->native(), cut.native()});

    auto taken = take_over_worktree(repo, "run8/ABC-1", "run9/ABC-1");
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_TRUE(*taken);
    const fs::path to = **taken;
    EXPECT_EQ(git(to / "sub", {"rev-parse", "--show-toplevel"}), (to / "sub").native());
    EXPECT_EQ(git(to / "sub/deep", {"rev-parse", "--show-toplevel"}), (to / "sub/deep").native());
    EXPECT_EQ(git(to, {"status", "--porcelain"}), "");
    EXPECT_TRUE(remove_worktree(repo, "run9/ABC-1"));
}

}  // namespace
}  // namespace kivo_core::scheduler
