/*
 * Checks the helpers around RunnerContext: which timeout guards are switched off and how that is
 * worded, how errors are printed, and how waits on channels end. A test builds its own context,
 * plugs in the channel end it needs and keeps the opposite end to send, receive or drop. Dropping
 * that end is how a test closes a channel, and a failed send or wait comes back as a
 * SchedulerError value. A requested stop is kept apart from a closed channel.
 */
#include "core/scheduler/runner_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler/runner_texts.h"
#include "tests/support/process_group.h"

namespace kivo_core::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAreArray;

const std::string kGateOff =
    "KIVO_GATE_WAIT_TIMEOUT_MIN=0: away-policy снята — гейт, который есть кому закрыть, ждёт "
    "оператора без предела (парковка неотвечаемого гейта от порога не зависит, ADR-161)";
// Chosen when the idle setting itself is off; the next text is for an unset one that inherits a
// missing gate wait.
const std::string kIdleOffBySetting =
    "KIVO_IDLE_TIMEOUT_MIN=0: idle-стража снята — залипшую сессию гасит только жёсткий пол 120 "
    "мин, он не выключается ни одной переменной";
const std::string kIdleOffInherited =
    "KIVO_IDLE_TIMEOUT_MIN не задан, а унаследованная away-policy снята: idle-стража снята — "
    "залипшую сессию гасит только жёсткий пол 120 мин, он не выключается ни одной переменной";

TEST(TimeoutGuards, TheIdleWatchInheritsTheGateWaitAndEachSwitchedOffGuardHasItsText) {
    struct Case {
        std::optional<std::chrono::seconds> gate_wait;
        IdleTimeout idle;
        // Empty means that the idle watch is off. An unset idle timeout takes the gate wait, so
        // 1800 s there gives 1800 s here, while an explicit value or off wins over it.
        std::optional<std::chrono::seconds> effective_idle;
        // In the order reported: the gate text comes before the idle one.
        std::vector<std::string> guards;
    };
    const Case cases[] = {
        {std::nullopt, IdleTimeout::unset(), std::nullopt, {kGateOff, kIdleOffInherited}},
        {std::nullopt, IdleTimeout::of(1800s), 1800s, {kGateOff}},
        {std::nullopt, IdleTimeout::off(), std::nullopt, {kGateOff, kIdleOffBySetting}},
        {1800s, IdleTimeout::unset(), 1800s, {}},
        {1800s, IdleTimeout::off(), std::nullopt, {kIdleOffBySetting}},
        {1800s, IdleTimeout::of(600s), 600s, {}},
    };
    for (const Case& c : cases) {
        RunnerContext context;
        context.gate_wait = c.gate_wait;
        context.idle_timeout = c.idle;
        // -1 stands for an absent gate wait in the failure trace.
        SCOPED_TRACE(testing::Message() << "gate " << c.gate_wait.value_or(-1s).count() << " idle "
                                        << static_cast<int>(c.idle.kind));
        EXPECT_EQ(effective_idle_timeout(context), c.effective_idle);
        EXPECT_THAT(timeout_guard_texts(context), ElementsAreArray(c.guards));
    }
}

TEST(SchedulerErrorText, EachErrorHasItsDisplayAndAStoppedWaitIsAStop) {
    using Kind = SchedulerError::Kind;
    EXPECT_EQ(SchedulerError::resolve("linear rate limit: окно ещё 30 с").to_string(),
              "scheduler: resolve цели упал: linear rate limit: окно ещё 30 с");
    EXPECT_EQ(SchedulerError::of(Kind::OpsChannelClosed).to_string(),
              "scheduler: orchestrator ops channel closed");
    EXPECT_EQ(SchedulerError::of(Kind::SnapshotChannelClosed).to_string(),
              "scheduler: snapshot channel closed");
    EXPECT_EQ(SchedulerError::of(Kind::ApprovalChannelClosed).to_string(),
              "scheduler: approval channel closed while awaiting approve");
    EXPECT_EQ(fmt::format("{}", SchedulerError::of(Kind::OpsChannelClosed)),
              "scheduler: orchestrator ops channel closed");

    // A closed wait takes the kind its caller names, since the wait result does not say which
    // channel it served; a stopped one disregards that kind.
    EXPECT_EQ(scheduler_error_from_wait(util::WaitError::closed, Kind::SnapshotChannelClosed).kind,
              Kind::SnapshotChannelClosed);
    EXPECT_EQ(scheduler_error_from_wait(util::WaitError::stopped, Kind::SnapshotChannelClosed).kind,
              Kind::Stopped);
}

TEST(RunnerChannels, OperationsReachTheOrchestratorUntilItIsGone) {
    RunnerContext context;
    auto [tx, rx] = util::channel<orchestrator::OrchestratorOp>(4);
    context.ops = std::move(tx);

    ASSERT_TRUE(send_op(context, orchestrator::SetModeOp{"P:A-1", gate::Autonomy::safe}));
    auto got = rx.recv({}, util::no_wait);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<orchestrator::SetModeOp>(*got).key, "P:A-1");

    // Replacing the receiver destroys the old one, which closes the channel, so the next send has
    // nobody to reach.
    rx = util::Receiver<orchestrator::OrchestratorOp>();
    EXPECT_EQ(send_op(context, orchestrator::ShutdownOp{}),
              std::unexpected(SchedulerError::of(SchedulerError::Kind::OpsChannelClosed)));

    // The channel is still closed here, so getting Stopped shows that a requested stop takes
    // precedence over a closed channel.
    std::stop_source stop;
    stop.request_stop();
    context.stop = stop.get_token();
    EXPECT_EQ(send_op(context, orchestrator::ShutdownOp{}),
              std::unexpected(SchedulerError::of(SchedulerError::Kind::Stopped)));
}

TEST(RunnerChannels, ASnapshotWaitEndsWithTheNewSnapshotTheDeadlineOrTheClosedChannel) {
    RunnerContext context;
    auto [tx, rx] = util::watch(orchestrator::SnapshotPtr());
    context.snapshots = rx;

    // Running out of time is a success with an empty value, not an error; callers must test both
    // levels before they read a snapshot.
    auto idle = wait_snapshot_change(context, util::no_wait);
    ASSERT_TRUE(idle);
    EXPECT_EQ(*idle, std::nullopt);

    auto published = std::make_shared<orchestrator::OrchestratorSnapshot>();
    published->seq = 7;
    tx.send(published);
    auto seen = wait_snapshot_change(context, util::deadline_in(kivo_test::kReadyLimit));
    ASSERT_TRUE(seen);
    ASSERT_TRUE(seen->has_value());
    EXPECT_EQ((**seen)->seq, 7u);

    { auto gone = std::move(tx); }
    // The snapshot with seq 7 was already taken by the wait before, so nothing new is pending and
    // the closed channel is what gets reported.
    EXPECT_EQ(wait_snapshot_change(context, util::deadline_in(kivo_test::kReadyLimit)),
              std::unexpected(SchedulerError::of(SchedulerError::Kind::SnapshotChannelClosed)));
}

TEST(RunnerChannels, TheApprovalWaitEndsOnApproveAndFailsWhenTheGoalDropsItsSender) {
    // Without an approval receiver there is nothing to wait for, and the run counts as approved.
    RunnerContext unattended;
    EXPECT_TRUE(approval_given(unattended));
    EXPECT_TRUE(wait_approval(unattended));

    RunnerContext context;
    auto [tx, rx] = util::watch(false);
    context.approval = rx;
    EXPECT_FALSE(approval_given(context));
    std::jthread operator_thread([&tx] {
        tx.send(false);  // a change that is no approve keeps the run waiting
        tx.send(true);
    });
    EXPECT_TRUE(wait_approval(context));
    operator_thread.join();
    EXPECT_TRUE(approval_given(context));
    EXPECT_TRUE(wait_approval(context));  // stays given

    RunnerContext orphaned;
    auto [gone_tx, gone_rx] = util::watch(false);
    orphaned.approval = gone_rx;
    { auto gone = std::move(gone_tx); }
    // The last value was false and no sender is left to change it, so waiting on could not
    // succeed.
    EXPECT_EQ(wait_approval(orphaned),
              std::unexpected(SchedulerError::of(SchedulerError::Kind::ApprovalChannelClosed)));
}

}  // namespace
}  // namespace kivo_core::scheduler
