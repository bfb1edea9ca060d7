#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/git_repos.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/verify_board_rig.h"

namespace kivo_test {

// A repository "repo" under a verify board's repositories' directory, a work item's linked
// worktree beside it, the proof host files in a temp directory, and a log file outside both
// checkouts that the manifest's commands append to.
class VerifyRepoRig {
  public:
    VerifyRepoRig();
    VerifyRepoRig(const VerifyRepoRig&) = delete;
    VerifyRepoRig& operator=(const VerifyRepoRig&) = delete;

    GitRepos repos;
    TempDir outside;  // host files and the log
    ScopedEnv env;
    VerifyBoardRig rig;
    const std::string log = outside / "log";

    // A TOML command that runs `script` with /bin/sh (as `sh -c script [arg]`).
    static std::string sh(std::string_view script, std::string_view arg = "");
    // A script that appends `word` to the log.
    std::string logs(std::string_view word) const;

    // Commits `toml` as the repository's manifest on main.
    void commit_manifest(std::string_view toml);
    // A linked worktree on a new branch from main with one more commit that adds src/lib.sh:
    // its path.
    std::string work_item(const std::string& name = "eng-1");

    // The log's lines, in order.
    std::vector<std::string> log_lines() const;
    // <repo>/.git/kivo-proof-cache/loop.
    std::filesystem::path cache_root() const;
    // The names inside cache_root()/<sub> (none when it does not exist), sorted.
    std::vector<std::string> cache_names(std::string_view sub) const;
};

}  // namespace kivo_test
