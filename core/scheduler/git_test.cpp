/*
 * Checks run_git through its results: trimmed text on success, and on failure a message that names
 * the arguments and the cause.
 */
#include "core/scheduler/git.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

// A shell alias lets each case choose git's output and exit status exactly.
std::vector<std::string> alias_run(std::string script) {
    return {"-c", "alias.t=!" + std::move(script), "t"};
}

TEST(RunGit, OutputIsTrimmedTextAndFailuresCarryTheArgumentsAndTrimmedStandardError) {
    kivo_test::TempDir dir;
    struct Case {
        std::string script;
        std::expected<std::string, std::string> want;
    };
    // In the second row the byte 0xff becomes U+FFFD and the blanks around it go. In the last,
    // "partial" is dropped and the error quotes the arguments with their backslashes doubled.
    const Case cases[] = {
        {"printf '  abc\\n'", "abc"},
        {"printf ' \\377x \\n'", "\uFFFDx"},
        {"printf 'partial\\n'; printf '\\tfatal: bad\\n' >&2; exit 3",
         std::unexpected(R"(git ["-c", "alias.t=!printf 'partial\\n'; printf '\\tfatal: bad\\n' >&2; exit 3", "t"]: fatal: bad)")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_git(dir.path(), alias_run(c.script)), c.want) << c.script;
    }
}

TEST(RunGit, RunsInTheGivenDirectory) {
    kivo_test::TempDir dir;
    ASSERT_TRUE(run_git(dir.path(), {"init", "-q"}));
    auto top = run_git(dir.path(), {"rev-parse", "--show-toplevel"});
    ASSERT_TRUE(top) << top.error();
    // Git prints the top level with symlinks resolved, and the temporary directory may lie behind
    // one, so the expected path is resolved as well.
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
    EXPECT_EQ(*top, resolved);
}

TEST(RunGit, AMissingDirectoryGivesTheSystemsText) {
    kivo_test::TempDir dir;
    EXPECT_EQ(run_git(dir / "gone", {"status"}),
              std::unexpected(std::string(R"(git ["status"]: No such file or directory)")));
}

}  // namespace
}  // namespace kivo_core::scheduler
