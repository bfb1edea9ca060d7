#include "core/orchestrator/hard_caps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/orchestrator/ops.h"
#include "core/orchestrator/watchdog.h"
#include "core/util/log.h"
#include "tests/support/db_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"

namespace kivo_core::orchestrator {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

constexpr int64_t kT = 1'700'000'000'000;
constexpr int64_t kWindowMs = 18'000'000;
constexpr int64_t kNinetyMinutesMs = 5'400'000;
constexpr const char* kTokenReason = "HARD cap токенов превышен: 1001 > 1000 за 5h-окно";
constexpr const char* kWallReason = "HARD wall-clock cap прогона превышен: 90 мин";

TEST(HardCapExceeded, TokenCapFirstThenWallClockCap) {
    const struct {
        const char* name;
        std::optional<uint64_t> token_cap;
        uint64_t tokens;
        int64_t tokens_at;  // when they were recorded
        std::optional<int64_t> wall_cap;
        std::optional<int64_t> run_started;
        std::optional<std::string> reason;
    } cases[] = {
        {"no caps", std::nullopt, 5'000'000, kT, std::nullopt, kT - 100 * kWindowMs, std::nullopt},
        {"tokens at the cap", 1000, 1000, kT, std::nullopt, std::nullopt, std::nullopt},
        {"tokens over the cap", 1000, 1001, kT, std::nullopt, std::nullopt, kTokenReason},
        {"over-cap tokens aged out of the window", 1000, 1001, kT - kWindowMs - 1, std::nullopt,
         std::nullopt, std::nullopt},
        {"both exceeded: the token reason", 1000, 1001, kT, kNinetyMinutesMs, kT - 2 * kNinetyMinutesMs,
         kTokenReason},
        {"run exactly at the wall cap", 1000, 10, kT, kNinetyMinutesMs, kT - kNinetyMinutesMs, std::nullopt},
        {"run past the wall cap", 1000, 10, kT, kNinetyMinutesMs, kT - kNinetyMinutesMs - 1, kWallReason},
        {"no run under way", std::nullopt, 0, kT, kNinetyMinutesMs, std::nullopt, std::nullopt},
        {"run started in the future (clock set back)", std::nullopt, 0, kT, kNinetyMinutesMs, kT + 1,
         std::nullopt},
        // A saturated setting never fires, however long the run.
        {"saturated wall cap", std::nullopt, 0, kT, INT64_MAX, 0, std::nullopt},
        {"reason names the configured minutes", std::nullopt, 0, kT, 7 * 60'000 + 59'999, 0,
         "HARD wall-clock cap прогона превышен: 7 мин"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TokenWindow w;
        w.hard_cap_tokens = c.token_cap;
        w.hard_cap_wall_ms = c.wall_cap;
        w.run_started_ms = c.run_started;
        w.record(c.tokens_at, c.tokens);
        EXPECT_EQ(hard_cap_exceeded(w, kT), c.reason);
    }
}

// A pass over a session map that holds records but no processes.
struct Caps : ::testing::Test {
    kivo_test::OrchestratorRig rig;
    std::optional<Orchestrator> o;
    std::vector<std::string> switched;  // reasons the daemon's kill switch was called with

    void build() {
        rig.init->services.hard_cap_kill_switch = [this](std::string_view why) {
            switched.emplace_back(why);
        };
        o.emplace(std::move(*rig.init));
    }
    void add(const std::string& key, SessionState state = SessionState::running) {
        kivo_test::add_record(*o, key, state);
    }
};

TEST_F(Caps, WallClockRunsFromTheFirstRecordUntilTheMapIsEmpty) {
    rig.init->credit.hard_cap_wall_ms = kNinetyMinutesMs;
    build();
    const int64_t start = o->now_ms();

    EXPECT_EQ(watchdog_pass(*o), LoopControl::proceed);
    EXPECT_EQ(o->credit.run_started_ms, std::nullopt);  // nothing runs yet

    add("A");
    watchdog_pass(*o);
    EXPECT_EQ(o->credit.run_started_ms, start);
    rig.clock.advance(60min);
    add("B");  // joins the run; the clock is not restarted
    watchdog_pass(*o);
    EXPECT_EQ(o->credit.run_started_ms, start);

    // Every record deleted before the cap: the next run starts afresh.
    o->sessions.clear();
    watchdog_pass(*o);
    EXPECT_EQ(o->credit.run_started_ms, std::nullopt);
    add("C");
    watchdog_pass(*o);
    const int64_t restart = o->now_ms();
    EXPECT_EQ(o->credit.run_started_ms, restart);
    rig.clock.advance(std::chrono::milliseconds(kNinetyMinutesMs));
    EXPECT_EQ(watchdog_pass(*o), LoopControl::proceed);  // exactly 90 minutes: not over
    EXPECT_THAT(switched, IsEmpty());

    // A finished record still counts as part of the run.
    o->sessions.at("C").state = SessionState::done;
    rig.clock.advance(1ms);
    EXPECT_EQ(watchdog_pass(*o), LoopControl::stop);
    EXPECT_THAT(switched, ElementsAre(kWallReason));
}

// A session asleep on a person's answer runs no agent: the time it waits, however long, is no
// run of the wall-clock cap; a run starts afresh when a session is awake again.
TEST_F(Caps, SessionsAsleepOnAPersonAreNoRunOfTheWallClock) {
    rig.init->credit.hard_cap_wall_ms = kNinetyMinutesMs;
    build();
    add("A", SessionState::hibernated);
    watchdog_pass(*o);
    EXPECT_EQ(o->credit.run_started_ms, std::nullopt);
    rig.clock.advance(24h);
    EXPECT_EQ(watchdog_pass(*o), LoopControl::proceed);

    // Awake beside it, a session starts a run; once only the sleeper is left, the run ends.
    add("B");
    watchdog_pass(*o);
    EXPECT_EQ(o->credit.run_started_ms, o->now_ms());
    rig.clock.advance(60min);
    o->sessions.erase("B");
    watchdog_pass(*o);
    EXPECT_EQ(o->credit.run_started_ms, std::nullopt);
    rig.clock.advance(24h);
    EXPECT_EQ(watchdog_pass(*o), LoopControl::proceed);

    // Woken by its answer, it begins a run of its own, which the cap holds as any other.
    o->sessions.at("A").state = SessionState::starting;
    watchdog_pass(*o);
    EXPECT_EQ(o->credit.run_started_ms, o->now_ms());
    rig.clock.advance(std::chrono::milliseconds(kNinetyMinutesMs) + 1ms);
    EXPECT_EQ(watchdog_pass(*o), LoopControl::stop);
    EXPECT_THAT(switched, ElementsAre(kWallReason));
}

TEST_F(Caps, AFiredSwitchSkipsTheRestOfThePass) {
    rig.init->credit.hard_cap_tokens = 1000;
    build();
    o->credit.record(o->now_ms(), 1001);
    // Retention is due, so a pass that went on would leave its marker in the database.
    kivo_test::exec_sql(rig.db,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50010) "
                        "INSERT INTO stream_events (run_id, session_key, event) SELECT 'daemon', 'A', 'e' FROM n");
    const util::MonoTime built = o->last_retention_at;
    rig.clock.advance(1h);

    EXPECT_EQ(watchdog_pass(*o), LoopControl::stop);
    EXPECT_THAT(switched, ElementsAre(kTokenReason));
    EXPECT_EQ(kivo_test::query_int(rig.db, "SELECT COUNT(*) FROM stream_events"), 50'010);
    EXPECT_EQ(o->last_retention_at, built);
}

TEST(KillSwitch, KillsEveryProcessNotesUnfinishedRecordsAndCallsTheDaemon) {
    kivo_test::OrchestratorRig rig;
    rig.init->credit.hard_cap_tokens = 1000;
    std::vector<std::string> switched;
    uint64_t seq_at_switch = 0;
    rig.init->services.hard_cap_kill_switch = [&](std::string_view why) {
        switched.emplace_back(why);
        seq_at_switch = rig.latest()->seq;
    };
    Orchestrator o(std::move(*rig.init));

    // Two live agents, each with an open question; a record per other state.
    for (const char* key : {"A", "B"}) {
        store::SessionSpec spec;
        spec.key = key;
        spec.dir = rig.tmp.path();
        spec.prompt = "go";
        apply_operator_op(o, SpawnOp{.spec = spec, .repo = "repo", .issue = std::string("ISS-") + key});
        ASSERT_EQ(o.sessions.at(key).state, SessionState::starting);
        store::PendingRequest q;
        q.request_id = std::string("q-") + key;
        q.session_key = key;
        ASSERT_TRUE(o.run_store.upsert_pending_question("daemon", q));
        o.pending.push_back(q);
    }
    const auto add = [&](std::string key, SessionState state, std::string note) {
        SessionRecord r = SessionRecord::fresh(key, o.next_gen());
        r.state = state;
        r.watchdog = std::move(note);
        o.sessions.insert_or_assign(key, std::move(r));
    };
    add("done", SessionState::done, "finished");
    add("failed", SessionState::failed, "boom");
    add("queued", SessionState::queued, "");
    add("sleeping", SessionState::hibernated, "asleep");
    // A question of a session without a process is not the switch's business.
    store::PendingRequest other;
    other.request_id = "q-other";
    other.session_key = "other";
    o.pending.push_back(other);

    o.credit.record(o.now_ms(), 1001);
    kivo_test::LogCapture logs;
    EXPECT_EQ(watchdog_pass(o), LoopControl::stop);

    // Every registered process was asked to die: both exit without anyone waiting on them.
    for (const char* key : {"A", "B"}) {
        auto handle = o.transport->handle(key);
        ASSERT_TRUE(handle);
        EXPECT_TRUE(handle->exit.wait_for([](bool exited) { return exited; }, {}, util::deadline_in(kivo_test::kReadyLimit)))
            << key;
    }
    EXPECT_THAT(o.pending, ElementsAre(::testing::Field(&store::PendingRequest::request_id, "q-other")));
    EXPECT_EQ(kivo_test::query_int(rig.db, "SELECT COUNT(*) FROM pending_questions"), 0);

    const auto errors = logs.lines_with("kill-switch");
    ASSERT_THAT(errors, SizeIs(1));
    EXPECT_THAT(errors[0], HasSubstr(log::format_event(log::Level::error, "kivo_core::orchestrator::watchdog",
                                                       "HARD budget kill-switch — Shutdown + disarm",
                                                       {{"why", kTokenReason}})));
    // Each process the switch ends is named in the log, with the reason.
    std::vector<std::string> killed;
    for (const char* key : {"A", "B"}) {
        killed.push_back(log::format_event(log::Level::warn, "kivo_core::orchestrator::watchdog",
                                           "демон убивает процесс сессии",
                                           {{"key", key}, {"why", kTokenReason}}));
    }
    EXPECT_THAT(logs.lines_with("демон убивает процесс сессии"),
                UnorderedElementsAre(HasSubstr(killed[0]), HasSubstr(killed[1])));
    EXPECT_EQ(kivo_test::query_text(rig.db, "SELECT run_id || '|' || repo || '|' || issue || '|' || request_id || "
                                            "'|' || decision || '|' || auto || '|' || why FROM actions"),
              std::string("daemon||||hard-cap-killswitch|watchdog|") + kTokenReason);

    EXPECT_THAT(switched, ElementsAre(kTokenReason));
    // Published after the daemon was told, with the notes in place.
    const SnapshotPtr snap = rig.latest();
    EXPECT_EQ(snap->seq, seq_at_switch + 1);
    std::map<std::string, std::string> notes;
    for (const auto& s : snap->sessions) notes[s.key] = s.watchdog;
    EXPECT_EQ(notes, (std::map<std::string, std::string>{{"A", kTokenReason},
                                                          {"B", kTokenReason},
                                                          {"done", "finished"},
                                                          {"failed", "boom"},
                                                          {"queued", kTokenReason},
                                                          {"sleeping", kTokenReason}}));
    // States stay as they were.
    EXPECT_EQ(o.sessions.at("A").state, SessionState::starting);
    EXPECT_EQ(o.sessions.at("sleeping").state, SessionState::hibernated);
}

TEST(KillSwitch, WithoutADaemonCallbackTheSequenceStillEndsTheLoop) {
    kivo_test::OrchestratorRig rig;
    rig.init->credit.hard_cap_tokens = 1;
    Orchestrator o(std::move(*rig.init));
    o.credit.record(o.now_ms(), 2);
    kivo_test::exec_sql(rig.db, "DROP TABLE actions");  // a failed ledger write changes nothing
    EXPECT_EQ(watchdog_pass(o), LoopControl::stop);
    EXPECT_EQ(rig.latest()->seq, 1u);
}

TEST(KillSwitch, EndsTheOrchestratorLoopAfterOnePass) {
    kivo_test::OrchestratorRig rig;
    rig.init->credit.hard_cap_tokens = 1000;
    std::atomic<int> switched = 0;
    rig.init->services.hard_cap_kill_switch = [&](std::string_view) { ++switched; };
    util::Sender<OrchestratorOp> ops = rig.ops_tx;
    util::Task<void> task = start_orchestrator(std::move(*rig.init));
    rig.wait_seq(1);

    for (const char* key : {"A", "B"}) {
        store::SessionSpec spec;
        spec.key = key;
        spec.dir = rig.tmp.path();
        ASSERT_TRUE(ops.send(SpawnOp{.spec = spec, .repo = "repo", .issue = ""}, {}));
    }
    ASSERT_TRUE(ops.send(RecordReportTokensOp{.tokens = 1001}, {}));
    ASSERT_TRUE(rig.snapshots.wait_for([](const SnapshotPtr& p) { return p->credit.used == 1001; }, {},
                                       util::deadline_in(kivo_test::kReadyLimit)));
    ASSERT_THAT(rig.latest()->sessions, SizeIs(2));

    // The next tick runs a pass; a manual clock is noticed once the loop wakes for an input.
    rig.clock.advance(1s);
    ASSERT_TRUE(ops.send(SetPresenceOp{.key = "ghost"}, {}));
    ASSERT_TRUE(task.join({}, util::deadline_in(kivo_test::kReadyLimit)));

    EXPECT_EQ(switched.load(), 1);
    EXPECT_TRUE(ops.closed());
    for (const auto& s : rig.latest()->sessions) EXPECT_EQ(s.watchdog, kTokenReason) << s.key;
}

}  // namespace
}  // namespace kivo_core::orchestrator
