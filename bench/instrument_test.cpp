/*
 * Runs the compiled instrument as a real child process in both of its roles and checks what
 * callers and readers of its files depend on: streams, exit statuses and the exact form of the
 * recorded lines. Each test works in a temporary directory of its own, where it places a copy of
 * the program, with a role file in every case but one, starts it, and reads the files back once it
 * has ended. The log files are compared by line count or whole, so each extra run in a test
 * changes what it must expect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "bench/instrument_place.h"
#include "core/util/subprocess.h"
#include "tests/support/git_worktree_fixture.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace {

namespace util = kivo_core::util;
using kivo_test::read_text_file;

// A final newline adds no empty line, but a blank line in the middle is kept: "a\n\nb\n" gives
// three entries, so a stray blank record would show up in the counts below.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    const std::string text = read_text_file(path);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The environment is taken at each call, so a PATH changed by the test is what a bare program name
// is searched on.
util::RunOutput run(const std::string& program, std::vector<std::string> args,
                    std::string input = {}, const std::string& cwd = {}) {
    auto out = util::run({.program = program,
                          .args = std::move(args),
                          .env = util::process_environment(),
                          .cwd = cwd,
                          .in = util::Stdio::pipe,
                          .out = util::Stdio::pipe,
                          .err = util::Stdio::pipe},
                         {.input = std::move(input)});
    // ASSERT_TRUE would not compile in a function that returns a value; after a failed start the
    // caller goes on with an empty result.
    EXPECT_TRUE(out) << out.error().text();
    return out.value_or(util::RunOutput{});
}

// Six digits because span times are cut to microseconds: 5000 ns past a second is written as
// ".000005".
const std::string kSeconds6 = "[0-9]+[.][0-9]{6}";

// The logging git must be git to its caller: same output, errors, exit status and input, in
// a real repository, and one "PPID ARGS" line per call in the order of the calls.
TEST(BenchInstrument, LoggingGitAnswersLikeGitAndLogsEachCall) {
    kivo_test::IsolatedGit git;
    kivo_test::TempDir dir;
    const std::string repo = dir / "repo";
    git.init_repo(repo);
    // A dirty tree gives `status --porcelain` something to print; on a clean one two empty outputs
    // would agree and prove little.
    kivo_test::write_file(repo + "/untracked", "x\n");
    kivo_test::write_file(repo + "/README", "changed\n");

    // Placed only after the repository is set up, so that no git call of the setup lands in the
    // log, which is compared whole.
    const auto placed = git.put_git_program(KIVO_BENCH_INSTRUMENT);
    ASSERT_FALSE(placed.real_git.empty());
    const std::string log = dir / "git.log";
    const std::string trace = dir / "trace";
    kivo_bench::write_instrument_role(placed.path, "git", log, trace, {placed.real_git});

    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    const std::vector<Case> cases = {
        {{"rev-parse", "HEAD"}, ""},
        {{"status", "--porcelain"}, ""},
        {{"rev-parse", "--verify", "no-such-ref"}, ""},
        {{"hash-object", "--stdin"}, "hello\n"},
        {{"log", "-1", "--format=%s%n%b"}, ""},
        {{"no-such-command"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        // Called by its full path, the real git leaves no line in the log; only the second call
        // counts.
        const util::RunOutput real = run(placed.real_git, c.args, c.input, repo);
        const util::RunOutput logged = run("git", c.args, c.input, repo);
        EXPECT_EQ(logged.status, real.status);
        EXPECT_EQ(logged.out, real.out);
        EXPECT_EQ(logged.err, real.err);
    }
    // Equal statuses alone would also hold if both were zero, so a failing command is pinned as
    // failing. This is one more logged call, the seventh after the six cases.
    EXPECT_NE(run("git", {"rev-parse", "--verify", "no-such-ref"}, "", repo).status.code, 0);

    const std::string me = std::to_string(::getpid());
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        std::string line = me;
        for (const std::string& a : c.args) line += " " + a;
        expected.push_back(line);
    }
    expected.push_back(me + " rev-parse --verify no-such-ref");
    EXPECT_EQ(lines_of(log), expected);
    const std::vector<std::string> traced = lines_of(trace);
    ASSERT_EQ(traced.size(), expected.size());
    EXPECT_TRUE(
        std::regex_match(traced[0], std::regex("[0-9]+[.][0-9]{9} " + me + " git rev-parse HEAD")))
        << traced[0];
}

// The role file is read before anything else is decided, so a copy without one must stop at 127;
// an empty standard output shows that no git printed its version.
TEST(BenchInstrument, LoggingGitWithoutItsRoleFailsWithoutRunningAnything) {
    kivo_test::TempDir dir;
    const std::string copy = dir / "git";
    std::filesystem::copy_file(KIVO_BENCH_INSTRUMENT, copy);
    const util::RunOutput out = run(copy, {"--version"});
    EXPECT_EQ(out.status.code, 127);
    EXPECT_THAT(out.err, testing::HasSubstr("cannot read " + copy + ".conf"));
    EXPECT_EQ(out.out, "");
}

// The wrapper passes the command's streams and exit through, exports its start, and records
// one "START END" span per run, whatever the end.
TEST(BenchInstrument, SpanWrapperRunsTheCommandAndRecordsItsSpan) {
    kivo_test::TempDir dir;
    const std::string wrapper = dir / "span";
    const std::string spans = dir / "spans";
    kivo_bench::place_span_wrapper(wrapper, spans, "");

    // One run probes everything: the exported start before the "|", standard error, standard input
    // copied by `cat`, and the exit status.
    const util::RunOutput shown =
        run(wrapper,
            {"/bin/sh", "-c", R"(printf '%s|' "$KIVO_SPAN_START"; echo oops >&2; cat; exit 3)"},
            "input");
    EXPECT_EQ(shown.status.code, 3);
    EXPECT_EQ(shown.err, "oops\n");
    ASSERT_THAT(shown.out, testing::MatchesRegex(kSeconds6 + R"(\|input)"));
    const std::string start = shown.out.substr(0, shown.out.find('|'));
    std::vector<std::string> recorded = lines_of(spans);
    ASSERT_EQ(recorded.size(), 1u);
    ASSERT_THAT(recorded[0], testing::MatchesRegex(kSeconds6 + " " + kSeconds6));
    EXPECT_TRUE(recorded[0].starts_with(start + " "));
    // Equality is allowed, since two times within the same microsecond are written alike.
    EXPECT_LE(std::stod(start), std::stod(recorded[0].substr(start.size() + 1)));

    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // A command killed by SIGKILL comes back as the wrapper's ordinary exit code 137 (128 + 9).
    const std::vector<Case> ends = {
        {{"/bin/sh", "-c", "exit 0"}, 0},
        {{"/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
        {{dir / "no-such-program"}, 127},
        {{"sh", "-c", "exit 7"}, 7},  // a bare name is searched on PATH
    };
    for (const Case& c : ends) {
        SCOPED_TRACE(c.args.front());
        const util::RunOutput out = run(wrapper, c.args);
        EXPECT_EQ(out.status, (util::ExitStatus{.code = c.code}));
    }
    // Five lines: the first run and these four, the program that could not be started included.
    EXPECT_EQ(lines_of(spans).size(), 1 + ends.size());
}

// A wrapper with words of its own puts them before its arguments; its trace line shows its own
// arguments on one line, cut to 160 bytes.
TEST(BenchInstrument, SpanWrapperPrefixAndTrace) {
    kivo_test::TempDir dir;
    const std::string wrapper = dir / "agent";
    const std::string trace = dir / "trace";
    kivo_bench::place_span_wrapper(wrapper, dir / "spans", trace, {"/bin/sh", "-c"});

    // The newline is at index 6 and the whole is 208 bytes long, so both the replacement by a
    // space and the cut are exercised; the "#" makes the padding a shell comment.
    const std::string script = "exit 5\n#" + std::string(200, 'x');
    EXPECT_EQ(run(wrapper, {script}).status.code, 5);
    const std::vector<std::string> traced = lines_of(trace);
    ASSERT_EQ(traced.size(), 1u);
    std::string shown = script;
    shown[6] = ' ';
    shown.resize(160);
    EXPECT_THAT(traced[0], testing::MatchesRegex(kSeconds6 + " " + kSeconds6 + " span .*"));
    EXPECT_TRUE(traced[0].ends_with(" span " + shown)) << traced[0];
}

// Stopped with its process group (as the daemon stops a session), the wrapper waits for the
// command, records its span and ends with 143, even when the command itself ends well.
TEST(BenchInstrument, SpanWrapperStoppedByTermRecordsItsSpan) {
    kivo_test::TempDir dir;
    const std::string wrapper = dir / "span";
    const std::string spans = dir / "spans";
    const std::string ready = dir / "ready";
    kivo_bench::place_span_wrapper(wrapper, spans, "");

    // The shell creates the ready file only after setting its trap, and the wrapper sets its
    // handlers before starting the shell, so a signal sent once the file exists finds both
    // prepared. `wait` is interrupted by a trapped signal, which a foreground command would hold
    // back.
    auto child = util::Subprocess::spawn(
        {.program = wrapper,
         .args = {"/bin/sh", "-c", "trap 'exit 0' TERM; touch '" + ready + "'; sleep 600 & wait"},
         .env = util::process_environment()});
    ASSERT_TRUE(child) << child.error().text();
    ASSERT_TRUE(kivo_test::eventually([&] { return std::filesystem::exists(ready); }));
    ASSERT_TRUE(child->kill_group(SIGTERM));
    // The shell's trap exits 0, so 143 can only come from the wrapper's own record of the signal.
    EXPECT_EQ(child->wait(), (util::ExitStatus{.code = 143}));
    const std::vector<std::string> recorded = lines_of(spans);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_THAT(recorded[0], testing::MatchesRegex(kSeconds6 + " " + kSeconds6));
}

}  // namespace
