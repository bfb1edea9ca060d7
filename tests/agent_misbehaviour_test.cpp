// Agents that misbehave the way real ones do (close their input, exit in the middle of a line or
// of a turn, repeat a request id, send requests the daemon does not know, print control bytes)
// against the real binary: no agent runs on unsupervised, every permission decision is on
// record for its own command, nothing waits for an answer that never comes, and the transcript
// is safe to print on a terminal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/store/sqlite.h"
#include "tests/support/daemon_process.h"
#include "tests/support/live_daemon.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo_test::agent_pid;
using kivo_test::alive;
using kivo_test::LiveDaemon;
using nlohmann::json;

// A step that holds the agent until the test creates the file `name` in its directory.
std::string wait_for_file(std::string_view name) {
    return fmt::format("shell-wait until [ -f {} ]; do sleep 0.02; done\n", name);
}

void release(const fs::path& dir) { std::ofstream(dir / "release") << "go"; }

// The daemon's output on the test's error stream when the test failed while it ran.
struct LogOnFailure {
    explicit LogOnFailure(kivo_test::Running& daemon) : daemon(daemon) {}
    ~LogOnFailure() {
        if (::testing::Test::HasFailure() && daemon.thread.joinable()) std::cerr << daemon.stop().out;
    }
    kivo_test::Running& daemon;
};

struct GateRow {
    std::string tool_use_id;
    std::string input_json;
    std::string status;
    std::string message;
    bool operator==(const GateRow&) const = default;
    friend void PrintTo(const GateRow& r, std::ostream* os) {
        *os << r.tool_use_id << " " << r.input_json << " " << r.status << " " << r.message;
    }
};

std::vector<GateRow> gate_rows(LiveDaemon& t) {
    std::vector<GateRow> out;
    auto conn = t.open_db();
    if (!conn) return out;
    auto stmt = kivo_core::store::prepare_bound(
        *conn, "SELECT tool_use_id, input_json, status, coalesce(decision_message, '') FROM gates ORDER BY id");
    EXPECT_TRUE(stmt);
    while (stmt && stmt->step().value_or(false)) {
        out.push_back({stmt->column_text(0).value_or(""), stmt->column_text(1).value_or(""),
                       stmt->column_text(2).value_or(""), stmt->column_text(3).value_or("")});
    }
    return out;
}

std::vector<json> of_kind(const std::vector<json>& events, std::string_view kind) {
    std::vector<json> out;
    for (const auto& e : events) {
        if (e.value("kind", "") == kind) out.push_back(e);
    }
    return out;
}

std::string note_of(LiveDaemon& t, const std::string& key) {
    auto s = t.session(key);
    return s && (*s)["watchdog"].is_string() ? (*s)["watchdog"].get<std::string>() : "";
}

// The session-log transcript of the newest agent session stored under `key`.
std::string session_log(LiveDaemon& t, const std::string& key) {
    auto out = t.d.run({"session-log", key, "--data-dir", t.d.data.string()});
    EXPECT_EQ(out.status, (kivo_core::util::ExitStatus{0, 0})) << out.err;
    return out.out;
}

TEST(MisbehavingAgent, OneThatClosedItsInputIsKilledBeforeItsSessionFails) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);
    const fs::path dir = t.spawn("app:KIV-1", "init s-1\nread\nresult ready\nclose-stdin\nhang\n");
    const int pid = agent_pid(t, dir);
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-1", "idle"); }));

    t.input("app:KIV-1", "are you there");
    EXPECT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-1", "failed"); }));
    // Failed means no agent left: the one that still ran is killed, not left uncounted.
    EXPECT_TRUE(kivo_test::eventually([&] { return !alive(pid); }));
    EXPECT_TRUE(note_of(t, "app:KIV-1").starts_with("ввод не доставлен — процесс мёртв, к человеку"))
        << note_of(t, "app:KIV-1");
    if (alive(pid)) ::kill(-pid, SIGKILL);
    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));
}

// The same tool_use_id on two commands: each command is decided and recorded on its own.
TEST(MisbehavingAgent, ARepeatedToolUseIdGetsADecisionAndARecordPerCommand) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);
    auto ask = [](int n) {
        return fmt::format(
            R"(out {{"request":{{"input":{{"command":"rm -rf build{0}"}},"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"tu-1"}},"request_id":"r{0}","type":"control_request"}})",
            n) + "\n";
    };
    const fs::path dir = t.spawn("app:KIV-1", "init s-1\nread\n" + ask(0) + ask(1) + "read 2\nhang\n");

    // Both wait for the operator, told apart by their commands.
    std::map<std::string, std::string> id_of;  // prompt → request id
    ASSERT_TRUE(kivo_test::eventually([&]() -> bool {
        id_of.clear();
        json snap = t.d.snapshot();
        if (!snap.is_object()) return false;
        for (const auto& p : snap["pending"]) id_of[p["prompt"]] = p["request_id"];
        return id_of.size() == 2;
    })) << t.d.snapshot().dump();
    ASSERT_TRUE(id_of.contains("Bash: rm -rf build0") && id_of.contains("Bash: rm -rf build1"));
    EXPECT_NE(id_of["Bash: rm -rf build0"], id_of["Bash: rm -rf build1"]);

    auto decide = [&](const std::string& id, const json& decision) {
        auto r = t.d.post("/ops", json{{"type", "resolve_gate"}, {"tool_use_id", id}, {"decision", decision}}.dump());
        EXPECT_TRUE(r && r->status == 202u) << (r ? r->body : "no answer");
    };
    decide(id_of["Bash: rm -rf build0"], {{"kind", "deny"}, {"message", "no"}});
    decide(id_of["Bash: rm -rf build1"], {{"kind", "allow"}});

    ASSERT_TRUE(kivo_test::eventually([&] { return t.record(dir).stdin_lines.size() >= 3; }));
    std::map<std::string, std::string> answer_of;  // request id → behaviour
    for (size_t i = 1; i < 3; ++i) {
        const json line = json::parse(t.record(dir).stdin_lines[i]);
        answer_of[line["response"]["request_id"]] = line["response"]["response"]["behavior"];
    }
    EXPECT_EQ(answer_of, (std::map<std::string, std::string>{{"r0", "deny"}, {"r1", "allow"}}));

    // One row per command, each with its own decision.
    const std::string second = id_of["Bash: rm -rf build1"];
    EXPECT_EQ(gate_rows(t), (std::vector<GateRow>{
                                {"tu-1", R"({"command":"rm -rf build0"})", "denied", "no"},
                                {second, R"({"command":"rm -rf build1"})", "allowed", ""}}));
    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));

    // The feed names each command with its request and each decision with the request it answered.
    const auto events = t.stored("app:KIV-1");
    std::map<std::string, std::string> cmd_of, decision_of;
    for (const auto& e : of_kind(events, "gate")) cmd_of[e["tool_use_id"]] = e["cmd"];
    for (const auto& e : of_kind(events, "gate-resolved")) decision_of[e["tool_use_id"]] = e["decision"];
    EXPECT_EQ(cmd_of, (std::map<std::string, std::string>{{"tu-1", "rm -rf build0"}, {second, "rm -rf build1"}}));
    EXPECT_EQ(decision_of, (std::map<std::string, std::string>{{"tu-1", "deny"}, {second, "approve"}}));
}

// An answer to a permission request that no session ever asked (the README's example pasted
// with its placeholder, a mistyped id) is refused with 404 saying so, and logged; a request
// already decided keeps its 202 (saying so), and the agent that asked has its one answer.
TEST(MisbehavingAgent, ADecisionForAnIdNoSessionAskedIs404AndADecidedOneStays202) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);
    const fs::path dir = t.spawn(
        "app:KIV-1",
        "init s-1\nread\n"
        R"(out {"request":{"input":{"command":"rm -rf build"},"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"tu-1"},"request_id":"r0","type":"control_request"})"
        "\nread 2\nhang\n");
    ASSERT_TRUE(kivo_test::eventually([&] {
        const json snap = t.d.snapshot();
        return snap.is_object() && snap["pending"].size() == 1;
    })) << t.d.snapshot().dump();

    auto decide = [&](const std::string& id) {
        return t.d.post("/ops", json{{"type", "resolve_gate"},
                                     {"tool_use_id", id},
                                     {"decision", {{"kind", "allow"}}}}
                                    .dump());
    };
    for (const std::string id : {"REQUEST_ID", "tu-2", "r0"}) {
        const auto r = decide(id);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404u) << id;
        EXPECT_EQ(r->body, json({{"accepted", false},
                                 {"code", "no_such_request"},
                                 {"error", "resolve_gate: " + id +
                                               " was never a permission request or question of "
                                               "any session — nothing decided"}})
                               .dump());
    }
    EXPECT_EQ(t.d.snapshot()["pending"].size(), 1u);

    for (int time = 0; time < 2; ++time) {
        const auto r = decide("tu-1");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202u) << time << " " << r->body;
        // The second answer finds the request decided by the first.
        EXPECT_EQ(json::parse(r->body)["accepted"], time == 0) << r->body;
    }
    ASSERT_TRUE(kivo_test::eventually([&] { return t.record(dir).stdin_lines.size() >= 2; }));
    EXPECT_EQ(json::parse(t.record(dir).stdin_lines[1])["response"]["response"]["behavior"],
              "allow");
    ASSERT_TRUE(kivo_test::eventually([&] { return t.d.snapshot()["pending"].empty(); }));
    EXPECT_EQ(gate_rows(t),
              (std::vector<GateRow>{{"tu-1", R"({"command":"rm -rf build"})", "allowed", ""}}));

    const auto out = daemon.stop();
    EXPECT_EQ(out.status, (kivo_core::util::ExitStatus{0, 0}));
    EXPECT_NE(out.out.find("WARN kivo_daemon::routes: resolve_gate: такого запроса не было — "
                           "решение не принято tool_use_id=REQUEST_ID"),
              std::string::npos)
        << out.out;
    EXPECT_EQ(t.record(dir).stdin_lines.size(), 2u);
}

// How each process ended is in its session's note and in the transcript.
TEST(MisbehavingAgent, HowTheProcessEndedIsInTheNoteAndTheTranscript) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);
    struct Case {
        std::string key;
        std::string script;
        std::string state;
        std::string note;
    };
    const std::vector<Case> cases = {
        // A half-written result line and a clean exit status: the turn never finished.
        {"app:MID", "init s-mid\nread\nassistant working\nout-raw {\"type\":\"result\",\"subty\nexit 0\n",
         "failed", "процесс завершился посреди хода (код выхода 0)"},
        {"app:CODE", "init s-code\nread\nresult done\nexit 3\n", "failed", "процесс завершился (код выхода 3)"},
        {"app:SIG", "init s-sig\nread\nresult done\nsignal 9\n", "failed",
         "процесс завершился (сигнал 9, SIGKILL)"},
        {"app:OK", "init s-ok\nread\nresult done\n", "done", ""},
    };
    for (const auto& c : cases) t.spawn(c.key, c.script);
    for (const auto& c : cases) {
        ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state(c.key, "done") || t.in_state(c.key, "failed"); }))
            << c.key;
        EXPECT_EQ(t.session(c.key).value_or(json())["state"], c.state) << c.key;
        EXPECT_EQ(note_of(t, c.key), c.note) << c.key;
    }
    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));
    for (const auto& c : cases) {
        const std::string log = session_log(t, c.key);
        const std::string shown = c.note.empty() ? "процесс завершился (код выхода 0)" : c.note;
        EXPECT_NE(log.find("exit       " + shown + "\n"), std::string::npos) << c.key << "\n" << log;
    }
}

// A control request the daemon does not serve is answered at once with an error, and logged:
// the first in full, the one repeated after it counted.
TEST(MisbehavingAgent, AnUnknownControlRequestIsAnsweredWithAnErrorAtOnce) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);
    const fs::path dir = t.spawn(
        "app:KIV-1",
        "init s-1\nread\n"
        R"(out {"request":{"subtype":"mcp_message"},"request_id":"c1","type":"control_request"})" "\n"
        R"(out {"request":"oops","request_id":"c2","type":"control_request"})" "\n"
        "read 2\nhang\n");
    ASSERT_TRUE(kivo_test::eventually([&] { return t.record(dir).stdin_lines.size() >= 3; }))
        << "the agent still waits for its answers";
    // Each answer goes out on its own, so they may come in either order.
    std::map<std::string, json> answer_of;
    for (const auto& line : t.record(dir).stdin_lines) {
        const json answer = json::parse(line);
        if (answer.value("type", "") == "control_response") answer_of[answer["response"]["request_id"]] = answer;
    }
    if (answer_of.size() != 2) {
        for (const auto& line : t.record(dir).stdin_lines) std::cerr << "read: " << line << "\n";
    }
    EXPECT_EQ(answer_of["c1"],
              json::parse(R"({"response":{"error":"unsupported control request: subtype mcp_message","request_id":"c1","subtype":"error"},"type":"control_response"})"));
    EXPECT_EQ(answer_of["c2"],
              json::parse(R"({"response":{"error":"unsupported control request: not an object","request_id":"c2","subtype":"error"},"type":"control_response"})"));
    const auto out = daemon.stop();
    EXPECT_EQ(out.status, (kivo_core::util::ExitStatus{0, 0}));
    EXPECT_NE(out.out.find("WARN kivo_core::orchestrator: control request refused key=app:KIV-1 "
                           "request_id=c1 e=\"unsupported control request: subtype mcp_message\""),
              std::string::npos)
        << out.out;
    EXPECT_EQ(out.out.find("request_id=c2"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("WARN kivo_core::orchestrator: control request refused key=app:KIV-1 "
                           "repeated=1 within_s="),
              std::string::npos)
        << out.out;
}

// The threads of process `pid` now; 0 when it cannot be read.
int threads_of(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return 0;
}

// Agents that stop reading their input and go on asking: every answer, a refusal as much as a
// permission decision, waits in the agent's own writer, none on a thread of its own, and once
// they pile up past the writer's bound the session is ended with the reason in its note. The
// daemon and the other sessions go on meanwhile.
TEST(MisbehavingAgent, AnAgentThatLeavesThousandsOfAnswersUnreadIsEndedAndNothingElseWaits) {
    LiveDaemon t;
    t.d.run_limit = std::chrono::seconds(300);  // thousands of gates take a while on a loaded machine
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);
    // Well past what the pipe and the writer's bound hold together.
    constexpr int kRequests = 2500;
    const std::vector<std::pair<std::string, std::string>> floods = {
        // Requests the daemon does not serve: each is refused with an error answer.
        {"app:REF", R"({"subtype":"mcp_message"})"},
        // Permission requests the gate allows at once ("Bash" in the default mode).
        {"app:GATE", R"({"input":{"command":"ls"},"subtype":"can_use_tool","tool_name":"Bash"})"},
    };
    for (const auto& [key, request] : floods) {
        t.spawn(key, fmt::format("init s\nread\ncontrols c {} {}\nhang\n", kRequests, request));
    }
    const fs::path steady = t.spawn("app:OK", "init s-ok\nserve\n");

    int most_threads = 0;
    const bool ended = kivo_test::eventually(
        [&] {
            most_threads = std::max(most_threads, threads_of(daemon.pid()));
            if (most_threads > 200) return true;  // failed: no need to go on
            return std::ranges::all_of(floods, [&](const auto& flood) {
                return t.in_state(flood.first, "failed") &&
                       note_of(t, flood.first).starts_with("агент не читает свой ввод");
            });
        },
        240s);
    EXPECT_LE(most_threads, 200) << "threads of the daemon while the answers piled up";
    ASSERT_TRUE(ended) << t.d.snapshot().dump();

    // Another session is served as before, and the daemon answers.
    ASSERT_TRUE(kivo_test::eventually([&] { return t.drained("app:OK"); }));
    t.input("app:OK", "still there?");
    EXPECT_TRUE(kivo_test::eventually([&] {
        const auto lines = t.record(steady).stdin_lines;
        return t.drained("app:OK") && !lines.empty() && lines.back().find("still there?") != std::string::npos;
    }));
    EXPECT_TRUE(t.d.healthy());
    EXPECT_LE(threads_of(daemon.pid()), 100);
    const auto out = daemon.stop();
    EXPECT_EQ(out.status, (kivo_core::util::ExitStatus{0, 0}));
    // Thousands of refusals are a few lines of the log: the first, then their counts.
    size_t refusal_lines = 0;
    for (size_t at = out.out.find("control request refused key=app:REF"); at != std::string::npos;
         at = out.out.find("control request refused key=app:REF", at + 1)) {
        ++refusal_lines;
    }
    EXPECT_GE(refusal_lines, 2u) << out.out.substr(0, 20000);
    EXPECT_LE(refusal_lines, 10u) << out.out.substr(0, 20000);
    EXPECT_NE(out.out.find("control request refused key=app:REF repeated="), std::string::npos);
    // Each flooder's end is said with its session and why.
    for (const auto& flood : floods) {
        EXPECT_NE(out.out.find("WARN kivo_core::orchestrator: демон убивает процесс сессии key=" +
                               flood.first + " why=\"агент не читает свой ввод"),
                  std::string::npos)
            << flood.first;
    }
}

// Inputs still queued when the agent's process ends are stored as not delivered and logged.
// An agent that prints system lines of subtypes the daemon does not know, a different one on
// every line, gets one WARN naming its session and then counts, not a line each; another
// session's lines are counted on their own.
TEST(MisbehavingAgent, UnknownSystemLinesAreSaidOncePerSessionThenCounted) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);
    constexpr int kLines = 200;
    for (const std::string key : {"app:DRIFT", "app:OTHER"}) {
        std::string script = "init s\n";
        for (int n = 0; n < kLines; ++n) {
            script += fmt::format(R"(out {{"subtype":"drift-{}-{}","type":"system"}})", key, n) + "\n";
        }
        t.spawn(key, script + "hang\n");
    }
    ASSERT_TRUE(kivo_test::eventually([&] {
        return t.stored("app:DRIFT").size() >= kLines && t.stored("app:OTHER").size() >= kLines;
    })) << t.d.snapshot().dump();
    const auto out = daemon.stop();
    std::vector<std::string> warned;
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("незнакомый system-subtype") != std::string::npos) warned.push_back(line);
    }
    for (const std::string key : {"app:DRIFT", "app:OTHER"}) {
        SCOPED_TRACE(key);
        const auto of_key = std::ranges::count_if(
            warned, [&](const std::string& l) { return l.find("key=" + key) != std::string::npos; });
        // The first, then its count at the end at the latest.
        EXPECT_GE(of_key, 1);
        EXPECT_LE(of_key, 3);
    }
    EXPECT_LE(warned.size(), 6u) << out.out.substr(0, 20000);
}

TEST(MisbehavingAgent, InputsQueuedWhenTheProcessEndsAreStoredAsNotDelivered) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);
    const fs::path dir = t.spawn("app:KIV-1", "init s-1\nread\nresult ready\nread\n" + wait_for_file("release") + "exit 0\n");
    // The first turn answered: "first" goes out at once and stays in flight.
    ASSERT_TRUE(kivo_test::eventually([&] { return t.drained("app:KIV-1") && t.record(dir).stdin_lines.size() == 1; }))
        << t.session("app:KIV-1").value_or(json()).dump() << " " << t.record(dir).stdin_lines.size();
    t.input("app:KIV-1", "first");
    ASSERT_TRUE(kivo_test::eventually([&] { return t.record(dir).stdin_lines.size() >= 2; }));
    t.input("app:KIV-1", "second");
    t.input("app:KIV-1", "third");
    ASSERT_TRUE(kivo_test::eventually([&] {
        auto s = t.session("app:KIV-1");
        if (!s) return false;
        std::vector<std::string> queued;
        for (const auto& q : (*s)["queued_inputs"]) queued.push_back(q["text"]);
        return queued == std::vector<std::string>{"second", "third"};
    }));
    release(dir);
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-1", "failed"); }));
    const auto out = daemon.stop();

    // The turns that waited are stored whole; the one the agent read and never answered is marked
    // by its row (or whole, when its row was not stored yet): each of the three once.
    std::vector<std::string> kept;
    size_t cut_marks = 0;
    for (const auto& e : of_kind(t.stored("app:KIV-1"), "input-undelivered")) {
        if (e.contains("text")) {
            kept.push_back(e.value("text", ""));
        } else if (e.contains("for_seq")) {
            ++cut_marks;
        }
    }
    if (std::erase(kept, "first") == 1) ++cut_marks;
    EXPECT_EQ(kept, (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(cut_marks, 1u);
    size_t logged = 0;
    for (size_t at = out.out.find("queued input not delivered"); at != std::string::npos;
         at = out.out.find("queued input not delivered", at + 1)) {
        ++logged;
    }
    // Each mark is warned of; repeats of one warning on one key are folded into a count.
    EXPECT_GE(logged, 2u) << out.out;
}

// A gate still waiting when its agent exits is closed as such, not as a deletion.
TEST(MisbehavingAgent, AGateOfAnAgentThatExitedIsClosedAsProcessEnded) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);
    const fs::path dir = t.spawn("app:KIV-1", "init s-1\nread\npermission-input p1 Bash {\"command\":\"rm -rf x\"}\n" +
                                                  wait_for_file("release") + "exit 1\n");
    ASSERT_TRUE(kivo_test::eventually([&] {
        json snap = t.d.snapshot();
        return snap.is_object() && snap["pending"].size() == 1;
    }));
    release(dir);
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-1", "failed"); }));
    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));
    // The request of the process that exited (a start the watchdog redid on a loaded machine
    // asks again, under an id of its own) is closed as such.
    const auto rows = gate_rows(t);
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(rows.back().tool_use_id.starts_with("app:KIV-1:p1")) << rows.back().tool_use_id;
    EXPECT_EQ(rows.back().input_json, R"({"command":"rm -rf x"})");
    EXPECT_EQ(rows.back().status, "denied");
    EXPECT_EQ(rows.back().message, "agent process ended");
    const auto resolved = of_kind(t.stored("app:KIV-1"), "gate-resolved");
    ASSERT_FALSE(resolved.empty());
    EXPECT_EQ(resolved.back()["message"], "agent process ended");
}

// Control bytes an agent prints reach the terminal escaped, its session id's newline included.
TEST(MisbehavingAgent, ControlBytesOfAnAgentAreEscapedInTheTranscript) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);
    t.spawn("app:KIV-1",
            R"(out {"session_id":"s-1\\nforged","subtype":"init","type":"system"})" "\n"
            "read\n"
            R"(out {"message":{"content":[{"text":"\\u001b]0;owned\\u0007\\u001b[31mred\\u0000\\tend","type":"text"}],"role":"assistant"},"type":"assistant"})" "\n"
            "result done\n");
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("app:KIV-1", "done"); }));
    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));

    const std::string log = session_log(t, "app:KIV-1");
    EXPECT_TRUE(log.starts_with("═══ session s-1\\nforged ═══\n")) << log;
    EXPECT_NE(log.find("assistant  \\x1b]0;owned\\x07\\x1b[31mred\\x00 end\n"), std::string::npos) << log;
    for (unsigned char c : log) {
        EXPECT_TRUE(c >= 0x20 || c == '\n' || c == '\t') << "raw control byte " << int(c);
        if (c < 0x20 && c != '\n' && c != '\t') break;
    }
}

}  // namespace
