/*
 * Builds real repositories by running git commands in a temporary directory. The constructor makes
 * the main repository with its first commit, which the worktree and origin helpers need: one
 * branches from HEAD, the other pushes main. Each command goes through the isolated git member,
 * whose environment is set before the constructor body runs.
 */
#include "tests/support/git_repos.h"

#include <gtest/gtest.h>

#include <filesystem>


namespace kivo_test {

GitRepos::GitRepos() : repo_(tmp_ / "repo") {
    std::filesystem::create_directories(repo_);
    git(repo_, {"init", "-q", "-b", "main"});
    write(repo_, "README.md", "start\n");
    commit(repo_, "start");
}

std::string GitRepos::git(const std::string& cwd, const std::vector<std::string>& args) {
    return isolated_.git(cwd, args);
}

void GitRepos::write(const std::string& cwd, const std::string& rel, std::string_view content) {
    const std::filesystem::path path = std::filesystem::path(cwd) / rel;
    std::filesystem::create_directories(path.parent_path());
    write_file(path.string(), content);
}

std::string GitRepos::commit(const std::string& cwd, const std::string& message) {
    git(cwd, {"add", "-A"});
    // With --allow-empty the commit succeeds even when nothing is staged, so the id returned below
    // is a new commit's, not the previous one's.
    git(cwd, {"commit", "-q", "--allow-empty", "-m", message});
    return git(cwd, {"rev-parse", "HEAD"});
}

std::string GitRepos::add_worktree(const std::string& name, const std::string& branch) {
    // Beside the main checkout, not inside it: for /t/repo and name "a" this is
    // /t/repo.worktrees/a, which commit() on the main repository can't stage.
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

std::string GitRepos::add_plain_repo(const std::string& name, const std::string& file,
                                     std::string_view content) {
    const std::string path = tmp_ / name;
    std::filesystem::create_directories(path);
    git(path, {"init", "-q", "-b", "main"});
    write(path, file, content);
    commit(path, name);
    return path;
}

void GitRepos::add_submodule(const std::string& cwd, const std::string& url,
                             const std::string& path) {
    // Git refuses file transport for submodules by default; -c allows it for this command and the
    // git processes it starts.
    git(cwd, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", url, path});
    // The add above leaves nested submodules uninitialised; this recursive update checks them out
    // too.
    git(cwd,
        {"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init", "--recursive"});
}

}  // namespace kivo_test
