#pragma once

#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/linear/client.h"
#include "core/linear/issue.h"

// Moving an issue to another workflow state of its team, and two small shared rules about
// states and blocking relations.
namespace kivo_core::linear {

// The workflow states a goal moves its issues to, by their exact names: a verified issue to
// the release state, a failed one back to the work state.
inline constexpr std::string_view kReleaseState = "Ready to Release";
inline constexpr std::string_view kWorkState = "In Progress";

// Every end of a state change, failures included, with a text for the operator.
struct SetStateOutcome {
    // The tracker confirmed the change.
    struct Updated {
        bool operator==(const Updated&) const = default;
    };
    // The issue is released or closed and was left alone; its current state name.
    struct Skipped {
        std::string current;
        bool operator==(const Skipped&) const = default;
    };
    // Reading the issue failed (not for the rate limit); the error's text, and whether the
    // tracker refused the key (no later change can go through either).
    struct ReadFailed {
        std::string text;
        bool key_refused = false;
        bool operator==(const ReadFailed&) const = default;
    };
    // Finding the state or changing it failed (not for the rate limit); as ReadFailed.
    struct WriteFailed {
        std::string text;
        bool key_refused = false;
        bool operator==(const WriteFailed&) const = default;
    };
    // The tracker's hourly limit was hit, worded for the operator.
    struct RateLimited {
        std::string text;
        bool operator==(const RateLimited&) const = default;
    };

    std::variant<Updated, Skipped, ReadFailed, WriteFailed, RateLimited> value;

    bool operator==(const SetStateOutcome&) const = default;
};

// Moves `identifier` to its team's state named `state_name` (exact case), unless the issue is
// already released or closed; empties the resolve cache after a confirmed change. Never fails
// as such; all three requests are foreground requests. `stop` cuts the two reads; the change
// is not sent after it, and one on its way is answered (within the client's time limit), so
// that a stopped caller still learns whether the issue moved.
SetStateOutcome set_state(const LinearClient& client, std::string_view identifier,
                          std::string_view state_name, std::stop_token stop = {});

// The names of `wanted` (exact case) that the workflow of `identifier`'s team does not hold,
// in their order; empty when it holds them all. The tracker's error when the team's states
// cannot be read: a failed request, an unknown issue, or an answer that lists no states. One
// foreground request, the one a state change looks its state up with.
std::expected<std::vector<std::string>, LinearError> missing_team_states(
    const LinearClient& client, std::string_view identifier,
    std::span<const std::string_view> wanted, std::stop_token stop = {});

// True exactly for "Released" and "Ready to Release".
bool ready_to_release_state(std::string_view state_name);

// "ID<-[B1,B2]" per issue, blockers and lines sorted bytewise, joined with ";": the same issues
// with the same blockers give the same text in any order.
std::string format_blockers_summary(const std::vector<LinearIssue>& issues);

}  // namespace kivo_core::linear
