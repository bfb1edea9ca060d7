/*
 * Runs real shell commands in temporary directories and compares the verdict and, in most tests,
 * the exact report text; the path rules are checked with tables and short listings. Tests about
 * leftover processes have the command write a process id to a file, read it once `run_suite` has
 * returned, and then poll until that process or group is gone. Polling is needed because a killed
 * process can stay visible for a moment until it is reaped.
 */
#include "core/verify/commands.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/platform/process_table.h"
#include "core/util/debug_text.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::verify {

// GoogleTest finds this by argument-dependent lookup, so it must sit in the namespace of
// `SuiteResult` and not in the unnamed one below. The verdict prints as its number.
void PrintTo(const SuiteResult& r, std::ostream* os) {
    *os << static_cast<int>(r.verdict) << " " << util::debug_quote(r.text);
}

namespace {

using namespace std::chrono_literals;
using V = VerifyVerdict;
namespace platform = kivo_core::platform;

Command sh(std::string script) { return {"sh", "-c", std::move(script)}; }

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Gives 0 when the file is missing or does not start with a number. To `kill`, 0 means the
// caller's own process group, so a 0 says nothing about the command under test.
pid_t read_pid(const std::string& path) {
    std::ifstream in(path);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Signal 0 delivers nothing and just probes, and the negative id addresses the whole group. ESRCH
// means no member is left; another error, such as a refused permission, would mean that something
// still exists.
bool group_gone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

TEST(RunSuite, PassNamesEveryCommandAndRunsThemInTheDirectory) {
    kivo_test::TempDir dir;
    // The second command succeeds only if the first one already ran in the same directory. The
    // empty argument of the third shows up in the report as two spaces in a row.
    const std::vector<Command> commands = {{"touch", "first"}, sh("test -f first && touch second"),
                                           {"true", "", "a  b"}};
    EXPECT_EQ(run_suite(std::nullopt, commands, dir.path()),
              (SuiteResult{V::Pass, "suite зелёный: touch first; sh -c test -f first && touch second; true  a  b"}));
    EXPECT_TRUE(std::filesystem::exists(dir / "second"));
    // No commands means nothing failed: a pass with nothing after the colon.
    EXPECT_EQ(run_suite(10s, {}, dir.path()), (SuiteResult{V::Pass, "suite зелёный: "}));
}

TEST(RunSuite, FailQuotesTheTailOfStandardErrorOrElseStandardOutput) {
    kivo_test::TempDir dir;
    // 10 000 bytes: the last 600 of them. Two-byte letters with one ASCII byte at the end put
    // the cut inside a letter: the tail starts one byte earlier instead.
    const std::string ascii = repeat("0123456789", 1000);
    const std::string cyrillic = repeat("я", 5000) + "!";
    kivo_test::write_file(dir / "ascii", ascii);
    // The blank characters around the text must be trimmed before the cut; otherwise the two
    // newlines at the end would take up part of the quoted 600 bytes.
    kivo_test::write_file(dir / "cyrillic", "\n  " + cyrillic + "\n\n");
    struct Case {
        Command command;
        std::string text;
    };
    // In the fourth case standard error gets a lone newline, which is enough to hide "out" and
    // leave the quote empty. In the fifth, the byte 0377 is not valid UTF-8 and turns into the
    // replacement character. In the last, the shell kills itself, so there is no exit code to
    // show.
    const Case cases[] = {
        {sh("cat ascii >&2; echo ignored; exit 1"),
         "`sh -c cat ascii >&2; echo ignored; exit 1` exit Some(1): " + ascii.substr(10000 - 600)},
        {sh("cat cyrillic >&2; exit 2"),
         "`sh -c cat cyrillic >&2; exit 2` exit Some(2): " + cyrillic.substr(cyrillic.size() - 601)},
        {sh("printf '  out\\n\\n'; exit 3"), "`sh -c printf '  out\\n\\n'; exit 3` exit Some(3): out"},
        {sh("echo out; echo >&2; exit 4"), "`sh -c echo out; echo >&2; exit 4` exit Some(4): "},
        {sh("printf 'bad \\377\\n' >&2; exit 5"),
         "`sh -c printf 'bad \\377\\n' >&2; exit 5` exit Some(5): bad \uFFFD"},
        {sh("echo dying >&2; kill -KILL $$"), "`sh -c echo dying >&2; kill -KILL $$` exit None: dying"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_suite(std::nullopt, {c.command}, dir.path()), (SuiteResult{V::Fail, c.text}))
            << display_command(c.command);
    }
}

TEST(RunSuite, TheFirstFailureEndsTheList) {
    kivo_test::TempDir dir;
    // The third command would leave a file behind, so its absence shows that the list ended at the
    // second.
    const std::vector<Command> commands = {{"true"}, sh("echo no >&2; exit 1"), {"touch", "third"}};
    EXPECT_EQ(run_suite(std::nullopt, commands, dir.path()),
              (SuiteResult{V::Fail, "`sh -c echo no >&2; exit 1` exit Some(1): no"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "third"));
}

TEST(RunSuite, OneDeadlineCoversTheWholeListAndKillsTheCommandItCatches) {
    kivo_test::TempDir dir;
    const std::string pid_file = dir / "third.pid";
    // Each command fits the timeout on its own, the list does not: the third is caught a
    // second into its two, with a helper of its group still running.
    const std::vector<Command> commands = {
        {"sleep", "1"}, {"sleep", "1"}, sh("echo $$ > '" + pid_file + "'; sleep 30 & exec sleep 2")};
    EXPECT_EQ(run_suite(3s, commands, dir.path()),
              (SuiteResult{V::Error, "suite timeout на `" + display_command(commands[2]) + "`"}));
    // The shell wrote its own process id, which `exec` keeps, and the probe uses it as the id of
    // the command's group. The helper `sleep 30` has to be gone too before the group counts as
    // empty.
    const pid_t group = read_pid(pid_file);
    ASSERT_GT(group, 0);
    EXPECT_TRUE(kivo_test::eventually([&] { return group_gone(group); }));
}

TEST(RunSuite, CommandsSeeOnlyPathAndHome) {
    kivo_test::TempDir dir;
    kivo_test::ScopedEnv env;
    env.set("KIVO_SUITE_SECRET", "leak").set("HOME", "/home/suite");
    // `${NAME-unset}` prints "unset" for a missing variable but nothing for an empty one, so the
    // two cannot be confused. The `exit 1` is there to get the output quoted, since a pass reports
    // just the command texts.
    const Command show = sh("printf '%s|%s|%s' \"${KIVO_SUITE_SECRET-unset}\" \"${HOME-unset}\" \"$PATH\"; exit 1");
    const std::string prefix = "`" + display_command(show) + "` exit Some(1): ";
    EXPECT_EQ(run_suite(std::nullopt, {show}, dir.path()),
              (SuiteResult{V::Fail, prefix + "unset|/home/suite|" + std::getenv("PATH")}));
    // With HOME gone from the test's own environment, the command must find it missing and not
    // empty.
    env.set("HOME", std::nullopt);
    EXPECT_EQ(run_suite(std::nullopt, {show}, dir.path()),
              (SuiteResult{V::Fail, prefix + "unset|unset|" + std::getenv("PATH")}));
}

TEST(RunSuite, CommandsThatCannotStartAreErrors) {
    kivo_test::TempDir dir;
    // Mode 0644 has no execute bit, so starting the script is refused; starting a directory is
    // refused with the same error.
    kivo_test::write_file(dir / "script", "#!/bin/sh\nexit 0\n", 0644);
    std::filesystem::create_directories(dir / "subdir");
    struct Case {
        std::vector<Command> commands;
        std::string where;
        std::string text;
    };
    // In the first case `true` passes before the empty command is reached, so the error comes from
    // the second entry. In the last case the program exists and it is the working directory that
    // does not.
    const Case cases[] = {
        {{{"true"}, {}}, dir.path(), "пустая команда в suite (битый манифест)"},
        {{{"kivo-no-such-program", "x"}}, dir.path(),
         "spawn `kivo-no-such-program x` упал: No such file or directory (os error 2)"},
        {{{dir / "script"}}, dir.path(), "spawn `" + dir / "script" + "` упал: Permission denied (os error 13)"},
        {{{dir / "subdir"}}, dir.path(), "spawn `" + dir / "subdir" + "` упал: Permission denied (os error 13)"},
        {{{"true"}}, dir / "gone", "spawn `true` упал: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_suite(std::nullopt, c.commands, c.where), (SuiteResult{V::Error, c.text})) << c.text;
    }
}

TEST(RunSuite, ABackgroundProcessHoldingThePipesDoesNotHoldTheVerdict) {
    kivo_test::TempDir dir;
    const std::string pid_file = dir / "server.pid";
    // The background `sleep` inherits both output pipes and could hold them open for 30 seconds
    // after its shell has exited with 0. The first command still has to pass in time for the
    // second one to give the verdict.
    const std::vector<Command> commands = {
        sh("sleep 30 & echo $! > '" + pid_file + "'; echo server up; exit 0"),
        sh("echo broken >&2; exit 7")};
    // No deadline at all: only the grace after each exit bounds the wait.
    EXPECT_EQ(run_suite(std::nullopt, commands, dir.path()),
              (SuiteResult{V::Fail, "`sh -c echo broken >&2; exit 7` exit Some(7): broken"}));
    // `$!` is the id of the `sleep` itself, so the check below asks about that one process and not
    // about a group.
    const pid_t server = read_pid(pid_file);
    ASSERT_GT(server, 0);
    EXPECT_TRUE(kivo_test::eventually([&] { return ::kill(server, 0) != 0 && errno == ESRCH; }));
}

// A process that left the command's group and session (setsid) is not reached by a group
// kill; it dies with the verification all the same, whether the command exits or is cut off.
TEST(RunSuite, WhatACommandLeftOutsideItsGroupDiesWithTheVerification) {
    struct Case {
        std::string name;
        std::string then;  // what the command does once its escapee is up
        std::optional<std::chrono::milliseconds> timeout;
        V verdict;
    };
    // The first case ends by the command's own exit, the second at the 5000 ms deadline, which
    // `sleep 1000` is sure to outlast.
    const std::vector<Case> cases = {
        {"exits", "exit 0", std::nullopt, V::Pass},
        {"deadline", "exec sleep 1000", 5000ms, V::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::TempDir dir;
        const std::string pid_file = dir / "escapee.pid";
        // Inside the inner script `$0` is the pid file's path, passed after the script text. The
        // id is written under a temporary name and then renamed, and the outer shell loops until
        // the file has content, so the command cannot move on before the id can be read. The
        // redirections keep the escapee from holding the output pipes.
        const std::string script =
            "setsid sh -c 'echo $$ > \"$0\".tmp && mv \"$0\".tmp \"$0\"; exec sleep 1000' '" +
            pid_file + "' </dev/null >/dev/null 2>&1 & while [ ! -s '" + pid_file +
            "' ]; do sleep 0.01; done; " + c.then;
        auto result = run_suite(c.timeout, {sh(script)}, dir.path());
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->verdict, c.verdict) << result->text;
        const pid_t escapee = read_pid(pid_file);
        ASSERT_GT(escapee, 0);
        EXPECT_TRUE(kivo_test::eventually([&] {
            return platform::process_start_time(static_cast<uint32_t>(escapee)) == 0;
        }));
        // A failed expectation above does not end the test, so an escapee that survived is killed
        // here and does not linger for its 1000 seconds.
        if (platform::process_start_time(static_cast<uint32_t>(escapee)) != 0) {
            ::kill(escapee, SIGKILL);
        }
    }
}

TEST(RunSuite, AStopKillsTheRunningGroupAndJudgesNothing) {
    kivo_test::TempDir dir;
    const std::string pid_file = dir / "group.pid";
    std::stop_source stop;
    // The outer optional tells that the runner stored an answer, the inner one is the answer of
    // `run_suite`: a set outer holding none is what a stop must give.
    std::optional<std::optional<SuiteResult>> result;
    std::jthread runner([&] {
        result = run_suite(std::nullopt,
                           {sh("sleep 30 & echo $$ > '" + pid_file + "'.tmp; mv '" + pid_file +
                               "'.tmp '" + pid_file + "'; wait"),
                            {"touch", "after"}},
                           dir.path(), stop.get_token());
    });
    // The file appears under this name once the id is fully written, so the stop arrives while the
    // first command sits in `wait` and not before it has started.
    ASSERT_TRUE(kivo_test::eventually([&] { return std::filesystem::exists(pid_file); }));
    stop.request_stop();
    // Joining first makes the runner's write to `result` complete and visible before it is read
    // here.
    runner.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::nullopt);
    const pid_t group = read_pid(pid_file);
    EXPECT_TRUE(kivo_test::eventually([&] { return group_gone(group); }));
    EXPECT_FALSE(std::filesystem::exists(dir / "after"));
}

TEST(RunSuite, HugeOutputKeepsItsEnd) {
    kivo_test::TempDir dir;
    // 64 MiB on standard error before the last line; only the end is kept and quoted.
    const Command loud = sh("head -c 67108864 /dev/zero | tr '\\0' x >&2; echo >&2; echo last words >&2; exit 1");
    auto result = run_suite(std::nullopt, {loud}, dir.path());
    ASSERT_TRUE(result.has_value());
    // The quote is exactly 600 bytes: 589 of "x", one newline and the 10 of "last words".
    EXPECT_EQ(*result, (SuiteResult{V::Fail, "`" + display_command(loud) + "` exit Some(1): " +
                                                 repeat("x", 589) + "\nlast words"}));
}

TEST(ImplementationPaths, TestsAndDocumentationAreNotImplementation) {
    struct Case {
        std::string path;
        bool implementation;
    };
    // Several rows are near misses: "testing.rs", "contest" and "my_tests.rs" contain a test word
    // but match no rule, and a bare "docs" lacks the slash its rule asks for. The rows in mixed
    // case check that letter case does not matter.
    const Case cases[] = {
        {"src/lib.rs", true},          {"src/Tests/util.rs", false}, {"pkg/foo_test.go", false},
        {"web/app.Spec.ts", false},    {"test_utils.py", false},     {"tests.rs", false},
        {"src/testing.rs", true},      {"Docs/guide.txt", false},    {"README", false},
        {"notes/README.txt", true},    {"guide.MDX", false},         {"", false},
        {"a/__tests__/x.js", false},   {"test", false},              {"src/test/x.c", false},
        {"src/contest/x.c", true},     {"pkg/foo_test.bar.go", false}, {"pkg/foo.x_test.go", true},
        {"src/a.test.js", false},      {"readme.txt", false},        {"src/docs/x.rs", true},
        {"docs", true},                {"notes.md", false},          {"lib/README.rs", true},
        {"src/my_tests.rs", true},     {"lib/testdata.rs", true},    {"TEST_x.py", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_implementation_path(c.path), c.implementation) << util::debug_quote(c.path);
    }
}

TEST(ImplementationPaths, DiffListingKeepsImplementationLinesInOrder) {
    // Covers both line endings, blank lines, a repeated path that must appear twice, and a last
    // line without a newline.
    EXPECT_EQ(implementation_files("src/b.rs\r\ndocs/x.md\n\nsrc/a.rs\nsrc/b.rs\ntests/t.rs\r\n\r\nlib.c"),
              (std::vector<std::string>{"src/b.rs", "src/a.rs", "src/b.rs", "lib.c"}));
    EXPECT_EQ(implementation_files(""), std::vector<std::string>{});
    // Each line is empty once its carriage return is removed, so nothing is kept.
    EXPECT_EQ(implementation_files("\n\r\n"), std::vector<std::string>{});
}

}  // namespace
}  // namespace kivo_core::verify
