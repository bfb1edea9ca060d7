#include "core/verify/git.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/util/text.h"
#include "tests/support/git_repos.h"

namespace kivo_core::verify {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ok(const std::expected<std::string, std::string>& r) {
    EXPECT_TRUE(r) << r.error();
    return r.value_or("<failed>");
}

TEST(VerifyGit, OutputIsUntrimmedAndFailuresNameOnlyTheCommandsOwnArguments) {
    kivo_test::GitRepos repos;
    const std::string plain = repos.dir() / "plain";
    std::filesystem::create_directories(plain);

    EXPECT_EQ(verify_git(repos.repo(), {"-c", "alias.t=!printf '  x \\377\\n'", "t"}), "  x \uFFFD\n");
    EXPECT_EQ(verify_git(repos.repo(), {"rev-parse", "HEAD"}),
              repos.git(repos.repo(), {"rev-parse", "HEAD"}) + "\n");
    EXPECT_EQ(verify_git(plain, git_args::rev_parse_head()),
              std::unexpected(std::string(
                  R"(git ["rev-parse", "HEAD"] exit Some(128): fatal: not a git repository )"
                  "(or any of the parent directories): .git")));
    EXPECT_EQ(verify_git(repos.repo(), {"-c", "alias.t=!echo out; printf '\\t bad \\n\\n' >&2; exit 3", "t"}),
              std::unexpected(std::string(
                  R"(git ["-c", "alias.t=!echo out; printf '\\t bad \\n\\n' >&2; exit 3", "t"] exit Some(3): bad)")));
    EXPECT_EQ(verify_git(repos.dir() / "gone", git_args::status_porcelain()),
              std::unexpected(std::string(
                  R"(git ["status", "--porcelain", "--untracked-files=normal"]: No such file or directory (os error 2))")));
}

// The commands verification relies on, run against a branch in a linked worktree.
TEST(VerifyGit, TheVerificationCommandsDoWhatVerificationReliesOn) {
    kivo_test::GitRepos repos;
    repos.write(repos.repo(), "src/lib.rs", "base\n");
    const std::string base = repos.commit(repos.repo(), "lib");
    const std::string wt = repos.add_worktree("ENG-1", "kivo/ENG-1");
    repos.write(wt, "src/lib.rs", "changed\n");
    repos.write(wt, "src/new.rs", "new\n");
    repos.write(wt, "src/ünï.rs", "new\n");
    repos.commit(wt, "work");

    // Without a remote the first reference fails and the local main gives the base.
    EXPECT_FALSE(verify_git(wt, git_args::merge_base("origin/main")));
    EXPECT_EQ(ok(verify_git(wt, git_args::merge_base("main"))), base + "\n");
    repos.add_origin();
    EXPECT_EQ(ok(verify_git(wt, git_args::merge_base("origin/main"))), base + "\n");

    // Non-ASCII names come unquoted, so they can be handed back to git as they are.
    EXPECT_EQ(ok(verify_git(wt, git_args::diff_names(base))), "src/lib.rs\nsrc/new.rs\nsrc/ünï.rs\n");
    EXPECT_TRUE(verify_git(wt, git_args::cat_file_exists(base, "src/lib.rs")));
    EXPECT_FALSE(verify_git(wt, git_args::cat_file_exists(base, "src/ünï.rs")));

    EXPECT_EQ(ok(verify_git(wt, git_args::status_porcelain())), "");
    EXPECT_EQ(ok(verify_git(wt, git_args::rev_parse_head())), repos.git(wt, {"rev-parse", "HEAD"}) + "\n");
    EXPECT_EQ(ok(verify_git(wt, git_args::rev_parse_head_tree())),
              repos.git(wt, {"rev-parse", "HEAD^{tree}"}) + "\n");
    EXPECT_EQ(util::trim(ok(verify_git(wt, git_args::rev_parse_common_dir()))),
              std::filesystem::canonical(repos.repo() + "/.git").string());

    // A hook that would run with the daemon's environment never runs.
    const std::string marker = repos.dir() / "hook-ran";
    repos.write(repos.repo(), ".git/hooks/post-checkout", "#!/bin/sh\ntouch '" + marker + "'\n");
    std::filesystem::permissions(repos.repo() + "/.git/hooks/post-checkout",
                                 std::filesystem::perms::owner_all);
    EXPECT_TRUE(verify_git(wt, git_args::checkout_paths(base, {"src/lib.rs"})));
    EXPECT_TRUE(verify_git(wt, git_args::remove_paths({"src/new.rs", "src/ünï.rs", "src/never.rs"})));
    EXPECT_EQ(read_file(wt + "/src/lib.rs"), "base\n");
    EXPECT_FALSE(std::filesystem::exists(wt + "/src/new.rs"));
    EXPECT_FALSE(std::filesystem::exists(wt + "/src/ünï.rs"));
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The same checkout through plain git does run it: the hook itself works.
    repos.git(wt, {"checkout", "HEAD", "--", "src/lib.rs"});
    EXPECT_TRUE(std::filesystem::exists(marker));

    git_reset_hard(wt);
    EXPECT_EQ(read_file(wt + "/src/lib.rs"), "changed\n");
    EXPECT_EQ(read_file(wt + "/src/new.rs"), "new\n");
    EXPECT_EQ(read_file(wt + "/src/ünï.rs"), "new\n");
    EXPECT_EQ(ok(verify_git(wt, git_args::status_porcelain())), "");
}

TEST(VerifyGit, AResetThatCannotRunChangesNothingAndReportsNothing) {
    kivo_test::GitRepos repos;
    git_reset_hard(repos.dir() / "gone");  // cannot even start: no directory to run in
    // Inside the repository git refuses: another git holds the index. The reset must leave the
    // edit as it is rather than get past the lock some other way.
    repos.write(repos.repo(), "README.md", "edited\n");
    const std::string lock = repos.repo() + "/.git/index.lock";
    repos.write(repos.repo(), ".git/index.lock", "");
    git_reset_hard(repos.repo());
    EXPECT_EQ(read_file(repos.repo() + "/README.md"), "edited\n");
    EXPECT_TRUE(std::filesystem::exists(lock));
    // The same reset with the lock gone does put the file back: the refusal above was git's.
    std::filesystem::remove(lock);
    git_reset_hard(repos.repo());
    EXPECT_NE(read_file(repos.repo() + "/README.md"), "edited\n");
}

}  // namespace
}  // namespace kivo_core::verify
