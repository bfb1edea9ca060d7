#pragma once

// The runner's issue source: the tracker states of many issues at once (one request per team
// and run of numbers, falling back to single reads when a batch fails), the single-issue probe
// behind that fallback, and the small predicates over tracker states used in planning and
// repair.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/linear/client.h"
#include "core/linear/issue.h"

namespace kivo_core::scheduler {

// An issue's workflow state as the tracker names it.
struct IssueState {
    std::string name{};  // e.g. "In Progress"
    std::string type{};  // e.g. "started", "completed", "canceled"
    bool operator==(const IssueState&) const = default;
};

// The tracker's hourly window is closed; `retry_after` when it said how long for.
struct StatusPollRateLimited {
    std::optional<std::chrono::nanoseconds> retry_after{};
    bool operator==(const StatusPollRateLimited&) const = default;
};

// What one status poll found: identifier → state of every issue found, or the rate limit.
using StatusPoll = std::variant<std::map<std::string, IssueState>, StatusPollRateLimited>;

// What a single read of one issue found.
struct IssueStatusProbe {
    struct Found {
        IssueState state;
        bool operator==(const Found&) const = default;
    };
    struct NotFound {
        bool operator==(const NotFound&) const = default;
    };
    // The tracker error's text ("linear: …").
    struct Failed {
        std::string error;
        bool operator==(const Failed&) const = default;
    };

    std::variant<Found, NotFound, Failed> value;
    bool operator==(const IssueStatusProbe&) const = default;
};

// Most issue numbers asked for in one batch request.
inline constexpr std::size_t kStatusBatchSize = 50;

// The batch request's query text.
extern const std::string_view kIssueStatusQuery;

// The numbers to ask per team: identifiers trimmed and split at their first "-" into a
// non-empty team key and an unsigned 32-bit decimal number (an optional "+", nothing else);
// others are left out. Teams in order of first appearance, numbers in input order with
// repeats kept.
std::vector<std::pair<std::string, std::vector<std::uint32_t>>> group_issue_numbers(
    const std::vector<std::string>& identifiers);

// The states of `identifiers`: a background batch request per team and run of at most 50
// numbers. A rate-limited batch gives the rate limit; any other failed batch is logged once
// and replaced by single reads of the well-formed identifiers in order, of which one failure
// leaves the poll empty. Blocks the calling thread.
StatusPoll poll_issue_statuses(const linear::LinearClient& client,
                               const std::vector<std::string>& identifiers,
                               std::stop_token stop = {});

// Reads one issue and keeps its state: Found, NotFound when the tracker has no such issue, or
// Failed with the error's text. Blocks the calling thread.
IssueStatusProbe issue_source_fetch(const linear::LinearClient& client, std::string_view identifier,
                                    std::stop_token stop = {});

// The identifiers whose state type is neither "canceled" nor "completed", in order.
std::vector<std::string> open_identifiers(
    const std::vector<std::pair<std::string, std::string>>& identifier_types);

// True when the issue's state type is exactly "completed" and its identifier is not a key of
// `recorded`.
template <class V>
bool is_completed_unrecorded(const std::map<std::string, V>& recorded,
                             const linear::LinearIssue& issue) {
    return issue.state_type == "completed" && !recorded.contains(issue.identifier);
}

// True when the issue's state name is exactly "Released" ("Ready to Release" is not).
bool is_released(const linear::LinearIssue& issue);

// A copy of the first issue, in list order, whose identifier is in `identifiers` and whose
// state name is exactly "Released".
std::optional<linear::LinearIssue> find_released_in(const std::vector<linear::LinearIssue>& issues,
                                                    const std::set<std::string>& identifiers);

}  // namespace kivo_core::scheduler
