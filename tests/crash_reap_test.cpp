// A daemon killed outright leaves nothing of what it started running once it is started again:
// also processes that its agents left behind after their own exit, in their group or in a
// session of their own.

#include <gtest/gtest.h>
#include <signal.h>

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
    const fs::path dir = d.home / key;
    fs::create_directories(dir);
    std::ofstream(dir / "agent.script") << script;
    auto r = d.post("/ops", json{{"type", "spawn_session"},
                                 {"key", key},
                                 {"repo", "app"},
                                 {"issue", "ABC-1"},
                                 {"dir", dir.string()},
                                 {"prompt", "go"}}
                                .dump());
    EXPECT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
    return r && r->status == 202 ? dir : fs::path();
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
    first.signal(SIGKILL);
    first.thread.join();
    if (!seen) record.pid.reset();
    return record;
}

TEST(CrashReap, WhatAnExitedAgentLeftDiesWhenTheKilledDaemonStartsAgain) {
    kivo_test::Daemon d;
    use_fake_agents(d);
    // One child stays in the agent's group, one escapes into a session of its own; then the
    // agent itself is gone.
    const kivo_test::FakeAgentRecord record = crash_beside_agent(
        d, "init s-1\nread\nchild\ndetached\nexit 0\n", [](const kivo_test::FakeAgentRecord& r) {
            return r.children.size() == 2 && !alive(*r.pid);
        });
    ASSERT_TRUE(record.pid);
    // The crash left the escaped one running (the one in the agent's group dies with the group
    // when the writer saw the agent's exit before the crash, which the test cannot hold back).
    EXPECT_TRUE(alive(record.children[1])) << record.children[1];

    kivo_test::Running second(d);
    ASSERT_TRUE(second.up);
    for (int child : record.children) {
        EXPECT_TRUE(kivo_test::eventually([&] { return !alive(child); })) << child;
        if (alive(child)) ::kill(child, SIGKILL);  // leave nothing behind when it fails
    }
}

// A stopped or killed session leaves nothing of its agent running, also not what the agent
// started in a session of its own and no longer leads (its parent, a shell, is gone); the
// daemon stays up meanwhile.
TEST(SessionEnd, AStopOrAKillEndsWhatTheAgentStartedOutsideItsGroup) {
    kivo_test::Daemon d;
    use_fake_agents(d);
    kivo_test::Running daemon(d);
    ASSERT_TRUE(daemon.up);
    const std::string escape =
        "shell-wait setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > escaped.pid\n";
    struct Case {
        std::string key;
        std::string last;  // the script's last step
        std::string op;
    };
    const Case cases[] = {{"w-stop", "read-eof", "stop_session"},
                          {"w-kill", "hang", "kill_session"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        const fs::path dir = spawn_agent(d, c.key, "init s\nread\n" + escape + c.last + "\n");
        ASSERT_FALSE(dir.empty());
        kivo_test::FakeAgentRecord record;
        int escaped = 0;
        ASSERT_TRUE(kivo_test::eventually([&] {
            record = kivo_test::read_fake_agent_record((dir / "agent.jsonl").string());
            std::ifstream(dir / "escaped.pid") >> escaped;
            return record.pid && escaped > 0 && alive(escaped);
        }));
        auto r = d.post("/ops", json{{"type", c.op}, {"key", c.key}}.dump());
        ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        for (int pid : {*record.pid, escaped}) {
            EXPECT_TRUE(kivo_test::eventually([&] { return !alive(pid); })) << pid;
            if (alive(pid)) ::kill(pid, SIGKILL);
        }
    }
    EXPECT_TRUE(d.healthy());
    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));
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

}  // namespace
