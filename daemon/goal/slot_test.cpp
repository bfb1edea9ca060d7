#include "daemon/goal/slot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/util/channel.h"
#include "core/util/log.h"
#include "tests/support/process_group.h"

namespace kivo_daemon {
namespace {

namespace util = kivo_core::util;
using kivo_core::scheduler::GoalProgress;
using Kind = GoalRunOutcome::Kind;

dto::GoalStatusDto status_of(std::string run_id, std::string phase = "running") {
    dto::GoalStatusDto s;
    s.goal_id = std::move(run_id);
    s.target = "ENG-1";
    s.phase = std::move(phase);
    return s;
}

// A live run whose goal-run task waits until it is aborted, then reports its run id on
// `aborted`.
GoalHandle live_run(const std::string& run_id, util::Sender<std::string> aborted) {
    auto [status_tx, status_rx] = util::watch(GoalProgress{});
    auto [approval_tx, approval_rx] = util::watch(false);
    auto task = util::spawn("kivo_daemon::test",
                            [run_id, aborted = std::move(aborted), status_tx = std::move(status_tx),
                             approval_rx = std::move(approval_rx)](
                                std::stop_token stop) mutable -> GoalRunResult {
                                (void)approval_rx.wait_for([](bool v) { return v; }, stop);
                                if (stop.stop_requested()) (void)aborted.send(run_id, {});
                                return {};
                            });
    GoalHandle h;
    h.run_id = run_id;
    h.target = "target of " + run_id;
    h.status = std::move(status_rx);
    h.approval = std::move(approval_tx);
    h.task = GoalRunTask(std::move(task));
    return h;
}

TEST(GoalSlot, PutRunMakesTheFirstRunCurrentAndKeepsTheLatestStatus) {
    GoalSlot slot;
    EXPECT_FALSE(slot.current_run());

    slot.put_run(status_of("goal-1"));
    slot.put_run(status_of("goal-2"));
    EXPECT_EQ(slot.current_run(), status_of("goal-1"));

    slot.put_run(status_of("goal-1", "done"));
    EXPECT_EQ(slot.get_run("goal-1"), status_of("goal-1", "done"));
    EXPECT_EQ(slot.current_run(), status_of("goal-1", "done"));
    EXPECT_EQ(slot.get_run("goal-2"), status_of("goal-2"));
    EXPECT_FALSE(slot.get_run("goal-3"));
    EXPECT_EQ(slot.with_lock([](GoalSlotState& s) { return s.runs.size(); }), 2u);
}

TEST(GoalSlot, CopiesHandedOutAreIndependentOfTheStoredStatus) {
    GoalSlot slot;
    auto stored = status_of("goal-1");
    stored.wave = {"ENG-2"};
    slot.put_run(stored);

    auto copy = slot.get_run("goal-1");
    ASSERT_TRUE(copy);
    copy->wave.push_back("ENG-3");
    copy->phase = "failed";
    auto current = slot.current_run();
    ASSERT_TRUE(current);
    current->wave.clear();
    EXPECT_EQ(slot.get_run("goal-1"), stored);
}

TEST(GoalSlot, RemoveRunClearsTheCurrentRunOnlyWhenItWasThatRun) {
    GoalSlot slot;
    slot.put_run(status_of("goal-1"));
    slot.put_run(status_of("goal-2"));

    slot.remove_run("goal-9");  // not stored: nothing changes
    slot.remove_run("goal-2");
    EXPECT_FALSE(slot.get_run("goal-2"));
    EXPECT_EQ(slot.with_lock([](GoalSlotState& s) { return s.current_run_id; }), "goal-1");

    slot.remove_run("goal-1");
    EXPECT_FALSE(slot.get_run("goal-1"));
    EXPECT_FALSE(slot.current_run());
    EXPECT_FALSE(slot.with_lock([](GoalSlotState& s) { return s.current_run_id; }));

    // With no current run, the next run put becomes current.
    slot.put_run(status_of("goal-2"));
    EXPECT_EQ(slot.current_run(), status_of("goal-2"));
}

TEST(GoalSlot, EndReportingRemovesOnlyThatRun) {
    GoalSlot slot;
    slot.with_lock([](GoalSlotState& s) { s.reporting = {"goal-1", "goal-2"}; });
    slot.end_reporting("goal-1");
    slot.end_reporting("goal-9");
    EXPECT_EQ(slot.with_lock([](GoalSlotState& s) { return s.reporting; }),
              (std::set<std::string>{"goal-2"}));
}

TEST(GoalSlot, KillSwitchWithoutLiveRunsTakesNothing) {
    GoalSlot slot;
    slot.put_run(status_of("goal-1"));
    slot.with_lock([](GoalSlotState& s) { s.starting = {"ENG-4"}; });
    EXPECT_FALSE(slot.take_pending_on_killswitch());
    EXPECT_EQ(slot.current_run(), status_of("goal-1"));
    EXPECT_EQ(slot.with_lock([](GoalSlotState& s) { return s.starting; }),
              (std::set<std::string>{"ENG-4"}));
}

TEST(GoalSlot, KillSwitchAbortsEveryLiveRunAndKeepsTheirStatuses) {
    GoalSlot slot;
    auto [aborted_tx, aborted_rx] = util::channel<std::string>(4);
    slot.with_lock([&](GoalSlotState& s) {
        s.handles.emplace("goal-1", live_run("goal-1", aborted_tx));
        s.handles.emplace("goal-2", live_run("goal-2", aborted_tx));
        s.reporting = {"goal-0"};
    });
    aborted_tx = {};
    slot.put_run(status_of("goal-1"));
    slot.put_run(status_of("goal-2"));

    EXPECT_TRUE(slot.take_pending_on_killswitch());

    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        auto id = aborted_rx.recv({}, util::deadline_in(kivo_test::kReadyLimit));
        ASSERT_TRUE(id) << util::to_string(id.error());
        seen.insert(*id);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"goal-1", "goal-2"}));
    EXPECT_TRUE(slot.with_lock([](GoalSlotState& s) { return s.handles.empty(); }));
    EXPECT_EQ(slot.get_run("goal-1"), status_of("goal-1"));
    EXPECT_EQ(slot.get_run("goal-2"), status_of("goal-2"));
    EXPECT_EQ(slot.current_run(), status_of("goal-1"));
    EXPECT_EQ(slot.with_lock([](GoalSlotState& s) { return s.reporting; }),
              (std::set<std::string>{"goal-0"}));
    EXPECT_FALSE(slot.take_pending_on_killswitch());
}

TEST(GoalSlot, DroppingAHandleLeavesItsRunGoing) {
    auto [aborted_tx, aborted_rx] = util::channel<std::string>(1);
    util::WatchSender<bool> approval;
    {
        GoalHandle h = live_run("goal-1", std::move(aborted_tx));
        // The run's own end comes from the approval, which the test keeps.
        approval = std::move(h.approval);
    }
    approval.send(true);
    // The body returned on its own, without seeing a stop: it reports nothing and the
    // channel closes when its sender is dropped.
    EXPECT_EQ(aborted_rx.recv({}, util::deadline_in(kivo_test::kReadyLimit)),
              std::unexpected(util::WaitError::closed));
}

// One issue, one run: a live run that claimed an issue, or an interrupted run waiting for its
// restart, holds it against every other run, whatever their targets; a run that has ended
// holds nothing; the restart of a queued run, and a run continuing the run it resumed, hold
// what that run held.
TEST(GoalSlot, AnIssueIsHeldByOneLiveOrQueuedRunAtATime) {
    auto [aborted_tx, aborted_rx] = util::channel<std::string>(8);
    GoalSlot slot;
    slot.with_lock([&](GoalSlotState& s) {
        s.handles.emplace("live", live_run("live", aborted_tx));
        s.handles.emplace("other", live_run("other", aborted_tx));
        EXPECT_EQ(s.claim_issue("live", std::nullopt, "ENG-1"), std::nullopt);
        EXPECT_EQ(s.claim_issue("live", std::nullopt, "ENG-1"), std::nullopt);
        EXPECT_EQ(s.claim_issue("other", std::nullopt, "ENG-1"), "live");
        // A run that restarts the holder under a new id goes on with it.
        EXPECT_EQ(s.claim_issue("restart", std::string("live"), "ENG-1"), std::nullopt);
        EXPECT_EQ(s.claim_issue("live", std::nullopt, "ENG-1"), std::nullopt);

        // An interrupted run waiting for its restart holds what it knew of, the older first.
        s.resume_queue.push_back(dto::ResumeTarget{.target = "Site", .resumed_from = "old"});
        s.resume_queue.push_back(dto::ResumeTarget{.target = "ENG-2", .resumed_from = "newer"});
        s.hold_for_restart("old", {"ENG-2", "ENG-3"});
        s.hold_for_restart("newer", {"ENG-2"});
        EXPECT_EQ(s.claim_issue("other", std::nullopt, "ENG-2"), "old");
        EXPECT_EQ(s.claim_issue("newer-restart", std::string("newer"), "ENG-2"), "old");
        // Its restart takes them over; once it is no longer queued nor live, nobody holds them.
        s.hand_issues_on("old", "old-restart");
        std::erase_if(s.resume_queue, [](const dto::ResumeTarget& t) {
            return t.resumed_from == std::optional<std::string>("old");
        });
        EXPECT_EQ(s.claim_issue("other", std::nullopt, "ENG-3"), std::nullopt);
        // Being launched counts as live.
        s.launching.insert("starting");
        EXPECT_EQ(s.claim_issue("starting", std::nullopt, "ENG-4"), std::nullopt);
        EXPECT_EQ(s.claim_issue("other", std::nullopt, "ENG-4"), "starting");
    });
    // A run whose task has ended holds nothing.
    GoalHandle live = slot.with_lock([](GoalSlotState& s) {
        GoalHandle h = std::move(s.handles.at("live"));
        s.handles.erase("live");
        return h;
    });
    live.task.abort();
    (void)live.task.outcome({});
    slot.with_lock([&](GoalSlotState& s) {
        s.handles.emplace("live", std::move(live));
        EXPECT_EQ(s.claim_issue("other", std::nullopt, "ENG-1"), std::nullopt);
        EXPECT_EQ(s.claim_issue("live", std::nullopt, "ENG-1"), "other");
    });
    slot.with_lock([](GoalSlotState& s) {
        for (auto& [id, handle] : s.handles) handle.task.abort();
    });
}

TEST(GoalRunTask, OutcomeTellsTheFourEnds) {
    std::ostringstream out;
    kivo_core::log::init({.filter = "off", .color = false, .out = &out});
    auto run = [](auto body) {
        return GoalRunTask(util::spawn("kivo_daemon::test", std::move(body)));
    };

    auto ok = run([](std::stop_token) -> GoalRunResult { return {}; });
    auto failed = run([](std::stop_token) -> GoalRunResult {
        return std::unexpected("target 'x' не распознан");
    });
    auto panicked = run([](std::stop_token) -> GoalRunResult { throw std::runtime_error("boom"); });
    auto [tx, rx] = util::channel<int>(1);
    auto cancelled = run([rx = std::move(rx)](std::stop_token stop) mutable -> GoalRunResult {
        (void)rx.recv(stop);
        return std::unexpected("stopped");
    });
    cancelled.abort();

    EXPECT_EQ(ok.outcome({}), (GoalRunOutcome{Kind::finished, std::nullopt}));
    EXPECT_EQ(failed.outcome({}), (GoalRunOutcome{Kind::failed, "target 'x' не распознан"}));
    EXPECT_EQ(panicked.outcome({}), (GoalRunOutcome{Kind::panicked, "boom"}));
    EXPECT_EQ(cancelled.outcome({}), (GoalRunOutcome{Kind::cancelled, std::nullopt}));
    EXPECT_TRUE(ok.finished());
    EXPECT_EQ(ok.outcome({}), (GoalRunOutcome{Kind::finished, std::nullopt}));  // asked again
    EXPECT_EQ(GoalRunTask{}.outcome({}), std::unexpected(util::WaitError::closed));
    kivo_core::log::init({.color = false});
}

// The slot's handle and the run's bookkeeper both ask for the end, in either order and at
// the same time: each gets it, whoever took it first.
TEST(GoalRunTask, SharedHandlesSeeOneEnd) {
    auto [tx, rx] = util::channel<int>(1);
    GoalRunTask first(util::spawn(
        "kivo_daemon::test", [rx = std::move(rx)](std::stop_token stop) mutable -> GoalRunResult {
            (void)rx.recv(stop);
            return std::unexpected("отказ запуска цели: x");
        }));
    GoalRunTask second = first.share();
    const GoalRunOutcome want{Kind::failed, "отказ запуска цели: x"};

    // A bounded wait that gives up leaves the end to the next caller.
    EXPECT_EQ(first.outcome({}, util::no_wait), std::unexpected(util::WaitError::timed_out));
    std::vector<util::WaitResult<GoalRunOutcome>> seen(4);
    std::vector<std::thread> waiters;
    for (auto& slot : seen) {
        GoalRunTask mine = second.share();
        waiters.emplace_back(
            [&slot, mine = std::move(mine)]() mutable { slot = mine.outcome({}); });
    }
    ASSERT_TRUE(tx.send(1, {}));
    for (auto& t : waiters) t.join();
    for (const auto& end : seen) EXPECT_EQ(end, want);
    EXPECT_EQ(first.outcome({}), want);
    EXPECT_EQ(second.outcome({}), want);

    // Dropping every handle of a live run leaves it running; a shared handle can abort it.
    auto [tx2, rx2] = util::channel<int>(1);
    GoalRunTask live(util::spawn(
        "kivo_daemon::test", [rx2 = std::move(rx2)](std::stop_token stop) mutable -> GoalRunResult {
            (void)rx2.recv(stop);
            return {};
        }));
    GoalRunTask other = live.share();
    other.abort();
    EXPECT_EQ(live.outcome({}), (GoalRunOutcome{Kind::cancelled, std::nullopt}));
}

TEST(GoalSlotDeathTest, AnExceptionUnderTheLockEndsTheProcessWithItsName) {
    GoalSlot slot;
    EXPECT_DEATH(slot.with_lock([](GoalSlotState&) -> int { throw std::runtime_error("x"); }),
                 "fatal: goal slot lock");
}

}  // namespace
}  // namespace kivo_daemon
