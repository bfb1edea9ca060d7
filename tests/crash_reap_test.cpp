// A daemon killed outright leaves nothing of what it started running once it is started again:
// also processes that its agents left behind after their own exit, in their group or in a
// session of their own. While the daemon runs, an agent's own end takes along what still holds
// its output, and leaves a server it started to the session's end or the daemon's.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/platform/process_table.h"
#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/process_group.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool alive(int pid) {
    return pid > 0 && kivo_core::platform::process_start_time(static_cast<uint32_t>(pid)) != 0;
}

// The daemon's agents are fake_agent, each playing the script of its working directory.
void use_fake_agents(kivo_test::Daemon& d) {
    d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                   {"FAKE_AGENT_SCRIPT", "agent.script"},
                   {"FAKE_AGENT_RECORD", "agent.jsonl"}};
}

// Spawns session `key` in a directory of its own under the daemon's home whose agent plays
// `script`; the directory, or empty when the daemon refused the spawn (the test failed then).
fs::path spawn_agent(const kivo_test::Daemon& d, const std::string& key,
                     const std::string& script) {
    return d.spawn_scripted(key, script, "app", "ABC-1");
}

// The state of session `key` in the daemon's snapshot; empty when it has none.
std::string session_state(const kivo_test::Daemon& d, const std::string& key) {
    const json s = d.session(key);
    return s.is_object() ? s.value("state", "") : std::string();
}

// Readiness bound for a heavily loaded machine.
constexpr std::chrono::seconds kLimit{60};

// Script steps that leave two processes in sessions of their own, their pids in holder.pid and
// server.pid: one keeps the agent's standard output (the shell's) open; the other, a server
// that answers a "request" file in the agent's directory with an "answer" file, has let go of
// the agent's streams, as a daemonised server does.
const std::string kHolderAndServer =
    "shell-wait setsid sleep 300 </dev/null 2>/dev/null & echo $! > holder.pid\n"
    "shell-wait setsid sh -c 'while :; do [ -f request ] && mv request answer; sleep 0.05; done' "
    "</dev/null >/dev/null 2>&1 & echo $! > server.pid\n";

// The pid written to `file`; 0 until there is one.
int pid_in(const fs::path& file) {
    int pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// Waits until session `key` is done or failed; its state then.
std::string session_end(const kivo_test::Daemon& d, const std::string& key) {
    std::string state;
    (void)kivo_test::eventually(
        [&] {
            state = session_state(d, key);
            return state == "failed" || state == "done";
        },
        kLimit);
    return state;
}

// Starts the daemon, spawns session "w-1" playing `script`, waits until its record shows
// `ready`, then kills the daemon outright; the record as it was then (no pid on a failure).
kivo_test::FakeAgentRecord crash_beside_agent(
    kivo_test::Daemon& d, const std::string& script,
    const std::function<bool(const kivo_test::FakeAgentRecord&)>& ready) {
    kivo_test::Running first(d);
    EXPECT_TRUE(first.up);
    kivo_test::FakeAgentRecord record;
    const fs::path dir = spawn_agent(d, "w-1", script);
    const bool seen = !dir.empty() && kivo_test::eventually([&] {
        record = kivo_test::read_fake_agent_record((dir / "agent.jsonl").string());
        return record.pid && ready(record);
    });
    EXPECT_TRUE(seen) << "the agent never got ready";
    first.kill();
    if (!seen) record.pid.reset();
    return record;
}

TEST(CrashReap, WhatAnExitedAgentLeftDiesWhenTheKilledDaemonStartsAgain) {
    kivo_test::Daemon d;
    use_fake_agents(d);
    // One child stays in the agent's group, one escapes into a session of its own; the agent
    // itself ends only once the daemon is gone, so that no writer of the daemon sees its end
    // (a writer that does takes both children along).
    const kivo_test::FakeAgentRecord record = crash_beside_agent(
        d,
        "init s-1\nread\nchild\ndetached\n"
        "shell-wait until [ -f exit-now ]; do sleep 0.02; done\nexit 0\n",
        [](const kivo_test::FakeAgentRecord& r) { return r.children.size() == 2; });
    ASSERT_TRUE(record.pid);
    std::ofstream(fs::path(d.home / "w-1") / "exit-now") << "go";
    ASSERT_TRUE(kivo_test::eventually([&] { return !alive(*record.pid); }));
    for (int child : record.children) EXPECT_TRUE(alive(child)) << child;

    kivo_test::Running second(d);
    ASSERT_TRUE(second.up);
    for (int child : record.children) {
        EXPECT_TRUE(kivo_test::eventually([&] { return !alive(child); })) << child;
        if (alive(child)) ::kill(child, SIGKILL);  // leave nothing behind when it fails
    }
}

// However its agent ended (a crash, a stop, a kill), a session leaves nothing running that
// still holds the agent's output open, also not what the agent started in a session of its own
// and no longer leads (its parent, a shell, is gone): that is ended before the session's end is
// reported, so the report does not wait for that output either. A server the agent started,
// which let go of the agent's streams, goes with a stop or a kill; after the agent's own end
// (the crash) it is left running until the daemon's shutdown. The daemon stays up.
TEST(SessionEnd, HoweverTheAgentEndedWhatItStartedOutsideItsGroupEndsBeforeTheSessionDoes) {
    kivo_test::Daemon d;
    use_fake_agents(d);
    kivo_test::Running daemon(d);
    ASSERT_TRUE(daemon.up);
    struct Case {
        std::string key;
        std::string last;  // the script's last step
        std::string op;    // none: the agent ends on its own
    };
    const Case cases[] = {{"w-crash", "signal 9", ""},
                          {"w-stop", "read-eof", "stop_session"},
                          {"w-kill", "hang", "kill_session"}};
    std::vector<int> left;  // killed here when the test fails
    int crash_server = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const fs::path dir = spawn_agent(d, c.key, "init s\nread\n" + kHolderAndServer + c.last + "\n");
        ASSERT_FALSE(dir.empty());
        kivo_test::FakeAgentRecord record;
        int holder = 0;
        int server = 0;
        ASSERT_TRUE(kivo_test::eventually([&] {
            record = kivo_test::read_fake_agent_record((dir / "agent.jsonl").string());
            holder = pid_in(dir / "holder.pid");
            server = pid_in(dir / "server.pid");
            return record.pid && holder > 0 && server > 0;
        }, kLimit));
        left.insert(left.end(), {*record.pid, holder, server});
        if (!c.op.empty()) {
            auto r = d.post("/ops", json{{"type", c.op}, {"key", c.key}}.dump());
            ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        }
        const std::string state = session_end(d, c.key);
        ASSERT_TRUE(state == "failed" || state == "done") << state;
        // Already gone when the end shows.
        EXPECT_FALSE(alive(holder)) << holder;
        EXPECT_FALSE(alive(*record.pid)) << *record.pid;
        if (c.op.empty()) {
            EXPECT_TRUE(alive(server)) << server;
            crash_server = server;
        } else {
            EXPECT_TRUE(kivo_test::eventually([&] { return !alive(server); }, kLimit)) << server;
        }
    }
    EXPECT_TRUE(d.healthy());
    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));
    EXPECT_FALSE(alive(crash_server)) << crash_server;
    for (int pid : left) {
        if (alive(pid)) ::kill(pid, SIGKILL);
    }
}

// Per-user servers are started by their first client and used by later ones: a server that an
// agent started and that let go of the agent's streams outlives the agent's own end (exit 0),
// and another session's job goes through it, while what still holds the agent's output ends
// with the agent. The server goes with the operator's kill, stop or deletion of the session
// whose agent started it, or with the daemon's shutdown.
TEST(SessionEnd, AServerOutlivesItsAgentsOwnEndUntilItsSessionOrTheDaemonIsEnded) {
    kivo_test::Daemon d;
    use_fake_agents(d);
    kivo_test::Running daemon(d);
    ASSERT_TRUE(daemon.up);
    std::vector<int> left;  // killed here when the test fails
    int shutdown_server = 0;
    for (const std::string op : {"kill_session", "stop_session", "delete_session", "shutdown"}) {
        SCOPED_TRACE(op);
        const std::string key = "w-" + op;
        const fs::path dir = spawn_agent(d, key, "init s\nread\n" + kHolderAndServer + "result ok\nexit 0\n");
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(session_end(d, key), "done");
        const int holder = pid_in(dir / "holder.pid");
        const int server = pid_in(dir / "server.pid");
        ASSERT_GT(holder, 0);
        ASSERT_GT(server, 0);
        left.insert(left.end(), {holder, server});
        EXPECT_FALSE(alive(holder)) << holder;
        ASSERT_TRUE(alive(server)) << server;

        // Another session's job through the server, which its own end leaves running too.
        const fs::path request = dir / "request";
        const fs::path answer = dir / "answer";
        spawn_agent(d, key + "-client",
                    "init c\nread\nshell-wait touch '" + request.string() + "'; until [ -f '" +
                        answer.string() + "' ]; do sleep 0.05; done\nresult ok\nexit 0\n");
        EXPECT_EQ(session_end(d, key + "-client"), "done");
        EXPECT_TRUE(fs::exists(answer));
        ASSERT_TRUE(alive(server)) << server;

        if (op == "shutdown") {
            shutdown_server = server;
            continue;
        }
        auto r = d.post("/ops", json{{"type", op}, {"key", key}}.dump());
        ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        EXPECT_TRUE(kivo_test::eventually([&] { return !alive(server); }, kLimit)) << server;
    }
    EXPECT_TRUE(d.healthy());
    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));
    EXPECT_FALSE(alive(shutdown_server)) << shutdown_server;
    for (int pid : left) {
        if (alive(pid)) ::kill(pid, SIGKILL);
    }
}

// The operator's stop or kill of a session whose agent ends on its own at that very moment still
// ends the server the agent left: the request finds the agent gone, and what it left goes all
// the same. The agent here ends once the stop has ended what an earlier process of the session
// left (a server of its own), while the stop still goes through what the other earlier
// processes (one per model change) left.
TEST(SessionEnd, AStopOrKillAsTheAgentEndsOnItsOwnStillEndsTheServerItLeft) {
    kivo_test::Daemon d;
    use_fake_agents(d);
    d.run_limit = std::chrono::seconds(300);
    kivo_test::Running daemon(d);
    ASSERT_TRUE(daemon.up);
    const std::string detached = "</dev/null >/dev/null 2>&1 &";
    const std::string loop = "'while :; do sleep 0.05; done'";
    std::vector<int> left;  // killed here when the test fails
    for (const std::string op : {"stop_session", "kill_session"}) {
        SCOPED_TRACE(op);
        const std::string key = "w-race-" + op;
        const fs::path dir = d.home / key;
        fs::create_directories(dir);
        // The first process leaves a server of its own; a resumed one, on its turn, leaves
        // another and ends as soon as the first one is gone.
        std::ofstream(dir / "roles")
            << "[resume s]\ninit s\nread\n"
               "shell-wait setsid sh -c " << loop << " " << detached << " echo $! > server.pid; "
               "p=$(cat first.pid); while s=$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null) && "
               "[ -n \"$s\" ] && [ \"$s\" != Z ]; do sleep 0.01; done\nexit 0\n"
               "[else]\ninit s\nshell-wait setsid sh -c " << loop << " " << detached
            << " echo $! > first.pid\nresult ok\nread\n";
        ASSERT_FALSE(spawn_agent(d, key, "roles " + (dir / "roles").string() + "\n").empty());
        ASSERT_TRUE(kivo_test::eventually([&] { return session_state(d, key) == "idle"; }, kLimit));
        const int first = pid_in(dir / "first.pid");
        ASSERT_GT(first, 0);
        left.push_back(first);
        // Each model change ends a process of the key, which the stop then looks after.
        for (int i = 0; i < 8; ++i) {
            const std::string model = i % 2 == 0 ? "opus" : "sonnet";
            auto r = d.post("/ops", json{{"type", "set_model"}, {"key", key}, {"model", model}}.dump());
            ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
            ASSERT_TRUE(kivo_test::eventually(
                [&] {
                    const json s = d.session(key);
                    return s.is_object() && s["state"] == "idle" &&
                           s.value("watchdog", "") == "model → " + model + " (resume)";
                },
                kLimit))
                << d.session(key).dump();
        }
        auto r = d.post("/ops", json{{"type", "input"}, {"key", key}, {"text", "go on"}}.dump());
        ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        ASSERT_TRUE(kivo_test::eventually([&] { return pid_in(dir / "server.pid") > 0; }, kLimit));
        const int server = pid_in(dir / "server.pid");
        left.push_back(server);

        r = d.post("/ops", json{{"type", op}, {"key", key}}.dump());
        ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        const std::string state = session_end(d, key);
        ASSERT_TRUE(state == "failed" || state == "done") << state;
        EXPECT_TRUE(kivo_test::eventually([&] { return !alive(first); }, kLimit)) << first;
        EXPECT_TRUE(kivo_test::eventually([&] { return !alive(server); }, kLimit)) << server;
    }
    EXPECT_TRUE(d.healthy());
    for (int pid : left) {
        if (alive(pid)) ::kill(pid, SIGKILL);
    }
}

// A daemon started from what the killed one left (a shell its agent opened, a tool that
// restarts the daemon) carries that start's markers itself: the reap must take the agent and
// leave the new daemon, and the old start's row must go so later starts do not reap it again.
TEST(CrashReap, ADaemonStartedWithThePredecessorsMarkersReapsItsAgentAndStaysUp) {
    kivo_test::Daemon d;
    use_fake_agents(d);
    const kivo_test::FakeAgentRecord record = crash_beside_agent(
        d, "init s-1\nread\ndetached\nhang\n",
        [](const kivo_test::FakeAgentRecord& r) { return r.children.size() == 1; });
    ASSERT_TRUE(record.pid);
    const std::optional<std::string> instance = record.env_value("KIVO_DAEMON_INSTANCE");
    const std::optional<std::string> child = record.env_value("KIVO_DAEMON_CHILD");
    ASSERT_TRUE(instance && child);
    ASSERT_TRUE(alive(*record.pid));

    d.inherited_env = {{"KIVO_DAEMON_INSTANCE", *instance}, {"KIVO_DAEMON_CHILD", *child}};
    kivo_test::Running second(d);
    ASSERT_TRUE(second.up);
    std::vector<int> left = record.children;
    left.push_back(*record.pid);
    for (int pid : left) {
        EXPECT_TRUE(kivo_test::eventually([&] { return !alive(pid); })) << pid;
        if (alive(pid)) ::kill(pid, SIGKILL);
    }
    const auto db = kivo_test::open_db((d.data / "core.db").string());
    EXPECT_TRUE(kivo_test::eventually([&] {
        return kivo_test::query_int(db,
                                    "SELECT count(*) FROM daemon_pids WHERE key = "
                                    "'daemon-instance:" +
                                        *instance + "'") == 0;
    }));
    EXPECT_TRUE(d.healthy());
    const kivo_core::util::RunOutput out = second.stop();
    EXPECT_EQ(out.status.signal, 0) << out.out;
    EXPECT_EQ(out.status.code, 0) << out.out;
}

// A daemon that the processes of its own user may not inspect still reads all it needs of the
// processes it started (their table entries, start times and environment markers): the next
// start after a kill -9 reaps the killed daemon's agents with what they started, a stopped
// session's end takes what its agent left outside its group, and a SIGTERM ends the agents
// still running with what they started. As root the daemon runs as an unprivileged user: root
// would read every process's files whatever they allow.
TEST(CrashReap, ADaemonClosedToInspectionStillEndsEveryTreeItStarted) {
    kivo_test::Daemon d;
    use_fake_agents(d);
    if (!d.run_unprivileged() && ::geteuid() == 0) GTEST_SKIP() << kivo_test::kNoUnprivilegedUser;
    const kivo_test::FakeAgentRecord crashed = crash_beside_agent(
        d, "init s-1\nread\nchild\ndetached\nhang\n",
        [](const kivo_test::FakeAgentRecord& r) { return r.children.size() == 2; });
    ASSERT_TRUE(crashed.pid);
    std::vector<int> left = crashed.children;
    left.push_back(*crashed.pid);
    for (int pid : left) ASSERT_TRUE(alive(pid)) << pid;

    std::vector<int> started;
    kivo_core::util::RunOutput out;
    {
        kivo_test::Running second(d);
        ASSERT_TRUE(second.up);
        for (int pid : left) {
            EXPECT_TRUE(kivo_test::eventually([&] { return !alive(pid); })) << "reap " << pid;
        }

        const fs::path stopped = spawn_agent(
            d, "w-stop",
            "init s\nread\nshell-wait setsid sleep 300 </dev/null 2>/dev/null & "
            "echo $! > escaped.pid\nread-eof\n");
        ASSERT_FALSE(stopped.empty());
        kivo_test::FakeAgentRecord record;
        int escaped = 0;
        ASSERT_TRUE(kivo_test::eventually([&] {
            record = kivo_test::read_fake_agent_record((stopped / "agent.jsonl").string());
            std::ifstream(stopped / "escaped.pid") >> escaped;
            return record.pid && escaped > 0;
        }));
        auto r = d.post("/ops", json{{"type", "stop_session"}, {"key", "w-stop"}}.dump());
        ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        ASSERT_TRUE(kivo_test::eventually([&] {
            const std::string state = session_state(d, "w-stop");
            return state == "failed" || state == "done";
        }));
        EXPECT_FALSE(alive(escaped)) << "stop " << escaped;
        EXPECT_FALSE(alive(*record.pid)) << "stop " << *record.pid;
        started = {escaped, *record.pid};

        const fs::path running = spawn_agent(d, "w-term", "init s\nread\nchild\ndetached\nhang\n");
        ASSERT_FALSE(running.empty());
        ASSERT_TRUE(kivo_test::eventually([&] {
            record = kivo_test::read_fake_agent_record((running / "agent.jsonl").string());
            return record.pid && record.children.size() == 2;
        }));
        started.insert(started.end(), record.children.begin(), record.children.end());
        started.push_back(*record.pid);
        out = second.stop();
    }
    EXPECT_EQ(out.status, (kivo_core::util::ExitStatus{0, 0})) << out.out;
    for (int pid : started) {
        EXPECT_TRUE(kivo_test::eventually([&] { return !alive(pid); })) << "SIGTERM " << pid;
    }
    left.insert(left.end(), started.begin(), started.end());
    for (int pid : left) {
        if (alive(pid)) ::kill(pid, SIGKILL);  // leave nothing behind when it fails
    }
}

}  // namespace
