// The daemon keeps answering whatever its agents do, and keeps the operator's turns whole: the
// real binary with scripted agents that flood it with permission requests or lines, stop
// reading their input, or answer each turn at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/db_handle.h"
#include "core/store/gate_store.h"
#include "core/store/sqlite.h"
#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/live_daemon.h"
#include "tests/support/process_group.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using kivo_test::agent_pid;
using kivo_test::alive;
using kivo_test::LiveDaemon;

// Busy threads beside the test while it lives, so that the daemon's threads are preempted
// where they would rarely be otherwise.
struct CpuLoad {
    explicit CpuLoad(unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            spinners.emplace_back([](std::stop_token stop) {
                std::atomic<uint64_t> spins = 0;
                while (!stop.stop_requested()) spins.fetch_add(1, std::memory_order_relaxed);
            });
        }
    }
    std::vector<std::jthread> spinners;
};

// The texts of the operator turns an agent read, in order (its first prompt included).
std::vector<std::string> turns_read(const kivo_test::FakeAgentRecord& record) {
    std::vector<std::string> out;
    for (const auto& line : record.stdin_lines) {
        const json turn = json::parse(line, nullptr, false);
        if (turn.is_object() && turn.value("type", "") == "user") out.push_back(turn["message"]["content"].back()["text"]);
    }
    return out;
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
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-2", "idle"); }));
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-1", "idle"); }));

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
    }));
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-2", "idle"); }));

    // The kill reaches the agent that is not reading, and its delivery fails the session.
    auto kill = t.d.post("/ops", R"({"type":"kill_session","key":"app:KIV-1"})");
    ASSERT_TRUE(kill);
    EXPECT_EQ(kill->status, 202u);
    EXPECT_TRUE(kivo_test::eventually([&] { return !alive(wedged_pid); }));
    EXPECT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-1", "failed"); }));

    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));
}

// Several agents that stop reading while their permission answers pile up: each holds up its
// own answers only, and another session's request is still answered.
TEST(Liveness, AgentsThatStopReadingHoldUpNoOtherSessionsPermissionAnswer) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d, 180s);
    ASSERT_TRUE(daemon.up);
    // 150 allowed calls whose answers (each over 4 KiB) fill the agent's input pipe and the
    // writer's control channel many times over, never read.
    constexpr int kWedged = 4;
    constexpr int kCalls = 150;
    const std::string call = R"( Bash {"command":"echo )" + std::string(4096, 'x') + R"("})";
    std::string wedged = "init s-w\n";
    for (int i = 0; i < kCalls; ++i) wedged += "permission-input w" + std::to_string(i) + call + "\n";
    wedged += "hang\n";
    for (int i = 0; i < kWedged; ++i) t.spawn("app:W-" + std::to_string(i), wedged);

    // Every call is decided; the answers are stuck behind the unread ones.
    const std::string_view allowed = "SELECT count(*) FROM gates WHERE status = 'allowed'";
    ASSERT_TRUE(kivo_test::eventually([&] { return t.count(allowed) == kWedged * kCalls; }, 120s))
        << t.count(allowed) << " allowed";

    const fs::path other = t.spawn("app:KIV-5", "init s-5\nread\npermission-input ask-1 Bash {\"command\":\"ls\"}\nread\nhang\n");
    ASSERT_TRUE(kivo_test::eventually([&] { return t.record(other).stdin_lines.size() >= 2; }, 60s))
        << "the fifth session's permission request was never answered";
    const std::string answer = t.record(other).stdin_lines[1];
    EXPECT_NE(answer.find(R"("request_id":"ask-1")"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("behavior":"allow")"), std::string::npos) << answer;

    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));
}

// Inputs posted back to back wait in the session's queue and go out one per turn end: each
// exactly once and in order, however the writer's confirmations and the agent's answers
// interleave in the daemon.
TEST(OperatorTurns, QueuedInputsReachTheAgentExactlyOnceInOrder) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d, 300s);
    ASSERT_TRUE(daemon.up);
    const fs::path dir = t.spawn("app:KIV-1", "init s-1\nserve\n");
    ASSERT_TRUE(kivo_test::eventually([&] { return t.drained("app:KIV-1") && t.record(dir).stdin_lines.size() == 1; }));

    constexpr int kInputs = 300;
    std::vector<std::string> sent;
    for (int i = 0; i < kInputs; ++i) sent.push_back("turn " + std::to_string(i));
    {
        CpuLoad load(4);
        for (const auto& text : sent) t.input("app:KIV-1", text);
        ASSERT_TRUE(kivo_test::eventually([&] {
            return t.record(dir).stdin_lines.size() >= kInputs + 1 && t.drained("app:KIV-1");
        }, 240s)) << t.record(dir).stdin_lines.size() << " lines read";
    }
    // Whatever was handed over is read before the end of input.
    auto stop = t.d.post("/ops", R"({"type":"stop_session","key":"app:KIV-1"})");
    ASSERT_TRUE(stop && stop->status == 202u);
    ASSERT_TRUE(kivo_test::eventually([&] { return t.record(dir).stdin_eof; }));
    std::vector<std::string> expected = {"go"};
    expected.insert(expected.end(), sent.begin(), sent.end());
    EXPECT_EQ(turns_read(t.record(dir)), expected);

    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));
    std::vector<std::string> stored;
    for (const auto& e : t.stored("app:KIV-1")) {
        if (e.value("kind", "") == "user") stored.push_back(e["message"]["content"].back()["text"]);
    }
    EXPECT_EQ(stored, sent);
}

// Beside a session that floods the store, each operator turn is in the feed before the agent's
// answer to it.
TEST(OperatorTurns, EachTurnIsStoredBeforeItsAnswerBesideAFloodingSession) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d, 300s);
    ASSERT_TRUE(daemon.up);
    t.spawn("app:KIV-1", "init s-f\nread\nstamped 100000 0\nhang\n");
    const fs::path dir = t.spawn("app:KIV-2", "init s-e\nserve\n");
    ASSERT_TRUE(kivo_test::eventually([&] { return t.drained("app:KIV-2") && t.record(dir).stdin_lines.size() == 1; }));

    constexpr int kTurns = 40;
    for (int i = 0; i < kTurns; ++i) t.input("app:KIV-2", "question " + std::to_string(i));
    ASSERT_TRUE(kivo_test::eventually([&] {
        return t.record(dir).stdin_lines.size() >= kTurns + 1 && t.drained("app:KIV-2");
    }, 240s)) << t.record(dir).stdin_lines.size() << " lines read";
    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));

    // Per text: where its turn and where the agent's echo of it are in the session's feed.
    std::map<std::string, size_t> asked, answered;
    const auto events = t.stored("app:KIV-2");
    for (size_t i = 0; i < events.size(); ++i) {
        const json& e = events[i];
        const std::string kind = e.value("kind", e.value("type", ""));
        if (kind != "user" && kind != "assistant") continue;
        const json& content = e["message"]["content"];
        if (!content.is_array() || content.empty() || !content.back().contains("text")) continue;
        (kind == "user" ? asked : answered).emplace(content.back()["text"].get<std::string>(), i);
    }
    for (int i = 0; i < kTurns; ++i) {
        const std::string text = "question " + std::to_string(i);
        ASSERT_TRUE(asked.contains(text) && answered.contains(text)) << text;
        EXPECT_LT(asked[text], answered[text]) << text << " was stored after its answer";
    }
}

// Turns the operator sends while the agent works wait for its turn's end; one the operator takes
// back never reaches it, and each is stored once: the one the agent reads as its turn, the one
// taken back as never delivered, with its text and why.
TEST(OperatorTurns, ATurnTakenBackFromTheQueueStaysFindableAndEachIsStoredOnce) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d, 300s);
    ASSERT_TRUE(daemon.up);
    const fs::path dir = t.spawn(
        "app:KIV-1",
        "init s-1\nread\nassistant working\nshell-wait while [ ! -e done ]; do sleep 0.05; done\n"
        "result first\nserve\n");
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-1", "running"); }));
    t.input("app:KIV-1", "taken back");
    t.input("app:KIV-1", "kept");
    const json queued = t.session("app:KIV-1").value_or(json::object()).value("queued_inputs", json::array());
    ASSERT_EQ(queued.size(), 2u) << queued.dump();
    ASSERT_EQ(queued[0]["text"], "taken back");
    auto r = t.d.post("/ops", json{{"type", "dequeue_input"}, {"key", "app:KIV-1"}, {"id", queued[0]["id"]}}.dump());
    ASSERT_TRUE(r && r->status == 202u);
    ASSERT_TRUE(kivo_test::eventually([&] {
        return t.session("app:KIV-1").value_or(json::object())["queued_inputs"].size() == 1;
    }));
    std::ofstream(dir / "done");
    ASSERT_TRUE(kivo_test::eventually([&] { return t.drained("app:KIV-1") && turns_read(t.record(dir)).size() == 2; }, 60s));
    EXPECT_EQ(turns_read(t.record(dir)), (std::vector<std::string>{"go", "kept"}));
    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));

    // The rows that hold an operator's turn (the agent's own echo of one aside).
    std::vector<json> holding_taken_back, holding_kept;
    for (const auto& e : t.stored("app:KIV-1")) {
        const std::string kind = e.value("kind", "");
        if (kind != "user" && kind != "input-undelivered") continue;
        const std::string row = e.dump();
        if (row.find("taken back") != std::string::npos) holding_taken_back.push_back(e);
        if (row.find("\"kept\"") != std::string::npos) holding_kept.push_back(e);
    }
    EXPECT_EQ(holding_taken_back,
              (std::vector<json>{{{"id", queued[0]["id"]},
                                  {"image_count", 0},
                                  {"kind", "input-undelivered"},
                                  {"reason", "убран оператором из очереди"},
                                  {"text", "taken back"}}}));
    ASSERT_EQ(holding_kept.size(), 1u);
    EXPECT_EQ(holding_kept[0].value("kind", ""), "user");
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
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-1", "idle"); }));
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
