/*
 * Drives watch_wave on a second thread against a WaveRig whose clock, tracker and orchestrator the
 * tests steer by hand. A script publishes session snapshots, changes issue states and moves the
 * clock while the watch runs; finish then waits for the watch and hands back its results. Most
 * rules go through one table, where a case pairs its script with the expected WaveResult and the
 * exact release and kill operations queued. Separate tests cover result order, rate limiting, the
 * warning for an unseen session, closed channels and the poll interval. The rig is shared by both
 * threads, so it has to outlive the watch's future.
 */
#include "core/scheduler/wave_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/wave_rig.h"

namespace kivo_core::scheduler {
namespace {

using namespace std::chrono_literals;
using orchestrator::SessionSnapshot;
using orchestrator::SessionState;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

using WatchResult = std::expected<std::vector<WaveResult>, SchedulerError>;

constexpr std::string_view kKey = "P:A-1";

// Runs the watch on its own thread, because watch_wave blocks until the sessions are resolved. The
// rig is captured by reference: declare it before the future, so that the future, whose destructor
// waits for the thread, is destroyed first.
std::future<WatchResult> start_watch(kivo_test::WaveRig& rig,
                                     std::vector<SpawnedSession> spawned) {
    // The closure owns the list, as watch_wave takes it by reference and goes on running after
    // this function has returned.
    return std::async(std::launch::async, [&rig, spawned = std::move(spawned)] {
        return watch_wave(rig.run, spawned);
    });
}

// The watch's results once it ends, their resolve times zeroed once checked against `now`.
WatchResult finish(kivo_test::WaveRig& rig, std::future<WatchResult>& watch) {
    // A move of the clock that the watch took in mid-round is looked at again on a republish.
    for (int i = 0; i < 400 && watch.wait_for(50ms) != std::future_status::ready; ++i) {
        rig.orch.republish();
    }
    // The loop gives up after 400 waits of 50 ms, about 20 s of real time. The failure recorded
    // here is not fatal, so the code below still runs and asks the watch to stop; otherwise get()
    // could block forever.
    if (watch.wait_for(0s) != std::future_status::ready) {
        ADD_FAILURE() << "the watch never ended";
        rig.stop.request_stop();
        rig.orch.republish();
    }
    // get() empties the future, so finish can be called only once for each watch.
    WatchResult results = watch.get();
    if (results) {
        for (WaveResult& r : *results) {
            // The exact resolve time depends on when the watch thread ran, so it is only checked
            // to lie between 1 and the rig's present time. Zeroing it lets the whole result be
            // compared by equality.
            EXPECT_GT(r.resolved_at, 0);
            EXPECT_LE(r.resolved_at, util::now_epoch_ms(rig.clock));
            r.resolved_at = 0;
        }
    }
    return results;
}

// Publishes a snapshot of A-1, built afresh on each call: a field set through `more` in one call
// is not carried into the next, so a script that still needs it sets it again.
void put(kivo_test::WaveRig& rig, std::uint64_t gen, SessionState state,
         std::function<void(SessionSnapshot&)> more = {}) {
    SessionSnapshot s;
    s.key = std::string(kKey);
    s.issue = "A-1";
    s.gen = gen;
    s.state = state;
    // Runs last, so it can override any field set above; an empty function is skipped because
    // calling one would throw.
    if (more) more(s);
    rig.orch.put_session(std::move(s));
}

struct RuleCase {
    std::string name;
    std::function<void(kivo_test::WaveRig&)> configure;
    // A snapshot counts for the wave only when its generation is above this.
    std::uint64_t baseline = 0;
    std::function<void(kivo_test::WaveRig&)> script;  // runs while the watch runs
    WaveResult result;
    std::vector<std::string> ops;
};

// The fields shared by the table's results; the rest keep their defaults, and a case sets only
// those its rule changes.
WaveResult expected(SessionState state) {
    return {.issue = "A-1", .repo = "site", .state = state};
}

TEST(WaveWatch, SessionsAreResolvedByTheFirstRuleThatHolds) {
    // Returns its argument as it is. The lambda at each use has already been called, so what
    // arrives here is a finished WaveResult.
    auto with = [](auto f) { return f; };
    const std::vector<RuleCase> cases = {
        {"done while the tracker shows it open", {}, 0,
         [](kivo_test::WaveRig& rig) {
             // An open issue state keeps `terminal` false in the result, and a session that ended
             // by itself needs no operation.
             rig.tracker.set("A-1", "In Progress", "started");
             put(rig, 1, SessionState::running);
             rig.settle();
             put(rig, 1, SessionState::done, [](SessionSnapshot& s) { s.exit_code = 0; });
         },
         with([] {
             WaveResult r = expected(SessionState::done);
             r.exit_code = 0;
             return r;
         }()),
         {}},
        {"done while the tracker already shows it ready to release", {}, 0,
         [](kivo_test::WaveRig& rig) {
             put(rig, 1, SessionState::running);
             rig.settle();
             // Set after the poll has run, so that only the fetch at the end can see it.
             rig.tracker.set("A-1", "Ready to Release", "started");
             put(rig, 1, SessionState::done);
         },
         with([] {
             WaveResult r = expected(SessionState::done);
             r.terminal = true;
             return r;
         }()),
         {}},
        {"failed with the restart cap used up", {}, 0,
         [](kivo_test::WaveRig& rig) {
             put(rig, 1, SessionState::failed, [](SessionSnapshot& s) {
                 s.exit_code = 1;
                 s.restart_cap_exhausted = true;
             });
         },
         with([] {
             WaveResult r = expected(SessionState::failed);
             r.exit_code = 1;
             r.watchdog = true;
             return r;
         }()),
         {}},
        {"an older generation is not this wave's session", {}, 3,
         [](kivo_test::WaveRig& rig) {
             // Generation 3 equals the baseline, so this Done must be passed over. Were it
             // counted, the result would be Done instead of the Failed that generation 4 brings.
             put(rig, 3, SessionState::done);
             rig.settle();
             put(rig, 4, SessionState::failed);
         },
         expected(SessionState::failed), {}},
        {"released when a poll shows the issue moved to ready to release", {}, 0,
         [](kivo_test::WaveRig& rig) {
             put(rig, 2, SessionState::running);
             rig.settle();
             rig.tracker.set("A-1", "Ready to Release", "started");
             // Two seconds is the poll interval while less than half the budget is used, so this
             // step makes the next poll due.
             rig.orch.advance(rig.clock, 2s);
         },
         with([] {
             WaveResult r = expected(SessionState::done);
             r.terminal = true;
             return r;
         }()),
         {"Release P:A-1 Some(2)"}},
        {"never seen and released once a poll shows it closed", {}, 0,
         [](kivo_test::WaveRig& rig) {
             rig.settle(3h);  // no timer runs for a session that never showed up
             rig.tracker.set("A-1", "Canceled", "canceled");
             rig.orch.advance(rig.clock, 2s);
         },
         with([] {
             // The state is Done although no snapshot ever appeared: the tracker alone resolves
             // the session. With no generation known, the release carries None.
             WaveResult r = expected(SessionState::done);
             r.terminal = true;
             return r;
         }()),
         {"Release P:A-1 None"}},
        {"a gate escalation parks it with its reason; the result comes when it ends", {}, 0,
         [](kivo_test::WaveRig& rig) {
             put(rig, 1, SessionState::waiting_gate,
                 [](SessionSnapshot& s) { s.gate_escalation = "rm -rf вне чекаута"; });
             rig.settle(10min);  // parked already: the gate wait adds no second kill
             put(rig, 1, SessionState::failed,
                 [](SessionSnapshot& s) { s.gate_escalation = "rm -rf вне чекаута"; });
         },
         with([] {
             WaveResult r = expected(SessionState::failed);
             r.parked = true;
             r.park_reason = "rm -rf вне чекаута";
             return r;
         }()),
         {"Kill P:A-1 Some(1)"}},
        {"waiting at a gate past the gate wait parks it without reason", {}, 0,
         [](kivo_test::WaveRig& rig) {
             put(rig, 1, SessionState::waiting_gate);
             // Lets the watch take in the gate state before the clock moves, so that the wait is
             // counted from here.
             rig.settle();
             rig.settle(10min);
             put(rig, 1, SessionState::failed);
         },
         with([] {
             WaveResult r = expected(SessionState::failed);
             r.parked = true;
             return r;
         }()),
         {"Kill P:A-1 Some(1)"}},
        {"leaving the gate clears the gate timer", {}, 0,
         [](kivo_test::WaveRig& rig) {
             put(rig, 1, SessionState::waiting_gate);
             rig.settle();
             rig.settle(6min);
             put(rig, 1, SessionState::running);
             rig.settle();
             put(rig, 1, SessionState::waiting_gate);
             rig.settle();
             // The two stays at the gate add up to 12 minutes, more than the 10 that park a
             // session in the case above. No kill is expected, which holds only if the second stay
             // is timed from zero.
             rig.settle(6min);
             put(rig, 1, SessionState::done);
         },
         expected(SessionState::done), {}},
        {"idle past the threshold (the gate wait) is stopped as stalled", {}, 0,
         [](kivo_test::WaveRig& rig) {
             put(rig, 1, SessionState::idle, [](SessionSnapshot& s) { s.stream_seq = 5; });
             rig.settle();
             rig.orch.advance(rig.clock, 10min);
         },
         with([] {
             // The script publishes no end after the kill: a stalled session is resolved at once
             // with the state it was in, unlike a parked one, whose result waits for its end.
             WaveResult r = expected(SessionState::idle);
             r.needs_human = true;
             return r;
         }()),
         {"Kill P:A-1 Some(1)"}},
        {"a moving stream restarts the idle timer", {}, 0,
         [](kivo_test::WaveRig& rig) {
             put(rig, 1, SessionState::idle, [](SessionSnapshot& s) { s.stream_seq = 5; });
             rig.settle();
             rig.settle(6min);
             // The state stays Idle and only stream_seq moves, from 5 to 6. That alone must
             // restart the timer, since 6 + 6 minutes would otherwise pass the threshold.
             put(rig, 1, SessionState::idle, [](SessionSnapshot& s) { s.stream_seq = 6; });
             rig.settle();
             rig.settle(6min);
             put(rig, 1, SessionState::done);
         },
         expected(SessionState::done), {}},
        {"idle timeout and gate wait off: stalled only at 7200 s",
         [](kivo_test::WaveRig& rig) {
             rig.context.gate_wait.reset();
             rig.context.idle_timeout = IdleTimeout::off();
         },
         0,
         [](kivo_test::WaveRig& rig) {
             put(rig, 1, SessionState::idle);
             rig.settle();
             rig.settle(1h);
             // One hour is 3600 s, half of the fallback threshold; the second hour brings the idle
             // time to exactly 7200 s, which is enough to stall.
             EXPECT_THAT(rig.orch.queued_ops(), IsEmpty());
             rig.orch.advance(rig.clock, 1h);
         },
         with([] {
             WaveResult r = expected(SessionState::idle);
             r.needs_human = true;
             return r;
         }()),
         {"Kill P:A-1 Some(1)"}},
        {"an explicit idle timeout wins over the gate wait",
         [](kivo_test::WaveRig& rig) { rig.context.idle_timeout = IdleTimeout::of(20min); }, 0,
         [](kivo_test::WaveRig& rig) {
             put(rig, 1, SessionState::idle);
             rig.settle();
             // Fifteen minutes would already stall the session under the gate wait, but not under
             // the 20-minute timeout; the next step brings the total to 25.
             rig.settle(15min);
             EXPECT_THAT(rig.orch.queued_ops(), IsEmpty());
             rig.orch.advance(rig.clock, 10min);
         },
         with([] {
             WaveResult r = expected(SessionState::idle);
             r.needs_human = true;
             return r;
         }()),
         {"Kill P:A-1 Some(1)"}},
    };

    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::WaveRig rig;
        // Done before the watch thread starts, so that changing the context cannot race with its
        // reads.
        if (c.configure) c.configure(rig);
        auto watch = start_watch(rig, {{.issue = "A-1", .repo = "site", .baseline = c.baseline}});
        c.script(rig);
        WatchResult results = finish(rig, watch);
        ASSERT_TRUE(results) << results.error().to_string();
        EXPECT_THAT(*results, ElementsAre(c.result));
        // Compared once the watch has ended, so the list is final: an extra, missing or reordered
        // operation fails the case.
        EXPECT_EQ(rig.orch.queued_ops(), c.ops);
    }
}

TEST(WaveWatch, ResultsComeInResolutionOrderAndAPollIsAppliedToEachSessionOnce) {
    kivo_test::WaveRig rig;
    rig.tracker.set("A-1", "In Progress", "started");
    rig.tracker.set("A-2", "In Progress", "started");
    auto watch = start_watch(rig, {{.issue = "A-1", .repo = "site", .baseline = 0},
                                   {.issue = "A-2", .repo = "api", .baseline = 0}});
    rig.orch.set_session("P:A-1", 1, SessionState::running);
    rig.orch.set_session("P:A-2", 1, SessionState::running);
    rig.settle();
    // The second session spawned ends first, so the results must come as A-2, A-1.
    rig.orch.set_session("P:A-2", 1, SessionState::failed);
    rig.settle();
    rig.tracker.set("A-1", "Done", "completed");
    rig.orch.advance(rig.clock, 2s);
    WatchResult results = finish(rig, watch);
    ASSERT_TRUE(results) << results.error().to_string();
    ASSERT_THAT(*results, SizeIs(2));
    EXPECT_EQ((*results)[0].issue, "A-2");
    EXPECT_EQ((*results)[1].issue, "A-1");
    EXPECT_TRUE((*results)[1].terminal);
    // A single release: A-2 failed by itself and gets none, and the poll that closed A-1 is not
    // applied to it twice.
    EXPECT_EQ(rig.orch.queued_ops(), std::vector<std::string>{"Release P:A-1 Some(1)"});
}

TEST(WaveWatch, ARateLimitedPollIsJournalledPausedAndPolledAgain) {
    kivo_test::WaveRig rig;
    rig.tracker.set("A-1", "Released", "completed");
    // The client itself tries a 429 four times before the rate limit reaches the watch.
    rig.tracker.rate_limit_next(4, "0");
    // The test asks for no clock step of its own, so the difference measured at the end has to be
    // the one-second pause.
    const auto before = rig.clock.mono_now();
    auto watch = start_watch(rig, {{.issue = "A-1", .repo = "site", .baseline = 0}});
    WatchResult results = finish(rig, watch);
    ASSERT_TRUE(results) << results.error().to_string();
    ASSERT_THAT(*results, SizeIs(1));
    EXPECT_TRUE((*results)[0].terminal);
    // A retry time of 0 still pauses one second.
    EXPECT_THAT(rig.journal_of("rate-limit-park"),
                ElementsAre("linear: rate limited — опрос волны отложен на 1 с, сессии живы"));
    EXPECT_EQ(rig.clock.mono_now() - before, 1s);
}

TEST(WaveWatch, ASessionStillUnseenAfterTheIdleThresholdIsWarnedAboutOnce) {
    kivo_test::LogCapture log;
    kivo_test::WaveRig rig;
    auto watch = start_watch(rig, {{.issue = "A-1", .repo = "site", .baseline = 0}});
    rig.settle(5min);
    EXPECT_THAT(log.lines_with("так и не появилась"), IsEmpty());
    // The unseen time reaches 15 minutes here, past the threshold, and 25 after the next step,
    // which must not log the line again.
    rig.settle(10min);
    rig.settle(10min);
    EXPECT_THAT(log.lines_with("так и не появилась"), SizeIs(1));
    // The warning does not resolve the session, so a snapshot is needed for the watch to end.
    rig.orch.set_session(std::string(kKey), 1, SessionState::done);
    ASSERT_TRUE(finish(rig, watch));
}

TEST(WaveWatch, ClosedChannelsEndTheWatchWithTheirErrors) {
    {
        kivo_test::WaveRig rig;
        auto watch = start_watch(rig, {{.issue = "A-1", .repo = "site", .baseline = 0}});
        rig.settle();
        rig.orch.close_snapshots();
        WatchResult results = finish(rig, watch);
        ASSERT_FALSE(results);
        EXPECT_EQ(results.error().kind, SchedulerError::Kind::SnapshotChannelClosed);
    }
    {
        kivo_test::WaveRig rig;
        auto watch = start_watch(rig, {{.issue = "A-1", .repo = "site", .baseline = 0}});
        rig.settle();
        // Closing the operations channel is not noticed until something is sent. The idle stall
        // below forces a kill, and its failed send ends the watch.
        rig.orch.close_ops();
        put(rig, 1, SessionState::idle);
        rig.settle();
        rig.orch.advance(rig.clock, 10min);
        WatchResult results = finish(rig, watch);
        ASSERT_FALSE(results);
        EXPECT_EQ(results.error().kind, SchedulerError::Kind::OpsChannelClosed);
    }
}

TEST(WaveWatch, PollIntervalFollowsTheBudgetUse) {
    EXPECT_EQ(wave_poll_interval(0.0), 2s);
    EXPECT_EQ(wave_poll_interval(0.49), 2s);
    EXPECT_EQ(wave_poll_interval(0.5), 2s);
    // Halfway between 0.5 and 1.0 the interval is halfway between 2 s and 30 s: 2 + 28 × 0.5 = 16.
    // Use above 1.0 stays at 30 s.
    EXPECT_EQ(wave_poll_interval(0.75), 16s);
    EXPECT_EQ(wave_poll_interval(1.0), 30s);
    EXPECT_EQ(wave_poll_interval(1.5), 30s);
}

}  // namespace
}  // namespace kivo_core::scheduler
