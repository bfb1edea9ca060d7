/*
 * Checks the worktree fingerprint, the committed-diff fingerprint and the bounded git run behind
 * them, using repositories built in temporary directories. The table tests share one path: build a
 * fresh checkout, bring it into a starting state, take the values, apply one change, take them
 * again and compare whether they moved with what the row expects. Layout gives a main checkout
 * with a linked worktree, Tree a single repository with editing helpers. Failing and hanging gits
 * come from shell aliases or a shim, run under a short limit.
 */
#include "core/scheduler/fingerprint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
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
#include "core/verify/run_git.h"
#include "tests/support/git_worktree_fixture.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

// The committed-diff fingerprint alone, as the review stage compares it.
std::optional<std::string> review_fingerprint(const std::filesystem::path& dir) {
    // No HEAD is handed in, so review_state reads it itself. A failed read stays none, so a test
    // can require a value before it compares two.
    auto state = review_state(dir.string());
    if (!state) return std::nullopt;
    return state->fingerprint;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Cuts off a git that hangs on purpose, yet leaves a real git on a busy machine ample time.
constexpr auto kHungGitLimit = 2s;

// Takes the file whole, newlines included. A file that is missing or empty gives an empty string,
// as inserting no characters merely sets the stream's fail bit.
std::string read_lines(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A checkout "site" on main (with "*.log" ignored) and the worktree of one work item on a
// branch of its own, as a goal run lays them out; the run probes both.
struct Layout {
    // The ignore rule is committed before the worktree is added from HEAD, so both checkouts have
    // it; otherwise run.log would show up as an untracked file in the worktree.
    Layout() {
        git.init_repo(repo);
        kivo_test::write_file(repo + "/.gitignore", "*.log\n");
        commit(repo, "ignore logs");
        // The new branch starts at main's tip, so its merge-base with main is that very commit and
        // its committed diff starts out empty.
        git.git(repo, {"worktree", "add", "-q", "-b", "kivo/ABC-1", worktree, "HEAD"});
    }

    void commit(const std::string& dir, const std::string& message) const {
        // Stages new, edited and deleted files alike, so a case need only write its files first.
        git.git(dir, {"add", "-A"});
        git.git(dir, {"commit", "-q", "-m", message});
    }

    // Members are built in declaration order: the two paths are derived from `tmp`, so it has to
    // come before them, and the constructor body needs all four.
    kivo_test::IsolatedGit git;
    kivo_test::TempDir tmp;
    std::string repo = tmp / "site";
    std::string worktree = tmp / "site.worktrees/ABC-1";
};

// One reading of all three values. The two fingerprints can be none, which `take` passes on for
// the test to reject.
struct Values {
    std::string probe;
    std::optional<std::string> worktree;
    std::optional<std::string> review;
};

// The probe is given both checkouts, the two fingerprints the worktree alone. That is why a commit
// in the main checkout can move the probe and leave the others still.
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
        // Whether each value should differ between the two readings, in the order the rows list
        // their three flags.
        bool probe, worktree, review;  // moved?
    };
    const auto nothing = [](Layout&) {};
    // The byte 0xff occurs in no valid UTF-8 text, so the file can be read back only if its name
    // is kept as raw bytes.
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
             // This moves main past the fork point, yet the merge-base of main and the worktree's
             // branch remains the fork commit, so the committed diff is the same as before.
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
        // A new layout for each row keeps one row's commits and files out of the next.
        Layout l;
        c.before(l);
        const Values before = take(l);
        c.change(l);
        const Values after = take(l);
        // Two missing values would compare equal and pass as "did not move", and the messages
        // below dereference them. A failure here leaves the test, so later rows do not run.
        ASSERT_TRUE(before.worktree && after.worktree && before.review && after.review);
        EXPECT_EQ(before.probe != after.probe, c.probe) << before.probe << " / " << after.probe;
        EXPECT_EQ(before.worktree != after.worktree, c.worktree) << *before.worktree;
        EXPECT_EQ(before.review != after.review, c.review) << *before.review;
    }
}

// HEAD names a branch that has no commit yet. The untracked file gives status something to list,
// so none has to come from the missing commit and not from an empty tree.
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
        // The leading "!" makes git hand the alias to a shell, so the script's output and exit
        // status become those of git.
        return std::vector<std::string>{"-c", "alias.t=!" + script, "t"};
    };
    struct Case {
        std::string script;
        std::optional<std::string> want;
    };
    // Octal 377 is the byte 0xff and comes back as U+FFFD. Printing nothing is an empty text, not
    // none. Output written before a non-zero exit or before the cut-off is dropped: "partial" and
    // "late" both give none.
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
    // The command would work in any existing directory, so none here comes from the directory
    // alone.
    EXPECT_EQ(review_git(dir / "gone", {"--version"}), std::nullopt);
}

// A repository on main with README and tool.sh committed twice (HEAD~1 exists), "*.log"
// ignored.
struct Tree {
    // This second commit sits on top of the one from init_repo, which gives the cases a HEAD~1 to
    // detach at or to branch from.
    Tree() {
        git.init_repo(repo);
        kivo_test::write_file(repo + "/.gitignore", "*.log\n");
        kivo_test::write_file(repo + "/tool.sh", "echo tool\n");
        git.git(repo, {"add", "-A"});
        git.git(repo, {"commit", "-q", "-m", "second"});
    }
    void write(const std::string& rel, const std::string& content) const {
        // For a plain name such as "README" the parent is the repository itself;
        // create_directories accepts a directory that already exists.
        fs::create_directories(fs::path(repo + "/" + rel).parent_path());
        kivo_test::write_file(repo + "/" + rel, content);
    }
    void run(const std::vector<std::string>& args) const { git.git(repo, args); }
    // A submodule "sub" at the third commit of a repository of its own, committed.
    void add_submodule() const {
        const std::string source = tmp / "sub-source";
        git.init_repo(source);
        // Three commits let a case step the submodule back twice, from the third to the second to
        // the first, with both stops differing from the index entry.
        for (const char* text : {"one\n", "two\n", "three\n"}) {
            kivo_test::write_file(source + "/file.txt", text);
            git.git(source, {"add", "file.txt"});
            git.git(source, {"commit", "-q", "-m", text});
        }
        // Git by default refuses to clone a submodule over the file protocol, and the source here
        // is a local path, so this one run allows it.
        run({"-c", "protocol.file.allow=always", "submodule", "add", "-q", source, "sub"});
        run({"commit", "-q", "-m", "submodule"});
    }

    // `repo` is derived from `tmp` and must be declared after it.
    kivo_test::IsolatedGit git;
    kivo_test::TempDir tmp;
    std::string repo = tmp / "site";
};

TEST(WorktreeFingerprint, MovesWithEveryChangeOfTheTreeAndHoldsOtherwise) {
    struct Case {
        std::string name;
        std::function<void(Tree&)> before;  // the state the first value is taken in
        std::function<void(Tree&)> change;
        bool moved;
    };
    const auto nothing = [](Tree&) {};
    // Serves as a starting state in some rows and as the change itself in others, like `untracked`
    // below.
    const auto edited = [](Tree& t) { t.write("README", "edit-1\n"); };
    const auto untracked = [](Tree& t) { t.write("notes/draft.txt", "draft-1\n"); };
    // An invalid byte, a space and a newline in one name: splitting status output at lines or
    // blanks, or decoding it as text, would lose the file.
    const std::string odd = "\xff odd\nname.txt";
    // Every kind of change at once, so that each is read again unchanged.
    const auto busy = [&](Tree& t) {
        t.write("README", "edit-1\n");
        t.write("staged.txt", "staged\n");
        t.run({"add", "staged.txt"});
        t.write(odd, "odd\n");
        t.write("notes/draft.txt", "draft\n");
        // The file stays on disk, so it counts both as a staged deletion and as an untracked file.
        t.run({"rm", "-q", "--cached", "tool.sh"});
        fs::create_symlink("README", t.repo + "/link");
    };
    const Case cases[] = {
        {"a clean tree read twice", nothing, nothing, false},
        {"a busy tree read twice", busy, nothing, false},
        {"a detached HEAD read twice",
         [](Tree& t) {
             t.run({"checkout", "-q", "--detach"});
         },
         nothing, false},
        {"the branch's upstream moved",
         [](Tree& t) {
             // The branch main gets the local branch "side" as its upstream, one commit behind
             // HEAD.
             t.run({"branch", "side", "HEAD~1"});
             t.run({"config", "branch.main.remote", "."});
             t.run({"config", "branch.main.merge", "refs/heads/side"});
         },
         [](Tree& t) {
             // Moving "side" up to HEAD changes how far main is ahead, from one commit to none,
             // but neither HEAD, the index nor a file. The value must therefore leave tracking
             // counts out.
             t.run({"branch", "-f", "side", "HEAD"});
         },
         false},
        {"a new ignored file", nothing, [](Tree& t) { t.write("run.log", "noise\n"); }, false},
        {"a tracked file rewritten with its own content", nothing,
         [](Tree& t) { t.write("README", "start\n"); }, false},
        {"a commit", nothing,
         [](Tree& t) {
             t.write("README", "next\n");
             t.run({"commit", "-q", "-am", "next"});
         },
         true},
        {"an empty commit", nothing,
         [](Tree& t) {
             // The tree and the index stay as they were; only the commit id in front of the ':'
             // can move the value.
             t.run({"commit", "-q", "--allow-empty", "-m", "empty"});
         },
         true},
        {"HEAD detached at its parent", nothing,
         [](Tree& t) {
             t.run({"checkout", "-q", "--detach", "HEAD~1"});
         },
         true},
        {"a new file staged", nothing,
         [](Tree& t) {
             t.write("staged.txt", "staged\n");
             t.run({"add", "staged.txt"});
         },
         true},
        {"a staged edit", edited,
         [](Tree& t) {
             // The file's bytes are the same in both readings; what moves is the index entry.
             t.run({"add", "README"});
         },
         true},
        {"an unstaged edit", nothing, edited, true},
        {"an unstaged edit of a tracked file with spaces in its name",
         [](Tree& t) {
             // The file is committed and then edited, so it is already listed as modified in the
             // first reading. The second edit has the same length, so the difference lies in the
             // bytes alone, found under a name that must be read whole.
             t.write("a b c.txt", "one\n");
             t.run({"add", "a b c.txt"});
             t.run({"commit", "-q", "-m", "spaces"});
             t.write("a b c.txt", "two-1\n");
         },
         [](Tree& t) { t.write("a b c.txt", "two-2\n"); }, true},
        {"an already edited file edited again", edited,
         [](Tree& t) { t.write("README", "edit-2\n"); }, true},
        {"an edit on top of a staged one",
         [](Tree& t) {
             // The index holds "edit-1" in both readings, and the later edit touches only the
             // worktree's copy.
             t.write("README", "edit-1\n");
             t.run({"add", "README"});
         },
         [](Tree& t) { t.write("README", "edit-2\n"); }, true},
        {"a new untracked file in a new directory", nothing, untracked, true},
        {"an untracked file's content", untracked,
         [](Tree& t) { t.write("notes/draft.txt", "draft-2\n"); }, true},
        {"an untracked file renamed", untracked,
         [](Tree& t) { fs::rename(t.repo + "/notes/draft.txt", t.repo + "/notes/draft2.txt"); },
         true},
        {"the content of an untracked file with an odd name",
         [&](Tree& t) { t.write(odd, "odd-1\n"); }, [&](Tree& t) { t.write(odd, "odd-2\n"); },
         true},
        {"a tracked file deleted", nothing, [](Tree& t) { fs::remove(t.repo + "/tool.sh"); }, true},
        {"a tracked file removed from the index only", nothing,
         [](Tree& t) {
             t.run({"rm", "-q", "--cached", "tool.sh"});
         },
         true},
        {"a mode change", nothing,
         [](Tree& t) {
             // Adds the owner's execute bit and leaves the content alone, so the mode has to count
             // by itself.
             fs::permissions(t.repo + "/tool.sh", fs::perms::owner_exec, fs::perm_options::add);
         },
         true},
        {"a staged rename", nothing,
         [](Tree& t) {
             t.run({"mv", "tool.sh", "tool2.sh"});
         },
         true},
        {"a rename in the worktree alone", nothing,
         [](Tree& t) { fs::rename(t.repo + "/tool.sh", t.repo + "/tool2.sh"); }, true},
        {"an untracked symlink's target",
         [](Tree& t) { fs::create_symlink("README", t.repo + "/link"); },
         [](Tree& t) {
             // create_symlink fails on an existing name, so the old link goes first. The name and
             // the kind of file stay equal; just the target differs.
             fs::remove(t.repo + "/link");
             fs::create_symlink("tool.sh", t.repo + "/link");
         },
         true},
        {"a conflicted file edited",
         [](Tree& t) {
             // Both branches change README from the same parent commit in different ways, so the
             // merge below stops with a conflict.
             t.run({"checkout", "-q", "-b", "side", "HEAD~1"});
             t.write("README", "side\n");
             t.run({"commit", "-q", "-am", "side"});
             t.run({"checkout", "-q", "main"});
             t.write("README", "main\n");
             t.run({"commit", "-q", "-am", "main"});
             // The failed merge is wanted: it leaves README unmerged in the index, and the change
             // then edits that conflicted file.
             EXPECT_FALSE(run_git(t.repo, {"merge", "-q", "side"}).has_value());
         },
         [](Tree& t) { t.write("README", "resolved\n"); }, true},
        // The submodule's index entry stays at its third commit throughout.
        {"a submodule moved between two commits unlike its index entry",
         [](Tree& t) {
             // The first reading sees the submodule at its second commit and the later one at its
             // first. Both differ from the index, so it is not enough to note that the submodule
             // differs.
             t.add_submodule();
             t.git.git(t.repo + "/sub", {"checkout", "-q", "HEAD~1"});
         },
         [](Tree& t) { t.git.git(t.repo + "/sub", {"checkout", "-q", "HEAD~1"}); }, true},
        {"a submodule checked out at another commit, unchanged",
         [](Tree& t) {
             t.add_submodule();
             t.git.git(t.repo + "/sub", {"checkout", "-q", "HEAD~1"});
         },
         nothing, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        c.before(t);
        // Read by a git run of its own, so the part before the ':' is checked against an
        // independent answer.
        const std::string head_before = t.git.git(t.repo, {"rev-parse", "HEAD"});
        const auto before = worktree_fingerprint(t.repo);
        c.change(t);
        const auto after = worktree_fingerprint(t.repo);
        // Without this, two failed readings would compare equal and satisfy each row that expects
        // no move.
        ASSERT_TRUE(before && after);
        EXPECT_EQ(fingerprint_head(*before), head_before);
        EXPECT_EQ(fingerprint_head(*after), t.git.git(t.repo, {"rev-parse", "HEAD"}));
        EXPECT_EQ(*before != *after, c.moved) << *before;
    }
}

TEST(WorktreeFingerprint, IsReadByOneGitAndIsNoneWhenThatGitFailsOrHangs) {
    Tree t;
    t.write("README", "edit\n");
    t.write("notes/draft.txt", "draft\n");
    // The log lies beside the repository and not in it, where it would turn up as an untracked
    // file.
    const std::string calls = t.tmp / "calls";
    // The shim adds one line with the arguments for each git call, so counting newlines counts the
    // runs.
    t.git.put_git_shim("echo \"$*\" >> '" + calls + "'");
    const auto value = worktree_fingerprint(t.repo);
    ASSERT_TRUE(value);
    const std::string lines = read_lines(calls);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find("status"), std::string::npos) << lines;

    // Both shims act on the status run alone: one exits with git's fatal status 128, the other
    // sleeps far past the two-second limit.
    for (const std::string& shim :
         {std::string("case \"$*\" in *status*) exit 128 ;; esac"),
          std::string("case \"$*\" in *status*) exec sleep 600 ;; esac")}) {
        t.git.put_git_shim(shim);
        EXPECT_EQ(worktree_fingerprint(t.repo, {.limit = kHungGitLimit}), std::nullopt) << shim;
    }
}

// The history is first, second, third, with the worktree's branch at third. With origin/main at
// first, the diff spans two commits even though main, at second, is nearer; without it the diff
// spans one.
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
        // Writes the remote-tracking ref directly, so no remote or fetch is needed.
        if (c.origin_main) git.git(repo, {"update-ref", "refs/remotes/origin/main", first});
        // After the rename the name "main" no longer resolves, which leaves the branch without a
        // base.
        if (!c.main_branch) git.git(repo, {"branch", "-m", "main", "trunk"});

        // Stays empty in the row without a base, where the expected hash then covers just the
        // closing 0xff byte.
        std::string diff;
        if (!c.base.empty()) {
            const std::string base = c.base == "first" ? first : second;
            diff = review_git(worktree, {"diff", base + "...HEAD"}).value();
            // Makes sure the rows with a base really hash some text and differ from the one
            // without.
            ASSERT_NE(diff, "");
        }
        // The expected value is put together here from its parts, so a change of the hash, its
        // closing byte or the number format shows up.
        EXPECT_EQ(review_fingerprint(worktree),
                  fmt::format("{}:{:x}", head, siphash13(0, 0, diff + "\xff")));
        // A HEAD the caller read already gives the same state.
        EXPECT_EQ(review_state(worktree, {}, head).value().fingerprint,
                  review_fingerprint(worktree));
    }
}

}  // namespace
}  // namespace kivo_core::scheduler
