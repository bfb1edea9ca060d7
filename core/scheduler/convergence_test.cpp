#include "core/scheduler/convergence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include "tests/support/git_worktree_fixture.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Cuts off a git that hangs on purpose, yet leaves a real git on a busy machine ample time.
constexpr auto kHungGitLimit = 2s;

TEST(ProbeRepoHeads, EachCheckoutGivesItsHeadOrWhyItCouldNotBeRead) {
    kivo_test::IsolatedGit git;
    kivo_test::TempDir tmp;
    const std::string site = tmp / "site";
    const std::string head = git.init_repo(site);
    const std::string empty = tmp / "empty";
    fs::create_directories(empty);
    git.git(empty, {"init", "-q"});
    for (const char* name : {"killed", "hung", "latin"}) fs::create_directories(tmp / name);
    // Checkouts that stand for a git that dies of a signal, one that hangs, and one whose
    // output is not UTF-8.
    git.put_git_shim(
        "case \"$PWD\" in\n"
        "  */killed) kill -KILL $$ ;;\n"
        "  */hung) exec sleep 600 ;;\n"
        "  */latin) printf ' ab\\377c \\n'; exit 0 ;;\n"
        "esac");

    ProbeRepos repos({site, empty, tmp / "gone", tmp / "killed", tmp / "hung", tmp / "latin"});
    const std::string want = site + "=head:" + head + ";" +    //
                             empty + "=err:exit Some(128);" +  //
                             tmp / "gone" + "=err:No such file or directory;" + tmp / "killed" +
                             "=err:exit None;" + tmp / "hung" + "=err:git rev-parse timeout;" +
                             tmp / "latin" + "=head:ab\uFFFDc";
    const GitBound bound{.limit = kHungGitLimit};
    EXPECT_EQ(probe_repo_heads(repos, bound), want);
    // The same failures give the same text, so they alone never look like progress.
    EXPECT_EQ(probe_repo_heads(repos, bound), want);
}

// A HEAD the repository's files name plainly is read without git; git reads the others, and
// every entry stays git's own answer.
TEST(ProbeRepoHeads, AsksGitOnlyWhereTheFilesLeaveDoubt) {
    kivo_test::IsolatedGit git;
    kivo_test::TempDir tmp;
    const std::string site = tmp / "site";
    const std::string detached = tmp / "detached";
    const std::string capitals = tmp / "capitals";
    git.init_repo(site);
    git.init_repo(detached);
    git.git(detached, {"checkout", "-q", "--detach"});
    std::string id = git.init_repo(capitals);
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    kivo_test::write_file(capitals + "/.git/refs/heads/main", id + "\n");
    std::string want;
    for (const std::string& dir : {site, detached, capitals}) {
        want += (want.empty() ? "" : ";") + dir + "=head:" + git.git(dir, {"rev-parse", "HEAD"});
    }
    const std::string calls = tmp / "calls";
    git.put_git_shim("echo \"$PWD $*\" >> '" + calls + "'");

    EXPECT_EQ(probe_repo_heads(ProbeRepos({site, detached, capitals})), want);
    EXPECT_EQ(kivo_test::read_text_file(calls), capitals + " rev-parse HEAD\n");
}

TEST(ProbeRepoHeads, TheTextFollowsTheListAsItIsReplaced) {
    kivo_test::IsolatedGit git;
    kivo_test::TempDir tmp;
    const std::string a = tmp / "a";
    const std::string b = tmp / "b";
    const std::string head_a = git.init_repo(a);
    const std::string head_b = git.init_repo(b);

    ProbeRepos repos;
    EXPECT_EQ(probe_repo_heads(repos), "");
    repos.replace({b, a});
    EXPECT_EQ(probe_repo_heads(repos), b + "=head:" + head_b + ";" + a + "=head:" + head_a);
    repos.replace({});
    EXPECT_EQ(probe_repo_heads(repos), "");
}

TEST(ProbeRepoHeads, AStopKillsTheHungGitAndProbesNoFurtherCheckout) {
    kivo_test::IsolatedGit git;
    kivo_test::TempDir tmp;
    const std::string hung = tmp / "hung";
    const std::string site = tmp / "site";
    fs::create_directories(hung);
    git.init_repo(site);
    const std::string calls = tmp / "calls";
    git.put_git_shim("echo \"$PWD\" >> '" + calls +
                     "'\ncase \"$PWD\" in */hung) exec sleep 600 ;; esac");

    std::stop_source stop;
    // The stop waits for the hung git's whole line: the file exists from the moment the shim
    // opens it, before its line is written.
    std::jthread stopper([&] {
        kivo_test::eventually([&] {
            std::ifstream in(calls);
            std::string line;
            return std::getline(in, line) && !in.eof();
        });
        stop.request_stop();
    });
    // With the full limit, only the stop can end the hung run before the test's own time-out.
    ProbeRepos repos({hung, site});
    EXPECT_EQ(probe_repo_heads(repos, {.stop = stop.get_token()}),
              hung + "=err:stopped;" + site + "=err:stopped");
    stopper.join();
    std::ifstream in(calls);
    std::string first, second;
    std::getline(in, first);
    EXPECT_TRUE(first.ends_with("/hung")) << first;
    EXPECT_FALSE(std::getline(in, second)) << second;
}

}  // namespace
}  // namespace kivo_core::scheduler
