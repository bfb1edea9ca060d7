/*
 * Drives watch_slot_starvation with a scripted orchestrator and a manual clock, so waits of
 * several minutes take no real time. A table of cases plays passes over fixed snapshots and checks
 * the recorded waits, the pending escalations, the journal rows and the notes sent. Two further
 * tests cover the warning in the published status and the change signal left for the run's own
 * snapshot reader. The watch keeps its memory in the RunnerContext, so the passes of a case share
 * one context and each case starts with a new one.
 */
#include "core/scheduler/slot_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/store/gate_store.h"
#include "core/util/clock.h"
#include "tests/support/scripted_orchestrator.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

using namespace std::chrono_literals;
using orchestrator::SessionState;
using testing::ElementsAreArray;

constexpr SessionState Q = SessionState::queued;
constexpr SessionState R = SessionState::running;

// The defaults describe a first-generation spawn in the queue, so {"P:ABC-1"} in the table means
// just that.
struct Seen {
    std::string key;
    std::uint64_t gen = 1;
    SessionState state = Q;
};

// One pass of the watch, `after` the previous one, over a snapshot of exactly `sessions`.
struct Pass {
    // Relative to the previous pass, not to the start: passes at 0, 299 s, 1 s and 600 s look at
    // the queue at 0, 299, 300 and 900 s.
    std::chrono::milliseconds after{0};
    std::vector<Seen> sessions;
};

// One script and what it must leave behind. slot_waits is in milliseconds per issue; a wait still
// running at the last pass adds nothing to it, because the watch records a wait only once the
// session is seen out of the queue.
struct Case {
    std::string name;
    std::optional<std::string> prefix;
    std::vector<Pass> passes;
    std::map<std::string, std::uint64_t> slot_waits;
    std::vector<std::string> escalated;  // keys, in escalation order
};

// The times sit on the edges of the limit: 299.999 s is cut to 299 whole seconds and does not
// starve, 300 s does. In the respawn case generation 2 is first seen at 200 s, so it starves at
// 500 s and, running at 510 s, records 310,000 ms rather than 510,000. Where waits of 5, 2 and 7 s
// follow each other under one key, the maximum, 7000 ms, is kept.
TEST(WatchSlotStarvation, RecordsQueueWaitsAndEscalatesStarvingSpawnsOnce) {
    const std::vector<Case> cases = {
        {"299.999 s queued is not starving",
         "P",
         {{0ms, {{"P:ABC-1"}}}, {299'999ms, {{"P:ABC-1"}}}},
         {},
         {}},
        {"300 s queued is starving, once",
         "P",
         {{0ms, {{"P:ABC-1"}}}, {299s, {{"P:ABC-1"}}}, {1s, {{"P:ABC-1"}}}, {600s, {{"P:ABC-1"}}}},
         {},
         {"P:ABC-1"}},
        {"a later generation that starves again is not told again",
         "P",
         {{0ms, {{"P:ABC-1"}}},
          {300s, {{"P:ABC-1"}}},
          {1s, {{"P:ABC-1", 1, R}}},
          {1s, {{"P:ABC-1", 2}}},
          {400s, {{"P:ABC-1", 2}}}},
         {{"ABC-1", 301'000}},
         {"P:ABC-1"}},
        {"a respawn while queued starts the wait over",
         "P",
         {{0ms, {{"P:ABC-1", 1}}},
          {200s, {{"P:ABC-1", 2}}},
          {299s, {{"P:ABC-1", 2}}},
          {1s, {{"P:ABC-1", 2}}},
          {10s, {{"P:ABC-1", 2, R}}}},
         {{"ABC-1", 310'000}},
         {"P:ABC-1"}},
        {"two generations keep the longer wait",
         "P",
         {{0ms, {{"P:ABC-1", 1}}},
          {5s, {{"P:ABC-1", 1, R}}},
          {5s, {{"P:ABC-1", 2}}},
          {2s, {{"P:ABC-1", 2, R}}},
          {8s, {{"P:ABC-1", 3}}},
          {7s, {{"P:ABC-1", 3, SessionState::done}}}},
         {{"ABC-1", 7000}},
         {}},
        {"keys record under the part after the run's prefix",
         "P",
         {{0ms, {{"P:ABC-1"}, {"P:ABC-1:review-fix"}}},
          {1500ms, {{"P:ABC-1", 1, R}, {"P:ABC-1:review-fix", 1, SessionState::failed}}}},
         {{"ABC-1", 1500}, {"ABC-1:review-fix", 1500}},
         {}},
        {"without a prefix the whole key is the issue",
         std::nullopt,
         {{0ms, {{"ABC-1"}, {"ABC-1:review-fix"}}},
          {2250ms, {{"ABC-1", 1, SessionState::idle}, {"ABC-1:review-fix", 1, R}}}},
         {{"ABC-1", 2250}, {"ABC-1:review-fix", 2250}},
         {}},
        {"in and out between two passes records nothing",
         "P",
         {{0ms, {}}, {1s, {{"P:ABC-1", 1, R}}}},
         {},
         {}},
        {"a session that vanished records nothing and starts over when back",
         "P",
         {{0ms, {{"P:ABC-1"}}}, {200s, {}}, {1s, {{"P:ABC-1"}}}, {299s, {{"P:ABC-1", 1, R}}}},
         {{"ABC-1", 299'000}},
         {}},
        {"other runs' sessions are left alone",
         "P",
         {{0ms, {{"Q:ABC-1"}, {"P:"}, {"PX:ABC-1"}}},
          {400s, {{"Q:ABC-1"}, {"P:"}, {"PX:ABC-1"}}},
          {1s, {{"Q:ABC-1", 1, R}, {"P:", 1, R}, {"PX:ABC-1", 1, R}}}},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::TempDir dir;
        util::ManualClock clock;
        kivo_test::ScriptedOrchestrator orch;
        // Declared after the directory, the clock and the orchestrator, so it is destroyed before
        // them: it points to the clock, and its store's database lies in the directory.
        RunnerContext context;
        context.ops = orch.ops_sender();
        context.snapshots = orch.snapshots();
        context.clock = &clock;
        context.key_prefix = c.prefix;
        context.run_id = "goal-1";
        context.store =
            store::RunStore::create(store::SqliteGateStore::open(dir / "core.db").value()).value();

        // The keys of the previous pass. They are removed before the next sessions are set, so a
        // key absent from a pass is gone from its snapshot. The watch does not run in between, so
        // a session listed in both passes keeps its wait.
        std::set<std::string> shown;
        for (const Pass& pass : c.passes) {
            clock.advance(pass.after);
            for (const std::string& key : shown) orch.remove_session(key);
            shown.clear();
            for (const Seen& s : pass.sessions) {
                orch.set_session(s.key, s.gen, s.state);
                shown.insert(s.key);
            }
            // The context has no status channel here, so the warnings that start at 60 s change
            // slot_waiting but publish nothing.
            watch_slot_starvation(context);
        }

        EXPECT_EQ(context.slot_waits, c.slot_waits);
        std::vector<std::string> texts;
        for (const std::string& key : c.escalated) {
            texts.push_back("slot starvation: спавн " + key +
                            " в очереди дольше 300s — все слоты max_parallel заняты без прогресса");
        }
        // The order counts as well: escalations are appended pass by pass, and within a pass in
        // the order of the snapshot's sessions.
        EXPECT_THAT(context.pending_escalations, ElementsAreArray(texts));
        std::vector<std::string> journal;
        for (const store::ActionRow& row : context.store->load_actions("goal-1").value()) {
            journal.push_back(row.decision + ": " + row.why);
        }
        // The journal row carries the same text as the pending escalation, after its decision
        // name.
        std::vector<std::string> expected_journal;
        for (const std::string& t : texts) expected_journal.push_back("slot-starvation: " + t);
        EXPECT_THAT(journal, ElementsAreArray(expected_journal));
        // The notes' time stamps are the wall clock of their pass; the rest is fixed.
        std::vector<std::string> sent;
        for (const std::string& op : orch.queued_ops()) {
            // Cuts out everything from the opening brace up to "kind", the time stamp included,
            // which is why the expected notes below have a closing brace but no opening one.
            const auto kind = op.find(R"("kind")");
            sent.push_back(op.substr(0, op.find('{')) + op.substr(kind));
        }
        std::vector<std::string> expected_notes;
        for (const std::string& key : c.escalated) {
            expected_notes.push_back(
                "RecordEvent " + key +
                R"( "kind":"wave","text":"Слот-голодание: спавн не получает слот — эскалация"})");
        }
        EXPECT_THAT(sent, ElementsAreArray(expected_notes));
    }
}

// A session of the run queued for a minute shows in the run's status as a warning with its
// note (why it does not start, which names the sessions holding the slots), while the runner
// waits for its sessions and publishes nothing of its own; the warning goes once it starts.
TEST(WatchSlotStarvation, ASpawnQueuedForAMinuteIsAWarningOfTheRunUntilItStarts) {
    // The waits in this test end at 60 s, well short of the 300 s limit, so nothing escalates and
    // the context needs no store or run id.
    const std::string note = "ждёт слот: живых сессий 5 из 5 (a, b, c, d, e) — остановите одну";
    kivo_test::ScriptedOrchestrator orch;
    util::ManualClock clock;
    RunnerContext context;
    context.ops = orch.ops_sender();
    context.snapshots = orch.snapshots();
    context.clock = &clock;
    context.key_prefix = "P";
    auto [status, seen] = util::watch(GoalProgress{});
    context.status = std::move(status);
    GoalProgress progress;
    progress.wave = {"ABC-1"};
    // Must come before the first pass: republish_goal_status sends nothing until a status has been
    // published, as it resends that one with a new warning list.
    publish_goal_status(context, progress, {"ABC-1"}, std::nullopt);

    auto queued = [&](std::string key, std::string watchdog) {
        orchestrator::SessionSnapshot s;
        s.key = std::move(key);
        s.gen = 1;
        s.state = Q;
        s.watchdog = std::move(watchdog);
        orch.put_session(std::move(s));
    };
    queued("P:ABC-1", note);
    queued("P:ABC-2", "");  // waits for the credit window, with no note of its own
    watch_slot_starvation(context);
    // At 59 s both spawns are still under the limit, so the list stays empty and nothing is
    // republished.
    clock.advance(59s);
    watch_slot_starvation(context);
    EXPECT_THAT(seen.get().slot_waiting, testing::IsEmpty());

    // Brings the wait to exactly 60 s, which already warns because the limit is inclusive. The
    // spawn with the empty note gets the fallback text in its place.
    clock.advance(1s);
    watch_slot_starvation(context);
    EXPECT_THAT(seen.get().slot_waiting,
                ElementsAreArray({"сессия P:ABC-1 не стартует дольше 60 с — " + note,
                                  std::string("сессия P:ABC-2 не стартует дольше 60 с — ждёт старта")}));
    // The rest of what was published stands.
    EXPECT_EQ(seen.get().wave, std::vector<std::string>{"ABC-1"});

    // One spawn starts and the other disappears. Both warnings must go, since each pass builds the
    // list anew from the sessions queued at that moment.
    orch.set_session("P:ABC-1", 1, R);
    orch.remove_session("P:ABC-2");
    clock.advance(1s);
    watch_slot_starvation(context);
    EXPECT_THAT(seen.get().slot_waiting, testing::IsEmpty());
    EXPECT_EQ(seen.get().wave, std::vector<std::string>{"ABC-1"});
}

TEST(WatchSlotStarvation, LeavesAnUnseenSnapshotForTheRunsNextWait) {
    // The session driver reads the snapshot, runs the watch, then waits for a change: a
    // snapshot published after its read must still end that wait.
    kivo_test::ScriptedOrchestrator orch;
    util::ManualClock clock;
    RunnerContext context;
    context.ops = orch.ops_sender();
    context.snapshots = orch.snapshots();
    context.clock = &clock;
    // Publishes a snapshot that the run's reader has not read yet. The watch reads it through a
    // copy of that reader, so it must stay unseen on the original.
    orch.set_session("P:ABC-1", 2, SessionState::done);

    watch_slot_starvation(context);
    // The deadline is the present moment, so only a change that is already pending can satisfy
    // this call. Had the watch marked the snapshot as seen, there would be nothing to return.
    auto changed = context.snapshots.changed(std::stop_token{}, std::chrono::steady_clock::now());
    ASSERT_TRUE(changed);
    ASSERT_TRUE(*changed);
    ASSERT_EQ((*changed)->sessions.size(), 1u);
    EXPECT_EQ((*changed)->sessions[0].state, SessionState::done);
}

}  // namespace
}  // namespace kivo_core::scheduler
