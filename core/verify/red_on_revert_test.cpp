/*
 * Runs the check on real git repositories, with a shell script as the nominated test that appends
 * the tree it sees to a log. The helper check() chains plan, refusal and revert, and the first
 * step that yields an outcome ends it. The fixture commits the main line, and each case then adds
 * its own worktree and branch, runs the check, and compares the outcome, the log and the state
 * left behind. An absent log means that no test was started. Process cases learn pids from files
 * the script writes beside the log.
 */
#include "core/verify/red_on_revert.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/util/debug_text.h"
#include "core/verify/git.h"
#include "tests/support/git_repos.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::verify {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of the type; inside the unnamed namespace below it would not be found.
void PrintTo(const RedOnRevertOutcome& o, std::ostream* os) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The decay strips const and the reference from the visited type, without which none
            // of these comparisons would match.
            if constexpr (std::is_same_v<T, RedOnRevertOutcome::Red>) *os << "Red";
            if constexpr (std::is_same_v<T, RedOnRevertOutcome::Vacuous>) {
                *os << "Vacuous " << util::debug_text(v.green);
            }
            if constexpr (std::is_same_v<T, RedOnRevertOutcome::Skipped>) {
                *os << "Skipped " << util::debug_quote(v.reason);
            }
            if constexpr (std::is_same_v<T, RedOnRevertOutcome::Error>) {
                *os << "Error " << util::debug_quote(v.text);
            }
        },
        o.value);
}

namespace {

using namespace std::chrono_literals;
using Outcome = RedOnRevertOutcome;

// The outer braces initialise the aggregate's variant member, which then holds this alternative.
Outcome red() {
    return {Outcome::Red{}};
}
Outcome vacuous(std::vector<std::string> green) {
    return {Outcome::Vacuous{std::move(green)}};
}
Outcome skipped(std::string reason) {
    return {Outcome::Skipped{std::move(reason)}};
}
Outcome error(std::string text) {
    return {Outcome::Error{std::move(text)}};
}

// The whole check as the verification takes it, step by step with nothing between them.
std::optional<Outcome> check(const std::filesystem::path& run_dir,
                             const std::optional<Command>& single_test,
                             const std::vector<std::string>& tests,
                             std::optional<std::chrono::milliseconds> timeout,
                             std::stop_token stop = {}) {
    // A planned Outcome ends the check here. That also guards the later dereference of
    // single_test: with no template the plan step answers Skipped, so a plan implies a template.
    auto planned = plan_red_on_revert(run_dir, single_test, tests);
    const auto* plan = std::get_if<RevertPlan>(&planned);
    if (!plan) return std::get<Outcome>(planned);
    // Asked after the plan, so a missing merge base or a branch without implementation is reported
    // even when the worktree has uncommitted changes.
    if (auto refused = refuse_uncommitted_work(run_dir)) return refused;
    return red_on_revert(run_dir, *plan, *single_test, tests, timeout, std::move(stop));
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// shows that the file exists.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A missing log gives an empty vector, the same as a log without lines.
std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives 0 while the file is missing or still empty. Callers must check for a positive value before
// probing, because kill with 0 addresses the caller's own process group.
pid_t read_pid(const std::string& path) {
    std::ifstream in(path);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Signal 0 delivers nothing and just probes; the negative number addresses the whole group. ESRCH
// means no member is left, while another error such as EPERM would mean that one still exists.
// Unreaped zombies count as members, hence the polling in the callers.
bool group_gone(pid_t group) {
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}
bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The single test of the fixture repository: one line per run into the log (its arguments,
// then every file under src/ with its content, then whether a variable of the daemon leaked
// in), and an exit status chosen by the name in its last argument.
std::string test_script(const std::string& log) {
    // The empty loop leaves the last argument in "name", and the first matching pattern decides
    // the exit status. "${KIVO_RED_SECRET-unset}" prints "unset" when the variable is absent, not
    // when it is empty. The slow case records the shell's own pid, later used as the group id, and
    // waits on its sleep; the forks case records the sleep's pid and exits at once, leaving it
    // behind.
    return "#!/bin/sh\n"
           "log='" +
           log +
           "'\n"
           "for name; do :; done\n"
           "line=\"$*\"\n"
           "for f in src/*; do line=\"$line $f=$(cat \"$f\")\"; done\n"
           "echo \"$line secret=${KIVO_RED_SECRET-unset}\" >> \"$log\"\n"
           "echo noise; echo noise >&2\n"
           "case \"$name\" in\n"
           "  *green*) exit 0 ;;\n"
           "  *needs_impl*) [ \"$(cat src/lib.rs)\" = changed ] ;;\n"
           "  *needs_base*) [ \"$(cat src/lib.rs 2>/dev/null)\" = base ] ;;\n"
           "  *slow*) sleep 30 & echo $$ > \"$log.group\"; wait; exit 1 ;;\n"
           "  *forks*) sleep 30 & echo $! > \"$log.child\"; exit 1 ;;\n"
           "  *) exit 1 ;;\n"
           "esac\n";
}

// The script takes its name from the last argument, so "{name}" stays last. The relative path
// resolves in the worktree, where the script survives the revert because the branch does not
// change it.
const Command kSingleTest = {"sh", "tests/one.sh", "{name}"};

// A repository whose main line holds the test script and two implementation files, and a
// linked worktree on a branch.
class RedOnRevert : public ::testing::Test {
  protected:
    // The script is committed before any worktree is added, so every branch of these tests
    // inherits it and it never shows up in a branch's diff.
    RedOnRevert() : log_(repos_.dir() / "tests.log") {
        repos_.write(repos_.repo(), "tests/one.sh", test_script(log_));
        repos_.write(repos_.repo(), "src/lib.rs", "base");
        repos_.write(repos_.repo(), "src/модуль.rs", "base");
        base_ = repos_.commit(repos_.repo(), "base");
    }

    // The branch: src/lib.rs and src/модуль.rs changed, src/new.rs and src/новый.rs added,
    // and a test and a document beside them.
    std::string implementation_branch() {
        // The Cyrillic names matter: git by default prints such paths quoted and escaped, and a
        // path taken in that form would name no file to restore or remove.
        const std::string wt = repos_.add_worktree("ENG-1", "kivo/ENG-1");
        repos_.write(wt, "src/lib.rs", "changed");
        repos_.write(wt, "src/модуль.rs", "changed");
        repos_.write(wt, "src/new.rs", "new");
        repos_.write(wt, "src/новый.rs", "new");
        repos_.write(wt, "src/a_test.go", "test");
        repos_.write(wt, "docs/x.md", "doc");
        repos_.commit(wt, "work");
        return wt;
    }

    // The reverted branch as the script prints it.
    static constexpr std::string_view kRevertedTree =
        "src/a_test.go=test src/lib.rs=base src/модуль.rs=base";

    // Empty when tracked files and index match HEAD and nothing untracked lies in the worktree.
    std::string status(const std::string& wt) { return repos_.git(wt, {"status", "--porcelain"}); }

    // Declared before log_, whose initialiser asks it for the directory.
    kivo_test::GitRepos repos_;
    std::string log_;
    std::string base_;
};

TEST(TestNames, OnlyNamesThatCanBeNeitherOptionsNorPaths) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The two long names sit on either side of the limit: 256 bytes pass, 257 do not. A hyphen is
    // refused anywhere, not just in front. The last name is built with its length, 3, since a
    // plain literal would end at the NUL and leave the valid name "a".
    const Case cases[] = {
        {"tests::foo_bar", true},
        {"pkg.Module.test_x", true},
        {"_x", true},
        {"9", true},
        {std::string(256, 'a'), true},
        {"", false},
        {std::string(257, 'a'), false},
        {"a-b", false},
        {"-x", false},
        {"a/b", false},
        {"a b", false},
        {":x", false},
        {".x", false},
        {"tëst", false},
        {"a\nb", false},
        {"a{name}", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_valid_test_name(c.name), c.valid) << util::debug_quote(c.name);
}

// These answers come before any git command: the directory is not even a repository.
TEST(RedOnRevertInputs, AreJudgedBeforeGitRuns) {
    kivo_test::TempDir plain;
    struct Case {
        std::optional<Command> single_test;
        std::vector<std::string> tests;
        Outcome outcome;
    };
    // The rows fix the order of the answers. An empty test list wins over a missing template, and
    // a missing template over the invalid name "a-b". Of two invalid names, "a-b" and "c d", the
    // first is reported. The last row passes all input checks and fails at the merge base, since
    // the directory has none.
    const Case cases[] = {
        {std::nullopt, {}, skipped("нет номинированных тестов (путь без судьи)")},
        {kSingleTest, {}, skipped("нет номинированных тестов (путь без судьи)")},
        {std::nullopt,
         {"a-b"},
         skipped("в манифесте нет single_test шаблона — red-on-revert не применим")},
        {kSingleTest, {"ok", "a-b", "c d"}, error("невалидное имя номинированного теста: \"a-b\"")},
        {kSingleTest, {"--exec=x"}, error("невалидное имя номинированного теста: \"--exec=x\"")},
        {kSingleTest, {"x\"\\y"}, error("невалидное имя номинированного теста: \"x\\\"\\\\y\"")},
        {kSingleTest, {""}, error("невалидное имя номинированного теста: \"\"")},
        {kSingleTest, {"ok"}, error("merge-base с main/origin/main не резолвится")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check(plain.path(), c.single_test, c.tests, std::nullopt), c.outcome)
            << util::debug_text(c.tests);
    }
}

TEST_F(RedOnRevert, RevertsTheImplementationRunsEveryTestAndPutsTheBranchBack) {
    repos_.add_origin();
    const std::string wt = implementation_branch();
    repos_.write(wt, "scratch.txt", "untracked work");  // untracked: neither refused nor lost
    kivo_test::ScopedEnv env;
    // Set in this process, so a child inheriting the environment unfiltered would log
    // "secret=leak" instead of "secret=unset".
    env.set("KIVO_RED_SECRET", "leak");

    // needs_impl exits 0 while src/lib.rs reads "changed", so Red requires the base content to be
    // in place. The name given twice must also run twice.
    EXPECT_EQ(check(wt, kSingleTest, {"tests::needs_impl", "tests::red", "tests::needs_impl"}, 60s),
              red());
    const std::string reverted = std::string(kRevertedTree) + " secret=unset";
    // Neither src/new.rs nor src/новый.rs is in the logged tree: files the branch added are gone
    // while the tests run.
    EXPECT_EQ(read_lines(log_),
              (std::vector<std::string>{"tests::needs_impl " + reverted, "tests::red " + reverted,
                                        "tests::needs_impl " + reverted}));
    EXPECT_EQ(read_file(wt + "/src/lib.rs"), "changed");
    EXPECT_EQ(read_file(wt + "/src/модуль.rs"), "changed");
    EXPECT_EQ(read_file(wt + "/src/new.rs"), "new");
    EXPECT_EQ(read_file(wt + "/src/новый.rs"), "new");
    EXPECT_EQ(read_file(wt + "/scratch.txt"), "untracked work");
    // The untracked file as the sole entry shows that the index was put back too, not just the
    // file contents.
    EXPECT_EQ(status(wt), "?? scratch.txt");
}

TEST_F(RedOnRevert, TestsThatPassWithoutTheImplementationAreVacuous) {
    const std::string wt = implementation_branch();
    // Every "{name}" of every word is filled; the rest of each word stays as it is.
    const Command single = {"sh", "tests/one.sh", "--filter={name}-x", "{nam}", "{name}{name}"};
    // A green test does not end the run: the tests after it still execute, and a name that passes
    // twice is listed twice.
    EXPECT_EQ(check(wt, single, {"tests::red", "tests::green", "tests::needs_impl", "tests::green"},
                    std::nullopt),
              vacuous({"tests::green", "tests::green"}));
    const std::vector<std::string> lines = read_lines(log_);
    ASSERT_EQ(lines.size(), 4u);
    // For tests::green, "--filter={name}-x" becomes "--filter=tests::green-x", "{nam}" stays as it
    // is, and "{name}{name}" becomes "tests::greentests::green", which the script still matches as
    // green.
    EXPECT_EQ(lines[1], "--filter=tests::green-x {nam} tests::greentests::green " +
                            std::string(kRevertedTree) + " secret=unset");
    EXPECT_EQ(status(wt), "");
}

TEST_F(RedOnRevert, TheBaseIsTheMergeBaseWithOriginMainElseMain) {
    // origin/main stays at the first commit; local main moves on with src/later.rs, and the
    // branch starts from there. Against origin/main src/later.rs is branch work as well.
    repos_.add_origin();
    repos_.write(repos_.repo(), "src/later.rs", "later");
    repos_.commit(repos_.repo(), "later");
    const std::string wt = implementation_branch();

    // The merge base is the first commit here, so src/later.rs counts as added by the branch and
    // is removed for the run.
    EXPECT_EQ(check(wt, kSingleTest, {"tests::red"}, std::nullopt), red());
    // Removing the remote drops origin/main as well. The base is now the tip of local main, which
    // has src/later.rs, so the second log line keeps it.
    repos_.git(repos_.repo(), {"remote", "remove", "origin"});
    EXPECT_EQ(check(wt, kSingleTest, {"tests::red"}, std::nullopt), red());
    EXPECT_EQ(read_lines(log_),
              (std::vector<std::string>{
                  "tests::red " + std::string(kRevertedTree) + " secret=unset",
                  "tests::red src/a_test.go=test src/later.rs=later src/lib.rs=base "
                  "src/модуль.rs=base secret=unset"}));

    // Neither reference: nothing runs and nothing is touched, uncommitted work included.
    repos_.git(repos_.repo(), {"branch", "-m", "main", "trunk"});
    repos_.write(wt, "src/lib.rs", "uncommitted");
    // The plan step fails before uncommitted work is looked for, so the text is about the merge
    // base and not about the edited file.
    EXPECT_EQ(check(wt, kSingleTest, {"tests::red"}, std::nullopt),
              error("merge-base с main/origin/main не резолвится"));
    EXPECT_EQ(read_file(wt + "/src/lib.rs"), "uncommitted");
    EXPECT_EQ(read_lines(log_).size(), 2u);
}

TEST_F(RedOnRevert, ABranchWithoutImplementationChangesIsSkipped) {
    const std::string wt = repos_.add_worktree("ENG-2", "kivo/ENG-2");
    repos_.write(wt, "docs/x.md", "doc");
    // Lies under src/ yet counts as a test, so the branch has nothing to revert.
    repos_.write(wt, "src/a_test.go", "test");
    repos_.commit(wt, "docs and tests");
    // The green test would give Vacuous if it ran; Skipped together with the absent log shows that
    // it was never started.
    EXPECT_EQ(check(wt, kSingleTest, {"tests::green"}, std::nullopt),
              skipped("дифф ветки без имплементационных файлов — откатывать нечего"));
    EXPECT_FALSE(std::filesystem::exists(log_));
}

// A renamed implementation file is its old path removed and its new one added: the revert
// brings the old path back, so a test that checks only what the base already did is green.
TEST_F(RedOnRevert, ARenamedFileComesBackUnderItsOldPath) {
    const std::string wt = repos_.add_worktree("ENG-4", "kivo/ENG-4");
    repos_.git(wt, {"mv", "src/lib.rs", "src/engine.rs"});
    repos_.commit(wt, "rename");
    // needs_base exits 0 when src/lib.rs holds "base", which requires the old path to be restored
    // although the branch no longer has it.
    EXPECT_EQ(check(wt, kSingleTest, {"tests::needs_base"}, std::nullopt),
              vacuous({"tests::needs_base"}));
    EXPECT_EQ(read_lines(log_),
              std::vector<std::string>{"tests::needs_base src/lib.rs=base src/модуль.rs=base "
                                       "secret=unset"});
    EXPECT_EQ(status(wt), "");
    // The rename left the content alone, so "base" is what the branch itself has under the new
    // name.
    EXPECT_EQ(read_file(wt + "/src/engine.rs"), "base");
    EXPECT_FALSE(std::filesystem::exists(wt + "/src/lib.rs"));
}

// Paths reach git as they are, never as patterns: a file named like a glob restores itself
// only, not the branch's tests beside it.
TEST_F(RedOnRevert, PathsThatLookLikePatternsRevertOnlyThemselves) {
    // Read as a pattern, this name would match src/a_test.rs and src/lib.rs too.
    repos_.write(repos_.repo(), "src/*.rs", "base");
    repos_.write(repos_.repo(), "src/a_test.rs", "base");
    repos_.commit(repos_.repo(), "glob-named file");
    const std::string wt = repos_.add_worktree("ENG-3", "kivo/ENG-3");
    repos_.write(wt, "src/*.rs", "changed");
    repos_.write(wt, "src/a_test.rs", "changed");
    repos_.write(wt, "src/?.rs", "new");
    repos_.commit(wt, "work");
    EXPECT_EQ(check(wt, kSingleTest, {"tests::red"}, std::nullopt), red());
    EXPECT_EQ(
        read_lines(log_),
        std::vector<std::string>{"tests::red src/*.rs=base src/a_test.rs=changed src/lib.rs=base "
                                 "src/модуль.rs=base secret=unset"});
    EXPECT_EQ(status(wt), "");
}

TEST_F(RedOnRevert, UncommittedChangesToTrackedFilesAreRefusedAndSurvive) {
    const std::string wt = implementation_branch();
    // The revert itself would not touch a test file, but the closing hard reset would discard this
    // edit, so any tracked change is enough to refuse.
    repos_.write(wt, "src/a_test.go", "work in progress");
    EXPECT_EQ(
        check(wt, kSingleTest, {"tests::red"}, std::nullopt),
        error(
            "worktree " + wt +
            " с незакоммиченными изменениями отслеживаемых файлов — откат имплементации запрещён"));
    EXPECT_EQ(read_file(wt + "/src/a_test.go"), "work in progress");
    // Porcelain status prints an unstaged change with a leading space, " M"; the expected text has
    // it trimmed.
    EXPECT_EQ(status(wt), "M src/a_test.go");
    EXPECT_FALSE(std::filesystem::exists(log_));
}

// Every failure from the revert on is followed by the reset; failures before it touch nothing.
TEST_F(RedOnRevert, FailuresReportTheirTextAndResetOnlyWhatWasReverted) {
    // All rows share this worktree, so each one must leave it clean for the next, or the refusal
    // of uncommitted work would replace the expected error.
    const std::string wt = implementation_branch();
    const std::string calls = repos_.dir() / "git.calls";
    struct Case {
        std::string fail;  // the git command the shim fails
        Command single_test;
        std::string text;
        bool reset;
    };
    // A failing diff or status comes before the revert, so no reset follows. From checkout on, a
    // reset is expected. The command "no-such-command" matches no call, so in the last two rows
    // git works and the error comes from the template: an empty one, and one whose program does
    // not exist. Both are noticed after the revert.
    const Case cases[] = {
        {"diff", kSingleTest,
         "git [\"diff\", \"--name-only\", \"--no-renames\", \"" + base_ +
             "...HEAD\"] exit Some(1): boom",
         false},
        {"status", kSingleTest,
         "git [\"status\", \"--porcelain\", \"--untracked-files=no\"] exit Some(1): boom", false},
        {"checkout", kSingleTest,
         "откат имплементации упал: git [\"checkout\", \"" + base_ +
             "\", \"--\", \"src/lib.rs\", \"src/модуль.rs\"] exit Some(1): boom",
         true},
        {"rm", kSingleTest,
         "удаление добавленной имплементации упало: git [\"rm\", \"--quiet\", "
         "\"--ignore-unmatch\", "
         "\"--\", \"src/new.rs\", \"src/новый.rs\"] exit Some(1): boom",
         true},
        {"no-such-command", {}, "пустой single_test шаблон", true},
        {"no-such-command",
         {"kivo-no-such-program", "{name}"},
         "spawn single_test для tests::red упал: No such file or directory (os error 2)",
         true},
    };
    for (const Case& c : cases) {
        // Starts the log afresh, so that its last line belongs to this row. The shim pads the
        // arguments with spaces to match the failing command as a whole word, and no row names
        // reset, which therefore goes through.
        std::filesystem::remove(calls);
        // Only the check's own git commands (verification's options) are logged and failed.
        repos_.isolated().put_git_shim(
            "case \"$*\" in *--literal-pathspecs*)\n"
            "  echo \"$*\" >> '" +
            calls +
            "'\n"
            "  case \" $* \" in *' " +
            c.fail +
            " '*) echo boom >&2; exit 1 ;; esac ;;\n"
            "esac\n");
        EXPECT_EQ(check(wt, c.single_test, {"tests::red"}, std::nullopt), error(c.text)) << c.text;
        const std::vector<std::string> lines = read_lines(calls);
        // back() on an empty vector is undefined, so an empty log has to end the test here.
        ASSERT_FALSE(lines.empty());
        // Compared by its ending because git's options come before the command. A reset must be
        // the last call in the rows that expect one and must not be in the others.
        EXPECT_EQ(lines.back().ends_with("reset --hard --quiet HEAD"), c.reset) << c.text;
        EXPECT_EQ(status(wt), "") << c.text;
        EXPECT_EQ(read_file(wt + "/src/lib.rs"), "changed") << c.text;
        EXPECT_EQ(read_file(wt + "/src/new.rs"), "new") << c.text;
    }
}

TEST_F(RedOnRevert, TheDeadlineCatchesTheRunningTestAndTheBranchIsPutBack) {
    const std::string wt = implementation_branch();
    // The deadline covers the whole list: tests::red ends at once, tests::slow would take 30
    // seconds and is caught at two, and tests::never is not started, which leaves two log lines.
    EXPECT_EQ(check(wt, kSingleTest, {"tests::red", "tests::slow", "tests::never"}, 2s),
              error("дедлайн на тесте tests::slow"));
    EXPECT_EQ(read_lines(log_).size(), 2u);
    const pid_t group = read_pid(log_ + ".group");
    // A 0 from an unwritten file would make the probe below address this process's own group.
    ASSERT_GT(group, 0);
    EXPECT_TRUE(kivo_test::eventually([&] { return group_gone(group); }));
    EXPECT_EQ(status(wt), "");
    EXPECT_EQ(read_file(wt + "/src/new.rs"), "new");
}

TEST_F(RedOnRevert, WhatATestLeavesRunningIsKilledWhenItEnds) {
    const std::string wt = implementation_branch();
    // The script exits 1 straight away, so the test counts as failed although its background sleep
    // would run on for 30 seconds.
    EXPECT_EQ(check(wt, kSingleTest, {"tests::forks"}, std::nullopt), red());
    const pid_t child = read_pid(log_ + ".child");
    ASSERT_GT(child, 0);
    EXPECT_TRUE(kivo_test::eventually([&] { return process_gone(child); }));
}

TEST_F(RedOnRevert, AStopKillsTheRunningTestResetsTheBranchAndJudgesNothing) {
    const std::string wt = implementation_branch();
    std::stop_source stop;
    // The outer optional tells whether the thread stored a result, the inner one is the check's
    // own answer, empty after a stop.
    std::optional<std::optional<Outcome>> result;
    std::jthread runner([&] {
        result =
            check(wt, kSingleTest, {"tests::slow", "tests::red"}, std::nullopt, stop.get_token());
    });
    // The pid file appears once the slow test is running, so the stop hits a live test and not the
    // steps before it. Should this assertion return early, the jthread, declared last, joins while
    // result and stop still exist.
    ASSERT_TRUE(kivo_test::eventually([&] { return read_pid(log_ + ".group") > 0; }));
    stop.request_stop();
    // The join must come before result is read, since the other thread writes it without a lock.
    runner.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::nullopt);
    const pid_t group = read_pid(log_ + ".group");
    EXPECT_TRUE(kivo_test::eventually([&] { return group_gone(group); }));
    // One line: tests::red was not started after the stop.
    EXPECT_EQ(read_lines(log_).size(), 1u);
    EXPECT_EQ(status(wt), "");
    EXPECT_EQ(read_file(wt + "/src/lib.rs"), "changed");
}

}  // namespace
}  // namespace kivo_core::verify
