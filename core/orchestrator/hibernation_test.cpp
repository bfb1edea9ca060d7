/*
 * Drives a session through sleep and wake against a fake agent and a real store, checking the
 * in-memory record, the open questions, the checkpoint rows, the ledger and the process itself
 * after each operation. The first long test takes the whole path through the watchdog and the gate
 * events, while the later ones start from two hand-built states: `Waiting`, a live agent blocked
 * on a question, and `Sleeping`, a checkpoint with no process. Operations enter through
 * `apply_operator_op`; what the agent reports arrives only when a test pumps the orchestrator, so
 * a state change that depends on the agent has to be pumped for before it is asserted. Time moves
 * by the rig's clock or by an explicit `now`, so the 30-minute wait costs no real waiting.
 */
#include "core/orchestrator/hibernation.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "core/gate/registry.h"
#include "core/orchestrator/ops.h"
#include "core/orchestrator/timed_rules.h"
#include "core/orchestrator/watchdog.h"
#include "core/store/gate_store.h"
#include "core/util/select.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"

namespace kivo_core::orchestrator {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using kivo_test::pump_one;
using kivo_test::pump_until;

// Questions are dated with this second, so the 1800 s wait ends at 1'700'001'800. Checkpoints must
// carry this value as `blocked_at`, not the moment the session fell asleep.
constexpr int64_t kAskedAt = 1'700'000'000;  // the rig's wall clock when a test starts
constexpr char kQuestion[] = "Выдай доступ к стенду";
constexpr char kVerification[] = "curl стенда отвечает 200";
// Spelled out again on purpose of lookup: inside this unnamed namespace the name finds this
// constant before the header's one, so a changed wording in the header makes the comparison fail
// instead of following along.
constexpr char kHibernatedNote[] = "контекст сохранён · процесс уснул после 30 минут ожидания";

// The AskUserQuestion input of a human-blocker question.
json blocker_input() {
    // The extra braces matter to the JSON library: a list of string-keyed pairs becomes an object,
    // and one more pair of braces around it makes an array of one object. The option's description
    // is where the verification comes from, as the first test asserts on the pending request.
    return {{"questions",
             {{{"header", "Нужен человек"},
               {"question", kQuestion},
               {"multiSelect", false},
               {"options", {{{"label", "Продолжить"}, {"description", kVerification}}}}}}}};
}

// Takes what is queued at this moment and stops at the first empty receive, without waiting. The
// operations are consumed and not applied, so a test that wants their effect has to pass them to
// `apply_operator_op` itself.
std::vector<OrchestratorOp> drain_internal(Orchestrator& o) {
    std::vector<OrchestratorOp> out;
    while (auto op = o.internal_ops.recv({}, util::no_wait)) out.push_back(std::move(*op));
    return out;
}

// A failed load is recorded as a test failure and yields an empty list, so callers that index the
// result assert its size first.
std::vector<store::ActionRow> ledger(const kivo_test::OrchestratorRig& rig, std::string_view run) {
    auto state = rig.runs->load_run_state(run);
    EXPECT_TRUE(state) << state.error().text();
    return state ? state->actions : std::vector<store::ActionRow>{};
}

// The load takes no run id, so a test sees a checkpoint whichever run it was filed under.
std::vector<store::HibernatedSession> rows(const kivo_test::OrchestratorRig& rig) {
    auto loaded = rig.runs->load_hibernated_sessions();
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded ? *loaded : std::vector<store::HibernatedSession>{};
}

// Counts the questions on disk. The same questions also live in `o.pending`, and a sleep or a wake
// has to keep both in step, so tests check the two separately.
int64_t questions_of(const kivo_test::OrchestratorRig& rig, std::string_view run) {
    return kivo_test::query_int(
        rig.db, fmt::format("SELECT COUNT(*) FROM pending_questions WHERE run_id = '{}'", run));
}

// The published part and the process generation of every record, for "nothing changed".
std::vector<std::pair<SessionSnapshot, uint64_t>> view(const SessionMap& sessions) {
    std::vector<std::pair<SessionSnapshot, uint64_t>> out;
    // The cast copies just the snapshot base of the record. The process generation is added beside
    // it so that a replaced process is noticed even when the snapshot looks the same.
    for (const auto& [key, r] : sessions)
        out.emplace_back(static_cast<const SessionSnapshot&>(r), r.process_gen);
    return out;
}

// Signal 0 delivers nothing and only asks whether the process exists. An exited child that nobody
// has waited for still exists, so a false result after a kill means the child was reaped too.
bool alive(uint32_t pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// An orchestrator whose gate events come from its own registry, so that real gate tasks
// reach it.
struct GatedRig {
    // The bus is switched in the constructor, before a test moves `rig.init` into its
    // orchestrator.
    GatedRig() { rig.use_registry_bus(); }
    kivo_test::OrchestratorRig rig;
};

// Leaves the resume id and the prompt to the caller; these two are what a checkpoint's spec adds
// to the spec the session was launched with.
store::SessionSpec spec_for(const kivo_test::OrchestratorRig& rig, std::string key) {
    store::SessionSpec spec;
    spec.key = std::move(key);
    spec.dir = rig.tmp.path();
    spec.model = "opus";
    return spec;
}

// The braces and percent signs would be replaced or rejected if the verification were ever used as
// a format string; they have to come out unchanged, in both prompts and in the answer as well.
TEST(ResumePrompt, CarriesTheVerificationVerbatim) {
    EXPECT_EQ(
        resume_prompt("{}: 100% {x}"),
        "Оператор нажал «Продолжить». Сначала проверь результат внешнего действия: {}: 100% {x}. "
        "Если проверка не прошла, подними human-blocker заново с точным обновлённым объяснением. "
        "Если прошла — продолжи текущую задачу с прежнего места.");
    EXPECT_EQ(answered_resume_prompt("{x}", "Q: выдан {}"),
              "Оператор ответил на твой вопрос: Q: выдан {}. Сначала проверь результат внешнего "
              "действия: {x}. Если проверка не прошла, подними human-blocker заново с точным "
              "обновлённым объяснением. Если прошла — продолжи текущую задачу с прежнего места.");
}

// The whole road: an agent asks a human, waits 30 minutes, is put to sleep with its context,
// and the operator's continue resumes the same conversation with the check-first prompt.
TEST(Hibernation, SleepsAfterTheWaitAndResumesTheSameConversation) {
    GatedRig g;
    auto& rig = g.rig;
    // The script reports session id s-1, asks the question as request q1 and then hangs, so the
    // process never leaves by itself and its death can only come from the kill.
    rig.agent_steps =
        "init s-1\npermission-input q1 AskUserQuestion " + blocker_input().dump() + "\nhang";
    Orchestrator o(std::move(*rig.init));
    apply_operator_op(o, SpawnOp{.spec = spec_for(rig, "ABC-7"), .repo = "repo", .issue = "ABC-7"});
    // Remembered now, because the process is to be looked up after the orchestrator has killed it.
    const uint32_t pid = *o.transport->pid_of("ABC-7");
    ASSERT_TRUE(
        pump_until(o, [&] { return o.sessions.at("ABC-7").state == SessionState::waiting_gate; }));
    ASSERT_THAT(o.pending, SizeIs(1));
    const store::PendingRequest asked = o.pending[0];
    // Through the real gate path the request id is the session key joined to the agent's own id,
    // here "ABC-7" and "q1".
    EXPECT_EQ(asked.request_id, "ABC-7:q1");
    EXPECT_EQ(asked.verification, kVerification);
    EXPECT_EQ(asked.requested_at, kAskedAt);

    // Checks both sides of the limit: at 1799 s the watchdog queues nothing, and one second later,
    // at exactly 1800 s, it queues the operation. The limit is therefore inclusive.
    rig.clock.advance(1799s);
    watchdog_pass(o);
    EXPECT_THAT(drain_internal(o), IsEmpty());
    rig.clock.advance(1s);
    watchdog_pass(o);
    auto ops = drain_internal(o);
    // The watchdog only asks for the sleep; the session is still waiting and its process alive
    // until the queued operation is applied below.
    ASSERT_THAT(ops, ElementsAre(OrchestratorOp{HibernateBlockedOp{"ABC-7", "ABC-7:q1"}}));
    const uint64_t old_gen = o.sessions.at("ABC-7").process_gen;
    const uint64_t seq = rig.latest()->seq;
    // What the process dropped of its journal is marked as it is put to sleep: its exit will be
    // of an old generation.
    o.sessions.at("ABC-7").stream_budget_use.exceeded = true;
    // Distinct numbers, so the marker read back from the journal can be matched to this session's
    // counters.
    o.sessions.at("ABC-7").stream_budget_use.dropped_rows = 3;
    o.sessions.at("ABC-7").stream_budget_use.dropped_bytes = 900;
    {
        kivo_test::LogCapture logs;
        apply_operator_op(o, std::move(ops[0]));
        // The daemon ends the process itself: the log says so beside the ledger row.
        EXPECT_THAT(logs.lines_with("демон убивает процесс сессии"),
                    ElementsAre(HasSubstr(
                        "WARN kivo_core::orchestrator::hibernation: демон убивает процесс сессии "
                        "key=ABC-7 why=\"вопрос к человеку ждёт ответа 1800 с — контекст сохранён, "
                        "worker slot освобождается\"")));
    }
    // `group_concat` would join several markers into one longer text, so the exact match also
    // proves that the drop was recorded once.
    EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT group_concat(event, ' ') FROM stream_events "
                                            "WHERE event LIKE '%budget-dropped%'"),
              R"({"dropped_bytes":900,"dropped_rows":3,"kind":"budget-dropped"})");

    // Asleep: process dead, slot free, question still open, checkpoint written.
    const SessionRecord& r = o.sessions.at("ABC-7");
    EXPECT_EQ(r.state, SessionState::hibernated);
    EXPECT_TRUE(r.needs_human);
    EXPECT_EQ(r.watchdog, kHibernatedNote);
    // The generation has to move past the killed process's one. Its exit arrives later through the
    // event stream, and with the old number still in force it would be taken for the exit of the
    // current process.
    EXPECT_GT(r.process_gen, old_gen);
    EXPECT_EQ(r.gen, r.process_gen);
    EXPECT_FALSE(r.started_at);
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(live_count(o.sessions), 0u);
    EXPECT_THAT(o.hibernating_requests,
                ElementsAre(std::pair<std::string, std::string>{"ABC-7", "ABC-7:q1"}));
    // The question outlives the process that asked it: it stays in memory and on disk, since the
    // operator's answer is what will wake the session.
    EXPECT_THAT(o.pending, ElementsAre(asked));
    EXPECT_EQ(questions_of(rig, "daemon"), 1);
    // The gate belongs to the tool call of the killed process and is closed, although the question
    // itself is still open.
    EXPECT_EQ(kivo_test::query_text(rig.db,
                                    "SELECT resolved_by FROM gates WHERE tool_use_id = 'ABC-7:q1'"),
              "hibernated");
    EXPECT_GT(rig.latest()->seq, seq);
    EXPECT_EQ(rig.latest()->sessions.at(0).state, SessionState::hibernated);

    auto slept = rows(rig);
    ASSERT_THAT(slept, SizeIs(1));
    // The expected checkpoint is the launch spec with two additions, the conversation to resume
    // and the first prompt. The comparison covers the whole row, so a setting lost on the way into
    // the checkpoint fails here.
    store::SessionSpec checkpoint = spec_for(rig, "ABC-7");
    checkpoint.resume_session_id = "s-1";
    checkpoint.prompt = resume_prompt(kVerification);
    // `blocked_at` is the time of asking, 1'700'000'000, though the session fell asleep 1800 s
    // later. A question rebuilt from the row can so keep its original age.
    EXPECT_EQ(slept[0], (store::HibernatedSession{.run_id = "daemon",
                                                  .key = "ABC-7",
                                                  .repo = "repo",
                                                  .issue = "ABC-7",
                                                  .action = kQuestion,
                                                  .verification = kVerification,
                                                  .spec = checkpoint,
                                                  .task = {},
                                                  .state = "hibernated",
                                                  .blocked_at = kAskedAt}));
    auto rows_written = ledger(rig, "daemon");
    ASSERT_THAT(rows_written, SizeIs(1));
    EXPECT_EQ(rows_written[0].decision, "human-blocker-hibernated");
    EXPECT_EQ(rows_written[0].auto_, "operator-wait");
    EXPECT_EQ(rows_written[0].why,
              "контекст сохранён; worker slot освобождён после 30 минут ожидания");
    // The ledger's repo field holds the session key here, unlike the checkpoint row, whose repo is
    // "repo".
    EXPECT_EQ(rows_written[0].repo, "ABC-7");
    EXPECT_EQ(rows_written[0].issue, "ABC-7");

    // The killed process's exit belongs to the old generation: it must not fail the session
    // or take its question away.
    bool exited = false;
    while (!exited) ASSERT_TRUE(pump_one(o, &exited));
    EXPECT_EQ(o.sessions.at("ABC-7").state, SessionState::hibernated);
    EXPECT_THAT(o.pending, ElementsAre(asked));

    // Neither the operator's input (kept for the wake) nor an interrupt, nor later passes, wake
    // the sleeping session or take its row and its question away.
    apply_operator_op(o, InputOp{.key = "ABC-7", .text = "ну что там?", .images = {}});
    apply_operator_op(o, InterruptOp{.key = "ABC-7"});
    EXPECT_EQ(o.sessions.at("ABC-7").state, SessionState::hibernated);
    // The question is now 5400 s old, three times the limit, and still no second operation may be
    // queued for it.
    rig.clock.advance(1h);
    watchdog_pass(o);
    EXPECT_THAT(drain_internal(o), IsEmpty());
    EXPECT_EQ(o.sessions.at("ABC-7").state, SessionState::hibernated);
    EXPECT_THAT(o.pending, ElementsAre(asked));
    EXPECT_EQ(questions_of(rig, "daemon"), 1);
    ASSERT_THAT(rows(rig), SizeIs(1));
    EXPECT_EQ(rows(rig)[0].state, "hibernated");

    // The continue route claims the row, then asks for the resume.
    ASSERT_EQ(rig.runs->claim_hibernated_session("daemon", "ABC-7"), true);
    // The script and the record path are replaced before the resume, because they are meant for
    // the next process. `read` makes the agent take one line of its input, which is where the
    // first prompt shows up.
    rig.agent_steps = "init s-1\nread\nhang";
    rig.agent_record = rig.tmp / "resumed.jsonl";
    apply_operator_op(o, ResumeBlockedOp{.run_id = "daemon", .key = "ABC-7"});

    EXPECT_THAT(o.pending, IsEmpty());
    EXPECT_EQ(questions_of(rig, "daemon"), 0);
    // The daemon's own session stays its own: woken, it is no goal's to release at its result.
    EXPECT_FALSE(goal_owned(o, "ABC-7"));
    // The session stays in `starting` until the agent reports its init, which is the report that
    // separates a resume that worked from one that must be given back.
    EXPECT_EQ(o.sessions.at("ABC-7").state, SessionState::starting);
    EXPECT_TRUE(o.sessions.at("ABC-7").resume_born);
    // The claimed row is kept while the agent starts. If it were deleted here, a resume that dies
    // before its init would have no checkpoint to return to.
    EXPECT_EQ(rows(rig).at(0).state, "resuming");
    rows_written = ledger(rig, "daemon");
    // The ledger is appended to: row 0 is still the hibernation and row 1 is the resume.
    ASSERT_THAT(rows_written, SizeIs(2));
    EXPECT_EQ(rows_written[1].decision, "human-blocker-resumed");
    EXPECT_EQ(rows_written[1].auto_, "operator-wait");
    EXPECT_EQ(rows_written[1].why, "resume той же session lineage после hibernation");
    EXPECT_EQ(rows_written[1].issue, "ABC-7");

    // The new process continues the conversation; its init retires the checkpoint.
    ASSERT_TRUE(
        pump_until(o, [&] { return o.sessions.at("ABC-7").state == SessionState::running; }));
    EXPECT_THAT(rows(rig), IsEmpty());
    kivo_test::FakeAgentRecord resumed;
    const util::Deadline give_up = util::deadline_in(kivo_test::kReadyLimit);
    // The agent writes its record from another process, so the file is polled. Real time bounds
    // the loop, since the rig's clock does not move by itself; when the limit passes, the size
    // assertion below reports the missing prompt.
    while ((resumed = kivo_test::read_fake_agent_record(rig.agent_record)).stdin_lines.empty() &&
           std::chrono::steady_clock::now() < *give_up) {
        (void)pump_one(o);  // keeps the forwarder moving while the prompt is on its way
    }
    EXPECT_THAT(resumed.argv, ::testing::IsSupersetOf({"--resume", "s-1"}));
    // What the agent reads first is the check-first prompt from the checkpoint, not the text the
    // operator sent while the session slept.
    ASSERT_THAT(resumed.stdin_lines, SizeIs(1));
    EXPECT_EQ(json::parse(resumed.stdin_lines[0])["message"]["content"][0]["text"],
              resume_prompt(kVerification));
    (void)o.transport->kill_all(10s);
}

// A live agent of `key` (hanging, so it never exits by itself) waiting on the human-blocker
// request "q1", as the gate event handling leaves it.
struct Waiting {
    // Builds the state by hand instead of pumping gate events: the agent is spawned straight
    // through the transport and the record and request are inserted beside it. With `spawned`
    // false there is a record but no process, and with `session_id` false a process whose
    // conversation could not be resumed.
    explicit Waiting(bool spawned = true, bool session_id = true) : o(std::move(*rig.init)) {
        if (spawned) {
            auto started = o.transport->spawn(spec_for(rig, "ABC-7"));
            EXPECT_TRUE(started) << started.error().text();
            pid = o.transport->pid_of("ABC-7").value_or(0);
            if (session_id) o.transport->set_session_id("ABC-7", "s-1");
        }
        SessionRecord r = SessionRecord::fresh("ABC-7", o.next_gen());
        r.state = SessionState::waiting_gate;
        r.issue = "ABC-7";
        r.repo = "repo";
        // Ties the request to the current process. A request missing from this set counts as one
        // left by an earlier process of the same key, and the sleep is then refused.
        r.own_requests.insert("q1");
        o.sessions.insert_or_assign("ABC-7", std::move(r));
        o.pending.push_back({.request_id = "q1",
                             .session_key = "ABC-7",
                             .issue = "ABC-7",
                             .prompt = kQuestion,
                             .verification = kVerification,
                             .seq = 1,
                             .requested_at = kAskedAt});
    }
    // The agent hangs by design, so it has to be killed here or it would outlive the test.
    ~Waiting() { (void)o.transport->kill_all(10s); }

    // The order of these members is needed: `o` is built from `rig.init`, so the rig has to exist
    // first, and being destroyed in reverse order, `o` goes before the rig it was built from.
    kivo_test::OrchestratorRig rig;
    Orchestrator o;
    uint32_t pid = 0;
};

// Starts each case from a state in which the sleep would succeed and breaks one condition, so a
// case that passes shows that this one condition alone stops the operation.
TEST(HibernateBlocked, ChangesNothingUnlessTheSessionWaitsOnAHumanBlockerWithASessionId) {
    using Tweak = std::function<void(Orchestrator&, HibernateBlockedOp&)>;
    const struct {
        const char* name;
        Tweak tweak;
        // Cases that need no special process leave these two out and get a registered agent with a
        // session id. An empty `tweak` means that the fixture's arguments already make the case.
        bool spawned = true;
        bool session_id = true;
    } cases[] = {
        {"ordinary gate: no verification",
         [](Orchestrator& o, HibernateBlockedOp&) { o.pending[0].verification.clear(); }},
        {"no issue", [](Orchestrator& o, HibernateBlockedOp&) { o.pending[0].issue.clear(); }},
        {"agent never reported a session id", {}, true, false},
        {"agent never registered", {}, false, false},
        {"session left WaitingGate",
         [](Orchestrator& o, HibernateBlockedOp&) {
             o.sessions.at("ABC-7").state = SessionState::running;
         }},
        {"session gone", [](Orchestrator& o, HibernateBlockedOp&) { o.sessions.erase("ABC-7"); }},
        {"another request", [](Orchestrator&, HibernateBlockedOp& op) { op.request_id = "q2"; }},
        {"request of another session",
         [](Orchestrator& o, HibernateBlockedOp&) { o.pending[0].session_key = "ABC-8"; }},
        {"request of an earlier process of the key",
         [](Orchestrator& o, HibernateBlockedOp&) { o.sessions.at("ABC-7").own_requests.clear(); }},
        {"duplicate: already under way",
         [](Orchestrator& o, HibernateBlockedOp&) {
             // The pair is marked as under way before the operation arrives, which is how a second
             // operation for the same question would find it.
             o.hibernating_requests.insert({"ABC-7", "q1"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Waiting w(c.spawned, c.session_id);
        HibernateBlockedOp op{.key = "ABC-7", .request_id = "q1"};
        if (c.tweak) c.tweak(w.o, op);
        // Copied after the tweak, so that the tweak itself is not taken for a change made by the
        // operation.
        const auto sessions = view(w.o.sessions);
        const auto pending = w.o.pending;
        const auto under_way = w.o.hibernating_requests;
        const uint64_t gen_counter = w.o.gen_counter;

        apply_operator_op(w.o, op);

        EXPECT_EQ(view(w.o.sessions), sessions);
        EXPECT_EQ(w.o.pending, pending);
        EXPECT_EQ(w.o.hibernating_requests, under_way);
        EXPECT_EQ(w.o.gen_counter, gen_counter);
        // Nothing may be published either: the fixture writes the record directly, so the sequence
        // number still stands at its initial 0.
        EXPECT_EQ(w.o.seq, 0u);
        EXPECT_THAT(rows(w.rig), IsEmpty());
        EXPECT_THAT(ledger(w.rig, "daemon"), IsEmpty());
        // Without a spawn the pid is 0, and signalling pid 0 addresses the caller's own process
        // group, so the check would succeed without meaning anything.
        if (c.spawned) EXPECT_TRUE(alive(w.pid));
    }
}

TEST(HibernateBlocked, AFailedCheckpointWriteLeavesTheRequestForALaterPass) {
    Waiting w;
    // The trigger makes the insert fail while the table stays readable, so the rest of the test
    // can still query it.
    kivo_test::exec_sql(w.rig.db,
                        "CREATE TRIGGER refuse BEFORE INSERT ON hibernated_sessions BEGIN SELECT "
                        "RAISE(ABORT, 'full'); END;");
    apply_operator_op(w.o, HibernateBlockedOp{.key = "ABC-7", .request_id = "q1"});

    // The pair is taken out again after the failed write; left in place, it would keep the
    // watchdog from asking a second time.
    EXPECT_THAT(w.o.hibernating_requests, IsEmpty());
    EXPECT_EQ(w.o.sessions.at("ABC-7").state, SessionState::waiting_gate);
    // The checkpoint is written before the kill, so a failed write costs nothing: the process
    // still holds the conversation.
    EXPECT_TRUE(alive(w.pid));
    EXPECT_THAT(ledger(w.rig, "daemon"), IsEmpty());
    // Calls the timed rule directly with the first moment at which the wait is over, kAskedAt +
    // 1800, and expects the same operation again.
    request_human_wait_hibernations(w.o, kAskedAt + 1800);
    EXPECT_THAT(drain_internal(w.o),
                ElementsAre(OrchestratorOp{HibernateBlockedOp{"ABC-7", "q1"}}));
}

TEST(HibernateBlocked, AnUnconfirmedKillCancelsTheCheckpointAndIsNotRetried) {
    Waiting w;
    // An agent whose death cannot be confirmed in time.
    w.o.config.kill_confirm_timeout = 0ns;
    // Files the session under a run of its own, so its ledger row has to appear in "goal-1" and
    // not in "daemon".
    w.o.session_run_ids["ABC-7"] = "goal-1";
    const uint64_t gen = w.o.sessions.at("ABC-7").process_gen;
    apply_operator_op(w.o, HibernateBlockedOp{.key = "ABC-7", .request_id = "q1"});

    const SessionRecord& r = w.o.sessions.at("ABC-7");
    EXPECT_EQ(r.state, SessionState::waiting_gate);
    // The generation stays, because the process may still be alive and remains the session's
    // process; its exit must be accepted when it comes.
    EXPECT_EQ(r.process_gen, gen);
    EXPECT_TRUE(r.needs_human);
    EXPECT_EQ(r.watchdog, "kill не подтверждён — сессия не уснула, resume отменён");
    // The checkpoint is withdrawn for the same reason: resuming from it while the old process may
    // live would put two processes on one conversation.
    EXPECT_THAT(rows(w.rig), IsEmpty());
    EXPECT_THAT(w.o.pending, SizeIs(1));
    EXPECT_EQ(w.o.seq, 1u);
    EXPECT_THAT(ledger(w.rig, "daemon"), IsEmpty());
    auto written = ledger(w.rig, "goal-1");
    ASSERT_THAT(written, SizeIs(1));
    EXPECT_EQ(written[0].decision, "human-blocker-kill-unconfirmed");
    EXPECT_EQ(written[0].auto_, "operator-wait");
    EXPECT_EQ(written[0].why, "kill не подтверждён; checkpoint отменён, двойной процесс запрещён");
    EXPECT_EQ(written[0].issue, "ABC-7");

    // The pair stays, so the watchdog does not try this request again.
    EXPECT_THAT(w.o.hibernating_requests,
                ElementsAre(std::pair<std::string, std::string>{"ABC-7", "q1"}));
    // Four times the limit has passed, and the pair kept above still holds the request back. This
    // is the opposite of the failed write, where the pair is removed and a later pass tries again.
    request_human_wait_hibernations(w.o, kAskedAt + 7200);
    EXPECT_THAT(drain_internal(w.o), IsEmpty());
}

// A Hibernated session with its checkpoint row in `state`, its open question, and a second
// session's question that a resume must not touch.
struct Sleeping {
    // No process is started here; the script set below is for the agent that a resume will launch.
    // `run` names the run that owns the session, the questions and the checkpoint alike.
    explicit Sleeping(const std::string& row_state, std::string run = "goal-1")
        : o(std::move(*rig.init)) {
        rig.agent_steps = "init s-1\nhang";
        SessionRecord r = SessionRecord::fresh("ABC-7", o.next_gen());
        r.state = SessionState::hibernated;
        r.issue = "ABC-7";
        r.needs_human = true;
        o.sessions.insert_or_assign("ABC-7", std::move(r));
        o.session_run_ids["ABC-7"] = run;
        // The session's own question stands between the two others, so removing it shows whether
        // the neighbours keep their order.
        for (const char* key : {"ABC-8", "ABC-7", "ABC-9"}) {
            store::PendingRequest q{.request_id = fmt::format("q-{}", key),
                                    .session_key = key,
                                    .issue = key,
                                    .prompt = "?",
                                    .verification = "v",
                                    .seq = 1,
                                    .requested_at = kAskedAt};
            // Stored on disk first and then moved into memory, which gives three questions in each
            // place.
            EXPECT_TRUE(rig.runs->upsert_pending_question(run, q));
            o.pending.push_back(std::move(q));
        }
        store::SessionSpec spec = spec_for(rig, "ABC-7");
        spec.resume_session_id = "s-1";
        spec.prompt = resume_prompt("v");
        EXPECT_TRUE(rig.runs->hibernate_session({.run_id = run,
                                                 .key = "ABC-7",
                                                 .repo = "repo",
                                                 .issue = "ABC-7",
                                                 .action = "?",
                                                 .verification = "v",
                                                 .spec = spec,
                                                 .task = {},
                                                 .state = "hibernated",
                                                 .blocked_at = kAskedAt}));
        // The row is always written as 'hibernated' and then claimed, as the operator's continue
        // would do it, so 'resuming' is reached by the store's own transition.
        if (row_state == "resuming") {
            EXPECT_EQ(rig.runs->claim_hibernated_session(run, "ABC-7"), true);
        }
    }
    ~Sleeping() { (void)o.transport->kill_all(10s); }

    kivo_test::OrchestratorRig rig;
    Orchestrator o;
};

TEST(ResumeBlocked, ResumesFromTheCheckpointClaimingOnlyARowNotYetClaimed) {
    for (const char* row_state : {"hibernated", "resuming"}) {
        SCOPED_TRACE(row_state);
        Sleeping s(row_state);
        apply_operator_op(s.o, ResumeBlockedOp{.run_id = "goal-1", .key = "ABC-7"});

        const SessionRecord& r = s.o.sessions.at("ABC-7");
        EXPECT_EQ(r.state, SessionState::starting);
        // The fixture's record has no repo set, so this value can only have come from the
        // checkpoint row.
        EXPECT_EQ(r.repo, "repo");
        EXPECT_TRUE(r.resume_born);
        EXPECT_TRUE(s.o.transport->pid_of("ABC-7"));
        // Shows that the launch used the stored conversation and not a fresh spec for the key.
        EXPECT_EQ(s.o.transport->spec_of("ABC-7")->spec.resume_session_id, "s-1");
        EXPECT_EQ(s.o.session_run_ids.at("ABC-7"), "goal-1");
        // Only this session's question is gone, in memory and on disk; the others keep order.
        ASSERT_THAT(s.o.pending, SizeIs(2));
        EXPECT_EQ(s.o.pending[0].request_id, "q-ABC-8");
        EXPECT_EQ(s.o.pending[1].request_id, "q-ABC-9");
        EXPECT_EQ(questions_of(s.rig, "goal-1"), 2);
        EXPECT_EQ(rows(s.rig).at(0).state, "resuming");
        auto written = ledger(s.rig, "goal-1");
        ASSERT_THAT(written, SizeIs(1));
        EXPECT_EQ(written[0].decision, "human-blocker-resumed");
        EXPECT_EQ(written[0].issue, "ABC-7");
        EXPECT_EQ(written[0].repo, "ABC-7");
        // The wake is published once, counted from the untouched 0 of the fixture.
        EXPECT_EQ(s.o.seq, 1u);
    }
}

TEST(ResumeBlocked, SettingsAskedWhileAsleepGoIntoTheCheckpointAndTheResume) {
    Sleeping s("hibernated");
    apply_operator_op(s.o, SetModelOp{.key = "ABC-7", .model = "opus"});
    apply_operator_op(s.o, SetEffortOp{.key = "ABC-7", .level = "high"});
    apply_operator_op(s.o, SetPermissionModeOp{.key = "ABC-7", .mode = "plan"});
    // The refused name has to leave the earlier value standing. The checkpoint began with "opus"
    // already, so the effort and the permission mode are the settings whose change can be seen
    // below.
    apply_operator_op(s.o, SetModelOp{.key = "ABC-7", .model = "no-such-model"});  // refused

    // Kept where a restart finds them too; the session sleeps on.
    ASSERT_THAT(rows(s.rig), SizeIs(1));
    const store::HibernatedSession row = rows(s.rig)[0];
    EXPECT_EQ(row.state, "hibernated");
    EXPECT_EQ(row.spec.model, "opus");
    EXPECT_EQ(row.spec.effort, "high");
    EXPECT_EQ(row.spec.permission_mode, "plan");
    EXPECT_EQ(row.spec.resume_session_id, "s-1");
    EXPECT_EQ(s.o.sessions.at("ABC-7").state, SessionState::hibernated);

    apply_operator_op(s.o, ResumeBlockedOp{.run_id = "goal-1", .key = "ABC-7", .answer = "готово"});
    // The launch spec is read back from the transport, which shows that the row's settings reached
    // the new process and were not merely stored.
    auto launched = s.o.transport->spec_of("ABC-7");
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->spec.model, "opus");
    EXPECT_EQ(launched->spec.effort, "high");
    EXPECT_EQ(launched->spec.permission_mode, "plan");
    EXPECT_EQ(launched->spec.resume_session_id, "s-1");
    EXPECT_EQ(s.o.sessions.at("ABC-7").model, "opus");
}

TEST(ResumeBlocked, DoesNothingWithoutAHibernatedSessionAndItsClaimableRow) {
    using Tweak = std::function<void(Sleeping&)>;
    const struct {
        const char* name;
        Tweak tweak;
        // The run named in the operation. The row is looked up by run and key together, so
        // "goal-2" finds nothing although "goal-1" has a row for the key.
        const char* run = "goal-1";
    } cases[] = {
        {"session not Hibernated, though its row exists",
         [](Sleeping& s) { s.o.sessions.at("ABC-7").state = SessionState::failed; }},
        {"session gone", [](Sleeping& s) { s.o.sessions.erase("ABC-7"); }},
        {"no row",
         [](Sleeping& s) {
             ASSERT_TRUE(s.rig.runs->delete_hibernated_session("goal-1", "ABC-7"));
         }},
        {"row of another run", {}, "goal-2"},
        {"claim fails",
         [](Sleeping& s) {
             // The row can still be read, but the update that claims it fails. The resume has to
             // stop there, with the question still open, because it does not own the checkpoint.
             kivo_test::exec_sql(s.rig.db,
                                 "CREATE TRIGGER refuse BEFORE UPDATE ON hibernated_sessions "
                                 "BEGIN SELECT RAISE(ABORT, 'busy'); END;");
         }},
        {"store unreadable",
         [](Sleeping& s) { kivo_test::exec_sql(s.rig.db, "DROP TABLE hibernated_sessions;"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sleeping s("hibernated");
        if (c.tweak) c.tweak(s);
        const auto sessions = view(s.o.sessions);
        const auto pending = s.o.pending;

        apply_operator_op(s.o, ResumeBlockedOp{.run_id = c.run, .key = "ABC-7"});

        EXPECT_EQ(view(s.o.sessions), sessions);
        EXPECT_EQ(s.o.pending, pending);
        // Still three on disk: the question may only be deleted once the row is found and claimed,
        // or a refused resume would leave the operator nothing to answer.
        EXPECT_EQ(questions_of(s.rig, "goal-1"), 3);
        EXPECT_FALSE(s.o.transport->pid_of("ABC-7"));
        EXPECT_THAT(ledger(s.rig, c.run), IsEmpty());
        EXPECT_EQ(s.o.seq, 0u);
    }
}

TEST(ResumeBlocked, AnUnreadableRowOfAnotherSessionDoesNotBlockTheResume) {
    Sleeping s("resuming");
    // Written with plain SQL to get a checkpoint that does not parse. It belongs to the same run,
    // so a resume that needed every row of the run to be readable would fail on it.
    kivo_test::exec_sql(
        s.rig.db,
        "INSERT INTO hibernated_sessions (run_id, key, blocked_at, checkpoint_json) "
        "VALUES ('goal-1', 'ABC-9', 1, 'not json');");
    apply_operator_op(s.o, ResumeBlockedOp{.run_id = "goal-1", .key = "ABC-7"});
    EXPECT_EQ(s.o.sessions.at("ABC-7").state, SessionState::starting);
}

// The session's question as a failed resume gives it back (and a restart restores it).
bool asleep_on_its_question(const Sleeping& s) {
    const auto it = s.o.sessions.find("ABC-7");
    if (it == s.o.sessions.end() || it->second.state != SessionState::hibernated) return false;
    return std::ranges::any_of(s.o.pending, [](const store::PendingRequest& p) {
        // The restored question has an id built from the key, "hibernated:ABC-7", where the
        // fixture's was "q-ABC-7", so the old question cannot be mistaken for it. The verification
        // and the asking time come back from the checkpoint row.
        return p.request_id == "hibernated:ABC-7" && p.session_key == "ABC-7" &&
               p.verification == "v" && p.requested_at == kAskedAt;
    });
}

// A resume that fails before its agent's start gives the session back to its question, its
// checkpoint 'hibernated' again: the operator may answer once more (or delete it), and a
// restart finds what the session shows instead of reviving a failed resume behind its back.
TEST(ResumeBlocked, AResumeThatFailsBeforeItsStartPutsTheSessionBackToSleepOnItsQuestion) {
    using Fail = std::function<void(Sleeping&)>;
    // `steps` is the agent's script, or null for an agent that cannot be started; `fail` drives
    // the case until the session is asleep again; `why` is the reason expected in both the
    // session's note and the ledger.
    const struct {
        const char* name;
        const char* steps;
        Fail fail;
        const char* why;
    } cases[] = {
        {"the agent exits", "exit 3",
         [](Sleeping& s) {
             ASSERT_TRUE(pump_until(s.o, [&] { return asleep_on_its_question(s); }));
         },
         "процесс завершился посреди хода (код выхода 3)"},
        {"no start report in time", "hang",
         [](Sleeping& s) {
             // One second past the allowed start time. The watchdog marks the session failed at
             // once, but the checkpoint is given back only after the killed process's exit has
             // been pumped, since the session may not return to sleep while its process could be
             // alive. That is why the expected reason names signal 9.
             s.rig.clock.advance(s.o.config.resume_init_timeout + 1s);
             watchdog_pass(s.o);
             EXPECT_EQ(s.o.sessions.at("ABC-7").state, SessionState::failed);
             ASSERT_TRUE(pump_until(s.o, [&] { return asleep_on_its_question(s); }));
         },
         "процесс завершился посреди хода (сигнал 9, SIGKILL)"},
        {"the agent cannot start", nullptr, [](Sleeping&) {},
         "claude не стартовал — бинарь не найден (установи claude или задай KIVO_CLAUDE_BIN)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sleeping s("resuming");
        if (c.steps) {
            s.rig.agent_steps = c.steps;
        } else {
            // Here the launch fails inside the resume operation itself, so there is nothing to
            // pump and the case's `fail` is empty.
            s.o.transport = s.rig.transport_for(s.rig.tmp / "no-such-claude");
        }
        apply_operator_op(s.o, ResumeBlockedOp{.run_id = "goal-1", .key = "ABC-7"});
        c.fail(s);

        ASSERT_TRUE(asleep_on_its_question(s)) << s.o.sessions.at("ABC-7").watchdog;
        const SessionRecord& r = s.o.sessions.at("ABC-7");
        EXPECT_TRUE(r.needs_human);
        EXPECT_EQ(r.watchdog, fmt::format("resume не поднялся: {} — контекст сохранён, ответьте "
                                          "ещё раз или удалите сессию",
                                          c.why));
        ASSERT_THAT(rows(s.rig), SizeIs(1));
        EXPECT_EQ(rows(s.rig)[0].state, "hibernated");
        EXPECT_EQ(rows(s.rig)[0].spec.resume_session_id, "s-1");
        // Three again: the resume deleted one and the failure put one back, beside the two that
        // were never touched.
        EXPECT_EQ(questions_of(s.rig, "goal-1"), 3);
        auto written = ledger(s.rig, "goal-1");
        ASSERT_FALSE(written.empty());
        // The failure has to be the last entry; what the resume itself wrote may stand before it.
        EXPECT_EQ(written.back().decision, "human-blocker-resume-failed");
        EXPECT_EQ(written.back().why,
                  fmt::format("resume из checkpoint упал до init: {} — сессия снова ждёт ответа",
                              c.why));

        // The operator answers once more: the same conversation is resumed, and its start
        // retires the checkpoint.
        s.o.transport = s.rig.transport_for(kivo_test::fake_agent_path());
        s.rig.agent_steps = "init s-1\nhang";
        // The claim succeeds because the row really is 'hibernated' again; this is the step the
        // operator's next answer depends on.
        ASSERT_EQ(s.rig.runs->claim_hibernated_session("goal-1", "ABC-7"), true);
        apply_operator_op(s.o, ResumeBlockedOp{.run_id = "goal-1", .key = "ABC-7"});
        ASSERT_TRUE(pump_until(
            s.o, [&] { return s.o.sessions.at("ABC-7").state == SessionState::running; }));
        EXPECT_THAT(rows(s.rig), IsEmpty());
        EXPECT_EQ(s.o.transport->spec_of("ABC-7")->spec.resume_session_id, "s-1");
    }
}

// A resume that keeps failing is given up: once the resumes without a start report reach
// their cap, the next one is refused and the checkpoint it claimed is removed with it.
TEST(ResumeBlocked, AResumeRefusedAfterRepeatedFailuresTakesItsCheckpointAway) {
    Sleeping s("resuming");
    s.rig.agent_steps = "exit 3";
    // Three resumes die before their init, and each time the session falls asleep and the row is
    // claimed anew. After the last round the row is therefore 'resuming', ready for the fourth
    // attempt, which is the one refused.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        apply_operator_op(s.o, ResumeBlockedOp{.run_id = "goal-1", .key = "ABC-7"});
        ASSERT_TRUE(pump_until(s.o, [&] { return asleep_on_its_question(s); }));
        ASSERT_EQ(s.rig.runs->claim_hibernated_session("goal-1", "ABC-7"), true);
    }
    apply_operator_op(s.o, ResumeBlockedOp{.run_id = "goal-1", .key = "ABC-7"});
    const SessionRecord& r = s.o.sessions.at("ABC-7");
    EXPECT_EQ(r.state, SessionState::failed);
    EXPECT_EQ(r.watchdog, "resume не поднимает процесс — нужен fresh spawn, не resume");
    EXPECT_THAT(rows(s.rig), IsEmpty());
    // The question goes together with the checkpoint, as there is nothing left that an answer
    // could wake.
    EXPECT_FALSE(std::ranges::any_of(
        s.o.pending, [](const store::PendingRequest& p) { return p.session_key == "ABC-7"; }));
}

TEST(ResumeBlocked, ResumesASessionRestoredAtStartUp) {
    kivo_test::OrchestratorRig rig;
    rig.agent_steps = "init s-1\nhang";
    store::SessionSpec spec = spec_for(rig, "ABC-7");
    spec.resume_session_id = "s-1";
    spec.prompt = resume_prompt("v");
    ASSERT_TRUE(rig.runs->hibernate_session({.run_id = "goal-1",
                                             .key = "ABC-7",
                                             .repo = "repo",
                                             .issue = "ABC-7",
                                             .action = "?",
                                             .verification = "v",
                                             .spec = spec,
                                             .task = {},
                                             .state = "hibernated",
                                             .blocked_at = kAskedAt}));
    // Leaves the row as a daemon that stopped in the middle of a resume would leave it. No
    // question is stored in this test, so the one found after start-up has to be rebuilt from the
    // row.
    ASSERT_EQ(rig.runs->claim_hibernated_session("goal-1", "ABC-7"),
              true);  // a resume the last daemon began
    Orchestrator o(std::move(*rig.init));
    startup_load(o);
    // A resume that was under way at the stop counts as not having happened: the session is loaded
    // asleep, with its question in memory and on disk.
    ASSERT_EQ(o.sessions.at("ABC-7").state, SessionState::hibernated);
    ASSERT_THAT(o.pending, SizeIs(1));
    EXPECT_EQ(questions_of(rig, "goal-1"), 1);

    // This second claim can only succeed if start-up turned the row from 'resuming' back to
    // 'hibernated'.
    ASSERT_EQ(rig.runs->claim_hibernated_session("goal-1", "ABC-7"), true);
    apply_operator_op(o, ResumeBlockedOp{.run_id = "goal-1", .key = "ABC-7"});
    EXPECT_EQ(o.sessions.at("ABC-7").state, SessionState::starting);
    EXPECT_THAT(o.pending, IsEmpty());
    EXPECT_EQ(questions_of(rig, "goal-1"), 0);
    (void)o.transport->kill_all(10s);
}

}  // namespace
}  // namespace kivo_core::orchestrator
