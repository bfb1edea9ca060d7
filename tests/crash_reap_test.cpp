// A daemon killed outright leaves nothing of what it started running once it is started again:
// also processes that its agents left behind after their own exit, in their group or in a
// session of their own.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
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

TEST(CrashReap, WhatAnExitedAgentLeftDiesWhenTheKilledDaemonStartsAgain) {
    kivo_test::Daemon d;
    d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                   {"FAKE_AGENT_SCRIPT", "agent.script"},
                   {"FAKE_AGENT_RECORD", "agent.jsonl"}};
    const fs::path dir = d.home / "w-1";
    fs::create_directories(dir);
    // One child stays in the agent's group, one escapes into a session of its own; then the
    // agent itself is gone.
    std::ofstream(dir / "agent.script") << "init s-1\nread\nchild\ndetached\nexit 0\n";

    kivo_test::FakeAgentRecord record;
    {
        kivo_test::Running first(d);
        ASSERT_TRUE(first.up);
        auto r = d.post("/ops", json{{"type", "spawn_session"}, {"key", "w-1"}, {"repo", "app"},
                                     {"issue", "ABC-1"}, {"dir", dir.string()}, {"prompt", "go"}}
                                    .dump());
        ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        ASSERT_TRUE(kivo_test::eventually([&] {
            record = kivo_test::read_fake_agent_record((dir / "agent.jsonl").string());
            return record.pid && record.children.size() == 2 && !alive(*record.pid);
        }));
        first.signal(SIGKILL);
        first.thread.join();
    }
    // The crash left them running.
    for (int child : record.children) EXPECT_TRUE(alive(child)) << child;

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
    d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                   {"FAKE_AGENT_SCRIPT", "agent.script"},
                   {"FAKE_AGENT_RECORD", "agent.jsonl"}};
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
        const fs::path dir = d.home / c.key;
        fs::create_directories(dir);
        std::ofstream(dir / "agent.script") << "init s\nread\n" << escape << c.last << "\n";
        auto r = d.post("/ops", json{{"type", "spawn_session"},
                                     {"key", c.key},
                                     {"repo", "app"},
                                     {"issue", "ABC-1"},
                                     {"dir", dir.string()},
                                     {"prompt", "go"}}
                                    .dump());
        ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        kivo_test::FakeAgentRecord record;
        int escaped = 0;
        ASSERT_TRUE(kivo_test::eventually([&] {
            record = kivo_test::read_fake_agent_record((dir / "agent.jsonl").string());
            std::ifstream(dir / "escaped.pid") >> escaped;
            return record.pid && escaped > 0 && alive(escaped);
        }));
        r = d.post("/ops", json{{"type", c.op}, {"key", c.key}}.dump());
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
    d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                   {"FAKE_AGENT_SCRIPT", "agent.script"},
                   {"FAKE_AGENT_RECORD", "agent.jsonl"}};
    const fs::path dir = d.home / "w-1";
    fs::create_directories(dir);
    std::ofstream(dir / "agent.script") << "init s-1\nread\ndetached\nhang\n";

    kivo_test::FakeAgentRecord record;
    {
        kivo_test::Running first(d);
        ASSERT_TRUE(first.up);
        auto r = d.post("/ops", json{{"type", "spawn_session"},
                                     {"key", "w-1"},
                                     {"repo", "app"},
                                     {"issue", "ABC-1"},
                                     {"dir", dir.string()},
                                     {"prompt", "go"}}
                                    .dump());
        ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        ASSERT_TRUE(kivo_test::eventually([&] {
            record = kivo_test::read_fake_agent_record((dir / "agent.jsonl").string());
            return record.pid && record.children.size() == 1;
        }));
        first.signal(SIGKILL);
        first.thread.join();
    }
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
