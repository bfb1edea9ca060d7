#include "tests/support/git_worktree_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/scheduler/git.h"

namespace kivo_test {

IsolatedGit::IsolatedGit() {
    env_.set("GIT_CONFIG_NOSYSTEM", "1")
        .set("GIT_CONFIG_GLOBAL", "/dev/null")
        .set("HOME", home_.path())
        .set("GIT_AUTHOR_NAME", "kivo test")
        .set("GIT_AUTHOR_EMAIL", "test@kivo.invalid")
        .set("GIT_COMMITTER_NAME", "kivo test")
        .set("GIT_COMMITTER_EMAIL", "test@kivo.invalid");
}

std::string IsolatedGit::git(const std::string& dir, const std::vector<std::string>& args) const {
    auto out = kivo_core::scheduler::run_git(dir, args);
    EXPECT_TRUE(out) << out.error();
    return out.value_or("");
}

std::string IsolatedGit::init_repo(const std::string& dir) const {
    std::filesystem::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    write_file(dir + "/README", "start\n");
    git(dir, {"add", "README"});
    git(dir, {"commit", "-q", "-m", "start"});
    return git(dir, {"rev-parse", "HEAD"});
}

}  // namespace kivo_test
