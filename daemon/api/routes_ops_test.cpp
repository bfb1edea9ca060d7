/*
 * Drives POST /ops, POST /arm and POST /killswitch over real HTTP and checks each outcome from up
 * to four sides: the reply, the operations that come out of the ops channel, the database rows and
 * the log. A test first sets the scene (a published snapshot, stored rows, a trigger that makes a
 * write fail), then posts. Requests the handler answers by itself go through post(); those that
 * block on the orchestrator's word go through post_answered(), or are taken from the channel by
 * hand when the test wants the operation dropped unanswered. drain() then shows what was sent and
 * empties the record, so the next check starts from nothing.
 */
#include "daemon/api/routes_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/store/gate_store.h"
#include "daemon/api/routes.h"
#include "daemon/goal/notify.h"
#include "tests/support/db_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_group.h"
#include "tests/support/raw_http.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace kivo_daemon::routes {
namespace {

namespace orch = kivo_core::orchestrator;
using OrchOp = orch::OrchestratorOp;
using kivo_test::exec_sql;
using kivo_test::query_text;
using testing::ElementsAre;
using testing::HasSubstr;

// The daemon as start-up builds it over a real database file, served on a loopback port; the
// test stands in for the orchestrator task, holding the receiving end of its ops channel.
class OpsApi : public testing::Test {
  protected:
    // The steps depend on each other: the run store and the control share the database handle, the
    // channel ends come out of the control, and the router is built from the finished control.
    // ASSERT_TRUE ends SetUp at the first failure, before an empty result is dereferenced.
    void SetUp() override {
        // Cleared before the control exists, so that settings in the shell running the tests
        // cannot change a result. KIVO_NOTIFY_CMD matters most: the kill switch tests set it to a
        // command that writes a file, and in the other tests no command of the developer's may
        // run.
        env_.set("KIVO_LINEAR_API_KEY", std::nullopt)
            .set("LINEAR_API_KEY", std::nullopt)
            .set("KIVO_NOTIFY_CMD", std::nullopt);
        auto db = kivo_core::store::SqliteGateStore::open(dir_ / "core.db");
        ASSERT_TRUE(db) << db.error().text();
        db_.emplace(*db);
        auto runs = kivo_core::store::RunStore::create(*db_);
        ASSERT_TRUE(runs) << runs.error().text();
        // The lookup passed in answers nullopt for every name, so whatever create() asks it for
        // reads as unset.
        auto control = DaemonControl::create(
            *db_, *runs, [](const char*) { return std::optional<std::string>(); });
        ASSERT_TRUE(control) << control.error().text();
        control_.emplace(std::move(*control));
        // Taking the start bundle puts the test in the orchestrator's place. ops_rx_ has to stay
        // alive for operations to be accepted; once it is gone, requests answer 503 "orchestrator
        // stopped".
        auto start = control_->take_orchestrator_start();
        ASSERT_TRUE(start);
        ops_rx_.emplace(std::move(start->ops_rx));
        snapshots_.emplace(std::move(start->snapshots));
        shutdown_ = control_->shutdown_watch();
        server_.emplace(build_router(*control_));
    }

    // Content-Type is sent only along with a body, so the bodiless /arm and /killswitch requests
    // carry none. When the exchange itself fails, the test is marked failed and an empty response
    // comes back, which lets the caller's later checks run without a null dereference.
    kivo_test::RawResponse post(std::string_view target, std::string_view body = {}) {
        std::vector<std::pair<std::string, std::string>> fields;
        if (!body.empty()) fields.emplace_back("Content-Type", "application/json");
        auto r = kivo_test::raw_request(
            server_->port(),
            kivo_test::http_request(server_->port(), "POST", target, body, fields));
        EXPECT_TRUE(r);
        return r ? *r : kivo_test::RawResponse{};
    }

    // Asks the running daemon instead of the table, because a disarm may exist in memory alone. A
    // failed request also reads as not armed.
    bool healthz_armed() {
        auto r = kivo_test::raw_request(
            server_->port(), kivo_test::http_request(server_->port(), "GET", "/healthz"));
        return r && r->body.find(R"("armed":true)") != std::string::npos;
    }

    // POSTs `body` to /ops while standing in for the orchestrator's answers to the handler: a
    // question about a key is answered from `sessions`, a decision as `decides`. The operations
    // are kept for drain(), the questions are not.
    kivo_test::RawResponse post_answered(std::string_view body, std::set<std::string> sessions,
                                         bool decides = true) {
        // The request needs its own thread, since the handler blocks until its operation is
        // answered. The answering loop stays on the test's thread, so the answer fields below are
        // written and read by one thread and need no lock. `body` is a view, which is fine here
        // because reply.get() is reached before the caller's string can go away.
        auto reply = std::async(std::launch::async, [this, body] { return post("/ops", body); });
        while (reply.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            // Takes at most one operation per pass without blocking, so the loop notices a
            // finished reply within about 5 ms even when nothing was sent. An operation that
            // arrives after the last pass stays in the channel, where drain() finds it.
            auto op = ops_rx_->recv({}, kivo_core::util::no_wait);
            if (!op) continue;
            // The `continue` keeps the question out of kept_, so tests that count operations see
            // just the real ones. The handler asks this only for a key the snapshot lacks, which
            // is why callers that published their key pass an empty set.
            if (auto* asked = std::get_if<orch::HasSessionOp>(&*op)) {
                asked->has.send(sessions.contains(asked->key));
                continue;
            }
            if (auto* decision = std::get_if<orch::ResolveGateOp>(&*op)) {
                decision->decided.send(decides);
            }
            if (auto* input = std::get_if<orch::InputOp>(&*op)) input->kept.send(input_kept);
            // The `requires` test picks out every operation type with a `settled` member at
            // compile time and skips the others. A new operation with such a member is answered
            // without a change here.
            std::visit(
                [&](auto& o) {
                    if constexpr (requires { o.settled; }) o.settled.send(true);
                },
                *op);
            if (auto* dequeue = std::get_if<orch::DequeueInputOp>(&*op)) {
                dequeue->answer.send(dequeued);
            }
            if (auto* kill = std::get_if<orch::KillBgShellOp>(&*op)) kill->found.send(shell_found);
            // The same selection by member, for operations that report an `outcome`. With the
            // fields at their defaults this says that no request was denied and that the setting
            // was applied.
            std::visit(
                [&](auto& o) {
                    if constexpr (requires { o.outcome; }) {
                        o.outcome.send({.denied = denied_requests, .not_applied = setting_not_applied});
                    }
                },
                *op);
            // Moved only after all answers are sent, because the pointers taken above point into
            // *op.
            kept_.push_back(std::move(*op));
        }
        return reply.get();
    }

    // What the orchestrator answers a dequeue_input with.
    orch::DequeueOutcome dequeued{.taken = true};

    // Shows `keys` as the orchestrator's sessions, each in `state`.
    void publish_sessions(std::initializer_list<const char*> keys,
                          orch::SessionState state = orch::SessionState::idle) {
        // The snapshot is filled completely before it is sent, and it replaces the previous one as
        // a whole: keys published earlier and not listed again are no longer shown.
        auto snapshot = std::make_shared<orch::OrchestratorSnapshot>();
        for (const char* key : keys) {
            orch::SessionSnapshot s;
            s.key = key;
            s.state = state;
            snapshot->sessions.push_back(std::move(s));
        }
        snapshots_->send(std::move(snapshot));
    }

    // Everything the orchestrator would have received so far.
    std::vector<OrchOp> drain() {
        // The exchange leaves kept_ empty, so two calls in a row never report an operation twice.
        // Operations already answered come first, then those still in the channel, which keeps the
        // order of arrival.
        std::vector<OrchOp> out = std::exchange(kept_, {});
        // After end_orchestrator() there is no channel to read, but operations kept earlier are
        // still returned.
        if (!ops_rx_) return out;
        while (auto op = ops_rx_->recv({}, kivo_core::util::no_wait)) out.push_back(std::move(*op));
        return out;
    }

    // The orchestrator task ends: its receiver goes away.
    void end_orchestrator() { ops_rx_.reset(); }

    // Reads the stored row directly, so a test sees what was written whatever the reply claimed.
    std::string work(std::string_view key, std::string_view column) {
        return query_text(*db_, "SELECT " + std::string(column) +
                                    " FROM daemon_work WHERE key = '" + std::string(key) + "'");
    }
    // The stored half of the armed state. It can differ from healthz_armed(): after an in-memory
    // disarm the row still says "1" while the daemon reports itself disarmed.
    std::string armed_row() {
        return query_text(*db_, "SELECT value FROM daemon_meta WHERE key = 'armed'");
    }

    // Members are destroyed in reverse order, so their order here matters. The server goes before
    // the control its router was built from, the database handle before the directory holding its
    // file, and env_ last, after everything that might read a variable.
    kivo_test::ScopedEnv env_;
    kivo_test::TempDir dir_;
    // This and several members below are optional because they can only be filled in SetUp, where
    // a failed creation can stop the test. ops_rx_ is also emptied on purpose, to play an
    // orchestrator that has ended.
    std::optional<kivo_core::store::DbHandle> db_;
    std::optional<DaemonControl> control_;
    std::optional<OpReceiver> ops_rx_;
    std::optional<orch::SnapshotSender> snapshots_;
    // Turns true when the process is asked to shut down. That is separate from a ShutdownOp, which
    // stops just the orchestrator, so tests check the two apart.
    kivo_core::util::WatchReceiver<bool> shutdown_;
    std::optional<kivo_test::TestServer> server_;
    // Operations post_answered has taken and answered, held until the next drain().
    std::vector<OrchOp> kept_;
    // What post_answered's orchestrator answers a kill_bg_shell and a setting change.
    bool shell_found = true;
    // What the orchestrator answers an input with: false when the key has no session by then.
    bool input_kept = true;
    // Request ids reported as denied by the restart a setting change caused. Like the other answer
    // fields it keeps its value from one request to the next, so a test must clear it before a
    // case that should not see it.
    std::vector<std::string> denied_requests;
    // Unset means the change was applied. Otherwise the text completes the sentence in the reply:
    // "has ended" gives "session k has ended — nothing changed".
    std::optional<std::string> setting_not_applied;
};

// What a spawn with only its required fields should launch as: every optional setting is absent,
// and "stdio" is the prompt tool used when the request names none.
kivo_core::store::SessionSpec spec(std::string key, std::string dir, std::string prompt) {
    return {.key = std::move(key),
            .dir = std::move(dir),
            .prompt = std::move(prompt),
            .permission_prompt_tool = "stdio",
            .mcp_config = std::nullopt,
            .permission_mode = std::nullopt,
            .effort = std::nullopt,
            .model = std::nullopt,
            .fallback_model = std::nullopt,
            .resume_session_id = std::nullopt,
            .extra_args = {}};
}

TEST_F(OpsApi, EveryOperationReachesTheOrchestratorInItsOwnForm) {
    // The permission request the decisions below answer.
    ASSERT_TRUE(kivo_core::store::SqliteGateStore(*db_).insert(
        {.session_key = "k",
         .tool_use_id = "t1",
         .tool_name = "Bash",
         .action_class = "exec",
         .input = {}}));
    // Expected launch for the request that sets every optional field. Its permission mode is
    // "plan" although the request says " plan ": a spawn's mode is trimmed on the way to the
    // orchestrator.
    auto full = spec("k", "/r", "go");
    full.permission_prompt_tool = "mcp__gate";
    full.mcp_config = "{}";
    full.permission_mode = "plan";
    full.effort = "high";
    full.model = "opus";
    full.fallback_model = "sonnet";
    full.resume_session_id = "s-1";
    full.extra_args = {"--a", "b"};
    struct Case {
        std::string body;
        OrchOp want;
    };
    const Case cases[] = {
        {R"({"type":"spawn_session","key":"k","repo":"app","issue":"KIV-1","dir":"/r","prompt":"go"})",
         orch::SpawnOp{.spec = spec("k", "/r", "go"), .repo = "app", .issue = "KIV-1"}},
        {R"({"type":"spawn_session","key":"k","repo":"","issue":"","dir":"/r","prompt":"go",
             "permission_mode":" plan ","effort":"high","model":"opus","fallback_model":"sonnet",
             "resume_session_id":"s-1","extra_args":["--a","b"],
             "permission_prompt_tool":"mcp__gate","mcp_config":"{}"})",
         orch::SpawnOp{.spec = full, .repo = "", .issue = ""}},
        {R"({"type":"input","key":"k","text":"hi","images":[{"media_type":"image/png","data":"QQ=="}]})",
         orch::InputOp{.key = "k", .text = "hi", .images = {{"image/png", "QQ=="}}}},
        {R"({"type":"dequeue_input","key":"k","id":7})", orch::DequeueInputOp{"k", 7}},
        {R"({"type":"resolve_gate","tool_use_id":"t1","decision":{"kind":"allow"}})",
         orch::ResolveGateOp{"t1", kivo_core::gate::Allow{}}},
        {R"({"type":"resolve_gate","tool_use_id":"t1","decision":{"kind":"allow_with","updated_input":{"x":1}}})",
         orch::ResolveGateOp{"t1", kivo_core::gate::AllowWith{nlohmann::json{{"x", 1}}}}},
        {R"({"type":"resolve_gate","tool_use_id":"t1","decision":{"kind":"deny","message":"no"}})",
         orch::ResolveGateOp{"t1", kivo_core::gate::Deny{"no"}}},
        {R"({"type":"set_mode","key":"k","mode":"all"})",
         orch::SetModeOp{"k", kivo_core::gate::Autonomy::all}},
        {R"({"type":"set_presence","key":"k"})", orch::SetPresenceOp{"k"}},
        {R"({"type":"stop_session","key":"k"})", orch::StopSessionOp{"k"}},
        {R"({"type":"interrupt","key":"k"})", orch::InterruptOp{"k"}},
        // Passed as given: the agent's own reading of it takes the white space away.
        {R"({"type":"set_permission_mode","key":"k","mode":" plan "})",
         orch::SetPermissionModeOp{"k", " plan "}},
        {R"({"type":"set_effort","key":"k","level":"max"})", orch::SetEffortOp{"k", "max"}},
        {R"({"type":"set_model","key":"k","model":"opus"})", orch::SetModelOp{"k", "opus"}},
        {R"({"type":"kill_session","key":"k"})", orch::KillSessionOp{"k", std::nullopt}},
        {R"({"type":"delete_session","key":"k"})", orch::DeleteSessionOp{"k"}},
        {R"({"type":"kill_bg_shell","key":"k","tool_use_id":"t2"})",
         orch::KillBgShellOp{"k", "t2"}},
        {R"({"type":"hook_signal","key":"k","gen":3,"env":{"hook_event_name":"Stop"}})",
         orch::HookSignalOp{"k", 3, nlohmann::json{{"hook_event_name", "Stop"}}}},
        {R"({"type":"shutdown"})", orch::ShutdownOp{}},
    };
    // The operations on one session are for a session the orchestrator has.
    publish_sessions({"k"});
    // The empty set is enough, since "k" is in the snapshot and no question about it is asked. If
    // one were asked, it would be answered with "no session" and the 202 below would fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = post_answered(c.body, {});
        EXPECT_EQ(r.status, 202u);
        EXPECT_EQ(r.body, R"({"accepted":true})");
        auto got = drain();
        // Asserted and not just expected, because got[0] is read next. Exactly one also rules out
        // an operation that is sent twice.
        ASSERT_EQ(got.size(), 1u);
        // Equality already covers the kind of operation; comparing the index first makes a failure
        // show whether the kind or just the contents went wrong.
        EXPECT_EQ(got[0].index(), c.want.index());
        EXPECT_TRUE(got[0] == c.want);
    }
}

// dequeue_input answers what the orchestrator did: 202 only for a turn it took back; a turn
// handed to the agent already, one told as never delivered, or one never queued is refused with
// where it went.
TEST_F(OpsApi, DequeueInputAnswersWhetherTheTurnWasTakenBack) {
    // With "k" shown, the handler goes straight to the dequeue without first asking whether the
    // session exists.
    publish_sessions({"k"});
    // The four outcomes differ in their fields: taken gives 202; a row with `handed` means the
    // agent has the turn; a row without it means the turn was given up as undelivered; no row at
    // all means it was never queued, and the reply then has no "row" field. The 7 in the notes is
    // the id from the request, while 41 and 42 are row numbers from the outcome.
    const struct {
        orch::DequeueOutcome outcome;
        unsigned status;
        const char* body;
    } cases[] = {
        {{.taken = true}, 202, R"({"accepted":true})"},
        {{.row = 41, .handed = true}, 409,
         R"({"accepted":false,"code":"not_queued","note":"dequeue_input: turn 7 was already handed to the agent (row 41) — nothing taken back","row":41})"},
        {{.row = 42}, 409,
         R"({"accepted":false,"code":"not_queued","note":"dequeue_input: turn 7 left the queue already, marked as never delivered (row 42) — nothing taken back","row":42})"},
        {{}, 409,
         R"({"accepted":false,"code":"not_queued","note":"dequeue_input: turn 7 is not queued for this session — nothing taken back"})"},
    };
    for (const auto& c : cases) {
        dequeued = c.outcome;
        auto r = post_answered(R"({"type":"dequeue_input","key":"k","id":7})", {});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // Discards this case's operation so that kept_ does not grow from case to case.
        drain();
    }
}

// Two forms of one request are compared: the row keeps what the operator asked for, the operation
// carries what can be launched. For " plan " the row holds " plan " and the launch "plan"; for
// "yolo" the row holds "yolo" and the launch has no mode.
TEST_F(OpsApi, SpawnRecordsItsWorkItemWithTheRequestedSettingsUnchanged) {
    struct Case {
        const char* extra;                       // fields added to a required-only spawn
        const char* spec_json;                   // stored
        std::optional<std::string> launch_mode;  // sent
        bool warns;
    };
    // An empty extra_args is stored like an absent one, as "{}". The last case lists its fields in
    // a different order from the stored text, which shows that the stored order does not follow
    // the request.
    const Case cases[] = {
        {"", "{}", std::nullopt, false},
        {R"(,"extra_args":[])", "{}", std::nullopt, false},
        {R"(,"permission_mode":" plan ")", R"({"permission_mode":" plan "})", "plan", false},
        {R"(,"permission_mode":"yolo")", R"({"permission_mode":"yolo"})", std::nullopt, true},
        {R"(,"mcp_config":"m","permission_prompt_tool":"p","extra_args":["x"],"model":"opus","effort":"high","fallback_model":"f","resume_session_id":"r","permission_mode":"default")",
         R"({"permission_mode":"default","effort":"high","model":"opus","fallback_model":"f","resume_session_id":"r","extra_args":["x"],"permission_prompt_tool":"p","mcp_config":"m"})",
         "default", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        // A fresh capture for each case, so the warning from "yolo" is not counted again in the
        // case after it.
        kivo_test::LogCapture logs;
        // `extra` brings its own leading comma and goes in just before the closing brace, so an
        // empty one still gives valid JSON. Plain post() suffices: a spawn is accepted once it is
        // in the channel, without an answer from the orchestrator.
        auto r = post("/ops", std::string(R"({"type":"spawn_session","key":"k","repo":"app",)"
                                          R"("issue":"KIV-1","dir":"/r","prompt":"go")") +
                                  c.extra + "}");
        EXPECT_EQ(r.status, 202u);
        EXPECT_EQ(work("k", "spec_json"), c.spec_json);
        EXPECT_EQ(work("k", "status"), "open");
        auto got = drain();
        ASSERT_EQ(got.size(), 1u);
        const auto* spawn = std::get_if<orch::SpawnOp>(&got[0]);
        ASSERT_TRUE(spawn);
        EXPECT_EQ(spawn->spec.permission_mode, c.launch_mode);
        // Checks the number of warnings in both directions: exactly one for the dropped mode, and
        // none for the modes that are valid or absent.
        const auto warned = logs.lines_with("невалидный permission_mode отброшен (TOVRA-1526)");
        ASSERT_EQ(warned.size(), c.warns ? 1u : 0u) << logs.text();
        if (c.warns) {
            EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
            EXPECT_NE(warned[0].find("kivo_daemon::dto"), std::string::npos) << warned[0];
            EXPECT_NE(warned[0].find("yolo"), std::string::npos) << warned[0];
        }
    }
}

TEST_F(OpsApi, ASecondSpawnOfAKeyReopensAndOverwritesItsRow) {
    ASSERT_EQ(
        post(
            "/ops",
            R"({"type":"spawn_session","key":"k","repo":"a","issue":"I-1","dir":"/1","prompt":"p1","model":"opus"})")
            .status,
        202u);
    // Makes the row look finished and old. A second spawn that left either column alone would then
    // show as 'done' or as an update time of 0.
    exec_sql(*db_, "UPDATE daemon_work SET status = 'done', updated_at = 0");
    ASSERT_EQ(
        post(
            "/ops",
            R"({"type":"spawn_session","key":"k","repo":"b","issue":"I-2","dir":"/2","prompt":"p2"})")
            .status,
        202u);
    // The count of 1 proves that the row was overwritten and not joined by a second one. The "{}"
    // proves that the settings were replaced and not merged: the first spawn's "opus" is gone.
    EXPECT_EQ(query_text(*db_,
                         "SELECT json_array(count(*), repo, issue, dir, prompt, status, "
                         "spec_json, updated_at > 0) FROM daemon_work"),
              R"([1,"b","I-2","/2","p2","open","{}",1])");
}

// The body lacks "prompt", and that alone has to stop it. A spawn writes its work item before it
// is sent, so both the table and the channel are checked.
TEST_F(OpsApi, AMalformedOperationIsRefusedBeforeAnythingIsWrittenOrSent) {
    auto r =
        post("/ops", R"({"type":"spawn_session","key":"k","repo":"a","issue":"i","dir":"/r"})");
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(kivo_test::query_int(*db_, "SELECT count(*) FROM daemon_work"), 0);
    EXPECT_TRUE(drain().empty());
}

TEST_F(OpsApi, WhileDisarmedOnlyPresenceHookSignalsAndShutdownGoThrough) {
    // Stored directly as a disarm would be; the tests here that use the kill switch also cover the
    // in-memory half.
    exec_sql(*db_, "INSERT INTO daemon_meta (key, value) VALUES ('armed', '0')");
    // Shows "a" so that set_presence is not preceded by a question about its session, which nobody
    // would answer in this test.
    publish_sessions({"a"});
    struct Case {
        const char* body;
        const char* name;  // none for the operations let through
    };
    // One table holds both groups: a null name expects 202 and one operation sent, any other
    // expects 409 and names the refused operation. The refused interrupt and kill show that being
    // disarmed blocks commands to running sessions as well as new spawns.
    const Case cases[] = {
        {R"({"type":"set_presence","key":"a"})", nullptr},
        {R"({"type":"hook_signal","key":"a","gen":1,"env":null})", nullptr},
        {R"({"type":"interrupt","key":"a"})", "interrupt"},
        {R"({"type":"spawn_session","key":"k","repo":"a","issue":"i","dir":"/r","prompt":"p"})",
         "spawn_session"},
        {R"({"type":"kill_session","key":"a"})", "kill_session"},
        {R"({"type":"shutdown"})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = post("/ops", c.body);
        if (c.name) {
            EXPECT_EQ(r.status, 409u);
            EXPECT_EQ(r.body, std::string(R"({"accepted":false,"code":"daemon_disarmed","error":)"
                                          R"("daemon disarmed — observation only; re-arm with )"
                                          R"(POST /arm","rejected_op":")") +
                                  c.name + "\"}");
            // Drained on every pass, so an operation wrongly let through is pinned to its own case
            // and not to a later one.
            EXPECT_TRUE(drain().empty());
        } else {
            EXPECT_EQ(r.status, 202u);
            EXPECT_EQ(drain().size(), 1u);
        }
    }
    // The refused spawn must leave no work item behind, since an open one would count as work to
    // be done.
    EXPECT_EQ(kivo_test::query_int(*db_, "SELECT count(*) FROM daemon_work"), 0);
    // Only the orchestrator was asked to stop, not the process.
    EXPECT_FALSE(shutdown_.get());
}

TEST_F(OpsApi, AStoppedOrchestratorRefusesAndARefusedSpawnIsNotLeftOpen) {
    // Dropping the receiver makes every send fail at once, so this test does not wait out
    // kOpsSendLimit.
    end_orchestrator();
    auto spawn = post(
        "/ops",
        R"({"type":"spawn_session","key":"k","repo":"a","issue":"i","dir":"/r","prompt":"p"})");
    EXPECT_EQ(spawn.status, 503u);
    EXPECT_EQ(spawn.body, R"({"accepted":false,"error":"orchestrator stopped"})");
    // Left open, the next start would launch what the operator was told was refused.
    EXPECT_EQ(work("k", "status"), "failed");
    // No snapshot shows "k", so the handler has to ask about the session, and the question cannot
    // be delivered either. That must read as 503 and not as 404: nobody was there to say that the
    // session is missing.
    auto other = post("/ops", R"({"type":"set_presence","key":"k"})");
    EXPECT_EQ(other.status, 503u);
}

// The orchestrator takes nothing (the test never drains its channel): an operation gets a
// bounded wait and a "busy" answer, and the kill switch still disarms, stops the orchestrator
// task directly (its teardown kills every agent) and shuts the process down.
TEST_F(OpsApi, AFullOpsChannelAnswersBusyAndTheKillSwitchStillGetsThrough) {
    OpSender ops = control_->ops();
    // Fills the channel to its capacity, whatever that is, by offering until an offer is turned
    // down. Nothing is received afterwards, so there is no room for the rest of the test.
    while (ops.offer(orch::SetPresenceOp{"filler"}) == kivo_core::util::Offer::sent) {
    }
    // Stands in for the orchestrator task: it ends only when it is told to stop.
    control_->set_orchestrator_handle(kivo_core::util::spawn("test", [](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is never true, so a spurious wake-up goes back to waiting and only a stop
        // request ends the wait. That is what makes the `cancelled` check at the end of the test
        // meaningful.
        cv.wait(lock, stop, [] { return false; });
    }));

    // Waits out the full kOpsSendLimit of 3 seconds before it is refused; the kill switch below
    // may take another 2, so this test is slow by design.
    auto spawn = post(
        "/ops",
        R"({"type":"spawn_session","key":"k","repo":"a","issue":"i","dir":"/r","prompt":"p"})");
    EXPECT_EQ(spawn.status, 503u);
    EXPECT_EQ(spawn.body,
              R"({"accepted":false,"error":"orchestrator busy — operation not taken, retry later"})");
    // The work item was written before the send was tried, so the refusal has to close it again.
    EXPECT_EQ(work("k", "status"), "failed");

    // Gives the kill switch a session to kill, so that it has both a kill and a stop request to
    // push into the full channel.
    auto snapshot = std::make_shared<orch::OrchestratorSnapshot>();
    orch::SessionSnapshot live;
    live.key = "app:KIV-1";
    snapshot->sessions.push_back(std::move(live));
    snapshots_->send(std::move(snapshot));
    auto kill = post("/killswitch");
    EXPECT_EQ(kill.status, 200u);
    EXPECT_EQ(kill.body, R"({"armed":false,"ok":true})");
    EXPECT_EQ(armed_row(), "0");
    EXPECT_TRUE(shutdown_.get());
    // Taken back to see how the task ended. `cancelled` can only come from a stop request made
    // directly to the task, as no operation could reach it through the channel.
    auto handle = control_->take_orchestrator_handle();
    ASSERT_TRUE(handle);
    auto ended = handle->outcome({}, kivo_core::util::deadline_in(kivo_test::kReadyLimit));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->end, kivo_core::util::TaskEnd::cancelled);
    // Lets notifications the kill switch started come to an end before the fixture is taken down.
    EXPECT_TRUE(wait_for_notifications());
}

// A hibernated session has no agent: an input is its answer and wakes it with that text from
// its checkpoint, images refused since the answer is text; an interrupt has nothing to stop and
// sends nothing. Without a checkpoint to claim (its resume under way) an input goes to the
// orchestrator as any input.
TEST_F(OpsApi, AHibernatedSessionTakesAnInputAsItsAnswerAndNoInterrupt) {
    // The case needs both halves: the snapshot makes the handler treat the session as asleep, and
    // the stored checkpoint is what an answer can claim.
    publish_sessions({"app:KIV-1"}, orch::SessionState::hibernated);
    ASSERT_TRUE(control_->run_store()->hibernate_session({.run_id = "daemon",
                                                          .key = "app:KIV-1",
                                                          .repo = "app",
                                                          .issue = "KIV-1",
                                                          .action = "Выдай доступ",
                                                          .verification = "доступ есть",
                                                          .spec = spec("app:KIV-1", "/r", "go"),
                                                          .task = {},
                                                          .state = "hibernated",
                                                          .blocked_at = 10}));

    // Plain post() is enough for these two, because they are refused without a word from the
    // orchestrator. The drain below covers both and also shows that the refused input did not use
    // up the checkpoint.
    auto interrupted = post("/ops", R"({"type":"interrupt","key":"app:KIV-1"})");
    EXPECT_EQ(interrupted.status, 409u);
    EXPECT_THAT(interrupted.body, HasSubstr(R"("code":"nothing_to_interrupt")"));
    auto with_image = post("/ops", R"({"type":"input","key":"app:KIV-1","text":"см.",)"
                                   R"("images":[{"media_type":"image/png","data":"QQ=="}]})");
    EXPECT_EQ(with_image.status, 409u);
    EXPECT_THAT(with_image.body, HasSubstr(R"("code":"session_hibernated")"));
    EXPECT_TRUE(drain().empty());

    auto answered = post("/ops", R"({"type":"input","key":"app:KIV-1","text":"выдан"})");
    EXPECT_EQ(answered.status, 202u);
    EXPECT_EQ(answered.body,
              R"({"accepted":true,"note":"input: session app:KIV-1 was asleep on its question — )"
              R"(this text is its answer, and the session wakes up with it"})");
    // What is sent is a resume carrying the text as the answer, not an InputOp, since there is no
    // agent to hand a turn to.
    EXPECT_THAT(drain(), ElementsAre(OrchOp{orch::ResumeBlockedOp{
                             .run_id = "daemon", .key = "app:KIV-1", .answer = "выдан"}}));

    // Claimed by that answer: the next input waits for the resumed agent as any other.
    auto next = post_answered(R"({"type":"input","key":"app:KIV-1","text":"ещё"})", {});
    EXPECT_EQ(next.status, 202u);
    EXPECT_THAT(drain(), ElementsAre(OrchOp{orch::InputOp{.key = "app:KIV-1", .text = "ещё", .images = {}}}));
}

// A value the agent cannot take, or a spawn without an absolute directory or a key, is refused
// with what it can take before anything is written or sent; a kill_bg_shell of a shell the
// session does not have, a setting change that denied the requests its agent waited on, and an
// input for a session gone by the time the orchestrator took it, say so from its answer.
TEST_F(OpsApi, RefusedValuesAndWhatTheOrchestratorFoundAreAnswered) {
    publish_sessions({"k"});
    // Three kinds of bad setting and three kinds of bad spawn: an empty directory, a relative one
    // ("r") and an empty key. Note the difference from a spawn with mode "yolo", which is launched
    // without the mode, while set_permission_mode with "yolo" is refused.
    for (const char* body :
         {R"({"type":"set_effort","key":"k","level":"ultra"})",
          R"({"type":"set_permission_mode","key":"k","mode":"yolo"})",
          R"({"type":"set_model","key":"k","model":"gpt-5"})",
          R"({"type":"spawn_session","key":"k","repo":"","issue":"","dir":"","prompt":"go"})",
          R"({"type":"spawn_session","key":"k","repo":"","issue":"","dir":"r","prompt":"go"})",
          R"({"type":"spawn_session","key":"","repo":"","issue":"","dir":"/r","prompt":"go"})"}) {
        SCOPED_TRACE(body);
        auto r = post("/ops", body);
        EXPECT_EQ(r.status, 422u);
        EXPECT_THAT(r.body, HasSubstr(R"("code":"invalid_value")"));
    }
    // Drained here so that the count at the end of the test starts from zero.
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(kivo_test::query_int(*db_, "SELECT count(*) FROM daemon_work"), 0);

    shell_found = false;
    auto shell = post_answered(R"({"type":"kill_bg_shell","key":"k","tool_use_id":"t9"})", {});
    EXPECT_EQ(shell.status, 404u);
    EXPECT_EQ(shell.body, R"({"accepted":false,"code":"no_such_shell","error":"kill_bg_shell: )"
                          R"(session k has no background shell t9 — nothing done"})");

    // Two ids, to show that the list is passed on in order and joined with ", " in the note. The
    // change itself succeeded, so the status stays 202.
    denied_requests = {"t1", "t2"};
    auto model = post_answered(R"({"type":"set_model","key":"k","model":"opus"})", {});
    EXPECT_EQ(model.status, 202u);
    EXPECT_EQ(model.body,
              R"x({"accepted":true,"denied_requests":["t1","t2"],"note":"set_model: the agent )x"
              R"x(was restarted with the new setting, which denied the permission requests t1, )x"
              R"x(t2 it waited on (decided_by \"respawn\")"})x");

    // Cleared because the next request reads the same fields; the ids would otherwise be reported
    // with it too.
    denied_requests.clear();
    setting_not_applied = "has ended";
    auto ended = post_answered(R"({"type":"set_effort","key":"k","level":"max"})", {});
    EXPECT_EQ(ended.status, 409u);
    EXPECT_EQ(ended.body,
              R"x({"accepted":false,"code":"session_ended","error":"set_effort: session k has )x"
              R"x(ended — nothing changed; a new task takes its settings from its spawn_session"})x");

    // Deleted between the look-up and the input's turn in the orchestrator.
    input_kept = false;
    // The snapshot still shows "k", so the look-up passes and the 404 can only come from the
    // orchestrator's own answer to the input.
    auto gone = post_answered(R"({"type":"input","key":"k","text":"hi"})", {});
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(gone.body, R"({"accepted":false,"code":"no_such_session","error":"input: there is no )"
                         R"(session k — nothing done"})");
    // The four that were sent: kill_bg_shell, set_model, set_effort and input. Being refused by
    // the orchestrator's answer is different from never being sent, as the six values above were.
    EXPECT_EQ(drain().size(), 4u);
}

// The operator's 202 for an input means the orchestrator has kept the turn (handed over, stored
// or held in its queue); an orchestrator that ends with it untaken has kept nothing.
TEST_F(OpsApi, AnInputIsTakenOnlyOnceTheOrchestratorHasKeptIt) {
    publish_sessions({"k"});
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "kept" : "dropped untaken");
        // Posted from another thread because the handler holds the reply until the turn is kept or
        // dropped; post_answered cannot be used, as it would answer every input.
        auto reply = std::async(std::launch::async, [this] {
            return post("/ops", R"({"type":"input","key":"k","text":"hi"})");
        });
        std::optional<OrchOp> got;
        // The operation is moved out of the lambda into `got`, so its reply end lives until the
        // test decides what becomes of it.
        ASSERT_TRUE(kivo_test::eventually([&] {
            if (auto op = ops_rx_->recv({}, kivo_core::util::no_wait)) got = std::move(*op);
            return got.has_value();
        }));
        auto* input = std::get_if<orch::InputOp>(&*got);
        ASSERT_NE(input, nullptr);
        if (kept) input->kept.send(true);
        // Destroys the operation with its reply end. In the second case this is what releases the
        // waiting handler; in the first the answer has already been sent. `input` points into
        // `got` and must not be used after this.
        got.reset();
        const auto r = reply.get();
        EXPECT_EQ(r.status, kept ? 202u : 503u);
        EXPECT_EQ(r.body, kept ? R"({"accepted":true})"
                               : R"({"accepted":false,"error":"orchestrator stopped"})");
    }
}

// A key the latest snapshot does not show is asked of the orchestrator, which owns the
// sessions: a session it has (a spawn it took since) gets the operation, a key without one
// answers 404 and nothing is sent.
TEST_F(OpsApi, AnOperationOnAKeyWithoutASessionIs404AndNothingIsSent) {
    // Nothing is published in this test, so both "new" and "ghost" are missing from the snapshot
    // and have to be asked about.
    kivo_test::LogCapture logs;
    auto told = post_answered(R"({"type":"input","key":"new","text":"hi"})", {"new"});
    EXPECT_EQ(told.status, 202u);
    EXPECT_THAT(drain(), ElementsAre(OrchOp{orch::InputOp{.key = "new", .text = "hi", .images = {}}}));

    auto ghost = post_answered(R"({"type":"kill_session","key":"ghost"})", {"new"});
    EXPECT_EQ(ghost.status, 404u);
    EXPECT_EQ(ghost.body, R"({"accepted":false,"code":"no_such_session","error":"kill_session: )"
                          R"(there is no session ghost — nothing done"})");
    // post_answered does not keep the question about the session, so an empty result means that
    // the kill itself was not sent.
    EXPECT_TRUE(drain().empty());
    // Exactly one line for two requests: a key that the snapshot lacks but the orchestrator knows
    // is normal and gives no warning.
    const auto warned = logs.lines_with("ops: сессии с таким ключом нет — операция не выполнена");
    ASSERT_EQ(warned.size(), 1u) << logs.text();
    EXPECT_THAT(warned[0], HasSubstr("WARN kivo_daemon::routes"));
    EXPECT_THAT(warned[0], HasSubstr("key=ghost op=kill_session"));

    // An orchestrator that ends with the question unanswered has taken nothing.
    auto unanswered = std::async(std::launch::async, [this] {
        return post("/ops", R"({"type":"stop_session","key":"ghost"})");
    });
    std::optional<OrchOp> asked;
    ASSERT_TRUE(kivo_test::eventually([&] {
        if (auto op = ops_rx_->recv({}, kivo_core::util::no_wait)) asked = std::move(*op);
        return asked.has_value();
    }));
    // Confirms that the question went out in place of the stop_session, which may only follow a
    // positive answer.
    EXPECT_TRUE(std::holds_alternative<orch::HasSessionOp>(*asked));
    // Dropping the question unanswered tells the handler that the orchestrator is gone, so the
    // reply is 503 at once and not after kOpsAnswerLimit.
    asked.reset();
    const auto r = unanswered.get();
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, R"({"accepted":false,"error":"orchestrator stopped"})");
    EXPECT_TRUE(drain().empty());
}

// A decision the orchestrator drops unrun (it ended, or was told to stop, with the decision
// still in its channel) decided nothing: it must not read as accepted, and the request stays
// pending.
TEST_F(OpsApi, ADecisionTheOrchestratorDropsUnrunIsNotAccepted) {
    // Without this row the id would be unknown, and the request would end in 404 before a decision
    // was ever sent.
    ASSERT_TRUE(kivo_core::store::SqliteGateStore(*db_).insert(
        {.session_key = "k", .tool_use_id = "t1", .tool_name = "Bash", .action_class = "exec",
         .input = {}}));
    auto dropped = std::async(std::launch::async, [this] {
        return post("/ops",
                    R"({"type":"resolve_gate","tool_use_id":"t1","decision":{"kind":"allow"}})");
    });
    std::optional<OrchOp> taken;
    ASSERT_TRUE(kivo_test::eventually([&] {
        if (auto op = ops_rx_->recv({}, kivo_core::util::no_wait)) taken = std::move(*op);
        return taken.has_value();
    }));
    ASSERT_TRUE(std::holds_alternative<orch::ResolveGateOp>(*taken));
    // The decision is destroyed without an answer on its `decided` end, which is how an operation
    // left in a closing channel ends.
    taken.reset();
    const auto r = dropped.get();
    EXPECT_EQ(r.status, 503u) << r.body;
    EXPECT_EQ(r.body, R"({"accepted":false,"error":"orchestrator stopped"})");
    // Two checks in one: the read itself succeeded, and it found a row.
    auto row = kivo_core::store::SqliteGateStore(*db_).state_of("t1");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->status, "pending");
}

TEST_F(OpsApi, AnAnswerToAHibernatedSessionsQuestionResumesItOrSaysWhyItCannot) {
    auto snapshot = std::make_shared<orch::OrchestratorSnapshot>();
    // One session asleep and one still waiting at its gate, in the same snapshot, so the test
    // shows that the question's id and its session's state choose the path.
    for (auto [key, state] : {std::pair{"app:KIV-1", orch::SessionState::hibernated},
                              std::pair{"app:KIV-2", orch::SessionState::waiting_gate}}) {
        orch::SessionSnapshot s;
        s.key = key;
        s.state = state;
        snapshot->sessions.push_back(std::move(s));
    }
    // The sleeping session's question has an id made of "hibernated:" and the key; the waiting one
    // has an id of its own. The second has no gate row, so being listed as pending is what makes
    // it known.
    for (auto [id, key] : {std::pair{"hibernated:app:KIV-1", "app:KIV-1"},
                           std::pair{"app:KIV-2:q-1", "app:KIV-2"}}) {
        kivo_core::store::PendingRequest p;
        p.request_id = id;
        p.session_key = key;
        snapshot->pending.push_back(std::move(p));
    }
    snapshots_->send(std::move(snapshot));
    ASSERT_TRUE(control_->run_store()->hibernate_session({.run_id = "daemon",
                                                          .key = "app:KIV-1",
                                                          .repo = "app",
                                                          .issue = "KIV-1",
                                                          .action = "Выдай доступ",
                                                          .verification = "доступ есть",
                                                          .spec = spec("app:KIV-1", "/r", "go"),
                                                          .task = {},
                                                          .state = "hibernated",
                                                          .blocked_at = 10}));
    // Reads the checkpoint's state anew on each call. It goes from "hibernated" to "resuming" when
    // an answer claims it, and that change is what lets only one answer through.
    auto row_state = [&] {
        return query_text(*db_, "SELECT state FROM hibernated_sessions WHERE key = 'app:KIV-1'");
    };

    // A deny has nothing to resume with.
    auto denied = post("/ops", R"({"type":"resolve_gate","tool_use_id":"hibernated:app:KIV-1",)"
                               R"("decision":{"kind":"deny","message":"нет"}})");
    EXPECT_EQ(denied.status, 409u);
    EXPECT_THAT(denied.body, HasSubstr(R"("code":"session_hibernated")"));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(row_state(), "hibernated");

    // The answer claims the checkpoint and resumes the session with what was answered.
    auto answered = post("/ops", R"({"type":"resolve_gate","tool_use_id":"hibernated:app:KIV-1",)"
                                 R"("decision":{"kind":"allow_with","updated_input":)"
                                 R"({"answers":{"Выдай доступ":"выдан"}}}})");
    EXPECT_EQ(answered.status, 202u) << answered.body;
    // The answer is built from question and reply: {"Выдай доступ":"выдан"} becomes "Выдай доступ:
    // выдан". An answer given as plain input is passed on without the question in front.
    EXPECT_THAT(drain(),
                ElementsAre(OrchOp{orch::ResumeBlockedOp{
                    .run_id = "daemon", .key = "app:KIV-1", .answer = "Выдай доступ: выдан"}}));
    EXPECT_EQ(row_state(), "resuming");

    // A second answer finds the resume under way; a question nobody asks is not there.
    auto again = post("/ops", R"({"type":"resolve_gate","tool_use_id":"hibernated:app:KIV-1",)"
                              R"("decision":{"kind":"allow"}})");
    // The snapshot has not changed and still says hibernated; the stored "resuming" is what turns
    // the second answer away, so the session is not resumed twice.
    EXPECT_EQ(again.status, 409u);
    EXPECT_THAT(again.body, HasSubstr(R"("code":"session_resuming")"));
    auto ghost = post("/ops", R"({"type":"resolve_gate","tool_use_id":"hibernated:ghost",)"
                              R"("decision":{"kind":"allow"}})");
    EXPECT_EQ(ghost.status, 404u);
    EXPECT_THAT(ghost.body, HasSubstr("no pending question hibernated:ghost"));
    EXPECT_TRUE(drain().empty());

    // The question of a session that still waits goes to its gate as before.
    auto live = post_answered(R"({"type":"resolve_gate","tool_use_id":"app:KIV-2:q-1",)"
                              R"("decision":{"kind":"allow"}})",
                              {});
    EXPECT_EQ(live.status, 202u);
    EXPECT_THAT(drain(),
                ElementsAre(OrchOp{orch::ResolveGateOp{.tool_use_id = "app:KIV-2:q-1",
                                                       .decision = kivo_core::gate::Allow{}}}));
}

TEST_F(OpsApi, AFailedWorkItemWriteIsLoggedAndTheSpawnStillGoesOut) {
    // The trigger makes the database refuse the work item, and its text "work refused" serves as a
    // marker to look for in the log.
    exec_sql(*db_,
             "CREATE TRIGGER no_work BEFORE INSERT ON daemon_work "
             "BEGIN SELECT RAISE(ABORT, 'work refused'); END");
    kivo_test::LogCapture logs;
    auto r = post(
        "/ops",
        R"({"type":"spawn_session","key":"k","repo":"a","issue":"i","dir":"/r","prompt":"p"})");
    // The work item is a record and not a condition: failing to write it costs a warning, but the
    // operator still gets the session.
    EXPECT_EQ(r.status, 202u);
    EXPECT_EQ(drain().size(), 1u);
    const auto lines = logs.lines_with("work refused");
    ASSERT_EQ(lines.size(), 1u) << logs.text();
    EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
}

TEST_F(OpsApi, ArmStoresTheFlagAndLiftsAnInMemoryDisarm) {
    auto r = post("/arm");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"armed":true,"ok":true})");
    EXPECT_EQ(armed_row(), "1");

    // The row still holds "1" at this point, so the /arm that follows stores the same value again.
    // It has to clear the memory flag even though the stored value does not change.
    control_->tables().disarm_in_memory();
    EXPECT_FALSE(healthz_armed());
    EXPECT_EQ(post("/arm").status, 200u);
    EXPECT_TRUE(healthz_armed());

    // A failed write changes nothing: still disarmed.
    exec_sql(*db_,
             "UPDATE daemon_meta SET value = '0' WHERE key = 'armed';"
             "CREATE TRIGGER no_meta BEFORE UPDATE ON daemon_meta "
             "BEGIN SELECT RAISE(ABORT, 'meta refused'); END");
    // The statements above run in order: the row is set to '0' first, as the trigger would refuse
    // that update too. With the stored state disarmed, an armed reading below could only come from
    // a failed /arm that changed something anyway.
    auto failed = post("/arm");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, R"({"error":"failed to persist arm","ok":false})");
    EXPECT_FALSE(healthz_armed());
}

// Returns the file's bytes unchanged, line ends included; a file that cannot be opened gives an
// empty string, which the comparisons then report.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(OpsApi, KillSwitchWithNothingRunningStopsOnlyTheOrchestratorAndTheProcess) {
    const std::filesystem::path out = dir_ / "notified.json";
    // Written under a temporary name and then renamed, because the test waits for the final name
    // to exist. A rename within one directory is atomic, so once the file is visible its contents
    // are complete.
    env_.set("KIVO_NOTIFY_CMD",
             "cat > " + out.string() + ".tmp && mv " + out.string() + ".tmp " + out.string());
    // One open and one finished item: the first has to become 'killed', while the second keeps its
    // 'done', since work already finished is not rewritten.
    exec_sql(*db_, "INSERT INTO daemon_work (key, status) VALUES ('a', 'open'), ('b', 'done')");

    auto r = post("/killswitch");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"armed":false,"ok":true})");
    EXPECT_EQ(armed_row(), "0");
    EXPECT_FALSE(healthz_armed());
    EXPECT_EQ(work("a", "status"), "killed");
    EXPECT_EQ(work("b", "status"), "done");
    auto sent = drain();
    // No snapshot was published, so there is no session to kill and the stop request stands alone.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<orch::ShutdownOp>(sent[0]));
    EXPECT_TRUE(shutdown_.get());
    // The notification command runs on its own after the reply, so its file may appear later than
    // the 200.
    ASSERT_TRUE(kivo_test::eventually([&] { return std::filesystem::exists(out); }));
    EXPECT_EQ(read_file(out),
              R"({"event":"killswitch","reason":"POST /killswitch — disarm","report":null})");
    EXPECT_TRUE(wait_for_notifications());
}

TEST_F(OpsApi, KillSwitchKillsEverySessionInSnapshotOrderThenStopsTheOrchestrator) {
    const std::filesystem::path out = dir_ / "notified.json";
    env_.set("KIVO_NOTIFY_CMD",
             "cat > " + out.string() + ".tmp && mv " + out.string() + ".tmp " + out.string());
    auto snapshot = std::make_shared<orch::OrchestratorSnapshot>();
    for (const char* key : {"app:KIV-1", "app:KIV-2"}) {
        orch::SessionSnapshot s;
        s.key = key;
        snapshot->sessions.push_back(std::move(s));
    }
    snapshots_->send(std::move(snapshot));
    // Puts a goal run in the slot so that the notification has something to report; with no run
    // its "report" is null.
    dto::GoalStatusDto run;
    run.goal_id = "g-7";
    run.target = "KIV-1";
    run.phase = "running";
    control_->goal_slot().put_run(run);

    EXPECT_EQ(post("/killswitch").status, 200u);
    auto sent = drain();
    // Two kills and one stop. The stop has to come last: an orchestrator that took it first would
    // not get to the kills.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[0] == OrchOp(orch::KillSessionOp{"app:KIV-1", std::nullopt}));
    EXPECT_TRUE(sent[1] == OrchOp(orch::KillSessionOp{"app:KIV-2", std::nullopt}));
    EXPECT_TRUE(std::holds_alternative<orch::ShutdownOp>(sent[2]));
    ASSERT_TRUE(kivo_test::eventually([&] { return std::filesystem::exists(out); }));
    const auto payload = nlohmann::json::parse(read_file(out));
    EXPECT_EQ(payload["report"]["goal_id"], "g-7");
    EXPECT_TRUE(wait_for_notifications());
}

TEST_F(OpsApi, KillSwitchWhoseDisarmCannotBeStoredDoesNothingElse) {
    // On a new database there is no 'armed' row, so storing the disarm is an insert, and that is
    // what the trigger refuses. The open work item is there to show that it is left alone.
    exec_sql(*db_,
             "CREATE TRIGGER no_meta BEFORE INSERT ON daemon_meta "
             "BEGIN SELECT RAISE(ABORT, 'meta refused'); END;"
             "INSERT INTO daemon_work (key, status) VALUES ('a', 'open')");
    // A session is shown so that the empty channel below means that the kills were held back, not
    // that there was nobody to kill.
    auto snapshot = std::make_shared<orch::OrchestratorSnapshot>();
    snapshot->sessions.push_back(orch::SessionSnapshot{});
    snapshot->sessions.back().key = "app:KIV-1";
    snapshots_->send(std::move(snapshot));

    auto r = post("/killswitch");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"error":"failed to persist disarm","ok":false})");
    EXPECT_TRUE(drain().empty());
    EXPECT_FALSE(shutdown_.get());
    EXPECT_EQ(work("a", "status"), "open");
    // Disarming in memory comes before the write and stays in force when the write fails: the
    // daemon ends up on the cautious side even though the reply is 500.
    EXPECT_FALSE(healthz_armed());

    // Disarmed in memory only: a successful arm lifts it.
    exec_sql(*db_, "DROP TRIGGER no_meta");
    EXPECT_EQ(post("/arm").status, 200u);
    EXPECT_TRUE(healthz_armed());
}

TEST_F(OpsApi, KillSwitchGoesOnWhenTheWorkCannotBeClosedOrTheOrchestratorIsGone) {
    // The row goes in before the trigger exists; closing work is an update, so only the kill
    // switch's own write is refused.
    exec_sql(*db_,
             "INSERT INTO daemon_work (key, status) VALUES ('a', 'open');"
             "CREATE TRIGGER no_close BEFORE UPDATE ON daemon_work "
             "BEGIN SELECT RAISE(ABORT, 'close refused'); END");
    // A second failure on top of the first: neither the kills nor the stop request can be
    // delivered.
    end_orchestrator();
    kivo_test::LogCapture logs;
    auto r = post("/killswitch");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"armed":false,"ok":true})");
    // The reply is still 200, so this one ERROR line, with the database's own text in it, is where
    // the failed close can be seen.
    const auto lines = logs.lines_with("killswitch: закрытие daemon_work провалилось");
    ASSERT_EQ(lines.size(), 1u) << logs.text();
    EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("close refused"), std::string::npos) << lines[0];
    // The request to end the process is the last step and must not depend on the ones before it.
    EXPECT_TRUE(shutdown_.get());
}

}  // namespace
}  // namespace kivo_daemon::routes
