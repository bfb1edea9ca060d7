#include "core/orchestrator/stop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "core/orchestrator/events.h"
#include "core/orchestrator/ops.h"
#include "core/orchestrator/session_ops.h"
#include "core/orchestrator/spawn.h"
#include "core/platform/process_table.h"
#include "core/store/gate_store.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/flaky_gate_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"

namespace kivo_core::orchestrator {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// The real gate store, except that deciding one named gate fails.
class GateStoreFailingOne final : public store::GateStore {
  public:
    GateStoreFailingOne(store::DbHandle db, std::string failing)
        : real_(std::move(db)), failing_(std::move(failing)) {}

    std::expected<store::GateInsert, store::Error> insert(const gate::GateRequest& r) override {
        return real_.insert(r);
    }
    std::expected<bool, store::Error> resolve(std::string_view id, const gate::GateDecision& d,
                                              std::string_view by) override {
        if (id == failing_) return std::unexpected(kivo_test::FlakyGateStore::injected());
        return real_.resolve(id, d, by);
    }
    std::expected<std::vector<gate::GateRequest>, store::Error> list_pending() override {
        return real_.list_pending();
    }
    std::expected<std::optional<int64_t>, store::Error> id_of(std::string_view id) override {
        return real_.id_of(id);
    }
    std::expected<std::optional<std::string>, store::Error> session_of(std::string_view id) override {
        return real_.session_of(id);
    }

  private:
    store::SqliteGateStore real_;
    std::string failing_;
};

// An orchestrator over the rig whose gate registry's event bus the test holds; agents
// started here read their standard input to its end.
struct StopRig {
    explicit StopRig(std::string failing_gate = "") {
        rig.agent_steps = "init s-1\nread-eof";
        auto [registry, events] =
            gate::GateRegistry::create(std::make_unique<GateStoreFailingOne>(rig.db, std::move(failing_gate)));
        rig.init->gate_registry = registry;
        bus.emplace(std::move(events));
        o.emplace(std::move(*rig.init));
    }
    ~StopRig() { (void)o->transport->kill_all(10s); }

    LoopControl apply(OrchestratorOp op) { return apply_operator_op(*o, std::move(op)); }

    SessionRecord& start(const std::string& key) { return kivo_test::start_agent(*o, rig, key, "ABC-7"); }
    SessionRecord& add(const std::string& key, SessionState state) {
        return kivo_test::add_record(*o, key, state, "ABC-7");
    }
    // A pending gate of `key`, stored and listed as the gate events would have left it.
    void hold_gate(const std::string& key, const std::string& id) {
        auto stored = o->gate_registry->store().insert(
            {.session_key = key, .tool_use_id = id, .tool_name = "Bash", .action_class = "net",
             .input = {{"command", "curl x"}}, .id = 0, .requested_at = 7});
        ASSERT_TRUE(stored);
        o->pending.push_back({.request_id = id, .session_key = key, .issue = "ABC-7", .prompt = "Bash: curl x",
                              .verification = "", .seq = 1, .requested_at = 7});
    }
    std::string gate(const std::string& id, const std::string& column) {
        return kivo_test::query_text(rig.db, "SELECT coalesce(" + column + ", '') FROM gates WHERE tool_use_id = '" +
                                                 id + "'");
    }
    size_t gate_events() {
        size_t n = 0;
        while (bus->recv({}, util::no_wait)) ++n;
        return n;
    }
    std::vector<std::string> agent_stdin() {
        return kivo_test::read_fake_agent_record(rig.agent_record).stdin_lines;
    }

    kivo_test::OrchestratorRig rig;
    std::optional<util::Receiver<gate::GateEvent>> bus;
    std::optional<Orchestrator> o;
};

std::optional<uint32_t> pid_of(StopRig& t, const std::string& key) { return t.o->transport->pid_of(key); }

bool process_ends(uint32_t pid) {
    return kivo_test::eventually([&] { return platform::process_start_time(pid) == 0; });
}

TEST(Interrupt, ResumeBornStartIsPutBackToIdleWithoutTouchingTheProcess) {
    StopRig t;
    SessionRecord& r = t.start("k");
    r.resume_born = true;
    r.last_stored_seq = 41;
    r.summary_failures = 2;
    r.started_at = 5;
    t.apply(InterruptOp{.key = "k"});
    EXPECT_EQ(r.state, SessionState::idle);
    EXPECT_FALSE(r.starting_since);
    EXPECT_FALSE(r.started_at);
    EXPECT_EQ(r.idle_since, t.rig.clock.mono_now());
    EXPECT_EQ(r.summary_seq, 41);
    EXPECT_EQ(r.summary_failures, 0u);
    EXPECT_FALSE(r.watchdog_stopping);
    EXPECT_EQ(r.watchdog, "остановлено — сессия возобновляема (продолжите вводом)");
    EXPECT_EQ(t.rig.latest()->seq, 1u);
    auto row = t.rig.actions.recv({}, util::no_wait);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->decision, "interrupt-recoverable");
    EXPECT_EQ(row->auto_, "interrupt");
    EXPECT_EQ(row->repo, "k");
    EXPECT_EQ(row->issue, "ABC-7");
    EXPECT_EQ(row->why, "стоп по resume-born Starting — откат в Idle (возобновляемо), не терминал");

    // The process was left alone: it still takes a stop request, and nothing reached it before.
    const auto pid = pid_of(t, "k");
    ASSERT_TRUE(pid);
    t.apply(StopSessionOp{.key = "k"});
    ASSERT_TRUE(kivo_test::eventually([&] { return kivo_test::read_fake_agent_record(t.rig.agent_record).stdin_eof; }));
    EXPECT_THAT(t.agent_stdin(), IsEmpty());
}

TEST(Interrupt, FreshStartIsKilledAndFailed) {
    StopRig t;
    SessionRecord& r = t.start("k");
    t.hold_gate("k", "t1");
    const auto pid = pid_of(t, "k");
    ASSERT_TRUE(pid);
    t.apply(InterruptOp{.key = "k"});
    EXPECT_EQ(r.state, SessionState::failed);
    EXPECT_TRUE(r.watchdog_stopping);
    EXPECT_FALSE(r.starting_since);
    EXPECT_EQ(r.idle_since, t.rig.clock.mono_now());
    EXPECT_EQ(r.watchdog, "остановлено оператором — сессия не стартовала");
    EXPECT_THAT(t.o->pending, IsEmpty());
    EXPECT_EQ(t.gate("t1", "resolved_by"), "killed");
    auto row = t.rig.actions.recv({}, util::no_wait);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->decision, "interrupt-kill");
    EXPECT_EQ(row->auto_, "interrupt");
    EXPECT_EQ(row->why, "стоп по незапустившейся сессии — принудительный kill");
    EXPECT_TRUE(process_ends(*pid));
}

TEST(Interrupt, PendingGatesAreDeniedWithTheSoftStopText) {
    const struct {
        const char* name;
        const char* failing;
        bool soft_stop;
        const char* note;
        size_t warnings;
    } cases[] = {
        {"both denied", "", true, "прервано оператором", 0},
        {"second denial fails", "t2", false, "стоп не доставлен — повторите", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StopRig t(c.failing);
        kivo_test::LogCapture logs;
        SessionRecord& r = t.add("k", SessionState::waiting_gate);
        t.hold_gate("k", "t1");
        t.hold_gate("other", "t9");
        t.hold_gate("k", "t2");
        t.rig.clock.advance(3s);
        t.apply(InterruptOp{.key = "k"});

        EXPECT_EQ(t.gate("t1", "decision_message"), std::string(kSoftStopText));
        EXPECT_EQ(t.gate("t2", "status"), c.soft_stop ? "denied" : "pending");
        EXPECT_EQ(t.gate("t9", "status"), "pending");
        EXPECT_EQ(r.soft_stop_at.has_value(), c.soft_stop);
        if (c.soft_stop) EXPECT_EQ(r.soft_stop_at, t.rig.clock.mono_now());
        EXPECT_EQ(r.watchdog, c.note);
        EXPECT_EQ(r.state, SessionState::waiting_gate);  // the gate events move it, later
        EXPECT_EQ(t.rig.latest()->seq, 1u);
        EXPECT_EQ(t.gate_events(), c.soft_stop ? 2u : 1u);
        const auto warns = logs.lines_with("стоп: резолв гейта Deny не прошёл");
        ASSERT_THAT(warns, SizeIs(c.warnings));
        if (c.warnings) {
            EXPECT_THAT(warns[0], HasSubstr("request_id=t2"));
            EXPECT_THAT(warns[0], HasSubstr("key=k"));
        }
        EXPECT_THAT(logs.lines_with("interrupt не доставлен"), IsEmpty());
    }
}

TEST(Interrupt, GatesThatWereAlreadyDecidedDoNotCountAsADeliveredStop) {
    StopRig t;
    kivo_test::LogCapture logs;
    SessionRecord& r = t.add("k", SessionState::waiting_gate);  // no agent process behind it
    t.hold_gate("k", "t1");
    ASSERT_TRUE(t.o->gate_registry->resolve("t1", gate::Allow{}));  // its event not yet handled
    (void)t.gate_events();
    t.apply(InterruptOp{.key = "k"});
    EXPECT_FALSE(r.soft_stop_at);
    EXPECT_EQ(r.watchdog, "стоп не доставлен — процесс завершён");
    EXPECT_THAT(logs.lines_with("interrupt не доставлен"), SizeIs(1));
    EXPECT_EQ(t.gate("t1", "status"), "allowed");
}

TEST(Interrupt, WithoutGatesTheAgentGetsAnInterruptRequest) {
    StopRig t;
    SessionRecord& r = t.start("k");
    r.state = SessionState::running;
    t.apply(InterruptOp{.key = "k"});
    EXPECT_TRUE(t.o->deliveries.empty());  // the writer took it at once
    EXPECT_EQ(r.soft_stop_at, t.rig.clock.mono_now());
    EXPECT_EQ(r.watchdog, "прервано оператором");
    EXPECT_EQ(t.rig.latest()->seq, 1u);
    ASSERT_TRUE(kivo_test::eventually([&] { return !t.agent_stdin().empty(); }));
    EXPECT_THAT(t.agent_stdin()[0], HasSubstr(R"({"request":{"subtype":"interrupt"},"request_id":"kivo-interrupt-)"));
}

TEST(Interrupt, SessionWithoutAProcessIsNotStoppedAndKeepsItsQuestion) {
    for (SessionState state : {SessionState::done, SessionState::failed, SessionState::queued}) {
        SCOPED_TRACE(debug_name(state));
        StopRig t;
        kivo_test::LogCapture logs;
        SessionRecord& r = t.add("k", state);
        t.hold_gate("k", "hibernated:k");
        t.apply(InterruptOp{.key = "k"});
        EXPECT_EQ(r.state, state);
        EXPECT_FALSE(r.soft_stop_at);
        EXPECT_EQ(r.watchdog, "стоп не доставлен — процесс завершён");
        EXPECT_EQ(t.rig.latest()->sessions.at(0).watchdog, r.watchdog);
        EXPECT_THAT(t.o->pending, SizeIs(1));
        EXPECT_EQ(t.gate("hibernated:k", "status"), "pending");
        const auto warns = logs.lines_with("interrupt не доставлен");
        ASSERT_THAT(warns, SizeIs(1));
        EXPECT_THAT(warns[0], HasSubstr("kivo_core::orchestrator::operator"));
        EXPECT_THAT(warns[0], HasSubstr(R"(e="transport: no such session k")"));
    }
}

// A session asleep on its question has nothing to stop: it keeps its note, which says what it
// waits for, and its question, and nothing is said of an interrupt that was not delivered.
TEST(Interrupt, ASleepingSessionIsLeftAsItIs) {
    StopRig t;
    kivo_test::LogCapture logs;
    SessionRecord& r = t.add("k", SessionState::hibernated);
    r.watchdog = "ждёт ответа оператора";
    t.hold_gate("k", "hibernated:k");
    t.apply(InterruptOp{.key = "k"});
    EXPECT_EQ(r.state, SessionState::hibernated);
    EXPECT_FALSE(r.soft_stop_at);
    EXPECT_EQ(r.watchdog, "ждёт ответа оператора");
    EXPECT_THAT(t.o->pending, SizeIs(1));
    EXPECT_EQ(t.gate("hibernated:k", "status"), "pending");
    EXPECT_THAT(logs.lines_with("interrupt не доставлен"), testing::IsEmpty());
}

TEST(StopSession, ClosesTheAgentsInputAndPublishesNothing) {
    StopRig t;
    SessionRecord& r = t.start("k");
    t.apply(StopSessionOp{.key = "k"});
    t.apply(StopSessionOp{.key = "ghost"});
    ASSERT_TRUE(kivo_test::eventually([&] { return kivo_test::read_fake_agent_record(t.rig.agent_record).stdin_eof; }));
    EXPECT_EQ(r.state, SessionState::starting);
    EXPECT_EQ(t.rig.latest()->seq, 0u);
}

// A sleeping session has no process: a stop or a kill ends what keeps it asleep instead.
TEST(StopSession, AStopOrAKillEndsASleepingSessionWithItsQuestionAndCheckpoint) {
    const std::pair<OrchestratorOp, std::string> cases[] = {
        {StopSessionOp{.key = "k"}, "stopped while hibernated"},
        {KillSessionOp{.key = "k", .gen = std::nullopt}, "killed while hibernated"},
    };
    for (const auto& [op, note] : cases) {
        SCOPED_TRACE(note);
        StopRig t;
        SessionRecord& r = t.add("k", SessionState::hibernated);
        r.needs_human = true;
        r.watchdog = "контекст сохранён · процесс уснул после 30 минут ожидания";
        t.hold_gate("k", "hibernated:k");
        t.o->hibernating_requests.insert({"k", "q-1"});
        store::HibernatedSession row;
        row.run_id = "daemon";
        row.key = "k";
        row.spec.key = "k";
        row.spec.dir = t.rig.tmp.path();
        row.state = "hibernated";
        ASSERT_TRUE(t.o->run_store.hibernate_session(row));

        t.apply(op);
        EXPECT_EQ(r.state, SessionState::failed);
        EXPECT_EQ(r.watchdog, note);
        EXPECT_FALSE(r.needs_human);
        EXPECT_THAT(t.o->pending, IsEmpty());
        EXPECT_THAT(t.o->hibernating_requests, IsEmpty());
        EXPECT_EQ(kivo_test::query_int(t.rig.db, "SELECT count(*) FROM hibernated_sessions"), 0);
        EXPECT_EQ(t.gate("hibernated:k", "status"), "denied");
        EXPECT_EQ(t.gate("hibernated:k", "decision_message"), note);
        EXPECT_EQ(t.gate_events(), 1u);  // its question's Resolved, for the feed and the ledger
        EXPECT_EQ(t.rig.latest()->sessions.at(0).state, SessionState::failed);
    }
}

// A server that an agent started, its streams let go, goes with the operator's stop, kill or
// deletion of the session: with the agent's exit while the agent runs, at once once it has
// ended. The scheduler's release or kill of a session leaves it, as the agent's own end does:
// the next session may be using it.
TEST(StopSession, TheOperatorsStopKillOrDeletionEndsAServerTheAgentStarted) {
    const std::pair<std::string, OrchestratorOp> cases[] = {
        {"stop", StopSessionOp{.key = "k"}},
        {"kill", KillSessionOp{.key = "k", .gen = std::nullopt}},
        {"delete", DeleteSessionOp{.key = "k"}},
    };
    const auto alive = [](int pid) {
        return platform::process_start_time(static_cast<uint32_t>(pid)) != 0;
    };
    for (const auto& [name, op] : cases) {
        for (const bool released : {false, true}) {
            SCOPED_TRACE(name + (released ? " after the release" : ""));
            StopRig t;
            t.rig.agent_steps =
                "init s-1\n"
                "shell-wait setsid sleep 304 </dev/null >/dev/null 2>&1 & echo $! > server.pid\n"
                "read-eof";
            t.start("k");
            int server = 0;
            // Until its setsid has run, the server is still in the agent's process group, which
            // the release's kill of the agent would take with it.
            ASSERT_TRUE(kivo_test::eventually([&] {
                std::ifstream(t.rig.tmp / "server.pid") >> server;
                return server > 0 && ::getsid(server) == server;
            }));
            if (released) {
                t.apply(ReleaseSessionOp{.key = "k", .gen = std::nullopt});
                ASSERT_TRUE(kivo_test::eventually([&] {
                    auto h = t.o->transport->handle("k");
                    return h && h->exit.get();
                }));
                t.apply(KillSessionOp{.key = "k", .gen = std::nullopt, .leave_servers = true});
                EXPECT_TRUE(alive(server));
            }
            t.apply(op);
            EXPECT_TRUE(process_ends(static_cast<uint32_t>(server)));
            if (alive(server)) ::kill(server, SIGKILL);
        }
    }
}

TEST(KillSession, QueuedSessionFailsAndLeavesTheSpawnQueue) {
    StopRig t;
    SessionRecord& r = t.add("q", SessionState::queued);
    for (const char* key : {"a", "q", "b"}) {
        store::SessionSpec spec;
        spec.key = key;
        t.o->spawn_queue.push_back({.spec = spec, .repo = "repo", .issue = "ABC-7"});
    }
    t.hold_gate("q", "t1");

    // A generation of an earlier process changes nothing.
    t.apply(KillSessionOp{.key = "q", .gen = r.process_gen + 1});
    EXPECT_EQ(r.state, SessionState::queued);
    EXPECT_THAT(t.o->spawn_queue, SizeIs(3));
    EXPECT_THAT(t.o->pending, SizeIs(1));
    EXPECT_EQ(t.rig.latest()->seq, 0u);

    t.apply(KillSessionOp{.key = "q", .gen = r.process_gen});
    EXPECT_EQ(r.state, SessionState::failed);
    EXPECT_EQ(r.watchdog, "killed while queued");
    std::vector<std::string> left;
    for (const auto& s : t.o->spawn_queue) left.push_back(s.spec.key);
    EXPECT_THAT(left, ElementsAre("a", "b"));
    EXPECT_THAT(t.o->pending, IsEmpty());
    EXPECT_EQ(t.gate_events(), 1u);  // not quiet
    EXPECT_EQ(t.rig.latest()->seq, 1u);
}

TEST(KillSession, LiveSessionsProcessIsKilledAndTheRecordWaitsForItsExit) {
    StopRig t;
    SessionRecord& r = t.start("k");
    r.state = SessionState::running;
    const auto pid = pid_of(t, "k");
    ASSERT_TRUE(pid);
    t.apply(KillSessionOp{.key = "k", .gen = std::nullopt});
    t.apply(KillSessionOp{.key = "ghost", .gen = std::nullopt});  // nothing to kill: quietly nothing
    EXPECT_TRUE(process_ends(*pid));
    EXPECT_EQ(r.state, SessionState::running);
    EXPECT_EQ(t.rig.latest()->seq, 0u);
}

TEST(ReleaseSession, MarksReleasedKillsAndLetsAQueuedSpawnIn) {
    StopRig t;
    t.o->max_live = 1;
    SessionRecord& r = t.start("k");
    const auto pid = pid_of(t, "k");
    ASSERT_TRUE(pid);
    t.hold_gate("k", "t1");
    store::SessionSpec next;
    next.key = "next";
    next.dir = t.rig.tmp.path();
    spawn::prepare_session_spawn(*t.o, {.spec = next, .repo = "repo", .issue = "ABC-8"});
    ASSERT_EQ(t.o->sessions.at("next").state, SessionState::queued);

    t.apply(ReleaseSessionOp{.key = "k", .gen = r.process_gen + 1});  // an earlier process's
    EXPECT_FALSE(r.released);
    EXPECT_EQ(t.rig.latest()->seq, 0u);

    t.apply(ReleaseSessionOp{.key = "k", .gen = r.process_gen});
    EXPECT_TRUE(r.released);
    EXPECT_THAT(t.o->pending, IsEmpty());
    EXPECT_EQ(t.o->sessions.at("next").state, SessionState::starting);
    EXPECT_THAT(t.o->spawn_queue, IsEmpty());
    EXPECT_EQ(t.rig.latest()->seq, 1u);
    EXPECT_TRUE(process_ends(*pid));
}

TEST(DeleteSession, RemovesTheSessionWithoutGateEvents) {
    StopRig t;
    t.o->max_live = 1;
    SessionRecord& r = t.start("k");
    r.input_queue.push_back({.text = "later", .images = {}, .id = 1});
    const auto pid = pid_of(t, "k");
    ASSERT_TRUE(pid);
    t.hold_gate("k", "t1");
    store::SessionSpec next;
    next.key = "next";
    next.dir = t.rig.tmp.path();
    spawn::prepare_session_spawn(*t.o, {.spec = next, .repo = "repo", .issue = "ABC-8"});

    t.apply(DeleteSessionOp{.key = "k"});
    EXPECT_FALSE(t.o->sessions.contains("k"));
    EXPECT_THAT(t.o->pending, IsEmpty());
    EXPECT_EQ(t.gate("t1", "resolved_by"), "deleted");
    EXPECT_EQ(t.gate_events(), 0u);
    EXPECT_EQ(t.o->sessions.at("next").state, SessionState::starting);
    const auto snap = t.rig.latest();
    EXPECT_EQ(snap->seq, 1u);
    ASSERT_THAT(snap->sessions, SizeIs(1));
    EXPECT_EQ(snap->sessions[0].key, "next");
    EXPECT_TRUE(process_ends(*pid));

    // An unknown key still drops its queued spawn and publishes.
    store::SessionSpec orphan;
    orphan.key = "orphan";
    t.o->spawn_queue.push_back({.spec = orphan, .repo = "", .issue = ""});
    t.apply(DeleteSessionOp{.key = "orphan"});
    EXPECT_THAT(t.o->spawn_queue, IsEmpty());
    EXPECT_EQ(t.rig.latest()->seq, 2u);
}

TEST(DeleteSession, HandsOverTheEndOfTheSessionsWork) {
    StopRig t;
    t.add("resting", SessionState::idle);
    t.start("working");
    t.apply(DeleteSessionOp{.key = "resting"});
    t.apply(DeleteSessionOp{.key = "working"});
    t.apply(DeleteSessionOp{.key = "unknown"});
    std::vector<WorkEnd> ends;
    while (auto end = t.rig.work_ends.recv(std::stop_token{}, util::no_wait)) ends.push_back(*end);
    EXPECT_THAT(ends, ElementsAre(WorkEnd{.key = "resting", .status = "done"},
                                  WorkEnd{.key = "working", .status = "killed"}));
}

// A session that a goal run's previous daemon put to sleep: its checkpoint and its question are
// rows of the goal run, and the start-up load brings it back as Hibernated.
void restore_goal_session(StopRig& t, const std::string& key) {
    store::HibernatedSession row;
    row.run_id = "goal-1";
    row.key = key;
    row.repo = "repo";
    row.issue = "ABC-7";
    row.action = "Выдай доступ";
    row.verification = "curl отвечает 200";
    row.spec.key = key;
    row.spec.dir = t.rig.tmp.path();
    row.spec.resume_session_id = "s-0";
    row.spec.prompt = "продолжай";
    row.state = "hibernated";
    row.blocked_at = 1'700'000'000 - 3600;
    ASSERT_TRUE(t.rig.runs->hibernate_session(row));
    startup_load(*t.o);
    ASSERT_EQ(t.o->sessions.at(key).state, SessionState::hibernated);
}

int64_t rows_of(StopRig& t, const std::string& table) {
    return kivo_test::query_int(t.rig.db, "SELECT count(*) FROM " + table);
}

TEST(DeleteSession, LeavesNothingForARestartOrForTheNextSessionOfTheKey) {
    StopRig t;
    restore_goal_session(t, "ABC-7");
    // A hibernation of this daemon's run would have left the request marked as under way.
    t.o->hibernating_requests.insert({"ABC-7", "hibernated:ABC-7"});
    ASSERT_EQ(rows_of(t, "hibernated_sessions"), 1);
    ASSERT_EQ(rows_of(t, "pending_questions"), 1);

    t.apply(DeleteSessionOp{.key = "ABC-7"});
    EXPECT_FALSE(t.o->sessions.contains("ABC-7"));
    EXPECT_THAT(t.o->pending, IsEmpty());
    EXPECT_EQ(rows_of(t, "pending_questions"), 0);
    EXPECT_EQ(rows_of(t, "hibernated_sessions"), 0);
    EXPECT_THAT(t.o->hibernating_requests, IsEmpty());
    // A new session of the key is the orchestrator's own again, not the goal run's.
    EXPECT_FALSE(t.o->session_run_ids.contains("ABC-7"));
    EXPECT_EQ(t.o->run_id_for("ABC-7"), "daemon");

    // The next start-up finds nothing to bring back.
    startup_load(*t.o);
    EXPECT_FALSE(t.o->sessions.contains("ABC-7"));
    EXPECT_THAT(t.o->pending, IsEmpty());
}

// A goal's own kill of a session (one it gives a reason for) says so in the log, naming the
// session, before the process goes; an operator's kill, or a kill of a session whose process has
// ended already, is no kill of the daemon's.
TEST(KillSession, AKillTheDaemonMakesOnItsOwnIsSaidInTheLog) {
    StopRig t;
    kivo_test::LogCapture logs;
    SessionRecord& live = t.start("live");
    const auto pid = pid_of(t, "live");
    ASSERT_TRUE(pid);
    t.add("ended", SessionState::failed);
    t.start("operator");
    t.apply(KillSessionOp{.key = "live", .gen = live.process_gen, .why = "сессия простаивает"});
    t.apply(KillSessionOp{.key = "ended", .gen = std::nullopt, .why = "сессия простаивает"});
    t.apply(KillSessionOp{.key = "operator", .gen = std::nullopt});
    EXPECT_THAT(logs.lines_with("демон убивает процесс сессии"),
                ElementsAre(HasSubstr("WARN kivo_core::orchestrator::operator: демон убивает процесс "
                                      "сессии key=live why=\"сессия простаивает\"")));
    EXPECT_TRUE(process_ends(*pid));
}

// Every operation that ends a goal session's gates takes the rows of its questions out of the
// goal run, where they were written; each row keeps what ended it.
TEST(DropGates, AGoalSessionsQuestionRowsGoWithItsGates) {
    const struct {
        const char* name;
        OrchestratorOp op;
        const char* by;
    } cases[] = {
        {"delete", DeleteSessionOp{.key = "w1:ABC-7"}, "deleted"},
        {"kill", KillSessionOp{.key = "w1:ABC-7", .gen = std::nullopt}, "killed"},
        {"release", ReleaseSessionOp{.key = "w1:ABC-7", .gen = std::nullopt}, "released"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StopRig t;
        t.apply(MarkAutoOp{.key = "w1:ABC-7", .run_id = "goal-1"});
        t.start("w1:ABC-7");
        t.hold_gate("w1:ABC-7", "t1");
        ASSERT_TRUE(t.rig.runs->upsert_pending_question("goal-1", t.o->pending.back()));

        t.apply(c.op);
        EXPECT_THAT(t.o->pending, IsEmpty());
        EXPECT_EQ(t.gate("t1", "resolved_by"), c.by);
        EXPECT_EQ(rows_of(t, "pending_questions"), 0);
    }
}

// The recoverable note promises that input continues the conversation. The interrupt sends the
// resumed agent nothing, so the turn it was started with is still its one turn: the next input
// waits for that turn's answer and then goes out, never beside it to the same agent, where one
// answer could not tell the two apart. Resting with a turn owed, it is watched for a stall.
TEST(Interrupt, AnInterruptedResumeTakesTheNextInputAfterItsTurn) {
    StopRig t;
    store::SessionSpec spec;
    spec.key = "k";
    spec.dir = t.rig.tmp.path();
    spec.resume_session_id = "s-0";
    spec.prompt = "продолжай";
    spawn::spawn_or_resume_session(*t.o, {.spec = spec, .repo = "repo", .issue = "ABC-7"});
    SessionRecord& r = t.o->sessions.at("k");
    ASSERT_TRUE(r.resume_born);
    ASSERT_TRUE(r.turn_in_flight);

    t.apply(InterruptOp{.key = "k"});
    EXPECT_EQ(r.state, SessionState::idle);
    EXPECT_TRUE(r.turn_in_flight);
    EXPECT_EQ(r.watchdog, "остановлено — сессия возобновляема (продолжите вводом)");

    t.apply(InputOp{.key = "k", .text = "дальше", .images = {}});
    ASSERT_EQ(r.input_queue.size(), 1u);
    EXPECT_EQ(r.input_queue.front().text, "дальше");

    handle_session_event(*t.o, SessionEvent{r.key, r.process_gen,
                                            transport::StreamEvent{transport::StreamEvent::Result{
                                                .session_id = "s-0", .subtype = "success", .is_error = false,
                                                .raw = {{"type", "result"}, {"result", "ok"}}}}});
    while (auto op = t.o->internal_ops.recv({}, util::no_wait)) t.apply(std::move(*op));
    EXPECT_EQ(r.watchdog, "");  // no longer stopped
    EXPECT_THAT(r.input_queue, IsEmpty());
    ASSERT_TRUE(r.handed_turn);
    EXPECT_EQ(r.handed_turn->turn.text, "дальше");
    std::vector<std::string> turns;
    ASSERT_TRUE(kivo_test::eventually([&] {
        turns.clear();
        for (const auto& line : t.agent_stdin()) turns.push_back(user_message_text(nlohmann::json::parse(line)));
        return turns.size() >= 2;
    }));
    EXPECT_THAT(turns, ::testing::UnorderedElementsAre("продолжай", "дальше"));
}

}  // namespace
}  // namespace kivo_core::orchestrator
