#include "core/orchestrator/orchestrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string_view>

#include "core/orchestrator/ops.h"
#include "core/platform/process_table.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::orchestrator {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

using Rig = kivo_test::OrchestratorRig;

store::HibernatedSession hibernated(std::string run_id, std::string key, int64_t blocked_at) {
    store::HibernatedSession h;
    h.run_id = std::move(run_id);
    h.key = key;
    h.repo = "repo-" + key;
    h.issue = "ISS-" + key;
    h.action = "ответьте на вопрос";
    h.verification = "проверка";
    h.spec.key = key;
    h.spec.dir = "/w";
    h.spec.prompt = "продолжай";
    h.spec.effort = "high";
    h.spec.model = "opus";
    h.spec.permission_mode = "plan";
    h.spec.resume_session_id = "agent-" + key;
    h.state = "hibernated";
    h.blocked_at = blocked_at;
    return h;
}

store::PendingRequest question(std::string id) {
    store::PendingRequest q;
    q.request_id = std::move(id);
    q.session_key = "x";
    return q;
}

TEST(StartupLoad, RestoresHibernatedSessionsAndClearsWhatAPreviousDaemonLeftOpen) {
    Rig rig;
    // A question of the orchestrator's own run and one of a goal run.
    ASSERT_TRUE(rig.runs->upsert_pending_question("daemon", question("old-q")));
    ASSERT_TRUE(rig.runs->upsert_pending_question("goal-1", question("goal-q")));
    // A gate still pending.
    gate::GateRequest gate;
    gate.session_key = "A";
    gate.tool_use_id = "tu-1";
    gate.tool_name = "Bash";
    gate.input = nlohmann::json::object();
    gate.requested_at = 5;
    ASSERT_TRUE(rig.gates->store().insert(gate));
    // Two readable rows (the older one claimed by the previous daemon) and an unreadable one.
    ASSERT_TRUE(rig.runs->hibernate_session(hibernated("goal-1", "B", 200)));
    ASSERT_TRUE(rig.runs->hibernate_session(hibernated("goal-2", "C", 100)));
    ASSERT_TRUE(*rig.runs->claim_hibernated_session("goal-2", "C"));
    kivo_test::exec_sql(rig.db,
                        "INSERT INTO hibernated_sessions (run_id, key, blocked_at, checkpoint_json) "
                        "VALUES ('goal-3', 'D', 150, 'not json')");

    kivo_test::LogCapture logs;
    Orchestrator o(std::move(*rig.init));
    startup_load(o);

    // Stale question of its own run gone, the goal run's kept.
    EXPECT_EQ(kivo_test::query_int(rig.db, "SELECT count(*) FROM pending_questions WHERE run_id = 'daemon'"), 0);
    EXPECT_EQ(kivo_test::query_int(rig.db, "SELECT count(*) FROM pending_questions WHERE request_id = 'goal-q'"), 1);
    // The gate is denied for the restart.
    EXPECT_EQ(kivo_test::query_text(rig.db,
                                    "SELECT status || '|' || decision_message || '|' || resolved_by FROM gates"),
              "denied|expired: kivo restarted|restart");
    // Both readable rows hibernated again; the unreadable one left alone with one WARN.
    EXPECT_EQ(kivo_test::query_int(rig.db, "SELECT count(*) FROM hibernated_sessions WHERE state = 'hibernated'"), 3);
    const auto warns = logs.lines_with("goal-3");
    ASSERT_THAT(warns, SizeIs(1));
    EXPECT_THAT(warns[0], ::testing::HasSubstr("WARN"));
    EXPECT_THAT(warns[0], ::testing::HasSubstr("D"));

    const SnapshotPtr snap = rig.latest();
    EXPECT_EQ(snap->seq, 1u);
    EXPECT_EQ(snap->run_id, "daemon");
    // Oldest blocked_at first: C gets generation 1, B generation 2.
    EXPECT_EQ(snap->pending,
              (std::vector<store::PendingRequest>{
                  {.request_id = "hibernated:C", .session_key = "C", .issue = "ISS-C", .prompt = "ответьте на вопрос",
                   .verification = "проверка", .seq = 1, .requested_at = 100},
                  {.request_id = "hibernated:B", .session_key = "B", .issue = "ISS-B", .prompt = "ответьте на вопрос",
                   .verification = "проверка", .seq = 2, .requested_at = 200},
              }));
    EXPECT_EQ(kivo_test::query_int(rig.db, "SELECT requested_at FROM pending_questions WHERE run_id = 'goal-2' "
                                           "AND request_id = 'hibernated:C'"),
              100);
    ASSERT_THAT(snap->sessions, SizeIs(2));
    const SessionSnapshot& c = snap->sessions[1];
    EXPECT_EQ(c.key, "C");
    EXPECT_EQ(c.state, SessionState::hibernated);
    EXPECT_TRUE(c.needs_human);
    EXPECT_EQ(c.watchdog, "контекст сохранён · процесс уснул после 30 минут ожидания");
    EXPECT_EQ(c.session_id, "agent-C");
    EXPECT_EQ(c.gen, 1u);
    EXPECT_EQ(snap->counts, (RegistryCounts{.working = 2}));

    const SessionRecord& rec = o.sessions.at("C");
    EXPECT_EQ(rec.process_gen, 1u);
    EXPECT_EQ(rec.rekick_prompt, "продолжай");
    EXPECT_EQ(rec.model, "opus");
    EXPECT_EQ(rec.requested_effort, "high");
    EXPECT_EQ(rec.permission_mode, "plan");
    EXPECT_TRUE(rec.watchdog_stopping);
    EXPECT_TRUE(rec.resume_born);
    EXPECT_EQ(o.run_id_for("C"), "goal-2");
    EXPECT_EQ(o.run_id_for("other"), "daemon");

    // One ledger row per restored session, under its own run, also offered to the feed.
    EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT run_id || '|' || repo || '|' || issue || '|' || request_id || '|' "
                                            "|| decision || '|' || auto || '|' || why FROM actions ORDER BY id LIMIT 1"),
              "goal-2|C|ISS-C||human-blocker-restart-restored|operator-wait|"
              "hibernated-run восстановлен после рестарта демона");
    auto row = rig.actions.recv({}, util::no_wait);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->at, std::to_string(util::now_unix(rig.clock)));
    EXPECT_EQ(row->repo, "C");
    EXPECT_TRUE(rig.actions.recv({}, util::no_wait));
}

TEST(StartupLoad, DatabaseErrorsAreDroppedAndTheFirstSnapshotStillGoesOut) {
    Rig rig;
    kivo_test::exec_sql(rig.db, "DROP TABLE pending_questions; DROP TABLE hibernated_sessions; DROP TABLE gates;"
                                " DROP TABLE actions;");
    kivo_test::LogCapture logs;
    Orchestrator o(std::move(*rig.init));
    startup_load(o);
    EXPECT_EQ(rig.latest()->seq, 1u);
    EXPECT_THAT(rig.latest()->sessions, IsEmpty());
    EXPECT_EQ(logs.text(), "");
}

TEST(OrchestratorLoop, RunsOperationsUntilShutdownAndNeverRunsShutdown) {
    Rig rig;
    util::Sender<OrchestratorOp> ops = rig.ops_tx;
    util::Task<void> task = start_orchestrator(std::move(*rig.init));

    EXPECT_EQ(rig.wait_seq(1)->seq, 1u);
    ASSERT_TRUE(ops.send(RecordReportTokensOp{.tokens = 100}, {}));
    SnapshotPtr s = rig.wait_seq(2);
    EXPECT_EQ(s->credit.used, 100u);
    ASSERT_TRUE(ops.send(RecordSummaryTokensOp{.tokens = 50}, {}));
    EXPECT_EQ(rig.wait_seq(3)->credit.used, 150u);

    // Closing the gate bus and the internal queue only disables those inputs.
    rig.gate_tx = {};
    rig.internal_tx = {};
    ASSERT_TRUE(ops.send(RecordReportTokensOp{.tokens = 1}, {}));
    EXPECT_EQ(rig.wait_seq(4)->credit.used, 151u);

    // Nothing behind Shutdown runs: the loop ends at it.
    ASSERT_TRUE(ops.send(ShutdownOp{}, {}));
    (void)ops.send(RecordReportTokensOp{.tokens = 7}, {});
    ASSERT_TRUE(task.join({}, util::deadline_in(kivo_test::kReadyLimit)));
    EXPECT_EQ(rig.latest()->seq, 4u);
    EXPECT_EQ(rig.latest()->credit.used, 151u);
    // The task's receivers are gone with it.
    EXPECT_TRUE(ops.closed());
    EXPECT_TRUE(rig.session_tx.closed());
}

TEST(OrchestratorLoop, InternalOperationsAndSessionEventsAreTaken) {
    Rig rig;
    util::Sender<OrchestratorOp> internal = rig.internal_tx;
    util::Task<void> task = start_orchestrator(std::move(*rig.init));
    ASSERT_TRUE(internal.send(RecordSummaryTokensOp{.tokens = 9}, {}));
    EXPECT_EQ(rig.wait_seq(2)->credit.used, 9u);
    // Events are taken off the channel, so a forwarder never blocks on a full one.
    for (int i = 0; i < 1100; ++i) {
        ASSERT_TRUE(rig.session_tx.send({.key = "A", .gen = 1, .event = {}}, {}, util::deadline_in(kivo_test::kReadyLimit)));
    }
    ASSERT_TRUE(rig.ops_tx.send(ShutdownOp{}, {}));
    ASSERT_TRUE(task.join({}, util::deadline_in(kivo_test::kReadyLimit)));
}

TEST(OrchestratorLoop, ClosedOperationsChannelEndsTheTask) {
    Rig rig;
    rig.init->ops_sender = {};  // no own sender: the test's is the last one
    util::Task<void> task = start_orchestrator(std::move(*rig.init));
    rig.wait_seq(1);
    rig.ops_tx = {};
    EXPECT_TRUE(task.join({}, util::deadline_in(kivo_test::kReadyLimit)));
}

TEST(OrchestratorLoop, AbortingTheTaskEndsItThroughTeardown) {
    Rig rig;
    util::Task<void> task = start_orchestrator(std::move(*rig.init));
    rig.wait_seq(1);
    task.abort();
    EXPECT_TRUE(task.outcome({}, util::deadline_in(kivo_test::kReadyLimit)));
    EXPECT_TRUE(rig.ops_tx.closed());
}

// An exception that escapes the loop kills the task: it says so at once, kills the agents it
// supervised and ends as failed.
TEST(OrchestratorLoop, ATaskThatDiesSaysWhyAndTakesItsAgentsAlong) {
    Rig rig;
    rig.init->services.live_pid_recorder = [](std::string_view key, uint32_t, uint64_t) {
        if (key == "boom") throw std::runtime_error("no more threads");
    };
    std::optional<std::string> why;
    util::Task<void> task =
        start_orchestrator(std::move(*rig.init), [&why](std::string_view w) { why.emplace(w); });
    store::SessionSpec spec;
    spec.key = "quiet";
    spec.dir = rig.tmp.path();
    ASSERT_TRUE(rig.ops_tx.send(SpawnOp{.spec = spec, .repo = "repo", .issue = ""}, {}));
    ASSERT_TRUE(kivo_test::eventually([&] { return kivo_test::read_fake_agent_record(rig.agent_record).pid.has_value(); }));
    const int quiet_pid = *kivo_test::read_fake_agent_record(rig.agent_record).pid;
    spec.key = "boom";
    ASSERT_TRUE(rig.ops_tx.send(SpawnOp{.spec = spec, .repo = "repo", .issue = ""}, {}));

    auto outcome = task.outcome({}, util::deadline_in(60s));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->end, util::TaskEnd::panicked);
    EXPECT_EQ(why, "no more threads");
    EXPECT_FALSE(platform::ProcessTable().read(static_cast<uint32_t>(quiet_pid)).has_value() &&
                 platform::ProcessTable().read(static_cast<uint32_t>(quiet_pid))->live());
}

// This process's live threads and memory mappings. Read through one fixed buffer, so that the
// reading itself maps nothing.
struct ProcessCounts {
    int64_t threads = 0;
    int64_t mappings = 0;
};

std::string_view read_proc(const char* path) {
    static char buffer[1 << 20];
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    size_t size = 0;
    for (ssize_t n; size < sizeof buffer && (n = ::read(fd, buffer + size, sizeof buffer - size)) > 0;) {
        size += static_cast<size_t>(n);
    }
    ::close(fd);
    return {buffer, size};
}

ProcessCounts process_counts() {
    ProcessCounts c;
    c.mappings = std::ranges::count(read_proc("/proc/self/maps"), '\n');
    const std::string_view status = read_proc("/proc/self/status");
    if (const size_t at = status.find("\nThreads:"); at != std::string_view::npos) {
        c.threads = std::strtoll(status.data() + at + 9, nullptr, 10);
    }
    return c;
}

void PrintTo(const ProcessCounts& c, std::ostream* os) {
    *os << "{threads " << c.threads << ", mappings " << c.mappings << "}";
}

// A sanitizer's heap holds freed memory back for a while (to catch late uses), so over
// thousands of requests it keeps mapping new regions whatever becomes of the threads. A
// thread kept until its session ends holds two regions (its stack and its guard page).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIVO_TEST_SANITIZED_HEAP 1
#endif
#endif
#ifdef KIVO_TEST_SANITIZED_HEAP
constexpr int64_t kHeapGrowth = 64;
#else
constexpr int64_t kHeapGrowth = 0;
#endif

// A long session asks thousands of permissions; each answered one must give back its thread
// and its stack while the agent lives on.
TEST(OrchestratorLoop, ThousandsOfAutoAllowedRequestsLeaveNoThreadOrMappingBehind) {
    Rig rig;
    rig.use_registry_bus();
    const std::string allowed = R"({"command":"ls"})";
    // Each batch ends on a gate the operator holds, so that the agent is quiet when counted.
    rig.agent_steps = "init s-1\nread\npermissions w 300 Bash " + allowed +
                      "\npermission hold1 Edit\nread\npermissions p 5000 Bash " + allowed +
                      "\npermission hold2 Edit\nread\nhang";
    util::Task<void> task = start_orchestrator(std::move(*rig.init));
    auto wait_until = [&](const std::function<bool(const OrchestratorSnapshot&)>& done) {
        return bool(rig.snapshots.wait_for([&](const SnapshotPtr& s) { return done(*s); }, {},
                                           util::deadline_in(600s)));
    };
    auto asked = [](const std::string& id) {
        return [id](const OrchestratorSnapshot& s) {
            return std::ranges::any_of(s.pending, [&](const store::PendingRequest& p) { return p.request_id == id; });
        };
    };
    // The gate's work runs on the pool's two threads, the held gates' included: the lane and
    // the watcher of the held gates (answers go to the session's writer). The pool starts each
    // with the first work that needs it, so the count waits until both run (and no hand-over
    // thread is left); one more turn of the loop lets go of the answered gates' handles.
    constexpr int64_t kPoolThreads = 2;
    auto settle = [&](int64_t threads) {
        EXPECT_TRUE(kivo_test::eventually([&] { return process_counts().threads == threads; }, 60s))
            << process_counts().threads << " threads, waited for " << threads;
        const uint64_t seq = rig.latest()->seq;
        EXPECT_TRUE(rig.ops_tx.send(RecordSummaryTokensOp{.tokens = 0}, {}));
        rig.wait_seq(seq + 1);
        return process_counts();
    };

    store::SessionSpec spec;
    spec.key = "k";
    spec.dir = rig.tmp.path();
    ASSERT_TRUE(rig.ops_tx.send(SpawnOp{.spec = spec, .repo = "repo", .issue = ""}, {}));
    ASSERT_TRUE(wait_until([](const OrchestratorSnapshot& s) {
        return !s.sessions.empty() && s.sessions[0].state == SessionState::running;
    }));
    const int64_t agent_threads = process_counts().threads;  // the agent's and the loop's own
    ASSERT_TRUE(rig.ops_tx.send(InputOp{.key = "k", .text = "go", .images = {}}, {}));

    ASSERT_TRUE(wait_until(asked("k:hold1")));
    const ProcessCounts before = settle(agent_threads + kPoolThreads);
    ASSERT_TRUE(rig.ops_tx.send(ResolveGateOp{.tool_use_id = "k:hold1", .decision = gate::Allow{}}, {}));
    ASSERT_TRUE(wait_until(asked("k:hold2")));
    const ProcessCounts after = settle(agent_threads + kPoolThreads);

    EXPECT_EQ(kivo_test::query_int(rig.db, "SELECT count(*) FROM gates WHERE status = 'allowed' AND resolved_by = 'auto'"),
              5300);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_LE(after.mappings, before.mappings + kHeapGrowth) << ::testing::PrintToString(after) << " after, "
                                                             << ::testing::PrintToString(before) << " before";

    ASSERT_TRUE(rig.ops_tx.send(ShutdownOp{}, {}));
    ASSERT_TRUE(task.join({}, util::deadline_in(60s)));
}

TEST(Snapshot, PeakLiveIgnoresReleasedAndNeverGoesDown) {
    Rig rig;
    Orchestrator o(std::move(*rig.init));
    auto add = [&](std::string key, SessionState st, bool released = false) {
        SessionRecord r = SessionRecord::fresh(key, o.next_gen());
        r.state = st;
        r.released = released;
        o.sessions.insert_or_assign(key, std::move(r));
    };
    add("a", SessionState::running);
    add("b", SessionState::idle);
    add("c", SessionState::starting, true);
    o.build_and_publish_snapshot();
    EXPECT_EQ(rig.latest()->peak_live, 2u);
    o.sessions.at("a").state = SessionState::done;
    o.build_and_publish_snapshot();
    EXPECT_EQ(rig.latest()->peak_live, 2u);
    EXPECT_EQ(rig.latest()->seq, 2u);
}

TEST(Teardown, KillsLiveAgentsAndReportsTheUnconfirmed) {
    const struct {
        const char* name;
        std::chrono::nanoseconds timeout;
        bool error;
    } cases[] = {
        {"confirmed", 10s, false},
        {"not confirmed in time", 0ns, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.init->config.kill_confirm_timeout = c.timeout;
        Orchestrator o(std::move(*rig.init));
        store::SessionSpec spec;
        spec.key = "A-1";
        spec.dir = rig.tmp.path();
        spec.prompt = "go";
        auto started = o.transport->spawn(spec);
        ASSERT_TRUE(started) << started.error().text();
        const uint32_t pid = *o.transport->pid_of("A-1");

        kivo_test::LogCapture logs;
        teardown(o);
        const auto errors = logs.lines_with("НЕ подтверждена");
        if (c.error) {
            ASSERT_THAT(errors, SizeIs(1));
            EXPECT_THAT(errors[0], ::testing::HasSubstr("ERROR"));
            EXPECT_THAT(errors[0], ::testing::HasSubstr("kivo_core::orchestrator"));
            EXPECT_THAT(errors[0], ::testing::HasSubstr("A-1"));
        } else {
            EXPECT_THAT(errors, IsEmpty());
            EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);  // dead and reaped
        }
    }
}

}  // namespace
}  // namespace kivo_core::orchestrator
