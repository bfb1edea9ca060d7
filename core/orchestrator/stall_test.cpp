#include "core/orchestrator/stall.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "core/orchestrator/ops.h"
#include "core/orchestrator/spawn.h"
#include "core/scheduler/rollback.h"
#include "core/transport/embedded.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fake_backend.h"
#include "tests/support/git_worktree_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"

namespace kivo_core::orchestrator {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using Kind = StallVerdict::Kind;

const std::string kSilent = "нет прогресса > 300s — авто-стоп + отчёт";

// Stands in for the worktree rollback: remembers each call and answers as told, or passes the
// call on to `real`. With `hold` set, a call waits inside (as a slow git would) until the test
// lets it go or the call is stopped.
struct RollbackDouble final : RollbackProvider {
    std::expected<std::string, std::string> rollback(const RollbackRequest& request,
                                                     std::stop_token stop,
                                                     util::Deadline deadline) override {
        std::unique_lock lock(mu);
        calls.emplace_back(request.dir, request.issue);
        start_commits.push_back(request.start_commit);
        deadlines.push_back(deadline);
        if (hold) {
            inside = true;
            changed.notify_all();
            // Generous: a call made on the caller's own thread comes back only after it.
            changed.wait_for(lock, stop, 60s, [&] { return !hold; });
            inside = false;
        }
        if (real) {
            lock.unlock();
            return real->rollback(request, std::move(stop), deadline);
        }
        return answer;
    }
    // Waits until a held call is inside.
    bool wait_inside() {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, 20s, [&] { return inside; });
    }
    void let_go() {
        std::lock_guard lock(mu);
        hold = false;
        changed.notify_all();
    }

    // All guarded by mu; the test reads them only when no rollback runs.
    std::mutex mu;
    std::condition_variable_any changed;
    std::shared_ptr<RollbackProvider> real;
    std::expected<std::string, std::string> answer = "rollback: к последнему зелёному хендоффу 0123456789ab";
    bool hold = false;
    bool inside = false;
    std::vector<std::pair<std::string, std::string>> calls;
    std::vector<std::optional<std::string>> start_commits;
    std::vector<util::Deadline> deadlines;
};

// Lets every rollback the watchdog started end and runs what they report, as the loop would.
void finish_rollbacks(Orchestrator& o) {
    for (auto& [key, task] : o.rollbacks) {
        (void)task.join({}, util::deadline_in(60s));
        EXPECT_TRUE(task.finished()) << "the rollback of " << key << " never ended";
    }
    while (auto op = o.internal_ops.recv({}, util::no_wait)) (void)apply_operator_op(o, std::move(*op));
}

// Plays the exit of the process the watchdog ended for `key`: its restart waits for what that
// process wrote to end.
void play_ended_exit(Orchestrator& o, const std::string& key) {
    const auto& pending = o.sessions.at(key).restart_pending;
    ASSERT_TRUE(pending) << key << " waits for no ended process";
    transport::StreamEvent exit;
    exit.value = transport::StreamEvent::Exit{0};
    handle_session_event(o, {.key = key, .gen = pending->ended_gen, .event = exit});
}

// The ledger rows written so far, as "decision|auto|repo|issue|why".
std::vector<std::string> ledger(kivo_test::OrchestratorRig& rig) {
    std::vector<std::string> rows;
    while (auto row = rig.actions.recv({}, util::no_wait)) {
        EXPECT_EQ(row->request_id, "");
        rows.push_back(fmt::format("{}|{}|{}|{}|{}", row->decision, row->auto_, row->repo, row->issue, row->why));
    }
    return rows;
}

TEST(StallVerdict, RulesApplyInOrderAndOnlyStrictlyOverTheirLimits) {
    const util::MonoTime now = util::MonoTime{} + 100'000s;
    const OrchestratorConfig standard;
    OrchestratorConfig no_wall = standard;
    no_wall.wall_clock_limit = 0s;
    OrchestratorConfig no_silence = standard;
    no_silence.no_progress_limit = 0s;
    OrchestratorConfig no_cap = standard;
    no_cap.restart_cap = 0;
    const StallVerdict wall{Kind::stop, "wall-clock 1800s превышен — авто-стоп + отчёт"};
    const StallVerdict silent{Kind::stop, kSilent};
    const StallVerdict ok{};

    struct Case {
        const char* name;
        std::chrono::seconds started_ago;
        std::chrono::seconds output_ago;
        uint32_t restarts;
        bool gate_pending;
        const OrchestratorConfig& config;
        StallVerdict want;
    };
    const Case cases[] = {
        {"fresh", 10s, 10s, 0, false, standard, ok},
        {"1801 s old and still printing", 1801s, 1s, 0, false, standard, wall},
        {"exactly 1800 s old", 1800s, 1s, 0, false, standard, ok},
        {"silent for 301 s", 400s, 301s, 0, false, standard, silent},
        {"silent for exactly 300 s", 400s, 300s, 0, false, standard, ok},
        {"silent for 301 s while a gate waits", 400s, 301s, 0, true, standard, ok},
        {"too old and silent: the wall clock first", 1801s, 1801s, 0, false, standard, wall},
        {"2 restarts over the cap 1, before everything else", 1801s, 1801s, 2, false, standard,
         {Kind::escalate, "restart-cap 1 превышен (2 рестартов) — к человеку"}},
        {"1 restart at the cap 1", 10s, 10s, 1, false, standard, ok},
        {"cap 0 switches the escalation off", 10s, 10s, 7, false, no_cap, ok},
        {"wall-clock limit 0 switches its rule off", 90'000s, 1s, 0, false, no_wall, ok},
        {"no-progress limit 0 switches its rule off", 400s, 400s, 0, false, no_silence, ok},
        {"instants after now count as no time", -5s, -5s, 0, false, standard, ok},
    };
    for (const Case& c : cases) {
        transport::SessionStats stats;
        stats.started_at = now - c.started_ago;
        stats.last_output_at = now - c.output_ago;
        stats.restarts = c.restarts;
        stats.gate_pending = c.gate_pending;
        const StallVerdict got = stall_verdict(stats, now, c.config);
        EXPECT_EQ(got.kind, c.want.kind) << c.name;
        EXPECT_EQ(got.why, c.want.why) << c.name;
    }
}

// An orchestrator over agent processes that are only channels: the test decides whether a
// kill is confirmed (by default it never is) and whether a restart starts.
// A linked worktree of a fresh repository for issue ABC-1, whose hand-off note is committed.
struct Worktree {
    Worktree(const kivo_test::IsolatedGit& git, const std::string& repo)
        : git(git), path(repo + ".worktrees/ABC-1") {
        git.init_repo(repo);
        git.git(repo, {"worktree", "add", "-q", "-b", "kivo/ABC-1", path, "HEAD"});
        std::filesystem::create_directories(path + "/.handoff");
        commit(".handoff/ABC-1.md", "half way\n");
    }
    // Writes and commits `file`; the new HEAD.
    std::string commit(const std::string& file, const std::string& text) const {
        kivo_test::write_file(path + "/" + file, text);
        git.git(path, {"add", "-A"});
        git.git(path, {"commit", "-q", "-m", file});
        return head();
    }
    std::string head() const { return git.git(path, {"rev-parse", "HEAD"}); }
    std::string status() const { return git.git(path, {"status", "--porcelain"}); }

    const kivo_test::IsolatedGit& git;
    std::string path;
};

struct StallStep : ::testing::Test {
    StallStep() {
        auto owned = std::make_unique<kivo_test::FakeAgentBackend>(&rig.clock);
        agents = owned.get();
        rig.init->transport = std::make_shared<transport::Transport>(std::move(owned));
        rig.init->config.kill_confirm_timeout = 1ms;
        rig.init->services.rollback_provider = rollback;
        o.emplace(std::move(*rig.init));
    }

    // Starts a process for `key` (in /w/<key>) and gives it a record in `state` on issue
    // ISS-<key>: a goal's work item, started at commit c0ffee; returns the process's number.
    size_t start(const std::string& key, SessionState state) {
        store::SessionSpec spec;
        spec.key = key;
        spec.dir = "/w/" + key;
        EXPECT_TRUE(o->transport->spawn(spec));
        SessionRecord r = SessionRecord::fresh(key, o->next_gen());
        r.issue = "ISS-" + key;
        r.state = state;
        r.start_commit = "c0ffee";
        o->sessions.insert_or_assign(key, std::move(r));
        claim_session(*o, key, "goal-1");
        return agents->specs().size() - 1;
    }
    SessionRecord& record(const std::string& key) { return o->sessions.at(key); }
    transport::SharedStats& stats(const std::string& key) { return *o->transport->handle(key)->stats; }
    util::MonoTime now() const { return rig.clock.mono_now(); }

    kivo_test::OrchestratorRig rig;
    kivo_test::FakeAgentBackend* agents = nullptr;
    std::shared_ptr<RollbackDouble> rollback = std::make_shared<RollbackDouble>();
    std::optional<Orchestrator> o;
};

TEST_F(StallStep, OverTheCapAPersonIsToldOnceAndTheProcessKeepsRunning) {
    start("A", SessionState::running);
    stats("A").set_restarts(2);

    EXPECT_TRUE(stall_step(*o, now()));
    EXPECT_EQ(record("A").watchdog, "restart-cap 1 превышен (2 рестартов) — к человеку");
    EXPECT_TRUE(record("A").needs_human);
    EXPECT_FALSE(record("A").watchdog_stopping);
    EXPECT_FALSE(record("A").restart_cap_exhausted);  // the process keeps running

    EXPECT_FALSE(stall_step(*o, now()));  // the same text again changes nothing
    EXPECT_THAT(ledger(rig), IsEmpty());
    EXPECT_EQ(agents->kill_request(0), std::nullopt);
    EXPECT_EQ(record("A").state, SessionState::running);
}

// An Idle session owing its turn's answer (a denied request, an interrupt before its agent's
// start) is working, not waiting for the operator.
TEST_F(StallStep, OnlySessionsWithAProcessAtWorkAreActedOn) {
    const std::pair<const char*, SessionState> states[] = {
        {"queued", SessionState::queued},   {"starting", SessionState::starting},
        {"running", SessionState::running}, {"idle", SessionState::idle},
        {"owing", SessionState::idle},
        {"gate", SessionState::waiting_gate}, {"hibernated", SessionState::hibernated},
        {"done", SessionState::done},       {"failed", SessionState::failed},
    };
    for (const auto& [key, state] : states) start(key, state);
    record("owing").turn_in_flight = true;
    start("released", SessionState::running);
    record("released").released = true;
    // A record whose key the registry has never seen.
    o->sessions.insert_or_assign("unregistered", SessionRecord::fresh("unregistered", o->next_gen()));
    record("unregistered").state = SessionState::running;

    rig.clock.advance(1801s);
    EXPECT_TRUE(stall_step(*o, now()));

    for (size_t i = 0; i < std::size(states) + 1; ++i) {
        const std::string key = agents->specs().at(i).key;
        const bool acted = key == "starting" || key == "running" || key == "owing";
        EXPECT_EQ(agents->kill_request(i), acted ? std::optional(transport::kKillRequest) : std::nullopt) << key;
        EXPECT_EQ(record(key).watchdog_stopping, acted) << key;
        EXPECT_EQ(record(key).needs_human, acted) << key;
    }
    EXPECT_FALSE(record("unregistered").watchdog_stopping);
    EXPECT_THAT(ledger(rig), SizeIs(3));
}

TEST_F(StallStep, AnUnconfirmedKillGoesToAPersonWithoutRollbackOrRestart) {
    start("A", SessionState::running);
    for (const char* key : {"A", "B"}) {
        store::PendingRequest gate;
        gate.request_id = fmt::format("tu-{}", key);
        gate.session_key = key;
        o->pending.push_back(gate);
    }
    const uint64_t gen = record("A").gen;
    rig.clock.advance(301s);

    EXPECT_TRUE(stall_step(*o, now()));
    const SessionRecord& r = record("A");
    EXPECT_EQ(r.watchdog, "kill не подтверждён — откат отменён, к человеку (" + kSilent + ")");
    EXPECT_TRUE(r.needs_human);
    EXPECT_TRUE(r.watchdog_stopping);
    EXPECT_FALSE(r.restart_cap_exhausted);
    EXPECT_EQ(r.state, SessionState::running);
    EXPECT_EQ(r.gen, gen);
    EXPECT_EQ(agents->kill_request(0), transport::kKillRequest);
    EXPECT_THAT(agents->specs(), SizeIs(1));
    EXPECT_THAT(rollback->calls, IsEmpty());
    ASSERT_THAT(o->pending, SizeIs(1));  // the session's gates were ended first
    EXPECT_EQ(o->pending[0].request_id, "tu-B");
    EXPECT_THAT(ledger(rig), ElementsAre("watchdog-escalate|watchdog|A|ISS-A|" + kSilent +
                                         "; kill не подтверждён за таймаут — откат/respawn отменён"));

    // The failed stop is not repeated on the next pass.
    rig.clock.advance(301s);
    EXPECT_FALSE(stall_step(*o, now()));
    EXPECT_THAT(ledger(rig), IsEmpty());
}

TEST_F(StallStep, AConfirmedStopRestartsInPlaceOnceThenTheCapIsUsedUp) {
    kivo_test::LogCapture log;
    start("A", SessionState::running);
    start("B", SessionState::starting);
    {
        SessionRecord& r = record("A");
        r.rekick_prompt = "делай";
        r.session_id = "s-1";
        r.deferred_model = "opus";
        r.handoff_requested_at = now();
        r.context_tokens = 99;
        r.resume_born = true;
        r.turn_in_flight = true;
    }
    record("B").turn_in_flight = true;  // no re-kick: the new process has no turn
    const uint64_t old_gen = record("A").gen;
    rollback->answer = std::unexpected("git [\"log\"]: fatal: bad");
    agents->set_exited(0);
    agents->set_exited(1);
    rig.clock.advance(301s);

    EXPECT_TRUE(stall_step(*o, now()));
    finish_rollbacks(*o);
    EXPECT_THAT(rollback->calls, UnorderedElementsAre(std::pair<std::string, std::string>("/w/A", "ISS-A"),
                                                      std::pair<std::string, std::string>("/w/B", "ISS-B")));
    ASSERT_THAT(agents->specs(), SizeIs(4));
    EXPECT_EQ(stats("A").get().restarts, 1u);
    const SessionRecord& a = record("A");
    EXPECT_EQ(a.state, SessionState::starting);
    EXPECT_GT(a.gen, old_gen);
    EXPECT_EQ(a.process_gen, a.gen);
    EXPECT_EQ(a.watchdog, "respawn 1/1 (" + kSilent + ")");
    EXPECT_FALSE(a.watchdog_stopping);
    EXPECT_FALSE(a.needs_human);
    EXPECT_FALSE(a.restart_cap_exhausted);
    EXPECT_EQ(a.session_id, std::nullopt);
    EXPECT_EQ(a.deferred_model, "opus");  // still applied at the end of the turn it is given
    EXPECT_EQ(a.handoff_requested_at, std::nullopt);
    EXPECT_EQ(a.context_tokens, 0u);
    EXPECT_FALSE(a.resume_born);
    EXPECT_EQ(a.starting_since, std::nullopt);  // the resume-init timeout does not watch it
    EXPECT_TRUE(a.turn_in_flight);
    EXPECT_EQ(a.rekick_prompt, "делай");
    // With no turn to give, the new process waits for input.
    EXPECT_FALSE(record("B").turn_in_flight);
    EXPECT_EQ(record("B").state, SessionState::idle);
    const std::string respawned = "watchdog-respawn|watchdog|{}|{}|" + kSilent + "; rollback failed: git [\"log\"]: fatal: bad";
    EXPECT_THAT(ledger(rig), UnorderedElementsAre(fmt::format(fmt::runtime(respawned), "A", "ISS-A"),
                                                  fmt::format(fmt::runtime(respawned), "B", "ISS-B")));
    // Each kill is said in the log beside its ledger row, with the session and the verdict.
    const std::string killed =
        "WARN kivo_core::orchestrator::watchdog: демон убивает процесс сессии key={} why=\"" +
        kSilent + "\"";
    EXPECT_THAT(log.lines_with("демон убивает процесс сессии"),
                UnorderedElementsAre(::testing::HasSubstr(fmt::format(fmt::runtime(killed), "A")),
                                     ::testing::HasSubstr(fmt::format(fmt::runtime(killed), "B"))));

    // The re-kick reaches the new process of A as one user turn.
    const size_t a_process = agents->specs().at(2).key == "A" ? 2 : 3;
    std::string rekicked;
    agents->serve_input(a_process, transport::WriteAck{}, &rekicked).join();
    EXPECT_EQ(rekicked, "делай");

    // The new process stalls too: its restart count now equals the cap.
    agents->set_exited(a_process);
    rig.clock.advance(301s);
    EXPECT_TRUE(stall_step(*o, now()));
    EXPECT_EQ(record("A").watchdog, "restart-cap 1 исчерпан — к человеку (" + kSilent + ")");
    EXPECT_TRUE(record("A").needs_human);
    EXPECT_TRUE(record("A").watchdog_stopping);
    EXPECT_TRUE(record("A").restart_cap_exhausted);
    EXPECT_FALSE(record("B").restart_cap_exhausted);
    EXPECT_EQ(record("A").state, SessionState::starting);
    EXPECT_THAT(agents->specs(), SizeIs(4));
    EXPECT_THAT(rollback->calls, SizeIs(2));
    // B waits for input: nothing of it can stall.
    EXPECT_THAT(ledger(rig), ElementsAre("watchdog-escalate|watchdog|A|ISS-A|restart-cap 1 исчерпан "
                                         "после 1 попыток: " + kSilent));
}

// A process stalled before its agent named a conversation is given its first turn again, as
// it was: the hand-off's command is again held to the start limit (and an interrupt before its
// start leaves it resumable); an operator's task is watched as any turn is.
TEST_F(StallStep, AFirstTurnGivenAgainKeepsWhetherItIsHeldToTheStartLimit) {
    const struct {
        const char* key;
        const char* text;
        bool held;
    } cases[] = {
        {"H", "/linear:resume ISS-H", true},
        {"T", "напиши README", false},
    };
    for (const auto& c : cases) {
        // Its agent reported its start with an id of a foreign shape: no conversation holds the
        // turn, and the start limit no longer watches it; the watchdog does.
        start(c.key, SessionState::running);
        SessionRecord& r = record(c.key);
        r.turn_in_flight = true;
        r.unheld_first = UnheldFirstTurn{.text = c.text, .held_to_start_limit = c.held};
    }
    rollback->answer = std::unexpected("no rollback here");
    agents->set_exited(0);
    agents->set_exited(1);
    rig.clock.advance(301s);
    ASSERT_TRUE(stall_step(*o, now()));
    finish_rollbacks(*o);
    ASSERT_THAT(agents->specs(), SizeIs(4));

    for (size_t process = 2; process < 4; ++process) {
        const std::string key = agents->specs().at(process).key;
        const auto* c = std::ranges::find_if(cases, [&](const auto& k) { return key == k.key; });
        ASSERT_NE(c, std::end(cases)) << key;
        const SessionRecord& r = record(key);
        SCOPED_TRACE(key);
        EXPECT_EQ(r.state, SessionState::starting);
        EXPECT_TRUE(r.turn_in_flight);
        EXPECT_EQ(r.resume_born, c->held);
        EXPECT_EQ(r.starting_since.has_value(), c->held);
        ASSERT_TRUE(r.unheld_first);
        EXPECT_EQ(r.unheld_first->held_to_start_limit, c->held);
        EXPECT_FALSE(r.resume_attempt);  // no conversation to lose: an early end is no refusal
        std::string given;
        agents->serve_input(process, transport::WriteAck{}, &given).join();
        EXPECT_EQ(given, c->text);
    }
}

TEST_F(StallStep, AFailedRestartGoesToAPersonAndASessionEndedDuringItsRollbackStaysDown) {
    for (const char* key : {"A", "deleted", "released", "replaced", "killed"}) {
        start(key, SessionState::running);
        agents->set_exited(agents->specs().size() - 1);
    }
    agents->fail_next(transport::TransportError{transport::TransportError::Kind::Spawn, "Permission denied"});
    rollback->hold = true;
    rig.clock.advance(301s);

    EXPECT_TRUE(stall_step(*o, now()));
    ASSERT_TRUE(rollback->wait_inside());
    // While the worktrees are rolled back, the sessions are ended in four ways, a goal
    // runner's under the generation it sees now.
    (void)apply_operator_op(*o, DeleteSessionOp{"deleted"});
    (void)apply_operator_op(*o, ReleaseSessionOp{"released", record("released").gen});
    (void)apply_operator_op(*o, KillSessionOp{"killed", record("killed").gen});
    record("replaced").process_gen = o->next_gen();
    EXPECT_EQ(record("released").state, SessionState::done);
    EXPECT_EQ(record("killed").state, SessionState::failed);
    rollback->let_go();
    finish_rollbacks(*o);

    EXPECT_THAT(rollback->calls, SizeIs(5));
    ASSERT_THAT(agents->specs(), SizeIs(6));  // only A tried a restart
    EXPECT_EQ(agents->specs().back().key, "A");
    const std::string e =
        transport::TransportError{transport::TransportError::Kind::Spawn, "Permission denied"}.text();
    EXPECT_EQ(record("A").watchdog, "respawn failed: " + e);
    EXPECT_TRUE(record("A").needs_human);
    EXPECT_FALSE(record("A").restart_cap_exhausted);
    EXPECT_TRUE(record("A").watchdog_stopping);
    EXPECT_THAT(ledger(rig), ElementsAre("watchdog-escalate|watchdog|A|ISS-A|" + kSilent + "; respawn failed: " + e));
    EXPECT_FALSE(o->sessions.contains("deleted"));
    for (const char* key : {"released", "replaced", "killed"}) EXPECT_EQ(stats(key).get().restarts, 0u) << key;
    EXPECT_EQ(record("released").state, SessionState::done);
    EXPECT_EQ(record("killed").state, SessionState::failed);
}

// The rollback runs git in the worktree, which can take long: the loop goes on meanwhile, the
// killed process's last events change nothing, and the restart follows the rollback's report.
TEST_F(StallStep, TheRollbackRunsOffTheLoopAndTheRestartFollowsItsReport) {
    start("A", SessionState::running);
    record("A").start_commit = "c0ffee";
    // The stopped process dropped rows of its journal.
    record("A").stream_budget_use.exceeded = true;
    record("A").stream_budget_use.dropped_rows = 3;
    record("A").stream_budget_use.dropped_bytes = 900;
    const uint64_t old_gen = record("A").process_gen;
    agents->set_exited(0);
    rollback->hold = true;
    rig.clock.advance(301s);

    EXPECT_TRUE(stall_step(*o, now()));
    // Its exit will be of an old generation: what it dropped is marked at its stop, once.
    const std::string marked = "SELECT group_concat(event, ' ') FROM stream_events "
                               "WHERE event LIKE '%budget-dropped%'";
    EXPECT_EQ(kivo_test::query_text(rig.db, marked), R"({"dropped_bytes":900,"dropped_rows":3,"kind":"budget-dropped"})");
    // The pass came back while git still runs (had it run the rollback itself, the call would
    // have ended before the pass did).
    EXPECT_TRUE(rollback->wait_inside());
    EXPECT_EQ(record("A").state, SessionState::running);
    EXPECT_TRUE(record("A").watchdog_stopping);
    EXPECT_THAT(agents->specs(), SizeIs(1));

    // The killed process's exit reaches the loop meanwhile and must not end the session.
    transport::StreamEvent exit;
    exit.value = transport::StreamEvent::Exit{0};
    handle_session_event(*o, {.key = "A", .gen = old_gen, .event = exit});
    EXPECT_EQ(record("A").state, SessionState::running);
    EXPECT_FALSE(stall_step(*o, now()));  // nor is the stop begun again
    EXPECT_EQ(stats("A").get().restarts, 0u);

    rollback->let_go();
    finish_rollbacks(*o);
    EXPECT_THAT(rollback->calls, ElementsAre(std::pair<std::string, std::string>("/w/A", "ISS-A")));
    EXPECT_THAT(rollback->start_commits, ElementsAre(std::optional<std::string>("c0ffee")));
    ASSERT_THAT(rollback->deadlines, SizeIs(1));
    EXPECT_TRUE(rollback->deadlines[0].has_value());
    EXPECT_EQ(stats("A").get().restarts, 1u);
    EXPECT_EQ(record("A").state, SessionState::idle);  // no turn to give: it waits for input
    EXPECT_EQ(record("A").start_commit, "c0ffee");  // the restart keeps the floor
    EXPECT_THAT(ledger(rig), ElementsAre("watchdog-respawn|watchdog|A|ISS-A|" + kSilent +
                                         "; rollback: к последнему зелёному хендоффу 0123456789ab"));
    EXPECT_EQ(kivo_test::query_text(rig.db, marked), R"({"dropped_bytes":900,"dropped_rows":3,"kind":"budget-dropped"})");
}

// A review-fix session of an item whose executor wrote a hand-off note and then finished its
// work: the fix session stalls, and its rollback, the real one over git, keeps the executor's
// commits.
TEST_F(StallStep, AStalledReviewFixSessionKeepsTheExecutorsCommits) {
    kivo_test::IsolatedGit git;
    const Worktree worktree(git, rig.tmp / "site");
    const std::string executor_done = worktree.commit("feature.txt", "done\n");
    o->services.rollback_provider = std::make_shared<scheduler::HandoffRollback>();

    store::SessionSpec spec;
    spec.key = "P:ABC-1:review-fix";
    spec.dir = worktree.path;
    (void)apply_operator_op(*o, MarkAutoOp{.key = spec.key, .run_id = "goal-1"});
    (void)apply_operator_op(*o, SpawnOp{.spec = spec, .repo = "site", .issue = "ABC-1", .start_commit = executor_done});
    worktree.commit("feature.txt", "half a fix\n");
    kivo_test::write_file(worktree.path + "/feature.txt", "unsaved\n");
    agents->set_exited(0);
    rig.clock.advance(301s);

    EXPECT_TRUE(stall_step(*o, now()));
    play_ended_exit(*o, spec.key);
    finish_rollbacks(*o);
    EXPECT_EQ(worktree.head(), executor_done);
    EXPECT_EQ(worktree.status(), "");
    EXPECT_EQ(record(spec.key).state, SessionState::idle);
    const auto rows = ledger(rig);
    ASSERT_THAT(rows, SizeIs(1));
    EXPECT_THAT(rows[0], HasSubstr("rollback: к началу сессии " + executor_done.substr(0, 12)));
}

// A session ended or given a new task while its worktree is rolled back: the rollback is
// stopped and waited for before the end is reported or the new task starts, so the work done in
// the worktree afterwards (a commit, a staged file) is never reset.
TEST_F(StallStep, AnEndOrANewTaskDuringTheRollbackLeavesLaterWorkInTheWorktree) {
    kivo_test::IsolatedGit git;
    rollback->real = std::make_shared<scheduler::HandoffRollback>();
    for (const std::string op : {"kill", "release", "delete", "stop", "interrupt", "spawn"}) {
        SCOPED_TRACE(op);
        const Worktree worktree(git, rig.tmp / ("repo-" + op));
        store::SessionSpec spec;
        spec.key = op;
        spec.dir = worktree.path;
        (void)apply_operator_op(*o, MarkAutoOp{.key = op, .run_id = "goal-1"});
        (void)apply_operator_op(
            *o, SpawnOp{.spec = spec, .repo = "site", .issue = "ABC-1", .start_commit = worktree.head()});
        const size_t started = agents->specs().size();
        agents->set_exited(started - 1);
        rollback->hold = true;
        rig.clock.advance(301s);
        ASSERT_TRUE(stall_step(*o, now()));
        play_ended_exit(*o, op);  // the rollback follows the end of what the process wrote
        ASSERT_TRUE(rollback->wait_inside());

        if (op == "kill") (void)apply_operator_op(*o, KillSessionOp{op, record(op).gen});
        if (op == "release") (void)apply_operator_op(*o, ReleaseSessionOp{op, record(op).gen});
        if (op == "delete") (void)apply_operator_op(*o, DeleteSessionOp{op});
        if (op == "stop") (void)apply_operator_op(*o, StopSessionOp{.key = op});
        // The agent never reported its start: the interrupt ends the session.
        if (op == "interrupt") (void)apply_operator_op(*o, InterruptOp{.key = op});
        if (op == "spawn") {
            // A new task over the key works in the same directory from here on.
            store::SessionSpec next = spec;
            next.prompt = "a new task";
            (void)apply_operator_op(*o, SpawnOp{.spec = next, .repo = "site", .issue = "ABC-1"});
        }
        if (op != "delete" && op != "spawn") {
            EXPECT_NE(record(op).state, SessionState::running);
            // Over: later turns wait for the key's next task, not marked with this end.
            EXPECT_EQ(record(op).ending, std::nullopt);
        }

        const std::string later = worktree.commit("later.txt", "after the session\n");
        kivo_test::write_file(worktree.path + "/staged.txt", "staged\n");
        git.git(worktree.path, {"add", "staged.txt"});
        rollback->let_go();
        finish_rollbacks(*o);
        EXPECT_EQ(worktree.head(), later);
        EXPECT_EQ(worktree.status(), "A  staged.txt");
        // Nor was the session restarted: only the new task has a process.
        EXPECT_THAT(agents->specs(), SizeIs(op == "spawn" ? started + 1 : started));
    }
}

// A session killed while its restart waits for the ended process leaves its start slot to a
// spawn that waits for one at once, as its process's exit would.
TEST_F(StallStep, ASessionKilledWhileItsRestartWaitsLetsAWaitingSpawnIn) {
    o->max_live = 1;
    agents->set_exited(start("A", SessionState::running));
    rig.clock.advance(301s);
    ASSERT_TRUE(stall_step(*o, now()));
    ASSERT_TRUE(record("A").restart_pending);
    store::SessionSpec spec;
    spec.key = "B";
    spec.dir = "/w/B";
    spec.prompt = "жди слота";
    (void)apply_operator_op(*o, SpawnOp{.spec = spec, .repo = "site", .issue = "ISS-B"});
    ASSERT_EQ(record("B").state, SessionState::queued);

    (void)apply_operator_op(*o, KillSessionOp{"A", std::nullopt});
    EXPECT_EQ(record("A").state, SessionState::failed);
    EXPECT_EQ(record("B").state, SessionState::starting);
}

// The watchdog replaces a process while an operator's queued input is being handed to it: the
// input is not lost but goes first to the new process (whose agent named no conversation, so
// nothing could be told), and the feed holds it once, where it was first handed over.
TEST_F(StallStep, AnInputHandedToAReplacedProcessGoesFirstToTheNewOneAndIsStoredOnce) {
    kivo_test::IsolatedGit git;
    const Worktree worktree(git, rig.tmp / "site");
    o->services.rollback_provider = std::make_shared<scheduler::HandoffRollback>();
    store::SessionSpec spec;
    spec.key = "A";
    spec.dir = worktree.path;
    (void)apply_operator_op(*o, MarkAutoOp{.key = "A", .run_id = "goal-1"});
    (void)apply_operator_op(*o, SpawnOp{.spec = spec, .repo = "site", .issue = "ABC-1",
                                        .start_commit = worktree.head()});
    record("A").state = SessionState::idle;
    record("A").turn_in_flight = true;
    (void)apply_operator_op(*o, InputOp{.key = "A", .text = "first", .images = {}});
    (void)apply_operator_op(*o, InputOp{.key = "A", .text = "second", .images = {}});
    record("A").turn_in_flight = false;
    (void)apply_operator_op(*o, DeliverQueuedOp{.key = "A"});  // "first" waits in the writer
    ASSERT_THAT(record("A").input_queue, SizeIs(1));

    agents->set_exited(0);
    rig.clock.advance(301s);
    ASSERT_TRUE(stall_step(*o, now()));
    // The rollback's report restarts the session, and the turn cut goes out first to the new
    // process, which waits for input.
    play_ended_exit(*o, "A");
    finish_rollbacks(*o);
    ASSERT_THAT(agents->specs(), SizeIs(2));  // replaced under a new generation
    std::string taken;
    agents->serve_input(1, transport::WriteAck{}, &taken).join();
    agents->end_writer(0);  // the old writer never took the turn
    kivo_test::settle_deliveries(*o);
    EXPECT_EQ(taken, "first");

    SessionRecord& r = record("A");
    EXPECT_NE(r.state, SessionState::failed);
    EXPECT_FALSE(r.needs_human);
    ASSERT_THAT(r.input_queue, SizeIs(1));
    EXPECT_EQ(r.input_queue.front().text, "second");
    ASSERT_TRUE(r.handed_turn);
    EXPECT_EQ(r.handed_turn->turn.text, "first");
    // The turn is stored once, then the end of the process the watchdog replaced.
    const std::string stored = kivo_test::query_text(
        rig.db,
        "SELECT group_concat(event, '|') FROM (SELECT event FROM stream_events ORDER BY seq)");
    EXPECT_EQ(stored,
              R"({"kind":"user","message":{"content":[{"text":"first","type":"text"}],"role":"user"},"session_id":null}|)"
              R"({"by_daemon":true,"code":null,"kind":"exit","mid_turn":true,"note":"процесс завершён демоном посреди хода: нет прогресса > 300s — авто-стоп + отчёт","signal":null})");
}


// An orchestrator over real agent processes (the fake agent, playing rig.agent_steps) whose
// session ABC-1 is a goal's work item, so that a stall rolls its worktree back.
struct StallStepWithAgents : ::testing::Test {
    StallStepWithAgents() {
        transport::EmbeddedClaude::Options agent;
        agent.environment = [this] {
            return kivo_core::spawn::AgentEnv{{"PATH", "/usr/bin:/bin"},
                                              {"FAKE_AGENT_STEPS", rig.agent_steps},
                                              {"FAKE_AGENT_RECORD", rig.agent_record}};
        };
        agent.clock = &rig.clock;  // output is stamped on the test's clock
        rig.init->transport = std::make_shared<transport::Transport>(
            std::make_unique<transport::EmbeddedClaude>(kivo_test::fake_agent_path(), std::move(agent)));
        rig.init->services.rollback_provider = rollback;
        rig.init->services.live_pid_recorder = [this](std::string_view, uint32_t pid, uint64_t) {
            recorded_pids.push_back(pid);
        };
        o.emplace(std::move(*rig.init));
    }

    // Starts ABC-1 with the task "делай", as a goal's work item or an operator's session.
    void spawn_task(bool goal = true) {
        store::SessionSpec spec;
        spec.key = "ABC-1";
        spec.dir = rig.tmp.path();
        spec.prompt = "делай";
        if (goal) claim_session(*o, "ABC-1", "goal-1");
        spawn::spawn_or_resume_session(
            *o, {.spec = spec, .repo = "repo", .issue = "ABC-1", .start_commit = "c0ffee"});
    }
    // Handles the session's events until the first one of its current process that `stop_at`
    // holds for, which it returns unhandled.
    std::optional<SessionEvent> events_until(const std::function<bool(const SessionEvent&)>& stop_at) {
        for (;;) {
            auto ev = o->session_events.recv({}, util::deadline_in(kivo_test::kReadyLimit));
            EXPECT_TRUE(ev) << "no event came";
            if (!ev) return std::nullopt;
            if (ev->gen == record().process_gen && stop_at(*ev)) return std::move(*ev);
            handle_session_event(*o, std::move(*ev));
        }
    }
    // Handles the session's events until the init of its current process.
    void until_init() {
        if (auto init = events_until([](const SessionEvent& ev) {
                return std::holds_alternative<transport::StreamEvent::Init>(ev.event.value);
            })) {
            handle_session_event(*o, std::move(*init));
        }
    }
    // Handles the events of the process the watchdog ended, and the rollback's report, until
    // the restart.
    void until_restarted() {
        const auto limit = std::chrono::steady_clock::now() + kivo_test::kReadyLimit;
        while (record().restart_pending) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the restart never came";
            if (auto ev = o->session_events.recv({}, util::deadline_in(20ms))) {
                handle_session_event(*o, std::move(*ev));
                continue;
            }
            while (auto op = o->internal_ops.recv({}, util::no_wait)) (void)apply_operator_op(*o, std::move(*op));
        }
    }
    size_t turns_read() { return kivo_test::read_fake_agent_record(rig.agent_record).stdin_lines.size(); }
    SessionRecord& record() { return o->sessions.at("ABC-1"); }

    kivo_test::OrchestratorRig rig;
    std::shared_ptr<RollbackDouble> rollback = std::make_shared<RollbackDouble>();
    std::vector<uint32_t> recorded_pids;
    std::optional<Orchestrator> o;
};

// The same rules over real agent processes: kill, restart and re-kick go through the real
// transport, and the old process is really gone.
TEST_F(StallStepWithAgents, AStalledAgentIsReplacedOnceAndReKicked) {
    rig.agent_steps = "init s-1\nread\nhang";
    spawn_task();
    until_init();
    ASSERT_EQ(record().state, SessionState::running);
    ASSERT_TRUE(kivo_test::eventually([&] { return turns_read() == 1; }));  // the bootstrap prompt
    const uint32_t first_pid = *o->transport->pid_of("ABC-1");

    rig.clock.advance(301s);
    EXPECT_TRUE(stall_step(*o, rig.clock.mono_now()));
    // The restart waits for the end of what the killed process wrote, then for the rollback.
    until_restarted();
    EXPECT_EQ(::kill(static_cast<pid_t>(first_pid), 0), -1);  // killed and reaped
    EXPECT_NE(*o->transport->pid_of("ABC-1"), first_pid);
    // The replacement is recorded for the boot reap like the first process was.
    EXPECT_THAT(recorded_pids, ElementsAre(first_pid, *o->transport->pid_of("ABC-1")));
    EXPECT_EQ(record().state, SessionState::starting);
    EXPECT_EQ(record().watchdog, "respawn 1/1 (" + kSilent + ")");
    EXPECT_THAT(rollback->calls, ElementsAre(std::pair<std::string, std::string>(rig.tmp.path(), "ABC-1")));
    EXPECT_THAT(ledger(rig), ElementsAre("watchdog-respawn|watchdog|ABC-1|ABC-1|" + kSilent +
                                         "; rollback: к последнему зелёному хендоффу 0123456789ab"));
    // The new process reads the re-kick as its one turn.
    EXPECT_TRUE(kivo_test::eventually([&] { return turns_read() == 2; }));
    EXPECT_THAT(kivo_test::read_fake_agent_record(rig.agent_record).stdin_lines.back(), HasSubstr("делай"));

    until_init();
    const uint32_t second_pid = *o->transport->pid_of("ABC-1");
    rig.clock.advance(301s);
    EXPECT_TRUE(stall_step(*o, rig.clock.mono_now()));
    EXPECT_EQ(::kill(static_cast<pid_t>(second_pid), 0), -1);
    EXPECT_EQ(*o->transport->pid_of("ABC-1"), second_pid);  // no third process
    EXPECT_EQ(record().watchdog, "restart-cap 1 исчерпан — к человеку (" + kSilent + ")");
    EXPECT_TRUE(record().restart_cap_exhausted);
    EXPECT_THAT(ledger(rig), ElementsAre("watchdog-escalate|watchdog|ABC-1|ABC-1|restart-cap 1 исчерпан после 1 попыток: " + kSilent));
}

// The agent answers its task and the watchdog stops it before the daemon has read the answer,
// which comes in after the kill; what came of the ended process has then all been read.
// `answer_step` is the fake agent's step that answers; `settle` lets the rollback and what the
// orchestrator sent itself (a release) run.
void stop_with_an_unread_answer(StallStepWithAgents& t, bool goal,
                                const std::string& answer_step = "result сделано", bool settle = true) {
    t.rig.agent_steps = "init s-1\nread\n" + answer_step + "\nhang";
    t.spawn_task(goal);
    t.until_init();
    std::optional<SessionEvent> answer = t.events_until([](const SessionEvent& ev) {
        return std::holds_alternative<transport::StreamEvent::Result>(ev.event.value);
    });
    ASSERT_TRUE(answer);
    ASSERT_EQ(t.turns_read(), 1u);
    t.rig.clock.advance(301s);
    ASSERT_TRUE(stall_step(*t.o, t.rig.clock.mono_now()));
    ASSERT_TRUE(t.record().restart_pending);
    const uint64_t ended = t.record().restart_pending->ended_gen;
    handle_session_event(*t.o, std::move(*answer));
    while (t.o->live_processes.contains({"ABC-1", ended})) {
        auto ev = t.o->session_events.recv({}, util::deadline_in(kivo_test::kReadyLimit));
        ASSERT_TRUE(ev) << "the ended process's exit never came";
        handle_session_event(*t.o, std::move(*ev));
    }
    if (settle) finish_rollbacks(*t.o);
}

std::string stored_results(kivo_test::OrchestratorRig& rig) {
    return kivo_test::query_text(
        rig.db, "SELECT CAST(count(*) AS TEXT) FROM stream_events WHERE event LIKE '%\"kind\":\"result\"%'");
}

// An operator's session: the answer is stored once, and the new process goes on in the
// conversation between turns, neither told its turn was cut nor given the task again.
TEST_F(StallStepWithAgents, AnAnswerReadAfterTheStopIsKeptAndTheTurnIsNotGivenAgain) {
    stop_with_an_unread_answer(*this, /*goal=*/false);
    until_init();
    EXPECT_EQ(stored_results(rig), "1");
    EXPECT_EQ(record().state, SessionState::idle);
    EXPECT_FALSE(record().turn_in_flight);
    EXPECT_EQ(o->transport->spec_of("ABC-1")->session_id, "s-1");  // the same conversation
    EXPECT_EQ(turns_read(), 1u);  // nothing is given: it waits for the next turn
    EXPECT_THAT(rollback->calls, IsEmpty());
    EXPECT_THAT(ledger(rig), ElementsAre("watchdog-respawn|watchdog|ABC-1|ABC-1|" + kSilent +
                                         "; rollback пропущен — каталог не worktree цели, файлы оставлены как есть"));
}

// The operator stops the session while the restart waits, its answer read before or after the
// stop, or never written: as at the stop of a live process, the session ends once what the
// ended process wrote has been read, no process starts again, and the turn in flight (here the
// task) is answered by the late answer or marked not delivered with the stop's reason; once
// either way.
enum class LateAnswer { read_before_the_stop, read_after_the_stop, none };
void stop_while_the_restart_waits(StallStepWithAgents& t, LateAnswer late) {
    const bool answers = late != LateAnswer::none;
    t.rig.agent_steps = answers ? "init s-1\nread\nresult сделано\nhang" : "init s-1\nread\nhang";
    t.spawn_task(/*goal=*/false);
    t.until_init();
    std::optional<SessionEvent> answer;
    if (answers) {
        // Held back: the watchdog stops the process before the daemon reads its answer.
        answer = t.events_until([](const SessionEvent& ev) {
            return std::holds_alternative<transport::StreamEvent::Result>(ev.event.value);
        });
        ASSERT_TRUE(answer);
    }
    ASSERT_TRUE(kivo_test::eventually([&] { return t.turns_read() == 1; }));
    t.rig.clock.advance(301s);
    ASSERT_TRUE(stall_step(*t.o, t.rig.clock.mono_now()));
    ASSERT_TRUE(t.record().restart_pending);
    const uint64_t ended = t.record().restart_pending->ended_gen;
    if (answer && late == LateAnswer::read_before_the_stop) {
        handle_session_event(*t.o, std::move(*std::exchange(answer, std::nullopt)));
    }
    (void)apply_operator_op(*t.o, StopSessionOp{.key = "ABC-1"});
    if (answer) handle_session_event(*t.o, std::move(*answer));
    while (t.o->live_processes.contains({"ABC-1", ended})) {
        auto ev = t.o->session_events.recv({}, util::deadline_in(kivo_test::kReadyLimit));
        ASSERT_TRUE(ev) << "the ended process's exit never came";
        handle_session_event(*t.o, std::move(*ev));
    }
    EXPECT_FALSE(t.record().restart_pending);
    EXPECT_EQ(t.record().state, answers ? SessionState::done : SessionState::failed);
    EXPECT_EQ(t.record().task_gen, std::nullopt);
    EXPECT_THAT(t.recorded_pids, SizeIs(1));  // no second process
    // Over, the session keeps nothing of its end: a turn sent now waits for the key's next task.
    (void)apply_operator_op(*t.o, InputOp{.key = "ABC-1", .text = "потом", .images = {}});
    EXPECT_THAT(t.record().input_queue, SizeIs(1));
}

std::string undelivered_reasons(kivo_test::OrchestratorRig& rig) {
    return kivo_test::query_text(
        rig.db, "SELECT coalesce(group_concat(json_extract(event, '$.reason'), '|'), '') FROM stream_events "
                "WHERE json_extract(event, '$.kind') = 'input-undelivered'");
}

TEST_F(StallStepWithAgents, AStopAfterTheLateAnswerWasReadEndsTheSessionDone) {
    stop_while_the_restart_waits(*this, LateAnswer::read_before_the_stop);
    EXPECT_EQ(stored_results(rig), "1");
    EXPECT_EQ(undelivered_reasons(rig), "");
}

TEST_F(StallStepWithAgents, AStopBeforeALateAnswerIsReadKeepsTheAnswer) {
    stop_while_the_restart_waits(*this, LateAnswer::read_after_the_stop);
    EXPECT_EQ(stored_results(rig), "1");
    EXPECT_EQ(undelivered_reasons(rig), "");
}

TEST_F(StallStepWithAgents, AStopBeforeTheEndedProcessIsReadMarksItsUnansweredTurnOnce) {
    stop_while_the_restart_waits(*this, LateAnswer::none);
    EXPECT_EQ(stored_results(rig), "0");
    EXPECT_EQ(undelivered_reasons(rig), "остановлено оператором");
}

// A goal's work item: the goal is done with its session at its result, however late it was
// read. The session is released, not restarted, and the work the answer tells of is not rolled
// back.
TEST_F(StallStepWithAgents, AGoalsAnswerReadAfterTheStopReleasesTheSessionWithoutARollback) {
    stop_with_an_unread_answer(*this, /*goal=*/true);
    EXPECT_EQ(stored_results(rig), "1");
    EXPECT_FALSE(record().restart_pending);
    EXPECT_TRUE(record().released);
    EXPECT_EQ(record().state, SessionState::done);
    EXPECT_THAT(rollback->calls, IsEmpty());
    EXPECT_EQ(turns_read(), 1u);
    EXPECT_THAT(recorded_pids, SizeIs(1));  // no second process
}

// An error result is no result a goal takes, read in time or after the stop: the session is
// not released as done; it goes on in its conversation between turns, as an error result read
// in time leaves it resting, for the goal to decide.
TEST_F(StallStepWithAgents, AGoalsErrorResultReadAfterTheStopDoesNotReleaseTheSession) {
    stop_with_an_unread_answer(*this, /*goal=*/true, "error-result перегружен");
    EXPECT_EQ(stored_results(rig), "1");
    EXPECT_FALSE(record().released);
    EXPECT_NE(record().state, SessionState::done);
    EXPECT_EQ(o->transport->spec_of("ABC-1")->session_id, "s-1");  // the same conversation
    EXPECT_EQ(turns_read(), 1u);  // the task is not given again
    EXPECT_THAT(recorded_pids, SizeIs(2));
}

// The operator's kill reaches the session between the goal's release being asked (at the late
// answer) and its being applied: whichever comes second finds the record ended and leaves
// nothing of itself on it, so a turn sent later waits for the key's next task.
TEST_F(StallStepWithAgents, AKillBeforeTheGoalsReleaseIsAppliedLeavesTheRecordEnded) {
    stop_with_an_unread_answer(*this, /*goal=*/true, "result сделано", /*settle=*/false);
    ASSERT_EQ(record().ending, TurnEvent::released);  // the release is asked, not yet applied
    (void)apply_operator_op(*o, KillSessionOp{"ABC-1", std::nullopt});
    finish_rollbacks(*o);  // the release is applied now
    EXPECT_TRUE(record().released);
    EXPECT_NE(record().state, SessionState::running);
    EXPECT_EQ(record().ending, std::nullopt);
    (void)apply_operator_op(*o, InputOp{.key = "ABC-1", .text = "потом", .images = {}});
    EXPECT_THAT(record().input_queue, SizeIs(1));
    EXPECT_THAT(recorded_pids, SizeIs(1));
}

}  // namespace
}  // namespace kivo_core::orchestrator
