/*
 * Turns a scheduler error into the line shown for it, and a failed channel wait into an error of
 * the caller's choosing. The detail text is printed only for a failed resolve and a refused key.
 */
#include "core/scheduler/scheduler_error.h"

namespace kivo_core::scheduler {

std::string SchedulerError::to_string() const {
    switch (kind) {
        case Kind::Resolve:
            return fmt::format("scheduler: resolve цели упал: {}", detail);
        case Kind::OpsChannelClosed:
            return "scheduler: orchestrator ops channel closed";
        case Kind::SnapshotChannelClosed:
            return "scheduler: snapshot channel closed";
        case Kind::ApprovalChannelClosed:
            return "scheduler: approval channel closed while awaiting approve";
        case Kind::Stopped:
            return "scheduler: прогон остановлен";
        case Kind::KeyRefused:
            return fmt::format("scheduler: Linear отказал в ключе при смене статуса: {}", detail);
    }
    // The switch has no default, so a Kind added without its own case ends up here.
    return "scheduler: неизвестная ошибка";
}

SchedulerError scheduler_error_from_wait(util::WaitError error, SchedulerError::Kind closed) {
    if (error == util::WaitError::stopped) return SchedulerError::of(SchedulerError::Kind::Stopped);
    return SchedulerError::of(closed);
}

}  // namespace kivo_core::scheduler
