/*
 * Runs run_git and rev_parse_each with real child processes and compares results and error texts
 * exactly. Shell aliases and shims in place of git choose the output, the exit status or a hang.
 * In the stop and deadline cases the child writes its pid to a file, which tells the test that it
 * is running and which process has to be gone afterwards.
 */
#include "core/verify/run_git.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include "tests/support/git_worktree_fixture.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

// A shell alias lets each case choose git's output and exit status exactly.
std::vector<std::string> alias_run(std::string script) {
    // git hands an alias that starts with "!" to the shell, and "-c" defines it for this one
    // command, so no repository or configuration file is needed.
    return {"-c", "alias.t=!" + std::move(script), "t"};
}

TEST(RunGit, OutputIsTrimmedTextAndFailuresCarryTheArgumentsAndTrimmedStandardError) {
    kivo_test::TempDir dir;
    struct Case {
        std::string script;
        std::expected<std::string, std::string> want;
    };
    // In the second row octal 377 is the byte 0xFF, never valid in UTF-8, so it becomes U+FFFD. In
    // the third, "partial" is dropped because git failed, the tab and newline around the message
    // are trimmed, and the debug form doubles each backslash of the script.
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
    char resolved[PATH_MAX];
    // git reports the top level with symbolic links resolved, and the temporary directory may be
    // reached through one.
    ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
    EXPECT_EQ(*top, resolved);
}

TEST(RunGit, AMissingDirectoryGivesTheSystemsText) {
    kivo_test::TempDir dir;
    EXPECT_EQ(run_git(dir / "gone", {"status"}),
              std::unexpected(std::string(R"(git ["status"]: No such file or directory (os error 2))")));
}

// True once process `pid` has ended (gone, or a zombie nobody waits for yet).
bool has_ended(pid_t pid) {
    // A process that is gone and already reaped has no entry under /proc.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses.
    // Searching from the end finds the true close: in "42 (a) b) Z 1" the state is two characters
    // after the last one.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunGit, AStopRequestKillsGitAndTheFilterItRunsAndReapsGitBeforeReturning) {
    kivo_test::IsolatedGit git;
    kivo_test::TempDir dir;
    const std::string repo = dir / "site";
    git.init_repo(repo);
    const std::string pid_file = dir / "filter.pid";
    const std::string filter = dir / "filter.sh";
    // The pid is written to a temporary name and then moved, so the file never exists
    // half-written. exec keeps the pid, which therefore names the sleep.
    kivo_test::write_file(filter,
                          "#!/bin/sh\necho $$ > '" + pid_file + ".tmp'\nmv '" + pid_file +
                              ".tmp' '" + pid_file + "'\nexec sleep 600\n",
                          0755);
    // A clean filter runs when a file is added, so "git add" blocks on it for as long as the sleep
    // lasts.
    git.git(repo, {"config", "filter.slow.clean", "'" + filter + "'"});
    kivo_test::write_file(repo + "/.gitattributes", "*.txt filter=slow\n");
    kivo_test::write_file(repo + "/a.txt", "a\n");

    std::stop_source stop;
    // Waits for the filter's pid file, so that the stop arrives while git and its filter are both
    // running.
    std::jthread canceller([&] {
        kivo_test::eventually([&] { return std::filesystem::exists(pid_file); });
        stop.request_stop();
    });
    auto out = run_git(repo, {"add", "a.txt"}, stop.get_token());
    canceller.join();

    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), R"(git ["add", "a.txt"]: stopped)");
    // git itself was this process's only child and has been waited for.
    errno = 0;
    // With WNOHANG, a git still running would give 0 and an unreaped one its pid; -1 with ECHILD
    // means there is no child left at all.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    pid_t filtering = 0;
    std::ifstream(pid_file) >> filtering;
    ASSERT_GT(filtering, 0);
    // The filter is git's child, not this process's, so its end can only be observed, and it may
    // linger as a zombie for a while.
    EXPECT_TRUE(kivo_test::eventually([&] { return has_ended(filtering); }));
    // Nothing was added: the index still holds the one file of the first commit.
    EXPECT_EQ(git.git(repo, {"ls-files"}), "README");
}

TEST(RunGit, AStopRequestedBeforehandIsAnErrorEvenForAGitThatWouldSucceed) {
    kivo_test::TempDir dir;
    std::stop_source stop;
    stop.request_stop();
    // This command needs no repository and would succeed, so the error can come from the stop
    // alone.
    EXPECT_EQ(run_git(dir.path(), {"--version"}, stop.get_token()),
              std::unexpected(std::string(R"(git ["--version"]: stopped)")));
}

TEST(RunGit, AHungGitIsKilledAtTheDeadlineAndNeverPromptsOnATerminal) {
    kivo_test::IsolatedGit git;
    kivo_test::TempDir dir;
    // Printing the variable to standard error and failing carries its value into the error text,
    // where it can be compared.
    git.put_git_shim("echo \"prompt=$GIT_TERMINAL_PROMPT\" >&2; exit 1");
    EXPECT_EQ(run_git(dir.path(), {"status"}),
              std::unexpected(std::string(R"(git ["status"]: prompt=0)")));

    const std::string pid_file = dir / "git.pid";
    // As exec keeps the shell's pid, the recorded number is that of the process the deadline must
    // kill.
    git.put_git_shim("echo $$ > '" + pid_file + "'; exec sleep 600");
    auto out = run_git(dir.path(), {"fetch"}, {},
                       util::deadline_in(std::chrono::milliseconds(300)));
    EXPECT_EQ(out, std::unexpected(std::string(R"(git ["fetch"]: timed out)")));
    pid_t hung = 0;
    std::ifstream(pid_file) >> hung;
    ASSERT_GT(hung, 0);
    EXPECT_TRUE(kivo_test::eventually([&] { return has_ended(hung); }));
}

}  // namespace
}  // namespace kivo_core::scheduler

namespace kivo_core::scheduler {
namespace {

using kivo_test::IsolatedGit;
using kivo_test::read_text_file;
using kivo_test::TempDir;

TEST(RevParseEach, ReadsAllIdsWithOneGitAndFailsAsTheFirstFailingReadAlone) {
    IsolatedGit git;
    TempDir dir;
    const std::string repo = dir / "repo";
    const std::string head = git.init_repo(repo);
    const std::string tree = git.git(repo, {"rev-parse", "HEAD^{tree}"});
    const std::string calls = dir / "calls";
    // Installed after the ids were read for comparison, so the log holds just the calls of
    // rev_parse_each. The shim does not exit, and the real git still answers.
    git.put_git_shim("echo \"$*\" >> '" + calls + "'");

    // The tree is asked for before the commit, so the result must follow the order of the request.
    auto ids = rev_parse_each(repo, {"HEAD^{tree}", "HEAD"});
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, (std::vector<std::string>{tree, head}));
    EXPECT_EQ(read_text_file(calls), "rev-parse HEAD^{tree} HEAD\n");

    const auto alone = run_git(repo, {"rev-parse", "missing^{tree}"});
    ASSERT_FALSE(alone);
    // The joint read fails, then HEAD resolves alone and the missing one fails, so the error names
    // that single revision and not both.
    const auto failed = rev_parse_each(repo, {"HEAD", "missing^{tree}"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), alone.error());
    // Outside a repository the first revision already fails, so the error is that of reading HEAD
    // alone.
    const auto outside = rev_parse_each(dir.path(), {"HEAD", "HEAD^{tree}"});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), run_git(dir.path(), {"rev-parse", "HEAD"}).error());
}

}  // namespace
}  // namespace kivo_core::scheduler
