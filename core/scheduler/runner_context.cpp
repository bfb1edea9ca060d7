/*
 * Resolves the run's timeout settings and wraps its channel waits so that callers see one error
 * type. A failed wait on the ops, snapshot or approval channel is translated together with the
 * kind that stands for that channel's closing. Each wait takes the context's stop token, so a stop
 * can cut it short.
 */
#include "core/scheduler/runner_context.h"

#include <fmt/format.h>

#include <utility>

#include "core/scheduler/runner_texts.h"

namespace kivo_core::scheduler {

std::optional<std::chrono::seconds> effective_idle_timeout(const RunnerContext& context) {
    switch (context.idle_timeout.kind) {
        case IdleTimeout::Kind::After:
            return context.idle_timeout.after;
        case IdleTimeout::Kind::Off:
            return std::nullopt;
        case IdleTimeout::Kind::Unset:
            break;
    }
    // Unset takes over the gate wait, which may itself be absent: a gate wait of 600 s gives an
    // idle limit of 600 s, no gate wait gives none.
    return context.gate_wait;
}

std::vector<std::string> timeout_guard_texts(const RunnerContext& context) {
    std::vector<std::string> texts;
    if (!context.gate_wait) texts.emplace_back(texts::kGateWaitGuardOff);
    if (!effective_idle_timeout(context)) {
        // Only Off, or Unset without a gate wait, gets here; After yields a value even at zero
        // seconds.
        const std::string_view why = context.idle_timeout.kind == IdleTimeout::Kind::Off
                                         ? texts::kIdleOffBySetting
                                         : texts::kIdleOffInherited;
        texts.push_back(fmt::format(texts::kIdleGuardOff, why, texts::kIdleHardFloorMinutes));
    }
    return texts;
}

std::expected<void, SchedulerError> send_op(RunnerContext& context,
                                            orchestrator::OrchestratorOp op) {
    auto sent = context.ops.send(std::move(op), context.stop);
    if (!sent) {
        return std::unexpected(
            scheduler_error_from_wait(sent.error(), SchedulerError::Kind::OpsChannelClosed));
    }
    return {};
}

std::expected<std::optional<orchestrator::SnapshotPtr>, SchedulerError> wait_snapshot_change(
    RunnerContext& context, util::Deadline deadline) {
    auto changed = context.snapshots.changed(context.stop, deadline);
    if (changed) return std::optional<orchestrator::SnapshotPtr>(std::move(*changed));
    // Reaching the deadline counts as success with an empty optional, so callers must check both
    // layers before using the snapshot.
    if (changed.error() == util::WaitError::timed_out) {
        return std::optional<orchestrator::SnapshotPtr>();
    }
    return std::unexpected(
        scheduler_error_from_wait(changed.error(), SchedulerError::Kind::SnapshotChannelClosed));
}

bool approval_given(RunnerContext& context) {
    return !context.approval || context.approval->get();
}

std::expected<void, SchedulerError> wait_approval(RunnerContext& context) {
    if (!context.approval) return {};
    // A value of false does not satisfy the predicate, so the wait goes on.
    auto approved = context.approval->wait_for([](bool v) { return v; }, context.stop);
    if (!approved) {
        return std::unexpected(scheduler_error_from_wait(
            approved.error(), SchedulerError::Kind::ApprovalChannelClosed));
    }
    return {};
}

}  // namespace kivo_core::scheduler
