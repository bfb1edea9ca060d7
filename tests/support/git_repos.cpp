#include "tests/support/git_repos.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/util/debug_text.h"
#include "core/util/subprocess.h"
#include "core/util/text.h"

namespace kivo_test {

GitRepos::GitRepos() : repo_(tmp_ / "repo") {
    std::filesystem::create_directories(tmp_ / "home");
    env_.set("GIT_CONFIG_NOSYSTEM", "1")
        .set("GIT_CONFIG_GLOBAL", "/dev/null")
        .set("HOME", tmp_ / "home")
        .set("GIT_AUTHOR_NAME", "Kivo Test")
        .set("GIT_AUTHOR_EMAIL", "test@kivo.invalid")
        .set("GIT_COMMITTER_NAME", "Kivo Test")
        .set("GIT_COMMITTER_EMAIL", "test@kivo.invalid");
    std::filesystem::create_directories(repo_);
    git(repo_, {"init", "-q", "-b", "main"});
    write(repo_, "README.md", "start\n");
    commit(repo_, "start");
}

std::string GitRepos::git(const std::string& cwd, const std::vector<std::string>& args) {
    using namespace kivo_core::util;
    auto ran = run({.program = "git",
                    .args = args,
                    .env = process_environment(),
                    .cwd = cwd,
                    .out = Stdio::pipe,
                    .err = Stdio::pipe});
    if (!ran) {
        ADD_FAILURE() << "git " << debug_text(args) << ": " << ran.error().text();
        return "";
    }
    if (!ran->status.success()) {
        ADD_FAILURE() << "git " << debug_text(args) << " in " << cwd << ": " << ran->status.text()
                      << ": " << ran->err;
    }
    return std::string(trim(ran->out));
}

void GitRepos::write(const std::string& cwd, const std::string& rel, std::string_view content) {
    const std::filesystem::path path = std::filesystem::path(cwd) / rel;
    std::filesystem::create_directories(path.parent_path());
    write_file(path.string(), content);
}

std::string GitRepos::commit(const std::string& cwd, const std::string& message) {
    git(cwd, {"add", "-A"});
    git(cwd, {"commit", "-q", "--allow-empty", "-m", message});
    return git(cwd, {"rev-parse", "HEAD"});
}

std::string GitRepos::add_worktree(const std::string& name, const std::string& branch) {
    const std::string path = repo_ + ".worktrees/" + name;
    git(repo_, {"worktree", "add", "-q", "-b", branch, path, "HEAD"});
    return path;
}

std::string GitRepos::add_origin() {
    const std::string origin = tmp_ / "origin.git";
    git(tmp_.path(), {"init", "-q", "--bare", "-b", "main", origin});
    git(repo_, {"remote", "add", "origin", origin});
    git(repo_, {"push", "-q", "origin", "main"});
    git(repo_, {"fetch", "-q", "origin"});
    return origin;
}

}  // namespace kivo_test
