#pragma once

// The error that ends a goal run early. Its stages (review, coverage, merge proof, driven
// sessions) return the same type, and the runner hands it up unchanged.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>

#include "core/util/wait.h"

namespace kivo_core::scheduler {

struct SchedulerError {
    enum class Kind : std::uint8_t {
        Resolve,                // the tracker refresh at a sweep head failed
        OpsChannelClosed,       // the orchestrator is gone: an operation could not be sent
        SnapshotChannelClosed,  // the orchestrator is gone: no snapshot will come
        ApprovalChannelClosed,  // the goal's approval sender is gone while the run waits
        Stopped,                // the run was stopped from outside; nothing more is written
        KeyRefused,             // the tracker refused the run's key at a state change
    };

    Kind kind = Kind::Resolve;
    std::string detail{};  // the tracker error's text, for Resolve and KeyRefused

    static SchedulerError resolve(std::string tracker_error) {
        return {Kind::Resolve, std::move(tracker_error)};
    }
    // `refusal`: the issue and the tracker's words, "ENG-1: linear: unauthorized".
    static SchedulerError key_refused(std::string refusal) {
        return {Kind::KeyRefused, std::move(refusal)};
    }
    static SchedulerError of(Kind kind) { return {kind, {}}; }

    bool operator==(const SchedulerError&) const = default;
    // "scheduler: resolve цели упал: {}", "scheduler: Linear отказал в ключе при смене
    // статуса: {}", "scheduler: orchestrator ops channel closed", ...
    std::string to_string() const;
};

// The end of a run stopped from outside, as a stage returns it.
inline std::unexpected<SchedulerError> run_stopped() {
    return std::unexpected(SchedulerError::of(SchedulerError::Kind::Stopped));
}

// The error of a channel wait that ended empty: a stop is Stopped whatever the channel;
// otherwise (the other side gone, or a deadline the caller did not expect) `closed`.
SchedulerError scheduler_error_from_wait(util::WaitError error, SchedulerError::Kind closed);

}  // namespace kivo_core::scheduler

template <>
struct fmt::formatter<kivo_core::scheduler::SchedulerError> : fmt::formatter<std::string_view> {
    auto format(const kivo_core::scheduler::SchedulerError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
