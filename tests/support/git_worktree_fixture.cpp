#include "tests/support/git_worktree_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "core/verify/run_git.h"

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
    // The expectation above doesn't stop the test, so a failed command yields an empty string and
    // the caller runs on.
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

namespace {

// The first git on PATH that is not in `shim_dir`.
std::optional<std::string> real_git(const std::string& shim_dir) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // On a second call PATH already starts with the shim directory. Without this skip the shim
        // would be taken for the real git and exec itself endlessly.
        if (dir == shim_dir) continue;
        // An empty PATH entry means the current directory.
        const std::filesystem::path candidate =
            std::filesystem::path(dir.empty() ? "." : dir) / "git";
        if (::access(candidate.c_str(), X_OK) == 0) {
            // Made absolute because the shim runs in git's working directory, where a relative
            // path would point elsewhere.
            return std::filesystem::absolute(candidate).native();
        }
    }
    return std::nullopt;
}

}  // namespace

IsolatedGit::GitProgram IsolatedGit::shim_place() {
    const std::string dir = home_ / "shim";
    const auto real = real_git(dir);
    if (!real) {
        ADD_FAILURE() << "no git on PATH";
        return {};
    }
    std::filesystem::create_directories(dir);
    const char* path = std::getenv("PATH");
    // Repeated calls prepend the directory again, which does no harm, since real_git() skips each
    // occurrence.
    env_.set("PATH", dir + ":" + (path != nullptr ? path : ""));
    return {.path = dir + "/git", .real_git = *real};
}

void IsolatedGit::put_git_shim(const std::string& before) {
    const GitProgram place = shim_place();
    // An empty real_git means shim_place() has already failed the test.
    if (place.real_git.empty()) return;
    // The real git runs only if `before` falls through: an exit or exec in it ends the script
    // first. "$@" passes arguments with spaces unsplit.
    write_file(place.path, "#!/bin/sh\n" + before + "\nexec '" + place.real_git + "' \"$@\"\n",
               0755);
}

IsolatedGit::GitProgram IsolatedGit::put_git_program(const std::string& program) {
    const GitProgram place = shim_place();
    if (place.real_git.empty()) return place;
    std::filesystem::copy_file(program, place.path,
                               std::filesystem::copy_options::overwrite_existing);
    return place;
}

}  // namespace kivo_test
