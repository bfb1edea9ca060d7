#include "core/verify/uncommitted.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/git_repos.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::verify {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

// Every kind of entry git lists, with the names a text status would quote.
TEST(TreeStatus, ListsTrackedChangesAndUntrackedPathsAsGitNamesThem) {
    kivo_test::GitRepos repos;
    const std::string repo = repos.repo();
    repos.write(repo, "a b.txt", "a\n");
    repos.write(repo, "old.txt", "old\n");
    repos.write(repo, ".gitignore", "*.log\n");
    repos.commit(repo, "files");
    repos.write(repo, "a b.txt", "changed\n");
    repos.git(repo, {"mv", "old.txt", "новое имя.txt"});
    repos.write(repo, "x \"y\".txt", "untracked\n");
    repos.write(repo, "d/e.txt", "untracked\n");
    repos.write(repo, "build.log", "ignored\n");

    const auto status = read_tree_status(repo);

    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_THAT(status->changed, UnorderedElementsAre("a b.txt", "новое имя.txt"));
    EXPECT_THAT(status->untracked, UnorderedElementsAre("d/", "x \"y\".txt"));
    EXPECT_THAT(status->submodules, testing::IsEmpty());
    EXPECT_FALSE(status->empty());
    const auto gone = read_tree_status(repos.dir() / "gone");
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().starts_with(
        R"(git ["--no-optional-locks", "status", "--porcelain=v2", "-z", )"))
        << gone.error();
    // Blanks alone, and headers, name nothing.
    EXPECT_TRUE(parse_tree_status("  \n\t\n").empty());
    EXPECT_TRUE(parse_tree_status(std::string("# branch.oid 0\0", 15)).empty());
}

// The untracked files of a submodule, nested ones too, are untracked files of the checkout; a
// submodule with a changed tracked file, or a moved commit, is a change of it.
TEST(TreeStatus, ListsTheUntrackedFilesOfSubmodulesByTheirPaths) {
    kivo_test::GitRepos repos;
    const std::string repo = repos.repo();
    const std::string deep = repos.add_plain_repo("deep", "deep.txt", "deep\n");
    const std::string lib = repos.add_plain_repo("lib", "data.txt", "data\n");
    repos.add_submodule(lib, deep, "deep");
    repos.commit(lib, "deep");
    repos.add_submodule(repo, lib, "sub");
    repos.add_submodule(repo, lib, "other");
    repos.commit(repo, "subs");
    repos.write(repo, "sub/new.txt", "untracked\n");
    repos.write(repo, "sub/deep/d/e.txt", "untracked\n");
    repos.write(repo, "other/data.txt", "changed\n");
    repos.write(repo, "other/also.txt", "untracked\n");

    const auto status = read_tree_status(repo);

    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_THAT(status->changed, ElementsAre("other"));
    EXPECT_THAT(status->untracked, UnorderedElementsAre("sub/new.txt", "sub/deep/d/"));
    // The change is the submodule's: what commits or reverts it is done inside it.
    EXPECT_THAT(status->submodules, ElementsAre("other"));
}

TEST(UntrackedAside, GivesEveryPathBackOverWhatTheRunWroteThere) {
    kivo_test::GitRepos repos;
    const std::string repo = repos.repo();
    repos.write(repo, "report.txt", "before\n");
    repos.write(repo, "data/a.txt", "a\n");
    const auto no_reread = []() -> std::expected<std::vector<std::string>, std::string> {
        ADD_FAILURE() << "nothing was left to give back";
        return std::vector<std::string>{};
    };
    {
        auto aside = UntrackedAside::set_aside(repo, {"report.txt", "data/"}, no_reread);
        ASSERT_TRUE(aside.has_value()) << aside.error();
        EXPECT_THAT(aside->paths(), ElementsAre("report.txt", "data/"));
        EXPECT_FALSE(fs::exists(repo + "/report.txt"));
        EXPECT_FALSE(fs::exists(repo + "/data"));
        EXPECT_EQ(repos.git(repo, {"status", "--porcelain"}), "");
        // The run writes where a file lies aside.
        repos.write(repo, "report.txt", "the run's\n");
        repos.write(repo, "data/b.txt", "the run's\n");
    }
    EXPECT_EQ(kivo_test::read_text_file(repo + "/report.txt"), "before\n");
    EXPECT_EQ(kivo_test::read_text_file(repo + "/data/a.txt"), "a\n");
    EXPECT_FALSE(fs::exists(repo + "/data/b.txt"));
    EXPECT_FALSE(fs::exists(*aside_dir(repo)));

    // A path that cannot be moved refuses the set-aside with nothing held.
    auto refused = UntrackedAside::set_aside(repo, {"report.txt", "missing.txt"}, no_reread);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), testing::StartsWith("missing.txt: No such file"));
    EXPECT_EQ(kivo_test::read_text_file(repo + "/report.txt"), "before\n");
    EXPECT_FALSE(fs::exists(*aside_dir(repo)));
}

TEST(UntrackedAside, ItsPlaceIsTheCheckoutsOwnGitDirectory) {
    kivo_test::GitRepos repos;
    const std::string linked = repos.add_worktree("ENG-1", "kivo/ENG-1");
    EXPECT_EQ(aside_dir(repos.repo()), fs::path(repos.repo()) / ".git" / "kivo-untracked-aside");
    EXPECT_EQ(fs::canonical(aside_dir(linked)->parent_path()),
              fs::canonical(repos.git(linked, {"rev-parse", "--absolute-git-dir"})));
    kivo_test::TempDir plain;
    EXPECT_EQ(aside_dir(plain.path()), std::nullopt);
}

// A checkout whose git directory lies on another file system (a clone made with
// --separate-git-dir, and every linked worktree of it): no rename reaches the holding place,
// and the untracked files must still be set aside and given back.
TEST(UntrackedAside, SetsAsideIntoAGitDirectoryOnAnotherFileSystem) {
    kivo_test::GitRepos repos;
    const auto elsewhere = kivo_test::temp_dir_on_another_file_system(repos.dir().path());
    if (!elsewhere) GTEST_SKIP() << "/dev/shm is no second file system here";
    const std::string& made = elsewhere->path();
    const std::string checkout = repos.dir() / "separate";
    repos.git(repos.dir().path(),
              {"clone", "-q", "--separate-git-dir=" + made + "/git", repos.repo(), checkout});
    repos.write(checkout, "report.txt", "before\n");
    repos.write(checkout, "data/a.txt", "a\n");
    const auto no_reread = []() -> std::expected<std::vector<std::string>, std::string> {
        return std::vector<std::string>{};
    };
    {
        auto aside = UntrackedAside::set_aside(checkout, {"report.txt", "data/"}, no_reread);
        ASSERT_TRUE(aside.has_value()) << aside.error();
        EXPECT_FALSE(fs::exists(checkout + "/report.txt"));
        EXPECT_FALSE(fs::exists(checkout + "/data"));
        repos.write(checkout, "report.txt", "the run's\n");
    }
    EXPECT_EQ(kivo_test::read_text_file(checkout + "/report.txt"), "before\n");
    EXPECT_EQ(kivo_test::read_text_file(checkout + "/data/a.txt"), "a\n");
    EXPECT_FALSE(fs::exists(*aside_dir(checkout)));
}

}  // namespace
}  // namespace kivo_core::verify
