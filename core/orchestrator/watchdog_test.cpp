#include "core/orchestrator/watchdog.h"

#include <gtest/gtest.h>

#include <utility>

#include "core/orchestrator/spawn.h"
#include "core/util/interval.h"
#include "tests/support/orchestrator_rig.h"

namespace kivo_core::orchestrator {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kHourMs = 3'600'000;

using Rig = kivo_test::OrchestratorRig;

TEST(WatchdogPass, PublishesOnlyWhenTheCreditFiguresMoved) {
    Rig rig;
    Orchestrator o(std::move(*rig.init));
    startup_load(o);
    o.credit.record(o.now_ms(), 100);
    o.build_and_publish_snapshot();
    o.credit.mark_limited(o.now_ms(), "5pm");
    o.build_and_publish_snapshot();
    ASSERT_EQ(rig.latest()->seq, 3u);
    ASSERT_TRUE(rig.latest()->credit.limited);

    watchdog_pass(o);
    EXPECT_EQ(rig.latest()->seq, 3u);  // nothing moved

    rig.clock.advance(30min);  // the pause ends
    watchdog_pass(o);
    EXPECT_EQ(rig.latest()->seq, 4u);
    // The limit came at a window of 100 tokens: that is now the total.
    EXPECT_EQ(rig.latest()->credit, (CreditStatus{100, 100, false, std::nullopt, std::nullopt}));
    EXPECT_FALSE(o.credit.limited);
    EXPECT_FALSE(o.credit.reset_hint);

    rig.clock.advance(std::chrono::milliseconds(5 * kHourMs));  // the count ages out
    watchdog_pass(o);
    EXPECT_EQ(rig.latest()->seq, 5u);
    EXPECT_EQ(rig.latest()->credit.used, 0u);
}

TEST(WatchdogPass, AdmitsQueuedSpawnsAndPublishesStallVerdictsOnce) {
    Rig rig;
    Orchestrator o(std::move(*rig.init));
    startup_load(o);
    o.max_live = 0;  // no room: the spawn waits in the queue
    store::SessionSpec spec;
    spec.key = "A";
    spec.dir = rig.tmp.path();
    spawn::prepare_session_spawn(o, {.spec = spec, .repo = "repo", .issue = "ISS-1"});
    ASSERT_EQ(o.sessions.at("A").state, SessionState::queued);
    ASSERT_EQ(rig.latest()->seq, 1u);

    watchdog_pass(o);
    EXPECT_EQ(rig.latest()->seq, 1u);  // still no room, nothing moved

    o.max_live = 5;
    watchdog_pass(o);
    EXPECT_TRUE(o.spawn_queue.empty());
    EXPECT_EQ(o.sessions.at("A").state, SessionState::starting);
    EXPECT_EQ(rig.latest()->seq, 2u);

    // A process restarted more often than the cap allows: the pass tells a person, once.
    o.transport->handle("A")->stats->set_restarts(2);
    watchdog_pass(o);
    EXPECT_EQ(rig.latest()->seq, 3u);
    ASSERT_EQ(rig.latest()->sessions.size(), 1u);
    EXPECT_EQ(rig.latest()->sessions[0].watchdog, "restart-cap 1 превышен (2 рестартов) — к человеку");
    EXPECT_TRUE(rig.latest()->sessions[0].needs_human);
    watchdog_pass(o);
    EXPECT_EQ(rig.latest()->seq, 3u);
}

// The loop runs a pass on each due tick. A pass that outlasts several ticks (a kill
// confirmation can hold it for seconds) is followed by one overdue pass at once, not by a burst
// of the ticks it missed, and then the one-second schedule resumes.
TEST(WatchdogTick, TicksMissedDuringALongPassAreSkipped) {
    Rig rig;
    Orchestrator o(std::move(*rig.init));
    util::Interval tick(*o.clock, o.config.tick);
    const util::MonoTime start = o.clock->mono_now();
    int passes = 0;
    auto pass_takes = 3500ms;  // the first pass waits that long on a kill confirmation
    auto run_due = [&] {
        while (tick.poll()) {
            watchdog_pass(o);
            rig.clock.advance(std::exchange(pass_takes, 0ms));
            ++passes;
        }
    };

    run_due();
    EXPECT_EQ(passes, 2);  // the first at once, then one overdue pass instead of three
    EXPECT_EQ(tick.next_tick(), start + 4s);
    rig.clock.advance(499ms);
    run_due();
    EXPECT_EQ(passes, 2);
    rig.clock.advance(1ms);
    run_due();
    EXPECT_EQ(passes, 3);
}

}  // namespace
}  // namespace kivo_core::orchestrator
