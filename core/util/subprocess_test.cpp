#include "core/util/subprocess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::util {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

SpawnOptions sh(std::string script) {
    return SpawnOptions{.program = "/bin/sh",
                        .args = {"-c", std::move(script)},
                        .env = {{"PATH", "/usr/bin:/bin"}},
                        .out = Stdio::pipe,
                        .err = Stdio::pipe};
}

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) {
    return std::chrono::steady_clock::now() + d;
}

TEST(Subprocess, ReportsExitCodesAndSignals) {
    struct Case {
        const char* script;
        ExitStatus status;
        const char* text;
    };
    const Case cases[] = {
        {"exit 0", {.code = 0, .signal = 0}, "exit status: 0"},
        {"exit 3", {.code = 3, .signal = 0}, "exit status: 3"},
        {"exit 255", {.code = 255, .signal = 0}, "exit status: 255"},
        {"kill -TERM $$", {.code = 0, .signal = SIGTERM}, "signal: 15 (SIGTERM)"},
        {"kill -KILL $$", {.code = 0, .signal = SIGKILL}, "signal: 9 (SIGKILL)"},
    };
    for (const Case& c : cases) {
        auto r = run(sh(c.script));
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->end, RunOutput::End::exited) << c.script;
        EXPECT_EQ(r->status, c.status) << c.script;
        EXPECT_EQ(r->status.text(), c.text);
    }
}

TEST(Subprocess, WriteToChildEndsInEveryOutcome) {
    // More than a pipe holds, so a child that does not read blocks the writer.
    const std::string big(1 << 20, 'x');
    auto start = [](const char* script) {
        SpawnOptions o = sh(script);
        o.in = Stdio::pipe;
        o.out = o.err = Stdio::null;
        auto child = Subprocess::spawn(o);
        EXPECT_TRUE(child.has_value());
        return std::move(*child);
    };

    Subprocess reader = start("cat >/dev/null");
    EXPECT_EQ(write_to_child(reader.stdin_pipe().get(), big, deadline_in(kivo_test::kReadyLimit)), 0);
    reader.stdin_pipe().reset();
    EXPECT_TRUE(reader.wait().success());

    // A child that is gone: the write fails with EPIPE instead of killing this process.
    Subprocess gone = start("exit 0");
    gone.wait_exit();
    EXPECT_EQ(write_to_child(gone.stdin_pipe().get(), big, deadline_in(kivo_test::kReadyLimit)), EPIPE);

    Subprocess stuck = start("sleep 30");
    EXPECT_EQ(write_to_child(stuck.stdin_pipe().get(), big, deadline_in(50ms)), ETIMEDOUT);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(write_to_child(stuck.stdin_pipe().get(), big, {}, stop.get_token()), ECANCELED);
}

TEST(Subprocess, FeedsInputAndCollectsBothStreams) {
    SpawnOptions o = sh("cat; echo done >&2");
    o.in = Stdio::pipe;
    // Larger than any pipe buffer: input and output must be pumped together.
    std::string big(1 << 20, 'x');
    big[12345] = '\0';
    auto r = run(o, {.input = big});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->out, big);
    EXPECT_EQ(r->err, "done\n");
}

TEST(Subprocess, ChildThatIgnoresItsInputDoesNotHurtTheParent) {
    SpawnOptions o = sh("exec 0<&-; exit 7");
    o.in = Stdio::pipe;
    auto r = run(o, {.input = std::string(1 << 20, 'y')});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status.code, 7);
}

TEST(Subprocess, MissingProgramAndMissingDirectoryAreDistinguished) {
    kivo_test::TempDir tmp;
    kivo_test::write_file(tmp / "plain", "#!/bin/sh\n", 0644);

    auto missing = Subprocess::spawn({.program = tmp / "nope"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().stage, SpawnError::Stage::exec);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(missing.error().text(), "subprocess: exec " + (tmp / "nope") + ": No such file or directory");

    auto not_exec = Subprocess::spawn({.program = tmp / "plain"});
    ASSERT_FALSE(not_exec.has_value());
    EXPECT_EQ(not_exec.error().stage, SpawnError::Stage::exec);
    EXPECT_EQ(not_exec.error().code, EACCES);

    auto bare = Subprocess::spawn({.program = "kivo-no-such-program", .env = {{"PATH", tmp.path()}}});
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().stage, SpawnError::Stage::exec);
    EXPECT_EQ(bare.error().code, ENOENT);

    // The program exists; only the directory is missing.
    auto no_dir = Subprocess::spawn({.program = "/bin/sh", .cwd = tmp / "gone"});
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_EQ(no_dir.error().stage, SpawnError::Stage::cwd);
    EXPECT_EQ(no_dir.error().code, ENOENT);
    EXPECT_EQ(no_dir.error().text(),
              "subprocess: working directory " + (tmp / "gone") + ": No such file or directory");

    auto file_dir = Subprocess::spawn({.program = "/bin/sh", .cwd = tmp / "plain"});
    ASSERT_FALSE(file_dir.has_value());
    EXPECT_EQ(file_dir.error().stage, SpawnError::Stage::cwd);
    EXPECT_EQ(file_dir.error().code, ENOTDIR);
}

TEST(Subprocess, RunsInTheGivenDirectoryWithExactlyTheGivenEnvironmentAndItsMarkers) {
    kivo_test::TempDir tmp;
    ::setenv("KIVO_SUBPROCESS_LEAK", "1", 1);
    // Bytes that are not UTF-8 pass through untouched; a bare name is searched in the child's
    // PATH; markers handed down from elsewhere are replaced by this process's own.
    SpawnOptions o{.program = "env",
                   .env = {{"PATH", "/usr/bin:/bin"},
                           {"Z", "\xff\xfe"},
                           {"KIVO_DAEMON_INSTANCE", "foreign"},
                           {"A", "a=b"},
                           {"KIVO_DAEMON_CHILD", "foreign/1"}},
                   .cwd = tmp.path(),
                   .out = Stdio::pipe};
    auto r = run(o);
    ::unsetenv("KIVO_SUBPROCESS_LEAK");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(r->marker.starts_with(child_instance() + "/")) << r->marker;
    EXPECT_EQ(r->out, "KIVO_DAEMON_INSTANCE=" + child_instance() + "\nKIVO_DAEMON_CHILD=" +
                          r->marker + "\nPATH=/usr/bin:/bin\nZ=\xff\xfe\nA=a=b\n");
    // Each child has a marker of its own.
    auto second = run({.program = "/bin/true"});
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->marker, r->marker);

    auto pwd = run({.program = "/bin/pwd", .cwd = tmp.path(), .out = Stdio::pipe});
    ASSERT_TRUE(pwd.has_value());
    EXPECT_EQ(pwd->out, std::filesystem::canonical(tmp.path()).string() + "\n");
}

TEST(Subprocess, ChildInheritsNoDescriptorAndNoSignalState) {
    // A descriptor without close-on-exec, as a careless library would leave one.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(::dup2(leaked, 57), 0);
    // Ignored and blocked signals in the parent must not reach the child.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &old);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    auto fds = run({.program = "/bin/ls", .args = {"-1", "/proc/self/fd"}, .out = Stdio::pipe});
    auto status = run({.program = "/bin/grep",
                       .args = {"-E", "^(SigBlk|SigIgn)", "/proc/self/status"},
                       .out = Stdio::pipe});

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGUSR1, &old, nullptr);
    ::close(57);
    ::close(leaked);

    ASSERT_TRUE(fds.has_value());
    // 0-2 are the standard streams; 3 is the directory ls itself is reading.
    EXPECT_EQ(fds->out, "0\n1\n2\n3\n");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Subprocess, ChildLeadsItsOwnProcessGroup) {
    auto p = Subprocess::spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(::getpgid(p->pid()), p->pid());
    EXPECT_NE(::getpgid(p->pid()), ::getpgrp());
    EXPECT_TRUE(p->kill_group(SIGKILL));
    EXPECT_EQ(p->wait(), (ExitStatus{.code = 0, .signal = SIGKILL}));
    EXPECT_FALSE(p->kill_group(SIGKILL)) << "a reaped child's id may belong to someone else";
}

// True once `pid` is gone or a zombie nobody has reaped yet.
bool dead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(Subprocess, GroupKillReachesGrandchildren) {
    SpawnOptions o = sh("sleep 300 & echo $!; wait");
    auto p = Subprocess::spawn(o);
    ASSERT_TRUE(p.has_value());
    std::string line;
    char c;
    while (read_some(p->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    pid_t grandchild = std::stoi(line);
    ASSERT_FALSE(dead(grandchild));

    EXPECT_EQ(p->kill_and_reap().signal, SIGKILL);
    // The kill was sent to the whole group at once; the grandchild only has to be scheduled.
    EXPECT_TRUE(kivo_test::eventually([&] { return dead(grandchild); }));
}

TEST(Subprocess, WaitEndsAtTheDeadlineOrOnStopAndDropKillsTheChild) {
    pid_t pid;
    {
        auto p = Subprocess::spawn({.program = "/bin/sleep", .args = {"30"}});
        ASSERT_TRUE(p.has_value());
        pid = p->pid();
        EXPECT_EQ(p->wait(in(30ms)), std::nullopt);
        EXPECT_EQ(p->poll_exit(), std::nullopt);

        std::stop_source stop;
        std::jthread stopper([&] {
            std::this_thread::sleep_for(20ms);
            stop.request_stop();
        });
        EXPECT_EQ(p->wait_exit({}, stop.get_token()), std::nullopt);
        EXPECT_TRUE(stop.stop_requested());
    }
    // Dropped unreaped: killed and reaped, so not even a zombie is left.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Subprocess, ExitedChildStaysSignallableUntilReaped) {
    auto p = Subprocess::spawn(sh("exit 4"));
    ASSERT_TRUE(p.has_value());
    auto status = p->wait_exit(in(10s));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 4);
    EXPECT_TRUE(p->kill_group(SIGKILL)) << "the zombie still holds the group id";
    EXPECT_TRUE(p->reap());
    EXPECT_FALSE(p->kill_group(SIGKILL));
}

TEST(Subprocess, RunKillsTheGroupAtTheDeadlineAndOnStop) {
    // The deadline only has to outlast one echo, even on a loaded machine.
    auto late = run(sh("echo started; exec sleep 30"), {.deadline = in(1s)});
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->end, RunOutput::End::deadline);
    EXPECT_EQ(late->status.signal, SIGKILL);
    EXPECT_EQ(late->out, "started\n");

    std::stop_source stop;
    stop.request_stop();
    auto stopped = run(sh("sleep 30"), {.stop = stop.get_token()});
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->end, RunOutput::End::stopped);
    EXPECT_EQ(stopped->status.signal, SIGKILL);
}

TEST(Subprocess, RunCanKeepOnlyTheEndOfEachStreamAndStillCountsEveryByte) {
    // 20 000 numbered lines on each stream: the kept end must be exactly the last bytes.
    const std::string script = "i=0; while [ $i -lt 20000 ]; do echo \"line $i\"; echo \"err $i\" >&2; i=$((i+1)); done";
    auto whole = run(sh(script));
    ASSERT_TRUE(whole.has_value());
    auto tail = run(sh(script), {.keep_tail = 1000});
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->end, RunOutput::End::exited);
    EXPECT_TRUE(tail->status.success());
    EXPECT_EQ(tail->out_bytes, whole->out.size());
    EXPECT_EQ(tail->err_bytes, whole->err.size());
    EXPECT_EQ(whole->out_bytes, whole->out.size());
    EXPECT_EQ(tail->out, whole->out.substr(whole->out.size() - 1000));
    EXPECT_EQ(tail->err, whole->err.substr(whole->err.size() - 1000));
    EXPECT_TRUE(tail->out.ends_with("line 19999\n"));

    auto small = run(sh("printf ab; printf c >&2"), {.keep_tail = 1000});
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->out, "ab");
    EXPECT_EQ(small->err, "c");
}

TEST(Subprocess, RunStopsReadingAfterTheGraceWhenABackgroundProcessHoldsThePipes) {
    kivo_test::TempDir dir;
    const std::string pid_file = dir / "bg.pid";
    // The background sleep keeps both pipes open long after its parent has exited; the
    // deadline passes during the grace, and the child's own exit still counts.
    auto ran = run(sh("sleep 30 & echo $! > '" + pid_file + "'; echo started; echo oops >&2; exit 3"),
                   {.deadline = in(1s), .exit_grace = 1500ms});
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->end, RunOutput::End::exited);
    EXPECT_EQ(ran->status, (ExitStatus{.code = 3, .signal = 0}));
    EXPECT_EQ(ran->out, "started\n");
    EXPECT_EQ(ran->err, "oops\n");
    std::ifstream in(pid_file);
    pid_t bg = 0;
    in >> bg;
    ASSERT_GT(bg, 0);
    // Reparented, so reaped by someone else: wait until it is gone.
    EXPECT_TRUE(kivo_test::eventually([&] { return ::kill(bg, 0) != 0 && errno == ESRCH; }));

    // Pipes that close in time are read to their end, as without a grace.
    auto quick = run(sh("(sleep 0.1; echo late) & echo early"), {.exit_grace = 10s});
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(quick->out, "early\nlate\n");
}

TEST(Subprocess, ProcessEnvironmentListsRawPairsInOrder) {
    kivo_test::ScopedEnv first;
    first.set("KIVO_ENV_FIRST", "x=y");
    kivo_test::ScopedEnv second;
    second.set("KIVO_ENV_SECOND", "");
    auto env = process_environment();
    auto a = std::find(env.begin(), env.end(), EnvPair{"KIVO_ENV_FIRST", "x=y"});
    auto b = std::find(env.begin(), env.end(), EnvPair{"KIVO_ENV_SECOND", ""});
    ASSERT_NE(a, env.end());
    ASSERT_NE(b, env.end());
    EXPECT_LT(a, b);
}

// The shutdown's last step reaches every child still unreaped, whichever thread owns it, and
// returns once their owners have reaped them.
TEST(Subprocess, KillAllChildrenKillsEveryUnreapedChildAndWaitsForItsReap) {
    std::vector<std::optional<ExitStatus>> statuses(2);
    std::vector<std::jthread> owners;
    std::atomic<int> started{0};
    for (auto& status : statuses) {
        owners.emplace_back([&status, &started] {
            auto child = Subprocess::spawn({.program = "/bin/sleep", .args = {"1000"}});
            if (!child) return;
            ++started;
            status = child->wait();
        });
    }
    ASSERT_TRUE(kivo_test::eventually([&] { return started == 2; }));
    EXPECT_EQ(kill_all_children(deadline_in(60s)), 0u);
    owners.clear();
    for (const auto& status : statuses) {
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->signal, SIGKILL);
    }
}

}  // namespace
}  // namespace kivo_core::util
