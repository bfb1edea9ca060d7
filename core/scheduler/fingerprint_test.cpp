#include "core/scheduler/fingerprint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/scheduler/convergence.h"
#include "core/scheduler/siphash.h"
#include "core/util/digest.h"
#include "tests/support/git_worktree_fixture.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

// The committed-diff fingerprint alone, as the review stage compares it.
std::optional<std::string> review_fingerprint(const std::filesystem::path& dir) {
    auto state = review_state(dir.string());
    if (!state) return std::nullopt;
    return state->fingerprint;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Cuts off a git that hangs on purpose, yet leaves a real git on a busy machine ample time.
constexpr auto kHungGitLimit = 2s;

std::string read_lines(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A checkout "site" on main (with "*.log" ignored) and the worktree of one work item on a
// branch of its own, as a goal run lays them out; the run probes both.
struct Layout {
    Layout() {
        git.init_repo(repo);
        kivo_test::write_file(repo + "/.gitignore", "*.log\n");
        commit(repo, "ignore logs");
        git.git(repo, {"worktree", "add", "-q", "-b", "kivo/ABC-1", worktree, "HEAD"});
    }

    void commit(const std::string& dir, const std::string& message) const {
        git.git(dir, {"add", "-A"});
        git.git(dir, {"commit", "-q", "-m", message});
    }

    kivo_test::IsolatedGit git;
    kivo_test::TempDir tmp;
    std::string repo = tmp / "site";
    std::string worktree = tmp / "site.worktrees/ABC-1";
};

struct Values {
    std::string probe;
    std::optional<std::string> worktree;
    std::optional<std::string> review;
};

Values take(const Layout& l) {
    ProbeRepos repos({l.repo, l.worktree});
    return {probe_repo_heads(repos), worktree_fingerprint(l.worktree),
            review_fingerprint(l.worktree)};
}

TEST(ChangeFingerprints, WhichOfTheThreeValuesMovesForEachKindOfChange) {
    struct Case {
        std::string name;
        std::function<void(Layout&)> before;  // the state both values are taken in first
        std::function<void(Layout&)> change;
        bool probe, worktree, review;  // moved?
    };
    const auto nothing = [](Layout&) {};
    const std::string odd_name = "\xff-notes.txt";
    const Case cases[] = {
        {"no change", nothing, nothing, false, false, false},
        {"a commit in the worktree", nothing,
         [](Layout& l) {
             kivo_test::write_file(l.worktree + "/README", "worked\n");
             l.commit(l.worktree, "work");
         },
         true, true, true},
        {"a commit in the main checkout", nothing,
         [](Layout& l) {
             kivo_test::write_file(l.repo + "/other.txt", "elsewhere\n");
             l.commit(l.repo, "elsewhere");
         },
         true, false, false},
        {"an uncommitted edit of a tracked file", nothing,
         [](Layout& l) { kivo_test::write_file(l.worktree + "/README", "edited\n"); }, false, true,
         false},
        {"a new file added to the index", nothing,
         [](Layout& l) {
             kivo_test::write_file(l.worktree + "/staged.txt", "staged\n");
             l.git.git(l.worktree, {"add", "staged.txt"});
         },
         false, true, false},
        {"a new untracked file", nothing,
         [](Layout& l) { kivo_test::write_file(l.worktree + "/notes.txt", "draft\n"); }, false,
         true, false},
        {"a content edit of an untracked file",
         [](Layout& l) { kivo_test::write_file(l.worktree + "/notes.txt", "draft\n"); },
         [](Layout& l) { kivo_test::write_file(l.worktree + "/notes.txt", "final\n"); }, false,
         true, false},
        {"a content edit of an untracked file whose name is not UTF-8",
         [&](Layout& l) { kivo_test::write_file(l.worktree + "/" + odd_name, "draft\n"); },
         [&](Layout& l) { kivo_test::write_file(l.worktree + "/" + odd_name, "final\n"); }, false,
         true, false},
        {"a new ignored file", nothing,
         [](Layout& l) { kivo_test::write_file(l.worktree + "/run.log", "noise\n"); }, false, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l;
        c.before(l);
        const Values before = take(l);
        c.change(l);
        const Values after = take(l);
        ASSERT_TRUE(before.worktree && after.worktree && before.review && after.review);
        EXPECT_EQ(before.probe != after.probe, c.probe) << before.probe << " / " << after.probe;
        EXPECT_EQ(before.worktree != after.worktree, c.worktree) << *before.worktree;
        EXPECT_EQ(before.review != after.review, c.review) << *before.review;
    }
}

TEST(ChangeFingerprints, ARepositoryWithoutCommitsHasNeither) {
    kivo_test::IsolatedGit git;
    kivo_test::TempDir tmp;
    git.git(tmp.path(), {"init", "-q"});
    kivo_test::write_file(tmp / "draft.txt", "draft\n");
    EXPECT_EQ(review_git(tmp.path(), {"rev-parse", "HEAD"}), std::nullopt);
    EXPECT_EQ(worktree_fingerprint(tmp.path()), std::nullopt);
    EXPECT_EQ(review_fingerprint(tmp.path()), std::nullopt);
}

TEST(ReviewGit, GivesUntrimmedTextOnSuccessAndNoneOtherwise) {
    kivo_test::IsolatedGit git;
    kivo_test::TempDir dir;
    // A shell alias lets each case choose git's output and exit status exactly.
    const auto alias = [](const std::string& script) {
        return std::vector<std::string>{"-c", "alias.t=!" + script, "t"};
    };
    struct Case {
        std::string script;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"printf '  two\\nlines \\n'", "  two\nlines \n"},
        {"printf 'a\\377b'", "a\uFFFDb"},
        {"printf ''", ""},
        {"printf 'partial'; exit 3", std::nullopt},
        {"printf 'late'; exec sleep 600", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(review_git(dir.path(), alias(c.script), {.limit = kHungGitLimit}), c.want)
            << c.script;
    }
    EXPECT_EQ(review_git(dir / "gone", {"--version"}), std::nullopt);
}

TEST(WorktreeFingerprint, CoversUntrackedNamesAndContentsAndAHungHashObjectOnlyLosesTheContents) {
    kivo_test::IsolatedGit git;
    kivo_test::TempDir tmp;
    const std::string repo = tmp / "site";
    const std::string head = git.init_repo(repo);
    const std::string calls = tmp / "calls";
    git.put_git_shim("echo \"$1\" >> '" + calls + "'");

    // Clean: the digest covers nothing, and no hash-object is started for nothing.
    EXPECT_EQ(worktree_fingerprint(repo), head + ":" + util::sha256_hex(""));
    EXPECT_EQ(read_lines(calls), "rev-parse\ndiff\nls-files\n");

    kivo_test::write_file(repo + "/b.txt", "bee\n");
    fs::create_directories(repo + "/sub");
    kivo_test::write_file(repo + "/sub/a.txt", "ay\n");
    const std::string ids = git.git(repo, {"hash-object", "b.txt"}) + "\n" +
                            git.git(repo, {"hash-object", "sub/a.txt"}) + "\n";
    fs::remove(calls);
    const std::string names{"b.txt\0sub/a.txt\0", 16};
    EXPECT_EQ(worktree_fingerprint(repo), head + ":" + util::sha256_hex(names + ids));
    EXPECT_EQ(read_lines(calls), "rev-parse\ndiff\nls-files\nhash-object\n");

    git.put_git_shim("case \"$1\" in hash-object) exec sleep 600 ;; esac");
    EXPECT_EQ(worktree_fingerprint(repo, {.limit = kHungGitLimit}),
              head + ":" + util::sha256_hex(names));
}

TEST(ReviewDiff, HashesTheCommittedDiffFromTheFirstBaseFound) {
    struct Case {
        std::string name;
        bool origin_main;  // refs/remotes/origin/main at the first commit
        bool main_branch;  // the checkout's own branch is "main" (else "trunk")
        std::string base;  // "first", "second" or "" for none
    };
    const Case cases[] = {
        {"origin/main before main", true, true, "first"},
        {"main without origin/main", false, true, "second"},
        {"neither", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::IsolatedGit git;
        kivo_test::TempDir tmp;
        const std::string repo = tmp / "site";
        const std::string worktree = tmp / "wt";
        const std::string first = git.init_repo(repo);
        kivo_test::write_file(repo + "/README", "second\n");
        git.git(repo, {"commit", "-q", "-am", "second"});
        const std::string second = git.git(repo, {"rev-parse", "HEAD"});
        git.git(repo, {"worktree", "add", "-q", "-b", "kivo/ABC-1", worktree, "HEAD"});
        kivo_test::write_file(worktree + "/README", "third\n");
        git.git(worktree, {"commit", "-q", "-am", "third"});
        const std::string head = git.git(worktree, {"rev-parse", "HEAD"});
        if (c.origin_main) git.git(repo, {"update-ref", "refs/remotes/origin/main", first});
        if (!c.main_branch) git.git(repo, {"branch", "-m", "main", "trunk"});

        std::string diff;
        if (!c.base.empty()) {
            const std::string base = c.base == "first" ? first : second;
            diff = review_git(worktree, {"diff", base + "...HEAD"}).value();
            ASSERT_NE(diff, "");
        }
        EXPECT_EQ(review_fingerprint(worktree),
                  fmt::format("{}:{:x}", head, siphash13(0, 0, diff + "\xff")));
    }
}

}  // namespace
}  // namespace kivo_core::scheduler
