#include "core/scheduler/worktree.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/subprocess.h"
#include "core/verify/run_git.h"
#include "tests/support/git_worktree_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::SizeIs;

TEST(WorktreePath, LiesBesideTheCheckoutUnderItsNameOrRepo) {
    struct Case {
        fs::path repo;
        std::string key;
        fs::path want;
    };
    const Case cases[] = {
        {"/home/u/projects/site", "ABC-1", "/home/u/projects/site.worktrees/ABC-1"},
        {"/home/u/projects/site/", "ABC-1", "/home/u/projects/site.worktrees/ABC-1"},
        {"/home/u/projects/site", "run7/ABC-1", "/home/u/projects/site.worktrees/run7/ABC-1"},
        {"/", "ABC-1", "/repo.worktrees/ABC-1"},
        {"/srv/\xff", "ABC-1", "/srv/repo.worktrees/ABC-1"},
        {"/srv/..", "ABC-1", "/srv/repo.worktrees/ABC-1"},
        {"site", "ABC-1", "site.worktrees/ABC-1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(worktree_path(c.repo, c.key).native(), c.want.native()) << c.repo;
    }
}

const std::expected<void, std::string> kRemoved{};

// A checkout at <tmp>/projects/site with one commit, under a git of its own.
class WorktreeTest : public ::testing::Test {
  protected:
    WorktreeTest() { head = git.init_repo(repo.native()); }

    std::string branch_of(const fs::path& dir) const {
        return git.git(dir.native(), {"rev-parse", "--abbrev-ref", "HEAD"});
    }
    std::string head_of(const fs::path& dir) const {
        return git.git(dir.native(), {"rev-parse", "HEAD"});
    }

    kivo_test::IsolatedGit git;
    kivo_test::TempDir tmp;
    fs::path repo = fs::path(tmp.path()) / "projects" / "site";
    std::string head;
};

TEST_F(WorktreeTest, ANewWorktreeGetsItsOwnBranchAtTheCheckoutsHead) {
    for (const std::string key : {"ABC-1", "run7/ABC-2"}) {
        auto made = ensure_worktree(repo, key);
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, repo.parent_path() / "site.worktrees" / key);
        EXPECT_EQ(branch_of(*made), "kivo/" + key);
        EXPECT_EQ(head_of(*made), head);
    }
    EXPECT_TRUE(fs::is_directory(repo.parent_path() / "site.worktrees" / "run7" / "ABC-2"));
    EXPECT_EQ(branch_of(repo), "main");
}

TEST_F(WorktreeTest, AnExistingWorktreeIsReusedAsItIsWithoutGit) {
    auto made = ensure_worktree(repo, "ABC-1");
    ASSERT_TRUE(made) << made.error();
    kivo_test::write_file((*made / "scratch.txt").native(), "unsaved\n");
    // With no git to be found, only a reuse can succeed.
    kivo_test::ScopedEnv no_git;
    no_git.set("PATH", tmp.path());
    EXPECT_EQ(ensure_worktree(repo, "ABC-1"), *made);
    EXPECT_TRUE(fs::exists(*made / "scratch.txt"));
}

TEST_F(WorktreeTest, TheBranchOfAnEarlierRunIsTakenUpWhenItsDirectoryIsGone) {
    git.git(repo.native(), {"branch", "kivo/ABC-1"});
    git.git(repo.native(), {"commit", "-q", "--allow-empty", "-m", "later on main"});
    auto made = ensure_worktree(repo, "ABC-1");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(branch_of(*made), "kivo/ABC-1");
    EXPECT_EQ(head_of(*made), head);
}

TEST_F(WorktreeTest, WhenBothWaysFailTheSecondErrorIsReported) {
    const fs::path wt = repo.parent_path() / "site.worktrees" / "ABC-1";
    // Not a repository: both git commands fail.
    const fs::path plain = fs::path(tmp.path()) / "plain";
    fs::create_directories(plain);
    auto failed = ensure_worktree(plain, "ABC-1");
    ASSERT_FALSE(failed);
    const std::string second = R"(git ["worktree", "add", ")" + tmp / "plain.worktrees/ABC-1" +
                               R"(", "kivo/ABC-1"]: fatal: not a git repository)";
    EXPECT_TRUE(failed.error().starts_with(second)) << failed.error();

    // git missing: the system's text.
    kivo_test::ScopedEnv no_git;
    no_git.set("PATH", tmp.path());
    EXPECT_EQ(ensure_worktree(repo, "ABC-1"),
              std::unexpected(R"(git ["worktree", "add", ")" + wt.native() +
                              R"(", "kivo/ABC-1"]: No such file or directory (os error 2))"));
}

TEST_F(WorktreeTest, RemovalDeletesTheWorktreeAndItsBranchOnlyOnceMergedIntoTheBase) {
    // ABC-1's commit is merged into main; ABC-2's is on its branch alone.
    auto merged = ensure_worktree(repo, "run7/ABC-1");
    ASSERT_TRUE(merged) << merged.error();
    git.git(merged->native(), {"commit", "-q", "--allow-empty", "-m", "ABC-1: work"});
    git.git(repo.native(), {"merge", "-q", "--ff-only", "kivo/run7/ABC-1"});
    kivo_test::write_file((*merged / "dirty.txt").native(), "unsaved\n");
    auto unmerged = ensure_worktree(repo, "run7/ABC-2");
    ASSERT_TRUE(unmerged) << unmerged.error();
    git.git(unmerged->native(), {"commit", "-q", "--allow-empty", "-m", "ABC-2: work"});

    // The removal drops the worktree's entry itself: no prune follows it.
    const std::string calls = tmp / "calls";
    git.put_git_shim("echo \"$1 $2\" >> '" + calls + "'");
    for (const char* key : {"run7/ABC-1", "run7/ABC-2"}) {
        EXPECT_EQ(remove_worktree(repo, key), kRemoved) << key;
    }
    EXPECT_EQ(kivo_test::read_text_file(calls),
              "worktree remove\nbranch -d\nworktree remove\nbranch -d\n");
    EXPECT_FALSE(fs::exists(*merged));
    EXPECT_FALSE(fs::exists(*unmerged));
    EXPECT_THAT(git.git(repo.native(), {"worktree", "list", "--porcelain"}),
                ::testing::Not(HasSubstr("ABC-")));
    EXPECT_EQ(git.git(repo.native(), {"branch", "--list", "kivo/*"}), "kivo/run7/ABC-2");

    // A worktree that is not there is removed already; git is not needed for that.
    kivo_test::ScopedEnv no_git;
    no_git.set("PATH", tmp.path());
    EXPECT_EQ(remove_worktree(repo, "run7/ABC-1"), kRemoved);
    EXPECT_EQ(remove_worktree(repo, "NEVER-1"), kRemoved);
}

TEST_F(WorktreeTest, AFailedRemovalLeavesTheDirectoryAndSaysWhy) {
    // A directory git does not know as a worktree.
    const fs::path stray = repo.parent_path() / "site.worktrees" / "ABC-1";
    fs::create_directories(stray);
    // A worktree whose directory was deleted by hand: its entry is left for a prune.
    auto gone = ensure_worktree(repo, "ABC-2");
    ASSERT_TRUE(gone) << gone.error();
    fs::remove_all(*gone);
    auto removed = remove_worktree(repo, "ABC-1");
    ASSERT_FALSE(removed);
    // The failed removal tidies git's list of worktrees.
    EXPECT_THAT(git.git(repo.native(), {"worktree", "list", "--porcelain"}),
                ::testing::Not(HasSubstr("ABC-2")));
    EXPECT_TRUE(removed.error().starts_with(R"(git ["worktree", "remove", "--force", ")" +
                                            stray.native() + R"("]: fatal: )"))
        << removed.error();
    EXPECT_TRUE(fs::exists(stray));
}

TEST_F(WorktreeTest, APathThatIsNotUtf8IsRefusedBeforeGitRuns) {
    const fs::path odd = fs::path(tmp.path()) / "b\xff" / "site";
    const std::string want =
        "worktree path не utf8: \"" + tmp.path() + "/b\\xff/site.worktrees/ABC-1\"";
    EXPECT_EQ(ensure_worktree(odd, "ABC-1"), std::unexpected(want));
    EXPECT_FALSE(fs::exists(odd.parent_path() / "site.worktrees"));
    fs::create_directories(odd.parent_path() / "site.worktrees" / "ABC-1");
    EXPECT_EQ(remove_worktree(odd, "ABC-1"), std::unexpected(want));
    EXPECT_TRUE(fs::exists(odd.parent_path() / "site.worktrees" / "ABC-1"));
}

TEST_F(WorktreeTest, KeysThatWouldLeaveTheWorktreesDirectoryAreRefused) {
    using namespace std::string_literals;
    // "../site" names the checkout itself: reusing it as a worktree or removing it would
    // hand the main checkout over.
    const std::string keys[] = {"../site", "..",    ".",    "",      "run7/..",
                                "../x",    "a/b/c", "/abs", "run7/", "nul\0x"s};
    for (const std::string& key : keys) {
        auto made = ensure_worktree(repo, key);
        ASSERT_FALSE(made) << key;
        EXPECT_THAT(made.error(), ::testing::StartsWith("worktree key не годится для пути: \""));
        EXPECT_FALSE(remove_worktree(repo, key)) << key;
    }
    EXPECT_EQ(ensure_worktree(repo, "../site").error(),
              R"(worktree key не годится для пути: "../site")");
    EXPECT_TRUE(fs::exists(repo / ".git"));
    EXPECT_EQ(git.git(repo.native(), {"worktree", "list", "--porcelain"}).find("worktree ", 1),
              std::string::npos);
}

TEST_F(WorktreeTest, ACancelledCallerGetsTheFirstErrorAndNoSecondGit) {
    std::stop_source stop;
    stop.request_stop();
    const std::string wt = (repo.parent_path() / "site.worktrees" / "ABC-1").native();
    EXPECT_EQ(ensure_worktree(repo, "ABC-1", stop.get_token()),
              std::unexpected(R"(git ["worktree", "add", "-b", "kivo/ABC-1", ")" + wt +
                              R"(", "HEAD"]: stopped)"));
}

// Counts the provider's calls and hands them on to git.
class CountingWorktrees final : public WorktreeProvider {
public:
    std::expected<fs::path, std::string> ensure(const fs::path& repo, std::string_view key,
                                                std::stop_token stop) override {
        ++ensures;
        return inner.ensure(repo, key, std::move(stop));
    }
    std::expected<void, std::string> remove(const fs::path& repo, std::string_view key,
                                            std::stop_token stop) override {
        return inner.remove(repo, key, std::move(stop));
    }
    std::expected<std::optional<fs::path>, std::string> take_over(const fs::path& repo,
                                                                  std::string_view from_key,
                                                                  std::string_view to_key,
                                                                  std::stop_token stop) override {
        ++take_overs;
        return inner.take_over(repo, from_key, to_key, std::move(stop));
    }
    GitWorktrees inner;
    int ensures = 0;
    int take_overs = 0;
};

TEST_F(WorktreeTest, TheRunWorksAnIssueInItsWorktreeAndNeverInTheSharedCheckoutInstead) {
    auto provider = std::make_shared<CountingWorktrees>();
    CheckoutContext context{.key_prefix = "run7", .repo_base = repo.parent_path()};

    EXPECT_EQ(ensure_issue_worktree(context, "site", "ABC-1"), repo);

    context.worktrees = provider;
    EXPECT_EQ(ensure_issue_worktree(context, "site", "ABC-1"),
              repo.parent_path() / "site.worktrees" / "run7" / "ABC-1");
    EXPECT_EQ(branch_of(repo.parent_path() / "site.worktrees" / "run7" / "ABC-1"),
              "kivo/run7/ABC-1");
    EXPECT_EQ(provider->ensures, 1);

    struct Failing {
        std::string repo;
        std::string identifier;
        std::optional<std::string> prefix;
        std::string error_start;
    };
    const Failing cases[] = {
        // Not a repository: git's own reason.
        {"plain", "ABC-2", "run7", R"(git ["worktree", "add", )"},
        // Identifiers and prefixes are one path component each.
        {"site", "..", "run7", R"(worktree key не годится для пути: "run7/..")"},
        {"site", "ABC/3", std::nullopt, R"(worktree key не годится для пути: "ABC/3")"},
        {"site", "ABC-4", "a/b", R"(worktree key не годится для пути: "a/b/ABC-4")"},
        {"site", "-ABC-5", "run7", R"(worktree key не годится для пути: "run7/-ABC-5")"},
        // A branch name git refuses.
        {"site", "A..4", "run7", R"(ветка "kivo/run7/A..4" не годится для git: содержит "..")"},
        {"site", "A-3 x", "run7", R"(ветка "kivo/run7/A-3 x" не годится для git: содержит " ")"},
    };
    fs::create_directories(repo.parent_path() / "plain");
    const std::string main_head = head_of(repo);
    for (const Failing& c : cases) {
        SCOPED_TRACE(c.identifier);
        context.key_prefix = c.prefix;
        kivo_test::LogCapture logs;
        const auto made = ensure_issue_worktree(context, c.repo, c.identifier);
        ASSERT_FALSE(made) << made->native();
        EXPECT_THAT(made.error(), ::testing::StartsWith(c.error_start));
        const auto lines =
            logs.lines_with("worktree ensure провалился — задача не пойдёт в общий чекаут");
        ASSERT_THAT(lines, SizeIs(1));
        EXPECT_THAT(lines[0], HasSubstr(" WARN kivo_core::scheduler: "));
        EXPECT_THAT(lines[0], HasSubstr("repo=" + c.repo));
    }
    // Refused keys never reach the provider, and the checkout is left as it was.
    EXPECT_EQ(provider->ensures, 2);
    EXPECT_EQ(head_of(repo), main_head);
    EXPECT_EQ(branch_of(repo), "main");
}

// A run resumed under a new id goes on in the interrupted run's worktree of an issue with what
// the interrupted session left there: its commits, its edits not yet committed and its new
// files. Only a tree that holds work and cannot be taken is named for a person.
TEST_F(WorktreeTest, AResumedRunTakesOverTheInterruptedRunsWorktreeWithItsUncommittedFiles) {
    const fs::path trees = repo.parent_path() / "site.worktrees";
    // The interrupted run's tree of `issue`: `commit` committed, then `draft` left untracked
    // and the committed file edited (each when not empty); its HEAD.
    const auto interrupted = [&](const std::string& issue, const std::string& commit,
                                 const std::string& draft) {
        auto made = ensure_worktree(repo, "run7/" + issue);
        EXPECT_TRUE(made) << made.error();
        if (!commit.empty()) {
            kivo_test::write_file((*made / commit).native(), "done\n");
            git.git(made->native(), {"add", commit});
            git.git(made->native(), {"commit", "-q", "-m", issue + ": work"});
            if (!draft.empty()) kivo_test::write_file((*made / commit).native(), "edited\n");
        }
        if (!draft.empty()) kivo_test::write_file((*made / draft).native(), "unsaved\n");
        return head_of(*made);
    };
    struct Case {
        std::string issue;
        std::string commit;  // committed by the interrupted session ("" for none)
        std::string draft;   // left uncommitted ("" for none)
        std::string status;  // of the taken-over tree
    };
    const Case cases[] = {
        {"ABC-1", "work.txt", "", ""},
        {"ABC-2", "", "draft.txt", "?? draft.txt"},
        {"ABC-3", "work.txt", "draft.txt", "M work.txt\n?? draft.txt"},  // trimmed
    };
    auto provider = std::make_shared<CountingWorktrees>();
    CheckoutContext context{.key_prefix = "run8",
                            .repo_base = repo.parent_path(),
                            .worktrees = provider,
                            .resumed_from = "run7"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.issue);
        const std::string work = interrupted(c.issue, c.commit, c.draft);
        kivo_test::LogCapture logs;
        std::vector<std::string> left;
        const fs::path to = trees / "run8" / c.issue;
        EXPECT_EQ(ensure_issue_worktree(context, "site", c.issue, {}, &left), to);
        EXPECT_THAT(left, ::testing::IsEmpty());
        EXPECT_FALSE(fs::exists(trees / "run7" / c.issue));
        EXPECT_EQ(branch_of(to), "kivo/run8/" + c.issue);
        EXPECT_EQ(head_of(to), work);
        EXPECT_EQ(git.git(to.native(), {"status", "--porcelain"}), c.status);
        EXPECT_EQ(git.git(repo.native(), {"branch", "--list", "kivo/run7/" + c.issue}), "");
        EXPECT_EQ(git.git(repo.native(), {"worktree", "list", "--porcelain"})
                      .find((trees / "run7" / c.issue).native()),
                  std::string::npos);
        EXPECT_THAT(logs.lines_with("worktree прерванного прогона перенят"), SizeIs(1));
    }

    // A tree git will not take (its HEAD off its branch, where the branch cannot fast-forward)
    // is named only when it holds work; a fresh tree is made either way.
    git.git(repo.native(), {"commit", "-q", "--allow-empty", "-m", "later on main"});
    const std::string later = head_of(repo);
    for (const bool with_work : {false, true}) {
        const std::string issue = with_work ? "ABC-5" : "ABC-4";
        SCOPED_TRACE(issue);
        (void)interrupted(issue, "", with_work ? "draft.txt" : "");
        git.git((trees / "run7" / issue).native(), {"checkout", "-q", "--detach", "HEAD~1"});
        kivo_test::LogCapture logs;
        std::vector<std::string> left;
        EXPECT_EQ(ensure_issue_worktree(context, "site", issue, {}, &left), trees / "run8" / issue);
        EXPECT_EQ(head_of(trees / "run8" / issue), later);
        EXPECT_EQ(git.git((trees / "run8" / issue).native(), {"status", "--porcelain"}), "");
        EXPECT_TRUE(fs::exists(trees / "run7" / issue / ".git"));
        std::vector<std::string> named;
        if (with_work) {
            named.push_back("ABC-5: работа прогона run7 осталась на ветке kivo/run7/ABC-5 "
                            "(коммит " +
                            head.substr(0, 12) + ", дерево " + (trees / "run7/ABC-5").native() +
                            ") — worktree не на ветке kivo/run7/ABC-5; нужен человек");
        }
        EXPECT_EQ(left, named);
        const auto warned =
            logs.lines_with("worktree прерванного прогона не перенят — делаю свежий");
        ASSERT_THAT(warned, SizeIs(1));
        EXPECT_THAT(warned[0], HasSubstr(" WARN kivo_core::scheduler: "));
        EXPECT_THAT(warned[0], HasSubstr("issue=" + issue));
        EXPECT_THAT(warned[0], HasSubstr((trees / "run7" / issue).native()));
        EXPECT_THAT(warned[0], HasSubstr((trees / "run8" / issue).native()));
    }

    // Once the run has its own worktree, nothing is taken over again (and nothing is told).
    kivo_test::LogCapture logs;
    EXPECT_EQ(ensure_issue_worktree(context, "site", "ABC-5"), trees / "run8" / "ABC-5");
    EXPECT_EQ(ensure_issue_worktree(context, "site", "ABC-6"), trees / "run8" / "ABC-6");
    EXPECT_THAT(logs.lines_with("worktree прерванного прогона"), SizeIs(0));
    EXPECT_TRUE(fs::exists(trees / "run7" / "ABC-5" / "draft.txt"));
    EXPECT_EQ(provider->take_overs, 6);
    EXPECT_EQ(provider->ensures, 7);

    // A run resumed from none takes nothing over.
    context.resumed_from.reset();
    context.key_prefix = "run9";
    EXPECT_EQ(ensure_issue_worktree(context, "site", "ABC-5"), trees / "run9" / "ABC-5");
    EXPECT_EQ(provider->take_overs, 6);
}

// What a run that goes on from earlier runs finds of an issue's work, and what it makes of it:
// the newest earlier run's work is taken, wherever a cut-off left it; other work is named.
TEST_F(WorktreeTest, ARunTakesOverTheNewestWorkOfTheChainOfEarlierRuns) {
    const fs::path trees = repo.parent_path() / "site.worktrees";
    // A tree of `key` with one commit of `file` ("<file> from <key>"): its commit.
    const auto worked = [&](const std::string& key, const std::string& file) {
        auto made = ensure_worktree(repo, key);
        EXPECT_TRUE(made) << made.error();
        kivo_test::write_file((trees / key / file).native(), file + " from " + key + "\n");
        git.git((trees / key).native(), {"add", file});
        git.git((trees / key).native(), {"commit", "-q", "-m", key});
        return head_of(trees / key);
    };
    std::string older_six;  // the commit of the older run's work of ABC-6
    struct Case {
        std::string issue;
        std::function<std::string()> before;  // the earlier runs' work: the commit to go on from
        std::vector<std::string> gone;        // paths and branches the take-over leaves none of
        std::function<std::vector<std::string>()> left = [] {
            return std::vector<std::string>{};
        };  // the escalations of work not taken
        std::string status{};  // of the taken tree
    };
    const std::vector<Case> cases = {
        {"ABC-1",  // the run resumed from was cut off before it took anything over
         [&] { return worked("run7/ABC-1", "one.txt"); },
         {"run7/ABC-1", "kivo/run7/ABC-1"}},
        {"ABC-2",  // the run resumed from had renamed the branch but not moved the tree
         [&] {
             const std::string work = worked("run7/ABC-2", "two.txt");
             git.git(repo.native(), {"branch", "-m", "kivo/run7/ABC-2", "kivo/run8/ABC-2"});
             return work;
         },
         {"run7/ABC-2", "kivo/run7/ABC-2", "kivo/run8/ABC-2"}},
        {"ABC-3",  // a merge fix was cut off in the middle of its rebase
         [&] {
             const std::string work = worked("run8/ABC-3", "README");
             // Main goes on with a README the tree's rebase conflicts with.
             kivo_test::write_file((repo / "README").native(), "main moved\n");
             git.git(repo.native(), {"commit", "-q", "-am", "main moved"});
             EXPECT_FALSE(run_git((trees / "run8/ABC-3").native(), {"rebase", "main"}));
             return work;
         },
         {"run8/ABC-3", "kivo/run8/ABC-3"}},
        {"ABC-4",  // the tree is gone, the branch holds the commit
         [&] {
             const std::string work = worked("run8/ABC-4", "four.txt");
             git.git(repo.native(), {"worktree", "remove", (trees / "run8/ABC-4").native()});
             return work;
         },
         {"run8/ABC-4", "kivo/run8/ABC-4"}},
        {"ABC-5",  // a merged branch without a tree holds nothing to take
         [&] {
             git.git(repo.native(), {"branch", "kivo/run7/ABC-5", "main"});
             return head_of(repo);
         },
         {}},
        {"ABC-6",  // two runs did the work: the newer's is taken, the older's named
         [&] {
             older_six = worked("run7/ABC-6", "six-old.txt");
             git.git(repo.native(), {"worktree", "remove", (trees / "run7/ABC-6").native()});
             return worked("run8/ABC-6", "six.txt");
         },
         {"run8/ABC-6", "kivo/run8/ABC-6"},
         [&] {
             return std::vector<std::string>{
                 "ABC-6: работа прогона run7 осталась на ветке kivo/run7/ABC-6 (коммит " +
                 older_six.substr(0, 12) + ") — взята работа более нового прогона; нужен человек"};
         }},
        {"ABC-7",  // the newer run's tree holds nothing: the older run's commit is taken
         [&] {
             const std::string work = worked("run7/ABC-7", "seven.txt");
             EXPECT_TRUE(ensure_worktree(repo, "run8/ABC-7"));
             return work;
         },
         {"run7/ABC-7", "kivo/run7/ABC-7"}},
        {"ABC-8",  // a rename cut before its move, of a tree that holds only a draft
         [&] {
             EXPECT_TRUE(ensure_worktree(repo, "run7/ABC-8"));
             kivo_test::write_file((trees / "run7/ABC-8/draft.txt").native(), "unsaved\n");
             git.git(repo.native(), {"branch", "-m", "kivo/run7/ABC-8", "kivo/run8/ABC-8"});
             return head_of(repo);
         },
         {"run7/ABC-8", "kivo/run7/ABC-8", "kivo/run8/ABC-8"},
         [] { return std::vector<std::string>{}; },
         "?? draft.txt"},
    };
    CheckoutContext context{.key_prefix = "run9",
                            .repo_base = repo.parent_path(),
                            .worktrees = std::make_shared<GitWorktrees>(),
                            .resumed_from = "run8",
                            .earlier_runs = {"run8", "run7"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.issue);
        const std::string work = c.before();
        std::vector<std::string> left;
        const fs::path to = trees / "run9" / c.issue;
        EXPECT_EQ(ensure_issue_worktree(context, "site", c.issue, {}, &left), to);
        EXPECT_EQ(branch_of(to), "kivo/run9/" + c.issue);
        EXPECT_EQ(head_of(to), work);
        EXPECT_EQ(git.git(to.native(), {"status", "--porcelain"}), c.status);
        for (const std::string& name : c.gone) {
            if (name.starts_with("kivo/")) {
                EXPECT_EQ(git.git(repo.native(), {"branch", "--list", name}), "") << name;
            } else {
                EXPECT_FALSE(fs::exists(trees / name)) << name;
            }
        }
        EXPECT_EQ(left, c.left());
    }
    // The newer run's tree that held nothing was passed over, and is not named.
    EXPECT_EQ(head_of(trees / "run8/ABC-7"), head_of(repo));
}

// Work no earlier run holds: the tree of the run resumed is taken as it is, with what git
// ignores in it (the builds a suite reuses); another earlier run's tree is not, since it may
// stand on a base long gone by.
TEST_F(WorktreeTest, WhenNoEarlierRunHoldsWorkTheResumedRunsTreeIsTakenAsItIs) {
    const fs::path trees = repo.parent_path() / "site.worktrees";
    for (const std::string key : {"run7/ABC-1", "run8/ABC-1"}) {
        ASSERT_TRUE(ensure_worktree(repo, key));
    }
    fs::create_directories(repo / ".git/info");
    kivo_test::write_file((repo / ".git/info/exclude").native(), "build/\n");
    fs::create_directories(trees / "run8/ABC-1/build");
    kivo_test::write_file((trees / "run8/ABC-1/build/cache").native(), "built\n");
    CheckoutContext context{.key_prefix = "run9",
                            .repo_base = repo.parent_path(),
                            .worktrees = std::make_shared<GitWorktrees>(),
                            .resumed_from = "run8",
                            .earlier_runs = {"run8", "run7"}};
    std::vector<std::string> left;
    EXPECT_EQ(ensure_issue_worktree(context, "site", "ABC-1", {}, &left), trees / "run9/ABC-1");
    EXPECT_THAT(left, ::testing::IsEmpty());
    EXPECT_EQ(git.git((trees / "run9/ABC-1").native(), {"status", "--porcelain"}), "");
    EXPECT_TRUE(fs::exists(trees / "run9/ABC-1/build/cache"));
    EXPECT_FALSE(fs::exists(trees / "run8/ABC-1"));
    EXPECT_TRUE(fs::exists(trees / "run7/ABC-1/.git"));

    // A run that resumes none makes a fresh tree beside the earlier run's that holds nothing.
    git.git(repo.native(), {"commit", "-q", "--allow-empty", "-m", "later on main"});
    context.resumed_from.reset();
    context.key_prefix = "run10";
    EXPECT_EQ(ensure_issue_worktree(context, "site", "ABC-1", {}, &left), trees / "run10/ABC-1");
    EXPECT_THAT(left, ::testing::IsEmpty());
    EXPECT_EQ(head_of(trees / "run10/ABC-1"), head_of(repo));
    EXPECT_TRUE(fs::exists(trees / "run7/ABC-1/.git"));
}

// The work of a run that waits for the boot's restart is its restart's: a run that meets it is
// told where it is, takes an ended run's work if there is any, and never takes the queued
// run's. A queued run that holds nothing of the issue is not named.
TEST_F(WorktreeTest, AQueuedRunsWorkIsNamedAndNeverTaken) {
    const fs::path trees = repo.parent_path() / "site.worktrees";
    const auto worked = [&](const std::string& key) {
        auto made = ensure_worktree(repo, key);
        EXPECT_TRUE(made) << made.error();
        kivo_test::write_file((*made / "work.txt").native(), key + "\n");
        git.git(made->native(), {"add", "work.txt"});
        git.git(made->native(), {"commit", "-q", "-m", key});
        return head_of(*made);
    };
    const std::string queued = worked("run6/ABC-1");
    const std::string ended = worked("run7/ABC-1");
    ASSERT_TRUE(ensure_worktree(repo, "run5/ABC-1"));  // a queued run's tree that holds nothing
    CheckoutContext context{.key_prefix = "run9",
                            .repo_base = repo.parent_path(),
                            .worktrees = std::make_shared<GitWorktrees>(),
                            .earlier_runs = {"run7"},
                            .queued_runs = {"run6", "run5"}};
    std::vector<std::string> left;
    EXPECT_EQ(ensure_issue_worktree(context, "site", "ABC-1", {}, &left), trees / "run9/ABC-1");
    EXPECT_EQ(head_of(trees / "run9/ABC-1"), ended);
    EXPECT_EQ(head_of(trees / "run6/ABC-1"), queued);
    EXPECT_EQ(left, std::vector<std::string>{
                        "ABC-1: работа прогона run6 осталась на ветке kivo/run6/ABC-1 (коммит " +
                        queued.substr(0, 12) + ", дерево " + (trees / "run6/ABC-1").native() +
                        ") — прогон ждёт авто-перезапуска, работа оставлена ему; нужен человек"});
    // With no ended run's work, the issue is worked afresh beside the queued run's.
    context.key_prefix = "run10";
    left.clear();
    EXPECT_EQ(ensure_issue_worktree(context, "site", "ABC-1", {}, &left), trees / "run10/ABC-1");
    EXPECT_EQ(head_of(trees / "run10/ABC-1"), head);
    EXPECT_THAT(left, SizeIs(1));
}

// A daemon's history of ended runs (the forgotten ones among them) grows with every run; those
// that hold nothing of an issue (never worked it, or their work was taken over since) cost its
// worktree no git: the same gits make it as with no earlier run at all.
TEST_F(WorktreeTest, EarlierRunsThatHoldNothingOfTheIssueCostItsWorktreeNoGit) {
    // run4 worked another issue; run5's work of ABC-1 was taken over by run6, whose tree stays
    // on with it until run6 is an earlier run itself.
    ASSERT_TRUE(ensure_worktree(repo, "run4/ABC-2"));
    ASSERT_TRUE(ensure_worktree(repo, "run5/ABC-1"));
    ASSERT_TRUE(take_over_worktree(repo, "run5/ABC-1", "run6/ABC-1"));
    std::vector<std::string> history = {"run5", "run4"};
    for (int i = 0; i < 100; ++i) history.push_back(fmt::format("gone{}", i));
    const std::string calls = tmp / "calls";
    git.put_git_shim("echo \"$1 $2\" >> '" + calls + "'");
    // The gits that make the worktree of `issue` for run9 given `earlier` runs.
    const auto gits_of = [&](std::string_view issue, std::vector<std::string> earlier) {
        fs::remove(calls);
        CheckoutContext context{.key_prefix = "run9",
                                .repo_base = repo.parent_path(),
                                .worktrees = std::make_shared<GitWorktrees>(),
                                .earlier_runs = std::move(earlier)};
        std::vector<std::string> left;
        EXPECT_TRUE(ensure_issue_worktree(context, "site", issue, {}, &left));
        EXPECT_THAT(left, ::testing::IsEmpty());
        return kivo_test::read_text_file(calls);
    };
    const std::string alone = gits_of("ABC-3", {});
    EXPECT_NE(alone, "");
    EXPECT_EQ(gits_of("ABC-1", history), alone);
}

// The end of a run that went on from earlier runs clears what those left that holds nothing;
// work, and other runs' trees, stay.
TEST_F(WorktreeTest, TheRunClearsTheEarlierRunsTreesAndBranchesThatHoldNothing) {
    const fs::path trees = repo.parent_path() / "site.worktrees";
    for (const std::string key : {"run7/ABC-1", "run7/ABC-2", "run7/ABC-3", "run7/ABC-4",
                                  "run6/ABC-5"}) {
        ASSERT_TRUE(ensure_worktree(repo, key));
    }
    kivo_test::write_file((trees / "run7/ABC-2/work.txt").native(), "done\n");
    git.git((trees / "run7/ABC-2").native(), {"add", "work.txt"});
    git.git((trees / "run7/ABC-2").native(), {"commit", "-q", "-m", "ABC-2: work"});
    kivo_test::write_file((trees / "run7/ABC-3/draft.txt").native(), "unsaved\n");
    git.git(repo.native(), {"worktree", "remove", (trees / "run7/ABC-4").native()});

    CheckoutContext context{.key_prefix = "run8",
                            .repo_base = repo.parent_path(),
                            .worktrees = std::make_shared<GitWorktrees>(),
                            .earlier_runs = {"run7"}};
    remove_earlier_runs_leftovers(context);

    EXPECT_FALSE(fs::exists(trees / "run7/ABC-1"));
    for (const std::string kept : {"run7/ABC-2", "run7/ABC-3", "run6/ABC-5"}) {
        EXPECT_TRUE(fs::exists(trees / kept / ".git")) << kept;
    }
    EXPECT_EQ(git.git(repo.native(),
                      {"for-each-ref", "--format=%(refname:short)", "refs/heads/kivo/"}),
              "kivo/run6/ABC-5\nkivo/run7/ABC-2\nkivo/run7/ABC-3");
}

// At a run's end its folder under each "<repo>.worktrees" goes once nothing is left in it, and
// so do the folders of the earlier runs it went on from; one that still holds a tree, another
// run's, and a link stay.
TEST_F(WorktreeTest, TheRunsFoldersThatNothingIsLeftInGoAtItsEnd) {
    const fs::path base = repo.parent_path();
    const fs::path trees = base / "site.worktrees";
    ASSERT_TRUE(ensure_worktree(repo, "run8/ABC-1"));
    ASSERT_TRUE(remove_worktree(repo, "run8/ABC-1"));
    fs::create_directories(trees / "run7");
    ASSERT_TRUE(ensure_worktree(repo, "run6/ABC-2"));
    fs::create_directories(trees / "run5");
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", trees / "run4");
    fs::create_directories(base / "app.worktrees" / "run8");

    CheckoutContext context{.key_prefix = "run8",
                            .repo_base = base,
                            .worktrees = std::make_shared<GitWorktrees>(),
                            .resumed_from = "run7",
                            .earlier_runs = {"run6", "run4"}};
    remove_empty_run_folders(context);

    for (const fs::path& gone : {trees / "run8", trees / "run7", base / "app.worktrees/run8"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }
    EXPECT_TRUE(fs::exists(trees / "run6/ABC-2/.git"));
    EXPECT_TRUE(fs::is_directory(trees / "run5"));
    EXPECT_TRUE(fs::is_symlink(trees / "run4"));
    EXPECT_TRUE(fs::is_directory(tmp / "elsewhere"));
}

// A tree whose HEAD is off its own branch, where the branch cannot fast-forward to it, is not
// taken over; one git refuses to move keeps its branch's name.
TEST_F(WorktreeTest, ATakeOverThatCannotBeDoneLeavesTheOldWorktreeAsItWas) {
    git.git(repo.native(), {"commit", "-q", "--allow-empty", "-m", "later on main"});
    auto detached = ensure_worktree(repo, "run7/ABC-1");
    ASSERT_TRUE(detached) << detached.error();
    git.git(detached->native(), {"checkout", "-q", "--detach", "HEAD~1"});
    EXPECT_EQ(take_over_worktree(repo, "run7/ABC-1", "run8/ABC-1"),
              std::unexpected(std::string("worktree не на ветке kivo/run7/ABC-1")));
    EXPECT_TRUE(fs::exists(*detached / ".git"));

    auto locked = ensure_worktree(repo, "run7/ABC-2");
    ASSERT_TRUE(locked) << locked.error();
    git.git(repo.native(), {"worktree", "lock", locked->native()});
    auto refused = take_over_worktree(repo, "run7/ABC-2", "run8/ABC-2");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr(R"(git ["worktree", "move", )"));
    EXPECT_EQ(branch_of(*locked), "kivo/run7/ABC-2");
    EXPECT_FALSE(fs::exists(repo.parent_path() / "site.worktrees" / "run8" / "ABC-2"));

    // Nothing to take: no old tree.
    EXPECT_EQ(take_over_worktree(repo, "run7/ABC-9", "run8/ABC-9"), std::nullopt);
}

// A session that committed off its branch, on a detached HEAD or a side branch of its own: the
// take-over goes on from that commit when the branch fast-forwards to it, as the proof would
// take it. A commit the branch cannot take is work left behind, and is named.
TEST_F(WorktreeTest, ACommitOffTheBranchIsTakenOverWhereTheBranchFastForwardsToIt) {
    const fs::path trees = repo.parent_path() / "site.worktrees";
    git.git(repo.native(), {"commit", "-q", "--allow-empty", "-m", "later on main"});
    struct Case {
        std::string issue;
        std::vector<std::string> move;  // where the session put HEAD before it committed
        bool taken;
    };
    const Case cases[] = {
        {"ABC-1", {"checkout", "-q", "--detach"}, true},
        {"ABC-2", {"checkout", "-q", "-b", "side"}, true},
        {"ABC-3", {"checkout", "-q", "--detach", "HEAD~1"}, false},
    };
    CheckoutContext context{.key_prefix = "run8",
                            .repo_base = repo.parent_path(),
                            .worktrees = std::make_shared<GitWorktrees>(),
                            .resumed_from = "run7"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.issue);
        auto made = ensure_worktree(repo, "run7/" + c.issue);
        ASSERT_TRUE(made) << made.error();
        git.git(made->native(), c.move);
        kivo_test::write_file((*made / "work.txt").native(), "done\n");
        git.git(made->native(), {"add", "work.txt"});
        git.git(made->native(), {"commit", "-q", "-m", c.issue + ": work"});
        const std::string work = head_of(*made);

        std::vector<std::string> left;
        const fs::path to = trees / "run8" / c.issue;
        EXPECT_EQ(ensure_issue_worktree(context, "site", c.issue, {}, &left), to);
        EXPECT_EQ(branch_of(to), "kivo/run8/" + c.issue);
        EXPECT_EQ(git.git(to.native(), {"status", "--porcelain"}), "");
        if (c.taken) {
            EXPECT_EQ(head_of(to), work);
            EXPECT_FALSE(fs::exists(trees / "run7" / c.issue));
            EXPECT_THAT(left, ::testing::IsEmpty());
        } else {
            EXPECT_EQ(head_of(to), head_of(repo));
            EXPECT_EQ(head_of(trees / "run7" / c.issue), work);
            EXPECT_EQ(left, std::vector<std::string>{
                                c.issue + ": работа прогона run7 осталась на ветке kivo/run7/" +
                                c.issue + " (коммит " + work.substr(0, 12) + ", дерево " +
                                (trees / "run7" / c.issue).native() +
                                ") — worktree не на ветке kivo/run7/" + c.issue +
                                "; нужен человек"});
        }
    }
}

// The names git takes as branches are exactly the ones the check takes.
TEST_F(WorktreeTest, TheBranchNameCheckAgreesWithGit) {
    using namespace std::string_literals;
    const std::string names[] = {
        "kivo/run7/ENG-1", "kivo/ENG-1",     "kivo/run7/Задача-1", "kivo/run7/A..4",
        "kivo/run7/A-3 x", "kivo/run7/.A",   "kivo/run7/A.",       "kivo/run7/A.lock",
        "kivo/run7/A~1",   "kivo/run7/A^1",  "kivo/run7/A:1",      "kivo/run7/A?",
        "kivo/run7/A*",    "kivo/run7/A[1",  "kivo/run7/A\\1",     "kivo/run7/A@{1}",
        "kivo//A",         "kivo/A/",        "-kivo",              "kivo/run7/A\tB",
        "kivo/run7/A@1",   "kivo/run7/a.b",  "kivo/run7/A\x7f",     "kivo/run7/lock",
        "kivo/run7/A.lock/B",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto checked = util::run({.program = "git",
                                        .args = {"check-ref-format", "--branch", name},
                                        .env = util::process_environment(),
                                        .cwd = "/"});
        ASSERT_TRUE(checked);
        const bool git_takes = checked->status.exit_code() == 0;
        EXPECT_EQ(!branch_name_fault(name).has_value(), git_takes);
    }
}


// A removal runs beside its caller, which goes on at once; the holder's end waits for it.
TEST(BackgroundRemovals, StartDoesNotWaitAndTheHolderWaitsForEveryRemovalAtItsEnd) {
    std::atomic<bool> release = false;
    std::atomic<int> done = 0;
    {
        BackgroundRemovals removals;
        for (int i = 0; i < 3; ++i) {
            removals.start([&] {
                release.wait(false);
                ++done;
            });
        }
        EXPECT_EQ(done.load(), 0);  // every start returned while its removal was held
        release = true;
        release.notify_all();
    }
    EXPECT_EQ(done.load(), 3);
}

}  // namespace
}  // namespace kivo_core::scheduler
