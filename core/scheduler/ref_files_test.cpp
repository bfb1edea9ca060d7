/*
 * Holds the answers read from ref files against what a real git says of the same directory. The
 * table tests build a fresh Repo for each case, let its setup bend the refs, HEAD or
 * configuration, and only then ask. An expected "no answer" is checked as strictly as a value,
 * since giving up needlessly costs a git run while a wrong guess gives a wrong commit. The first
 * test also follows the lookup into review_base, logging which git commands it still runs.
 */
#include "core/scheduler/ref_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/scheduler/fingerprint.h"
#include "core/verify/run_git.h"
#include "tests/support/git_worktree_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

namespace fs = std::filesystem;

// A repository "site" on main with two commits and a linked worktree of it on a branch with
// one more; `first` is the first commit, where refs named origin/main point.
struct Repo {
    // The members below are initialised before this body runs, so the paths are ready here. The
    // commits end up all different: origin/main refs get the first, main the second, kivo/ABC-1
    // the third, so an answer taken from the wrong ref shows.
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
    // A member because a setup is handed nothing but the Repo; the GIT_DIR case sets its variable
    // through it.
    kivo_test::ScopedEnv env;
    kivo_test::TempDir tmp;
    // Both paths are built from tmp, so they must stay declared after it.
    std::string repo = tmp / "site";
    std::string worktree = tmp / "wt";
    std::string first;
};

TEST(RefFiles, OriginMainIsMissingOnlyWhenNoRefFileOrPackedLineCanGiveIt) {
    struct Case {
        std::string name;
        std::function<void(Repo&)> setup;
        // Expected from both directories. False covers a name git resolves as well as one the
        // files merely cannot rule out.
        bool missing;
    };
    const Case cases[] = {
        {"no origin", [](Repo&) {}, true},
        {"another remote branch, packed",
         [](Repo& r) {
             // Leaves a packed-refs file whose line shares the prefix refs/remotes/origin/ with
             // the name asked for, so only a match on the whole name may count.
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
             // Makes sure packing took the loose file away, so the packed line is the only thing
             // that can give the ref.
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
             // Here refs/remotes/origin/main is a directory, not a ref; git reaches the commit
             // through the HEAD inside it, which points on to trunk.
             r.run({"symbolic-ref", "refs/remotes/origin/main/HEAD", "refs/remotes/origin/trunk"});
         },
         false},
        {"a ref file named origin/main in the git directory itself",
         [](Repo& r) {
             fs::create_directories(r.repo + "/.git/origin");
             // Git also tries a short name as a path right under the git directory, so a plain
             // file there is enough to make it resolve.
             kivo_test::write_file(r.repo + "/.git/origin/main", r.first + "\n");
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
        // The linked worktree's .git is a file pointing into the main repository, where the shared
        // refs are, so the two directories reach the same refs by different ways.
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
            // In the linked worktree the base is the first commit when origin/main resolves and
            // the second when main stands in, so picking the wrong ref changes the result there.
            // In the main worktree HEAD is main itself, and the fallback gives its own commit.
            if (!git_base) git_base = run_git(dir, {"merge-base", "main", "HEAD"});
            const std::string calls = r.tmp / "calls";
            // Put in place only after the reference answers above are taken, or their git calls
            // would land in the log too.
            r.git.put_git_shim("echo \"$*\" >> '" + calls + "'");
            EXPECT_EQ(review_base(dir), git_base.value());
            std::ifstream in(calls);
            std::stringstream seen;
            seen << in.rdbuf();
            // Three logs are possible: a ref that resolves needs one call, a surely missing one
            // goes straight to main, and a doubtful one that git cannot resolve costs both calls
            // in that order.
            EXPECT_EQ(seen.str(), resolves ? "merge-base origin/main HEAD\n"
                                  : missing
                                      ? "merge-base main HEAD\n"
                                      : "merge-base origin/main HEAD\nmerge-base main HEAD\n");
            r.git.put_git_shim("");
            // The shim appends, so lines left here would be counted against the next directory.
            fs::remove(calls);
        }
    }
}

// The first check is the control: the same name is surely missing from the root, so the false
// answers for the subdirectory and the absent path come from the directory alone.
TEST(RefFiles, ADirectoryThatIsNotAWorktreeRootLeavesItToGit) {
    Repo r;
    fs::create_directories(r.worktree + "/sub");
    EXPECT_TRUE(ref_surely_missing(r.worktree, "origin/main"));
    EXPECT_FALSE(ref_surely_missing(r.worktree + "/sub", "origin/main"));
    EXPECT_FALSE(ref_surely_missing(r.tmp / "nowhere", "origin/main"));
    EXPECT_TRUE(ref_surely_missing(r.worktree, "upstream/main"));
    // The branch main is kept in the main repository, so this also shows that the lookup gets
    // there from the linked worktree.
    EXPECT_FALSE(ref_surely_missing(r.worktree, "main"));
}

// HEAD's and main's commits read from the files are exactly what `git rev-parse HEAD` and
// `git rev-parse main` print, or nothing where the files leave room for doubt; the cases marked
// as answered must be answered.
TEST(RefFiles, HeadAndMainCommitsAreGitsOwnAnswerOrNone) {
    struct Case {
        std::string name;
        std::function<void(Repo&)> setup;
        // The first two flags go for both HEAD lookups, commit and branch name, in their own
        // directory. The third goes for either directory, because the worktrees share one
        // refs/heads/main.
        bool repo_answers;
        bool worktree_answers;
        bool main_answers;
        bool root_only = false;
    };
    const Case cases[] = {
        {"branches in loose files", [](Repo&) {}, true, true, true},
        {"detached HEAD",
         [](Repo& r) { r.git.git(r.worktree, {"checkout", "-q", "--detach", "HEAD~1"}); }, true,
         true, true},
        {"branches in packed-refs only, beside a peeled tag",
         [](Repo& r) {
             // For an annotated tag pack-refs adds a line starting with "^" that holds the tagged
             // commit but no ref name; reading the branches must get past it.
             r.run({"tag", "-a", "-m", "v1", "v1", r.first});
             r.run({"pack-refs", "--all"});
             ASSERT_FALSE(fs::exists(r.repo + "/.git/refs/heads/main"));
             ASSERT_FALSE(fs::exists(r.repo + "/.git/refs/heads/kivo/ABC-1"));
         },
         true, true, true},
        {"a loose branch newer than its packed line",
         [](Repo& r) {
             // The packed lines keep the old ids while the new commits write loose files, so
             // reading packed-refs first would give a stale commit for both branches.
             r.run({"pack-refs", "--all"});
             r.run({"commit", "-q", "--allow-empty", "-m", "after packing"});
             kivo_test::write_file(r.worktree + "/README", "fourth\n");
             r.git.git(r.worktree, {"commit", "-q", "-am", "after packing"});
         },
         true, true, true},
        {"unborn branch",
         [](Repo& r) {
             // Neither branch has a loose file or a packed line, so HEAD has no commit to give;
             // main itself is untouched and still answers.
             r.run({"symbolic-ref", "HEAD", "refs/heads/none"});
             r.git.git(r.worktree, {"symbolic-ref", "HEAD", "refs/heads/nothing"});
         },
         false, false, true},
        {"unborn branch beside packed refs",
         [](Repo& r) {
             r.run({"pack-refs", "--all"});
             r.run({"symbolic-ref", "HEAD", "refs/heads/none"});
         },
         false, true, true},
        {"HEAD at a branch that is itself a symbolic ref",
         [](Repo& r) {
             r.run({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
             r.run({"symbolic-ref", "HEAD", "refs/heads/alias"});
         },
         false, true, true},
        {"main itself a symbolic ref",
         [](Repo& r) {
             // Detaching first gives HEAD an id of its own. Otherwise it would pass through main,
             // and the main worktree could not be expected to answer.
             r.run({"checkout", "-q", "--detach"});
             r.run({"symbolic-ref", "refs/heads/main", "refs/heads/kivo/ABC-1"});
         },
         true, true, false},
        {"main packed, then deleted",
         [](Repo& r) {
             r.run({"checkout", "-q", "--detach"});
             r.run({"pack-refs", "--all"});
             // Deleting takes the packed line away too, so main is gone from both places, while
             // the detached HEAD still holds its id.
             r.run({"update-ref", "-d", "refs/heads/main"});
         },
         true, true, false},
        {"HEAD at a worktree's own ref",
         [](Repo& r) {
             // Refs under refs/worktree/ belong to one worktree and are no branches, so this HEAD
             // is left to git even though it resolves.
             r.git.git(r.worktree, {"update-ref", "refs/worktree/wip", r.first});
             r.git.git(r.worktree, {"symbolic-ref", "HEAD", "refs/worktree/wip"});
         },
         true, false, true},
        {"a branch id in capitals",
         [](Repo& r) {
             // Git reads hex digits in either case but prints them small, so handing back the
             // file's text would differ from its output. The main worktree's HEAD goes through
             // main and falls with it.
             const std::string head = r.git.git(r.repo, {"rev-parse", "HEAD"});
             std::string upper = head;
             std::ranges::transform(upper, upper.begin(), ::toupper);
             kivo_test::write_file(r.repo + "/.git/refs/heads/main", upper + "\n");
         },
         false, true, false},
        {"packed-refs that is no file",
         [](Repo& r) {
             // Packing moves the branches out of their loose files, so removing packed-refs takes
             // their ids along, and a directory then stands where the file is expected.
             r.run({"pack-refs", "--all"});
             fs::remove(r.repo + "/.git/packed-refs");
             fs::create_directory(r.repo + "/.git/packed-refs");
         },
         false, false, false},
        {"GIT_DIR set", [](Repo& r) { r.env.set("GIT_DIR", r.repo + "/.git"); }, false, false,
         false},
        {"a ref storage named in the configuration",
         [](Repo& r) { r.run({"config", "extensions.refStorage", "files"}); }, false, false,
         false},
        {"a format extension git does not know",
         [](Repo& r) {
             // Git refuses unknown extensions from format version 1 on, so the version has to be
             // raised for the next setting to matter.
             r.run({"config", "core.repositoryFormatVersion", "1"});
             r.run({"config", "extensions.somethingNew", "true"});
         },
         false, false, false},
        {"another user's repository",
         [](Repo& r) {
             // Git will not work in a repository owned by someone else unless told to. The case
             // runs as root only, so 4242 is sure to be another user.
             ASSERT_EQ(::chown(r.repo.c_str(), 4242, 4242), 0);
             ASSERT_EQ(::chown((r.repo + "/.git").c_str(), 4242, 4242), 0);
         },
         false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && ::geteuid() != 0) continue;
        Repo r;
        c.setup(r);
        for (const auto& [dir, answers] :
             {std::pair{r.repo, c.repo_answers}, std::pair{r.worktree, c.worktree_answers}}) {
            SCOPED_TRACE(dir);
            const std::optional<std::string> read = head_commit_from_files(dir);
            const std::optional<std::string> branch = head_branch_from_files(dir);
            const std::optional<std::string> main = branch_commit_from_files(dir, "main");
            // Whether there is an answer is checked on its own, since the comparisons below are
            // skipped for nullopt and a lookup that never answered would pass them.
            EXPECT_EQ(read.has_value(), answers);
            EXPECT_EQ(branch.has_value(), answers);
            EXPECT_EQ(main.has_value(), c.main_answers);
            if (read) {
                const auto git = run_git(dir, {"rev-parse", "HEAD"});
                ASSERT_TRUE(git.has_value()) << git.error();
                EXPECT_EQ(*read, *git);
            }
            if (branch) {
                const auto git = run_git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
                ASSERT_TRUE(git.has_value()) << git.error();
                EXPECT_EQ(*branch, *git);
            }
            if (main) {
                const auto git = run_git(dir, {"rev-parse", "main"});
                ASSERT_TRUE(git.has_value()) << git.error();
                EXPECT_EQ(*main, *git);
            }
        }
    }
}

// Where another ref could be taken for the branch's short name, git prints a longer one
// ("heads/main") and may resolve the name to that other ref: the files then leave both answers
// to git, loose or packed alike.
TEST(RefFiles, AnAmbiguousBranchNameIsLeftToGit) {
    struct Case {
        std::string name;
        std::function<void(Repo&)> setup;
        // What git itself prints for HEAD's branch. The last case overrides it, as git then
        // settles for the short name despite the files giving no answer.
        std::string git_prints = "heads/main";
    };
    const Case cases[] = {
        {"a tag of the same name", [](Repo& r) { r.run({"tag", "main", r.first}); }},
        {"a packed tag of the same name",
         [](Repo& r) {
             r.run({"tag", "main", r.first});
             r.run({"pack-refs", "--all"});
         }},
        {"a remote of the same name",
         [](Repo& r) { r.run({"update-ref", "refs/remotes/main/HEAD", r.first}); }},
        {"a remote-tracking ref of the same name",
         [](Repo& r) { r.run({"update-ref", "refs/remotes/main", r.first}); }},
        {"a ref right under refs", [](Repo& r) { r.run({"update-ref", "refs/main", r.first}); }},
        {"a ref file in the git directory itself",
         [](Repo& r) { kivo_test::write_file(r.repo + "/.git/main", r.first + "\n"); }},
        {"ambiguity weighed loosely",
         [](Repo& r) { r.run({"config", "core.warnAmbiguousRefs", "false"}); }, "main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Repo r;
        c.setup(r);
        EXPECT_EQ(head_branch_from_files(r.repo), std::nullopt);
        // HEAD's file names refs/heads/main in full, so an ambiguous short name casts no doubt on
        // its commit.
        EXPECT_TRUE(head_commit_from_files(r.repo).has_value());
        EXPECT_EQ(branch_commit_from_files(r.repo, "main"), std::nullopt);
        EXPECT_EQ(branch_commit_from_files(r.worktree, "main"), std::nullopt);
        // Proves that the setup really has the effect the case is about, so the nullopts above are
        // not there for some other reason.
        EXPECT_EQ(run_git(r.repo, {"rev-parse", "--abbrev-ref", "HEAD"}), c.git_prints);
    }
}

// A name git reads as something other than a branch before it looks for one is left to git,
// even with a branch of that very name there.
TEST(RefFiles, ANameGitReadsAsNoBranchIsLeftToGit) {
    Repo r;
    // Forty hex digits are a whole object id in this repository, and git takes them as one without
    // looking for a ref.
    const std::string hex(40, 'a');
    for (const std::string& name : {hex, std::string("main-worktree/HEAD"), std::string("HEAD"),
                                    std::string("-main")}) {
        SCOPED_TRACE(name);
        // update-ref takes the full ref name, so it can make branches such as "HEAD" and "-main"
        // that git branch turns down.
        r.run({"update-ref", "refs/heads/" + name, r.first});
        EXPECT_EQ(branch_commit_from_files(r.worktree, name), std::nullopt);
        const auto git = run_git(r.worktree, {"rev-parse", name});
        // The branch holds the first commit, so git must give something else or fail. For "HEAD"
        // it is the worktree's third commit, for "main-worktree/HEAD" the main worktree's second.
        EXPECT_NE(git, r.first);
    }
    // The control: an ordinary name with a slash, capitals and a digit is still answered from the
    // files.
    EXPECT_EQ(branch_commit_from_files(r.worktree, "kivo/ABC-1"),
              run_git(r.worktree, {"rev-parse", "kivo/ABC-1"}).value());
}

// A branch whose short name git also reads as another worktree's ref is named the longer way
// git names it ("heads/..."), or left to git; never by the short name git would not print.
TEST(RefFiles, ABranchNamedLikeAnotherWorktreesRefIsNamedAsGitNamesIt) {
    struct Case {
        std::string name;
        std::string branch;
        bool in_worktree;
        std::function<void(Repo&)> setup;
        bool files_answer;
    };
    // The tag in the third case makes even "heads/main-worktree/HEAD" ambiguous, so the files must
    // give up. In the last, "wt" is the name git gives the linked worktree after its directory.
    const Case cases[] = {
        {"the main worktree on main-worktree/HEAD", "main-worktree/HEAD", false, [](Repo&) {}, true},
        {"a linked worktree on main-worktree/HEAD", "main-worktree/HEAD", true, [](Repo&) {}, true},
        {"its longer name taken too", "main-worktree/HEAD", false,
         [](Repo& r) { r.run({"tag", "heads/main-worktree/HEAD", r.first}); }, false},
        {"a linked worktree on worktrees/wt/HEAD", "worktrees/wt/HEAD", true, [](Repo&) {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Repo r;
        c.setup(r);
        const std::string dir = c.in_worktree ? r.worktree : r.repo;
        // The branch has to exist before HEAD points at it, or an unborn branch would explain a
        // missing answer.
        r.run({"update-ref", "refs/heads/" + c.branch, r.first});
        r.git.git(dir, {"symbolic-ref", "HEAD", "refs/heads/" + c.branch});
        const auto git = run_git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
        ASSERT_TRUE(git.has_value()) << git.error();
        // Guards the premise: git must avoid the short name here, or the case would show nothing.
        ASSERT_NE(*git, c.branch);
        const std::optional<std::string> files = head_branch_from_files(dir);
        EXPECT_EQ(files.has_value(), c.files_answer) << files.value_or("");
        if (files) EXPECT_EQ(*files, *git);
    }
}

// Ids in such a repository have 64 hex digits instead of 40, and its configuration carries a
// format extension.
TEST(RefFiles, HeadCommitOfAnotherObjectFormatIsLeftToGit) {
    kivo_test::IsolatedGit git;
    kivo_test::TempDir tmp;
    const std::string repo = tmp / "sha256";
    fs::create_directories(repo);
    if (!run_git(repo, {"init", "-q", "--object-format=sha256"})) {
        GTEST_SKIP() << "this git cannot make a sha256 repository";
    }
    // Gives HEAD a commit, so that an unborn branch cannot be what makes the lookup give up.
    git.git(repo, {"commit", "-q", "--allow-empty", "-m", "one"});
    EXPECT_EQ(head_commit_from_files(repo), std::nullopt);
    EXPECT_EQ(branch_commit_from_files(repo, "main"), std::nullopt);
    EXPECT_EQ(head_commit_from_files(tmp / "nowhere"), std::nullopt);
}

}  // namespace
}  // namespace kivo_core::scheduler
