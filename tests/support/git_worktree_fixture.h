#pragma once

#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_test {

// git cut off from the machine's and the user's configuration for one test (no system
// configuration, an empty global one, HOME a fresh directory), with a fixed author and
// committer. It sets environment variables: tests using it must not run beside other
// threads that read the environment.
class IsolatedGit {
public:
    IsolatedGit();
    IsolatedGit(const IsolatedGit&) = delete;
    IsolatedGit& operator=(const IsolatedGit&) = delete;

    const std::string& home() const { return home_.path(); }

    // Runs git with `args` in `dir`; fails the test when git fails. Its trimmed output.
    std::string git(const std::string& dir, const std::vector<std::string>& args) const;
    // Creates `dir` as a repository on branch "main" with one commit of "README"; its hash.
    std::string init_repo(const std::string& dir) const;
    // Puts a `git` script first on PATH for the rest of the test: it runs the shell code
    // `before` (git's arguments in "$@", its directory in $PWD) and then execs the real git,
    // so `before` can log a call, fail it, or hang it (`exec sleep 600`). A later call
    // replaces the script.
    void put_git_shim(const std::string& before);
    // Puts a copy of the executable `program` first on PATH as `git` instead of a script (a
    // compiled logger starts faster). The copy's path, and the real git's, which the copy
    // cannot find on PATH where it comes first itself.
    struct GitProgram {
        std::string path;
        std::string real_git;
    };
    GitProgram put_git_program(const std::string& program);

private:
    // Creates the shim directory and puts it first on PATH; its path and the real git's.
    GitProgram shim_place();

    TempDir home_;
    ScopedEnv env_;
};

}  // namespace kivo_test
