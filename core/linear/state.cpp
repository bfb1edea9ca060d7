/*
 * Moves an issue to another workflow state of its team in up to three requests. set_state first
 * reads the issue and lets a guard on its current state end the call; then find_state turns the
 * wanted name into an id, and update_state sends the mutation with it. Failures of the first
 * request are reported as read failures, those of the later two as write failures, and rate limits
 * of either get their own text. missing_team_states shares the lookup's query but sends no change.
 * The last two functions are plain rules on names and issue lists and send nothing.
 */
#include "core/linear/state.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/linear/graphql.h"
#include "core/linear/json_access.h"
#include "core/linear/resolve_cache.h"

namespace kivo_core::linear {
namespace {

using json = nlohmann::json;

// The answer holds at most 50 states, and both the lookup and missing_team_states judge by that
// list alone. The field names here must stay in step with the JSON paths read below.
constexpr std::string_view kStatesQuery =
    "query($id: String!) {\n  issue(id: $id) { id team { states(first: 50) { nodes { id name } "
    "} } }\n}";
constexpr std::string_view kUpdateMutation =
    "mutation($id: String!, $sid: String!) {\n  issueUpdate(id: $id, input: { stateId: $sid }) "
    "{ success }\n}";

// Which side of the guard a request stands on. The states query is itself a read, but it counts as
// Write because it is sent after the guard has let the change through.
enum class Phase { Read, Write };

// The operator's text for a rate-limited request, with the whole seconds of the hint.
SetStateOutcome rate_limited(const LinearError::RateLimited& e, Phase phase) {
    if (!e.retry_after) {
        return {SetStateOutcome::RateLimited{phase == Phase::Read
                                                 ? "часовой лимит Linear исчерпан"
                                                 : "часовой лимит Linear исчерпан на записи"}};
    }
    // The cast drops the fraction: a wait of 1500400 ms is shown as 1500 s.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*e.retry_after).count();
    return {SetStateOutcome::RateLimited{
        phase == Phase::Read ? fmt::format("часовой лимит Linear, окно ещё {} с", secs)
                             : fmt::format("часовой лимит Linear на записи, окно ещё {} с", secs)}};
}

// The issue's id and the id of its team's state named `state_name`.
struct StateIds {
    // Taken from the tracker's answer, not from the caller's identifier: for "ABC-1" it may be
    // "uuid-1", and that is what the mutation sends.
    std::string issue_id;
    std::string state_id;
};

// The issue object of the answer to the states query for `identifier`.
std::expected<json, LinearError> read_team_states(const LinearClient& client,
                                                  std::string_view identifier,
                                                  std::stop_token stop) {
    auto data = linear_graphql(client, kStatesQuery, json{{"id", std::string(identifier)}}, false,
                               std::move(stop));
    if (!data) return std::unexpected(std::move(data.error()));
    const auto* issue = json_at(*data, "/issue");
    // An unknown issue can come as an explicit null inside a successful answer, so both an absent
    // and a null value end as NotFound.
    if (issue == nullptr || issue->is_null()) {
        return std::unexpected(LinearError::NotFound{std::string(identifier)});
    }
    // Returned as a copy, since `issue` points into `data`, which ends with this call.
    return *issue;
}

// The listed states of the issue's team; null when the answer lists none.
const json* state_nodes(const json& issue) {
    const auto* nodes = json_at(issue, "/team/states/nodes");
    // The result points into the caller's `issue`, which must outlive it.
    return nodes != nullptr && nodes->is_array() ? nodes : nullptr;
}

// Takes the first state whose name matches in exact case and whose id is a string. An issue that
// is not found is reported by its identifier, a state that is not found as "state <name>".
std::expected<StateIds, LinearError> find_state(const LinearClient& client,
                                                std::string_view identifier,
                                                std::string_view state_name, std::stop_token stop) {
    auto issue = read_team_states(client, identifier, std::move(stop));
    if (!issue) return std::unexpected(std::move(issue.error()));
    if (const json* nodes = state_nodes(*issue)) {
        for (const auto& node : *nodes) {
            const auto* name = json_at(node, "/name");
            const auto* id = json_at(node, "/id");
            // The types are checked before use, so a malformed entry is passed over and the search
            // goes on: {"id": 7, "name": "In Progress"} does not match, but a later entry with
            // that name and a string id still would.
            if (name != nullptr && name->is_string() && *name == state_name && id != nullptr &&
                id->is_string()) {
                return StateIds{text_at(*issue, "/id"), id->get<std::string>()};
            }
        }
    }
    // An answer without a list of states ends here too, the same as a list without the name.
    return std::unexpected(LinearError::NotFound{fmt::format("state {}", state_name)});
}

// The change itself: a stop keeps it from being sent, never cuts it on its way. The tracker may
// have made a change whose answer was cut off, and the caller would not know; a caller sent
// again would then move the issue twice.
std::expected<void, LinearError> update_state(const LinearClient& client, const StateIds& ids,
                                              std::stop_token stop) {
    auto data =
        linear_graphql(client, kUpdateMutation, json{{"id", ids.issue_id}, {"sid", ids.state_id}},
                       false, std::move(stop), StopCuts::waits);
    if (!data) return std::unexpected(std::move(data.error()));
    // A request that went through is not yet a change: the answer must carry a boolean true. A
    // false or the string "true" ends as an error.
    if (!is_true_at(*data, "/issueUpdate/success")) {
        return std::unexpected(LinearError::Other{
            fmt::format("issueUpdate {}: linear reported not successful", ids.issue_id)});
    }
    return {};
}

}  // namespace

SetStateOutcome set_state(const LinearClient& client, std::string_view identifier,
                          std::string_view state_name, std::stop_token stop) {
    auto issue = fetch_issue(client, identifier, false, stop);
    if (!issue) {
        // Checked ahead of the general failure, so that a rate limit keeps its wait hint and does
        // not end as ReadFailed.
        if (const auto* limited = issue.error().get_if<LinearError::RateLimited>()) {
            return rate_limited(*limited, Phase::Read);
        }
        return {SetStateOutcome::ReadFailed{issue.error().to_string(),
                                            issue.error().is<LinearError::Unauthorized>()}};
    }

    // Never move an issue back out of a release or a closed state; the one exception is a
    // failed verification taking "Ready to Release" back to work while it is still open.
    const std::string& current = issue->state_name;
    // Closed is judged by the state's type, so it holds whatever name the team gave the state.
    const bool closed = is_closed_state_type(issue->state_type);
    if (ready_to_release_state(current)) {
        // All three conditions are needed. "Ready to Release" of type "started" may go to "In
        // Progress"; with type "completed" it stays, and so does "Released" of any type. Asking
        // for "Ready to Release" again is skipped as well.
        const bool reopen = state_name == kWorkState && current == kReleaseState && !closed;
        if (!reopen) return {SetStateOutcome::Skipped{current}};
    } else if (closed) {
        return {SetStateOutcome::Skipped{current}};
    }

    // Shared by the lookup and the mutation, so both fail in the same form.
    const auto write_failed = [](const LinearError& e) -> SetStateOutcome {
        if (const auto* limited = e.get_if<LinearError::RateLimited>()) {
            return rate_limited(*limited, Phase::Write);
        }
        return {SetStateOutcome::WriteFailed{e.to_string(), e.is<LinearError::Unauthorized>()}};
    };
    const auto ids = find_state(client, identifier, state_name, stop);
    if (!ids) return write_failed(ids.error());
    if (auto written = update_state(client, *ids, stop); !written) {
        return write_failed(written.error());
    }
    // Drops every cached resolution, not just this issue's. All the failures above return earlier
    // and leave the cache as it was.
    client.resolve_cache().clear();
    return {SetStateOutcome::Updated{}};
}

std::expected<std::vector<std::string>, LinearError> missing_team_states(
    const LinearClient& client, std::string_view identifier,
    std::span<const std::string_view> wanted, std::stop_token stop) {
    auto issue = read_team_states(client, identifier, std::move(stop));
    if (!issue) return std::unexpected(std::move(issue.error()));
    const json* nodes = state_nodes(*issue);
    // Without a list nothing can be said about any name, so this is an error; going on would
    // report every wanted name as missing. An empty array is a list, and then they all are
    // missing.
    if (nodes == nullptr) {
        return std::unexpected(LinearError::Other{
            fmt::format("issue {}: the answer lists no workflow states of its team", identifier)});
    }
    std::vector<std::string> missing;
    for (const std::string_view name : wanted) {
        // Compares names alone; an entry whose name is absent or not a string matches nothing.
        const bool held = std::ranges::any_of(*nodes, [&](const json& node) {
            const auto* held_name = json_at(node, "/name");
            return held_name != nullptr && held_name->is_string() && *held_name == name;
        });
        if (!held) missing.emplace_back(name);
    }
    return missing;
}

bool ready_to_release_state(std::string_view state_name) {
    return state_name == "Released" || state_name == kReleaseState;
}

std::string format_blockers_summary(const std::vector<LinearIssue>& issues) {
    std::vector<std::string> lines;
    lines.reserve(issues.size());
    for (const auto& issue : issues) {
        // Sorted in a copy, so the caller's issues keep their order. Bytewise, "ABC-10" comes
        // before "ABC-9".
        std::vector<std::string> blockers = issue.blocked_by;
        std::sort(blockers.begin(), blockers.end());
        lines.push_back(fmt::format("{}<-[{}]", issue.identifier, fmt::join(blockers, ",")));
    }
    // Whole lines are compared, not identifiers, so the "<" after an identifier takes part:
    // "ABC-10<-[]" comes before "ABC-1<-[]", because "0" sorts before "<".
    std::sort(lines.begin(), lines.end());
    return fmt::format("{}", fmt::join(lines, ";"));
}

}  // namespace kivo_core::linear
