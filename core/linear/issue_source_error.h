#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

namespace kivo_core::scheduler {

// The error of the scheduler's tracker reads: only the rate limit is kept as a value (the runner
// parks on it); every other failure reaches the runner as text.
struct IssueSourceError {
    // The tracker's hourly window is used up; `retry_after` is when it reopens, when known.
    struct RateLimited {
        std::optional<std::chrono::nanoseconds> retry_after;
        bool operator==(const RateLimited&) const = default;
    };
    // Any other failure, already worded for the operator; `transient` when the tracker could
    // not be reached or failed on its side, so that the same read may succeed later.
    struct Message {
        std::string text;
        bool transient = false;
        bool operator==(const Message&) const = default;
    };

    std::variant<RateLimited, Message> value;

    bool operator==(const IssueSourceError&) const = default;
    // "linear rate limit", "linear rate limit: окно ещё {} с" (whole seconds), or the message.
    std::string to_string() const;
};

// The runner's name for the same error.
using TrackerWaitError = IssueSourceError;

}  // namespace kivo_core::scheduler

template <>
struct fmt::formatter<kivo_core::scheduler::IssueSourceError> : fmt::formatter<std::string_view> {
    auto format(const kivo_core::scheduler::IssueSourceError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
