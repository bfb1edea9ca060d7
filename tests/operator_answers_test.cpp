// What POST /ops tells the operator through the real binary when an operation can do nothing: a
// session operation for a key that has no session, and an answer to a permission request that
// was decided already (by the operator, the gate, the agent's end, a kill or a restart). Both
// used to read exactly like an operation that did something.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/daemon_process.h"
#include "tests/support/live_daemon.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo_test::LiveDaemon;
using nlohmann::json;

// The daemon's output on the test's error stream when the test failed while it ran.
struct LogOnFailure {
    explicit LogOnFailure(kivo_test::Running& daemon) : daemon(daemon) {}
    ~LogOnFailure() {
        if (::testing::Test::HasFailure() && daemon.thread.joinable()) std::cerr << daemon.stop().out;
    }
    kivo_test::Running& daemon;
};

// A script line asking permission for the Bash command `command` as `tool_use_id`.
std::string ask(std::string_view tool_use_id, std::string_view command) {
    return fmt::format(
        R"(out {{"request":{{"input":{{"command":"{}"}},"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"{}"}},"request_id":"r-{}","type":"control_request"}})",
        command, tool_use_id, tool_use_id) +
           "\n";
}

// A step that holds the agent until the test creates the file `release` in its directory.
constexpr std::string_view kHoldUntilReleased =
    "shell-wait until [ -f release ]; do sleep 0.02; done\n";

void release(const fs::path& dir) { std::ofstream(dir / "release") << "go"; }

std::optional<kivo_test::RawResponse> op(LiveDaemon& t, const json& body) {
    return t.d.post("/ops", body.dump());
}

std::optional<kivo_test::RawResponse> decide(LiveDaemon& t, std::string_view tool_use_id,
                                             std::string_view kind) {
    json decision = {{"kind", kind}};
    if (kind == "deny") decision["message"] = "no";
    return op(t, {{"type", "resolve_gate"}, {"tool_use_id", tool_use_id}, {"decision", decision}});
}

bool pending_has(LiveDaemon& t, std::string_view tool_use_id) {
    const json snap = t.d.snapshot();
    if (!snap.is_object()) return false;
    for (const auto& p : snap["pending"]) {
        if (p.value("request_id", "") == tool_use_id) return true;
    }
    return false;
}

// "status" of the gate row of `tool_use_id`, empty without one.
std::string gate_status(LiveDaemon& t, std::string_view tool_use_id) {
    auto conn = t.open_db();
    if (!conn) return {};
    auto stmt = kivo_core::store::prepare_bound(
        *conn, "SELECT status FROM gates WHERE tool_use_id = ?1", std::string(tool_use_id));
    if (!stmt || !stmt->step().value_or(false)) return {};
    return stmt->column_text(0).value_or("");
}

// Every session operation of POST /ops for a key that never had a session, or whose session was
// deleted, answers 404 and does nothing; set_mode (a setting that a later session of the key,
// or of keys under it, takes up) and hook_signal (an outside signal, stored for any key) keep
// their 202. A live or ended session's key keeps its 202, and so does a key whose spawn was
// accepted a moment ago: the orchestrator, which owns the sessions, answers behind that spawn.
TEST(SessionOps, AKeyWithoutASessionIs404AndEveryOtherKeyKeepsItsAnswer) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);

    const std::vector<json> session_ops = {
        {{"type", "input"}, {"text", "hello"}},
        {{"type", "dequeue_input"}, {"id", 1}},
        {{"type", "set_presence"}},
        {{"type", "stop_session"}},
        {{"type", "interrupt"}},
        {{"type", "set_permission_mode"}, {"mode", "plan"}},
        {{"type", "set_effort"}, {"level", "high"}},
        {{"type", "set_model"}, {"model", "opus"}},
        {{"type", "kill_session"}},
        {{"type", "delete_session"}},
        {{"type", "kill_bg_shell"}, {"tool_use_id", "bg-1"}},
    };
    auto no_session = [](const std::string& name, const std::string& key) {
        return json({{"accepted", false},
                     {"code", "no_such_session"},
                     {"error", fmt::format("{}: there is no session {} — nothing done", name, key)}})
            .dump();
    };
    for (json body : session_ops) {
        const std::string name = body["type"];
        body["key"] = "nobody";
        const auto r = op(t, body);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->status, 404u) << name << " " << r->body;
        EXPECT_EQ(r->body, no_session(name, "nobody"));
    }
    for (const json& body : {json{{"type", "set_mode"}, {"key", "nobody"}, {"mode", "all"}},
                             json{{"type", "hook_signal"}, {"key", "nobody"}, {"gen", 1}, {"env", json::object()}}}) {
        const auto r = op(t, body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202u) << body.dump() << " " << r->body;
    }

    // Input right behind its session's spawn, before any snapshot shows the session.
    const fs::path live_dir = t.spawn("live", "init s-1\nserve\n");
    {
        const auto r = op(t, {{"type", "input"}, {"key", "live"}, {"text", "right behind"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202u) << r->body;
        EXPECT_EQ(r->body, R"({"accepted":true})");
    }
    EXPECT_TRUE(kivo_test::eventually([&] {
        for (const auto& line : t.record(live_dir).stdin_lines) {
            if (line.find("right behind") != std::string::npos) return true;
        }
        return false;
    })) << t.d.snapshot().dump();

    // An ended session still has its key: its operations keep their answer.
    t.spawn("ended", "init s-2\nexit 0\n");
    ASSERT_TRUE(kivo_test::eventually([&] {
        return t.in_state("ended", "done") || t.in_state("ended", "failed");
    })) << t.d.snapshot().dump();
    for (const char* type : {"set_presence", "stop_session", "kill_session"}) {
        const auto r = op(t, {{"type", type}, {"key", "ended"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202u) << type << " " << r->body;
    }
    {
        const auto r = op(t, {{"type", "delete_session"}, {"key", "ended"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202u) << r->body;
    }
    ASSERT_TRUE(kivo_test::eventually([&] { return !t.session("ended"); }));
    {
        const auto r = op(t, {{"type", "stop_session"}, {"key", "ended"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404u) << r->body;
        EXPECT_EQ(r->body, no_session("stop_session", "ended"));
    }

    const auto out = daemon.stop();
    EXPECT_NE(out.out.find("WARN kivo_daemon::routes: ops: сессии с таким ключом нет — операция не "
                           "выполнена key=nobody op=stop_session"),
              std::string::npos)
        << out.out;
}

// A session that has ended (done or failed) keeps its key while the daemon runs: its operations
// answer 202 (a setting change 409, as no process of it takes one), though its agent is gone: an input is kept queued for the key's next task, and
// marked in its feed as not delivered only once it is lost (here: the daemon stops). The daemon
// does not keep ended sessions across its restart: there the key answers 404 as one never
// spawned.
TEST(SessionOps, AnEndedSessionsKeyAnswers202UntilTheDaemonRestarts) {
    LiveDaemon t;
    {
        kivo_test::Running first(t.d);
        ASSERT_TRUE(first.up);
        LogOnFailure on_failure(first);
        t.spawn("done", "init s-1\nread\nresult ok\nexit 0\n");
        t.spawn("failed", "init s-2\nexit 3\n");
        ASSERT_TRUE(kivo_test::eventually([&] {
            return t.in_state("done", "done") && t.in_state("failed", "failed");
        })) << t.d.snapshot().dump();
        for (const char* key : {"done", "failed"}) {
            SCOPED_TRACE(key);
            const auto r = op(t, {{"type", "input"}, {"key", key}, {"text", "anyone there?"}});
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 202u) << r->body;
            EXPECT_TRUE(kivo_test::eventually([&] {
                auto s = t.session(key);
                return s && s->value("queued_inputs", json::array()).size() == 1 &&
                       (*s)["queued_inputs"][0]["text"] == "anyone there?";
            })) << t.d.snapshot().dump();
            for (const char* type : {"interrupt", "set_model", "stop_session", "kill_session"}) {
                json body = {{"type", type}, {"key", key}};
                if (std::string_view(type) == "set_model") body["model"] = "opus";
                const auto answered = op(t, body);
                ASSERT_TRUE(answered);
                // A setting no process of it will ever take is refused, saying so.
                const bool setting = std::string_view(type) == "set_model";
                EXPECT_EQ(answered->status, setting ? 409u : 202u) << type << " " << answered->body;
                if (setting) {
                    EXPECT_NE(answered->body.find(R"("code":"session_ended")"), std::string::npos)
                        << answered->body;
                }
            }
        }
        EXPECT_EQ(first.stop().status, (kivo_core::util::ExitStatus{0, 0}));
        for (const char* key : {"done", "failed"}) {
            SCOPED_TRACE(key);
            int marks = 0;
            for (const json& e : t.stored(key)) {
                if (e.value("kind", "") == "input-undelivered" && e.value("text", "") == "anyone there?") {
                    EXPECT_EQ(e.value("reason", ""), "демон остановлен");
                    ++marks;
                }
            }
            EXPECT_EQ(marks, 1);
        }
    }
    kivo_test::Running second(t.d);
    ASSERT_TRUE(second.up);
    LogOnFailure on_failure(second);
    for (const char* key : {"done", "failed"}) {
        const auto r = op(t, {{"type", "stop_session"}, {"key", key}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404u) << key << " " << r->body;
    }
    EXPECT_EQ(second.stop().status, (kivo_core::util::ExitStatus{0, 0}));
}

// What the agent cannot take is refused before anything is done, naming what it can: a
// setting's value, a background shell the session does not have, a spawn without an absolute
// directory (the agent would run in the daemon's own) or without a key. A live session goes on
// as it was.
TEST(SessionOps, ValuesTheAgentCannotTakeAreRefusedWithWhatItCan) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);
    t.spawn("live", "init s-1\nserve\n");
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("live", "idle"); }))
        << t.d.snapshot().dump();
    const uint64_t gen = (*t.session("live"))["gen"].get<uint64_t>();

    struct Case {
        json body;
        unsigned status;
        std::string code;
        std::string error;
    };
    const Case cases[] = {
        {{{"type", "set_effort"}, {"key", "live"}, {"level", "ultra"}}, 422, "invalid_value",
         "set_effort: unknown effort ultra (allowed: low|medium|high|xhigh|max|ultracode) — "
         "nothing done"},
        {{{"type", "set_permission_mode"}, {"key", "live"}, {"mode", "yolo"}}, 422, "invalid_value",
         "set_permission_mode: unknown permission mode yolo (allowed: "
         "default|acceptEdits|bypassPermissions|plan) — nothing done"},
        {{{"type", "set_model"}, {"key", "live"}, {"model", "gpt-5"}}, 422, "invalid_value",
         "set_model: unknown model gpt-5 (allowed: opus|sonnet|haiku|fable or their wire-id) — "
         "nothing done"},
        {{{"type", "kill_bg_shell"}, {"key", "live"}, {"tool_use_id", "bg-9"}}, 404,
         "no_such_shell", "kill_bg_shell: session live has no background shell bg-9 — nothing done"},
        {{{"type", "spawn_session"}, {"key", "nowhere"}, {"repo", "app"}, {"issue", ""},
          {"dir", ""}, {"prompt", "go"}},
         422, "invalid_value", "spawn_session: dir \"\" is not an absolute path — nothing done"},
        {{{"type", "spawn_session"}, {"key", "nowhere"}, {"repo", "app"}, {"issue", ""},
          {"dir", "relative/dir"}, {"prompt", "go"}},
         422, "invalid_value",
         "spawn_session: dir \"relative/dir\" is not an absolute path — nothing done"},
        {{{"type", "spawn_session"}, {"key", ""}, {"repo", "app"}, {"issue", ""},
          {"dir", t.d.home.path()}, {"prompt", "go"}},
         422, "invalid_value", "spawn_session: the key is empty — nothing done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const auto r = op(t, c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_EQ(r->body,
                  json({{"accepted", false}, {"code", c.code}, {"error", c.error}}).dump());
    }
    // Nothing was started, and the live session's process is the one it had.
    const json snap = t.d.snapshot();
    ASSERT_EQ(snap["sessions"].size(), 1u) << snap.dump();
    EXPECT_EQ(snap["sessions"][0]["gen"], gen);
    EXPECT_EQ(snap["sessions"][0]["watchdog"], "");
    EXPECT_EQ(t.count("SELECT count(*) FROM daemon_work WHERE key <> 'live'"), 0);
}

// At most five sessions are live, idle ones included: a sixth waits, and its note names the
// limit and the sessions that hold the slots, until one of them is stopped.
TEST(SessionOps, ASessionWaitingForAStartSlotSaysWhichSessionsHoldThem) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);
    for (const char* key : {"s1", "s2", "s3", "s4", "s5"}) t.spawn(key, "init s\nserve\n");
    ASSERT_TRUE(kivo_test::eventually([&] {
        return t.in_state("s1", "idle") && t.in_state("s2", "idle") && t.in_state("s3", "idle") &&
               t.in_state("s4", "idle") && t.in_state("s5", "idle");
    })) << t.d.snapshot().dump();

    t.spawn("s6", "init s\nserve\n");
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("s6", "queued"); }))
        << t.d.snapshot().dump();
    EXPECT_EQ((*t.session("s6"))["watchdog"],
              "ждёт слот: живых сессий 5 из 5 (s1, s2, s3, s4, s5) — остановите одну");

    const auto stopped = op(t, {{"type", "stop_session"}, {"key", "s3"}});
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 202u) << stopped->body;
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("s6", "idle"); }))
        << t.d.snapshot().dump();
    EXPECT_EQ((*t.session("s6"))["watchdog"], "");
}

// A hook that does not know which process of its session it reports for leaves `gen` out: the
// signal is taken, and stands for the session's process of the moment; one that names another
// process than the session's current one is taken too, and changes nothing.
TEST(SessionOps, AHookSignalWithoutAGenerationIsForTheSessionsCurrentProcess) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);
    t.spawn("live", "init s-1\nserve\n");
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("live", "idle"); }))
        << t.d.snapshot().dump();
    const uint64_t gen = (*t.session("live"))["gen"].get<uint64_t>();
    const json waits = {{"hook_event_name", "Notification"}, {"message", "waiting"}};

    const auto stale = op(t, {{"type", "hook_signal"}, {"key", "live"}, {"gen", gen + 1}, {"env", waits}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 202u) << stale->body;
    const auto r = op(t, {{"type", "hook_signal"}, {"key", "live"}, {"env", waits}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202u) << r->body;
    EXPECT_EQ(r->body, R"({"accepted":true})");
    EXPECT_TRUE(kivo_test::eventually([&] {
        auto s = t.session("live");
        return s && (*s)["needs_input"] == true;
    })) << t.d.snapshot().dump();
    // The one signal stored is the one without a generation.
    std::vector<json> hooks;
    for (const json& e : t.stored("live")) {
        if (e.value("kind", "") == "hook") hooks.push_back(e);
    }
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0]["signal"], "needs_input");
}

// The already-decided answer to `id`, decided as `decision` by `by` (`how` in the note), with the
// denial's `message`.
std::string already_decided(std::string_view id, std::string_view by, std::string_view decision,
                            std::optional<std::string_view> message, std::string_view how) {
    json body = {{"accepted", false},
                 {"already_decided", true},
                 {"decided_by", by},
                 {"decision", decision},
                 {"note", fmt::format("resolve_gate: {} was already {} {} — this answer decided "
                                      "nothing",
                                      id, decision == "allow" ? "allowed" : "denied", how)}};
    if (message) body["message"] = *message;
    return body.dump();
}

// An answer to a permission request that was decided already keeps its 2xx, and its body says
// that it decided nothing, how the request was decided and by what: the operator's earlier
// answer, the gate on its own, the end of the agent's process, the operator's kill. The first
// answer to a request still waiting is the one accepted.
TEST(ResolveGate, AnAnswerToARequestAlreadyDecidedSaysHowAndDecidesNothing) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);

    const fs::path twice = t.spawn("twice", "init s-1\nread\n" + ask("tu-twice", "rm -rf build") + "read\nhang\n");
    const fs::path ended = t.spawn("ended", "init s-2\nread\n" + ask("tu-ended", "rm -rf build") +
                                                std::string(kHoldUntilReleased) + "exit 0\n");
    t.spawn("killed", "init s-3\nread\n" + ask("tu-killed", "rm -rf build") + "hang\n");
    // A Bash command of a session without settings is allowed by the gate on its own.
    t.spawn("auto", "init s-4\nread\n" + ask("tu-auto", "ls") + "read\nhang\n");
    ASSERT_TRUE(kivo_test::eventually([&] {
        return pending_has(t, "tu-twice") && pending_has(t, "tu-ended") &&
               pending_has(t, "tu-killed") && gate_status(t, "tu-auto") == "allowed";
    })) << t.d.snapshot().dump();

    {
        const auto r = decide(t, "tu-twice", "allow");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202u);
        EXPECT_EQ(r->body, R"({"accepted":true})");
    }
    ASSERT_TRUE(kivo_test::eventually([&] { return t.record(twice).stdin_lines.size() >= 2; }));
    release(ended);
    {
        const auto r = op(t, {{"type", "kill_session"}, {"key", "killed"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202u) << r->body;
    }
    ASSERT_TRUE(kivo_test::eventually([&] {
        return gate_status(t, "tu-ended") == "denied" && gate_status(t, "tu-killed") == "denied";
    })) << t.d.snapshot().dump();

    struct Case {
        std::string id;
        std::string kind;
        std::string body;
    };
    const Case cases[] = {
        {"tu-twice", "deny", already_decided("tu-twice", "operator", "allow", std::nullopt, "by the operator")},
        {"tu-auto", "deny",
         already_decided("tu-auto", "auto", "allow", std::nullopt,
                 "by the gate on its own (the session's autonomy mode, or a goal session's "
                 "automatic answer)")},
        {"tu-ended", "allow",
         already_decided("tu-ended", "process_ended", "deny", "agent process ended",
                 "when the agent's process ended")},
        {"tu-killed", "allow",
         already_decided("tu-killed", "killed", "deny", "session killed", "when the session was killed")},
    };
    for (const Case& c : cases) {
        const auto r = decide(t, c.id, c.kind);
        ASSERT_TRUE(r) << c.id;
        EXPECT_EQ(r->status, 202u) << c.id;
        EXPECT_EQ(r->body, c.body) << c.id;
    }
    // Nothing reached the agents that were asked: the one still running has its one answer.
    EXPECT_EQ(t.record(twice).stdin_lines.size(), 2u);
    EXPECT_EQ(json::parse(t.record(twice).stdin_lines[1])["response"]["response"]["behavior"],
              "allow");
    EXPECT_EQ(gate_status(t, "tu-twice"), "allowed");
    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));
}

// A request closed by what the operator did to its session says what closed it: a stop, a new
// spawn of the key, a model change that restarted the agent (whose own answer named the request
// it denied).
TEST(ResolveGate, ARequestClosedByTheOperatorsActSaysWhichAct) {
    LiveDaemon t;
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    LogOnFailure on_failure(daemon);
    t.spawn("stopped", "init s-5\nread\n" + ask("tu-stopped", "rm -rf build") + "read-eof\nexit 0\n");
    t.spawn("replaced", "init s-6\nread\n" + ask("tu-replaced", "rm -rf build") + "hang\n");
    const fs::path respawned =
        t.spawn("respawned", "init s-7\nread\n" + ask("tu-respawned", "rm -rf build") + "hang\n");
    ASSERT_TRUE(kivo_test::eventually([&] {
        return pending_has(t, "tu-stopped") && pending_has(t, "tu-replaced") &&
               pending_has(t, "tu-respawned");
    })) << t.d.snapshot().dump();

    {
        const auto r = op(t, {{"type", "stop_session"}, {"key", "stopped"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202u) << r->body;
    }
    t.spawn("replaced", "init s-8\nhang\n");
    {
        // The agent resumed with the new model asks nothing.
        std::ofstream(respawned / "agent.script", std::ios::trunc) << "init s-7\nhang\n";
        const auto r = op(t, {{"type", "set_model"}, {"key", "respawned"}, {"model", "opus"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202u);
        // The change cost the agent the request it waited on: its answer says so.
        EXPECT_EQ(r->body,
                  json({{"accepted", true},
                        {"denied_requests", {"tu-respawned"}},
                        {"note", "set_model: the agent was restarted with the new setting, which "
                                 "denied the permission request tu-respawned it waited on "
                                 "(decided_by \"respawn\")"}})
                      .dump());
    }
    ASSERT_TRUE(kivo_test::eventually([&] {
        return gate_status(t, "tu-stopped") == "denied" &&
               gate_status(t, "tu-replaced") == "denied" &&
               gate_status(t, "tu-respawned") == "denied";
    })) << t.d.snapshot().dump();

    const std::pair<std::string, std::string> cases[] = {
        {"tu-stopped", already_decided("tu-stopped", "stopped", "deny", "session stopped",
                                       "when the session was stopped")},
        {"tu-replaced",
         already_decided("tu-replaced", "replaced", "deny",
                         "session replaced by a new start under its key",
                         "when a new session was started under its key")},
        {"tu-respawned",
         already_decided("tu-respawned", "respawn", "deny", "session restarted with new settings",
                         "when the session was restarted with new settings")},
    };
    for (const auto& [id, body] : cases) {
        const auto r = decide(t, id, "allow");
        ASSERT_TRUE(r) << id;
        EXPECT_EQ(r->status, 202u) << id;
        EXPECT_EQ(r->body, body) << id;
    }
    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));
}

// The request a restart cut off was denied by that restart (its agent was gone with the daemon):
// an answer to it afterwards says so, across a kill -9 of the daemon as across a SIGTERM.
TEST(ResolveGate, AnAnswerToARequestTheRestartCutOffSaysTheRestartDeniedIt) {
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        LiveDaemon t;
        fs::path dir;
        {
            kivo_test::Running first(t.d);
            ASSERT_TRUE(first.up);
            dir = t.spawn("cut", "init s-1\nread\n" + ask("tu-cut", "rm -rf build") + "hang\n");
            ASSERT_TRUE(kivo_test::eventually([&] { return pending_has(t, "tu-cut"); }))
                << t.d.snapshot().dump();
            if (signal == SIGKILL) {
                first.kill();
            } else {
                first.stop();
            }
        }
        // The agent the next start resumes asks nothing.
        std::ofstream(dir / "agent.script", std::ios::trunc) << "init s-1\nhang\n";
        kivo_test::Running second(t.d);
        ASSERT_TRUE(second.up);
        LogOnFailure on_failure(second);
        const auto r = decide(t, "tu-cut", "allow");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202u);
        EXPECT_EQ(r->body,
                  json({{"accepted", false},
                        {"already_decided", true},
                        {"decided_by", "restart"},
                        {"decision", "deny"},
                        {"message", "expired: kivo restarted"},
                        {"note", "resolve_gate: tu-cut was already denied when the daemon "
                                 "restarted — this answer decided nothing"}})
                      .dump());
        EXPECT_EQ(gate_status(t, "tu-cut"), "denied");
        EXPECT_EQ(second.stop().status, (kivo_core::util::ExitStatus{0, 0}));
    }
}

}  // namespace
