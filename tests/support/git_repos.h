#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/git_worktree_fixture.h"
#include "tests/support/temp_dir.h"

namespace kivo_test {

// Real git repositories in a temporary directory: a main repository on branch main with one
// commit, and on request linked worktrees and a bare origin. While the fixture lives, every
// git of the process (the code under test included) is isolated as IsolatedGit isolates it.
class GitRepos {
public:
    GitRepos();
    GitRepos(const GitRepos&) = delete;
    GitRepos& operator=(const GitRepos&) = delete;

    // The temporary directory that holds everything.
    const TempDir& dir() const { return tmp_; }
    // <dir>/repo, on branch main; its first commit holds README.md.
    const std::string& repo() const { return repo_; }

    // Runs git with `args` in `cwd`; a failure fails the test. Standard output, trimmed.
    std::string git(const std::string& cwd, const std::vector<std::string>& args);
    // Writes `content` to the file `rel` under `cwd`, creating its directories.
    void write(const std::string& cwd, const std::string& rel, std::string_view content);
    // Stages every change under `cwd` and commits it: the new commit id.
    std::string commit(const std::string& cwd, const std::string& message);
    // A linked worktree <repo>.worktrees/<name> on a new branch `branch` from the repository's
    // HEAD: its path.
    std::string add_worktree(const std::string& name, const std::string& branch);
    // A bare repository <dir>/origin.git as the remote "origin" of the main repository, with
    // main pushed, so that origin/main exists: its path.
    std::string add_origin();
    // A repository <dir>/<name> on branch main whose one commit holds `file` with `content`:
    // its path.
    std::string add_plain_repo(const std::string& name, const std::string& file,
                               std::string_view content);
    // Adds the repository `url` as the submodule `path` of the checkout `cwd` and checks it out
    // there with its own submodules (file transport allowed, as a user who keeps submodules in
    // local directories allows it); committing is left to the caller.
    void add_submodule(const std::string& cwd, const std::string& url, const std::string& path);

    // The isolation itself, e.g. to put a git shim on PATH.
    IsolatedGit& isolated() { return isolated_; }

private:
    IsolatedGit isolated_;
    TempDir tmp_;
    std::string repo_;
};

}  // namespace kivo_test
