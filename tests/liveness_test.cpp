// The daemon keeps answering whatever its agents do: the real binary with scripted agents that
// flood it with permission requests or stop reading their input.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/db_handle.h"
#include "core/store/gate_store.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/process_group.h"
#include "tests/support/daemon_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Each agent reads its script from, and records into, its own working directory.
constexpr std::string_view kScript = "agent.script";
constexpr std::string_view kRecord = "agent.jsonl";

struct LiveDaemon {
    LiveDaemon() {
        d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                       {"FAKE_AGENT_SCRIPT", std::string(kScript)},
                       {"FAKE_AGENT_RECORD", std::string(kRecord)}};
    }

    // Writes the agent's script into a directory of its own and spawns the session there.
    fs::path spawn(const std::string& key, const std::string& script) {
        const fs::path dir = d.home / key;
        fs::create_directories(dir);
        std::ofstream(dir / kScript) << script;
        auto r = d.post("/ops", json{{"type", "spawn_session"}, {"key", key}, {"repo", "app"},
                                     {"issue", key}, {"dir", dir.string()}, {"prompt", "go"}}
                                    .dump());
        EXPECT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
        return dir;
    }

    kivo_test::FakeAgentRecord record(const fs::path& dir) {
        return kivo_test::read_fake_agent_record((dir / kRecord).string());
    }

    std::optional<json> session(const std::string& key) {
        json snap = d.snapshot();
        if (!snap.is_object()) return std::nullopt;
        for (const auto& s : snap["sessions"]) {
            if (s["key"] == key) return s;
        }
        return std::nullopt;
    }

    bool in_state(const std::string& key, std::string_view state) {
        auto s = session(key);
        return s && (*s)["state"] == state;
    }

    uint64_t seq() {
        json snap = d.snapshot();
        return snap.is_object() ? snap["seq"].get<uint64_t>() : 0;
    }

    kivo_test::Daemon d;
};

// Running and not a zombie.
bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.empty()) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

int agent_pid(LiveDaemon& t, const fs::path& dir) {
    std::optional<int> pid;
    EXPECT_TRUE(kivo_test::eventually([&] { return (pid = t.record(dir).pid).has_value(); }, 30s));
    return pid.value_or(0);
}

// The agent that stops reading after its first turn: its input pipe is full long before 1 MiB
// is written.
const std::string kWedged = "init s-w\nread\nresult done\nhang\n";
const std::string kMegabyte(1 << 20, 'x');

TEST(Liveness, PermissionFloodAndOperatorDecisionsDoNotWedgeTheOrchestrator) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    // Two questions for the operator, then 500 calls the gate allows on its own, all in flight
    // at once; then the agent reads every answer.
    std::string script = "init s-1\npermission op-1 Edit\npermission op-2 Edit\n";
    constexpr int kFlood = 500;
    for (int i = 0; i < kFlood; ++i) {
        script += "permission-input auto-" + std::to_string(i) + R"( Bash {"command":"ls"})" + "\n";
    }
    script += "read " + std::to_string(kFlood + 3) + "\nhang\n";
    const fs::path dir = t.spawn("app:KIV-1", script);

    auto pending_ids = [&] {
        std::vector<std::string> ids;
        json snap = t.d.snapshot();
        if (snap.is_object()) {
            for (const auto& p : snap["pending"]) ids.push_back(p["request_id"]);
        }
        return ids;
    };
    auto has = [](const std::vector<std::string>& ids, std::string_view id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    ASSERT_TRUE(kivo_test::eventually([&] {
        auto ids = pending_ids();
        return has(ids, "app:KIV-1:op-1") && has(ids, "app:KIV-1:op-2");
    }, 60s));

    // The decisions go in while the gate tasks still crowd the bus.
    // (The gate's id is the request id under the session key.)
    for (const char* id : {"app:KIV-1:op-1", "app:KIV-1:op-2"}) {
        auto r = t.d.post("/ops", json{{"type", "resolve_gate"}, {"tool_use_id", id},
                                       {"decision", {{"kind", "allow"}}}}
                                      .dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202u) << r->body;
    }
    const uint64_t seq_after_decisions = t.seq();

    // Every request got its answer: the go prompt and one line per permission request.
    ASSERT_TRUE(kivo_test::eventually(
        [&] { return t.record(dir).stdin_lines.size() >= static_cast<size_t>(kFlood + 3); }, 120s))
        << t.record(dir).stdin_lines.size() << " lines read";
    ASSERT_TRUE(kivo_test::eventually([&] { return pending_ids().empty(); }, 60s));
    EXPECT_GT(t.seq(), seq_after_decisions);
    size_t allowed = 0;
    for (const auto& line : t.record(dir).stdin_lines) {
        if (line.find(R"("behavior":"allow")") != std::string::npos) ++allowed;
    }
    EXPECT_EQ(allowed, static_cast<size_t>(kFlood + 2));

    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));
}

TEST(Liveness, AnAgentThatStopsReadingHoldsUpNoOtherSession) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    const fs::path wedged = t.spawn("app:KIV-1", kWedged);
    const fs::path echo = t.spawn("app:KIV-2", "init s-e\nserve\n");
    const int wedged_pid = agent_pid(t, wedged);
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-2", "idle"); }, 30s));
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-1", "idle"); }, 30s));

    auto input = [&](const std::string& key, const std::string& text) {
        auto r = t.d.post("/ops", json{{"type", "input"}, {"key", key}, {"text", text}}.dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202u) << r->body;
    };
    input("app:KIV-1", kMegabyte);
    input("app:KIV-2", "ping");

    // The other session takes its turn and answers it.
    ASSERT_TRUE(kivo_test::eventually([&] {
        const auto lines = t.record(echo).stdin_lines;
        return lines.size() >= 2 && lines[1].find("ping") != std::string::npos;
    }, 30s));
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-2", "idle"); }, 30s));

    // The kill reaches the agent that is not reading, and its delivery fails the session.
    auto kill = t.d.post("/ops", R"({"type":"kill_session","key":"app:KIV-1"})");
    ASSERT_TRUE(kill);
    EXPECT_EQ(kill->status, 202u);
    EXPECT_TRUE(kivo_test::eventually([&] { return !alive(wedged_pid); }, 30s));
    EXPECT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-1", "failed"); }, 30s));

    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));
}

TEST(Liveness, SigtermWithAnAgentThatStopsReadingEndsTheProcessAndTheAgent) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d, 90s);
    ASSERT_TRUE(daemon.up);
    const fs::path wedged = t.spawn("app:KIV-1", kWedged);
    // A chatty agent beside it: its last events must still reach the orchestrator in teardown.
    std::string chatty = "init s-c\n";
    for (int i = 0; i < 5000; ++i) chatty += "assistant line " + std::to_string(i) + "\n";
    const fs::path busy = t.spawn("app:KIV-2", chatty + "hang\n");
    const int pid = agent_pid(t, wedged);
    const int busy_pid = agent_pid(t, busy);
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-1", "idle"); }, 30s));
    auto r = t.d.post("/ops", json{{"type", "input"}, {"key", "app:KIV-1"}, {"text", kMegabyte}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202u);  // taken before the Shutdown the teardown sends behind it

    const auto out = daemon.stop();
    EXPECT_EQ(out.status, (kivo_core::util::ExitStatus{0, 0})) << out.out;
    EXPECT_EQ(out.out.find("возможны сироты"), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("НЕ подтверждена"), std::string::npos) << out.out;
    for (int p : {pid, busy_pid}) {
        EXPECT_FALSE(alive(p));
        if (alive(p)) ::kill(-p, SIGKILL);  // leave nothing behind when it fails
    }
}

}  // namespace
