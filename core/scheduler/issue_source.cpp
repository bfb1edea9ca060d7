/*
 * Looks up the tracker states of many issues with few requests. Identifiers are grouped by team,
 * each group is cut into runs, and the batch answers gather in one map. The first batch that fails
 * ends that stage: a rate limit goes back to the caller, while another error drops what was
 * gathered and starts over with one read per issue. The functions at the end send nothing; they
 * filter issues and state types already at hand.
 */
#include "core/scheduler/issue_source.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/linear/error.h"
#include "core/linear/graphql.h"
#include "core/linear/json_access.h"
#include "core/util/env.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::scheduler::issue_source";

using States = std::map<std::string, IssueState>;

// Adds every node that carries its identifier and both state texts; other nodes are skipped.
void collect_nodes(const nlohmann::json& data, States& out) {
    // An answer without the list, or with something else in its place, adds nothing and counts as
    // no error, so the poll goes on to the next batch.
    const nlohmann::json* nodes = linear::json_at(data, "/issues/nodes");
    if (nodes == nullptr || !nodes->is_array()) return;
    for (const nlohmann::json& node : *nodes) {
        const auto* identifier = linear::json_at(node, "/identifier");
        const auto* name = linear::json_at(node, "/state/name");
        const auto* type = linear::json_at(node, "/state/type");
        if (identifier == nullptr || name == nullptr || type == nullptr) continue;
        // get<std::string>() throws on a JSON value of another type, so this check has to come
        // before the reads below.
        if (!identifier->is_string() || !name->is_string() || !type->is_string()) continue;
        // The key is the identifier as the tracker spells it, which may differ from the caller's
        // text in spaces, a "+" or leading zeros. A later node with the same identifier replaces
        // the earlier one.
        out[identifier->get<std::string>()] =
            IssueState{.name = name->get<std::string>(), .type = type->get<std::string>()};
    }
}

// `team` is a view into the text given to parse_identifier, so that text must outlive this value.
struct TeamNumber {
    std::string_view team;
    std::uint32_t number = 0;
};

// The team key and number of an identifier, none when it has no such form.
std::optional<TeamNumber> parse_identifier(std::string_view raw) {
    const std::string_view identifier = util::trim(raw);
    const std::size_t dash = identifier.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    // Everything after the first dash must be the number: "ABC-1-2" leaves "1-2" and gives none,
    // as does 4294967296, one above the 32-bit range.
    const auto number = util::parse_plus_decimal<std::uint32_t>(identifier.substr(dash + 1));
    if (!number) return std::nullopt;
    return TeamNumber{identifier.substr(0, dash), *number};
}

// The single reads that stand in for a failed batch: none when one of them fails. Malformed
// identifiers are not read here either: the tracker would refuse them, and one refusal would
// cost every other issue its status.
std::optional<States> poll_one_by_one(const linear::LinearClient& client,
                                      const std::vector<std::string>& identifiers,
                                      const std::stop_token& stop) {
    States found;
    for (const std::string& identifier : identifiers) {
        if (!parse_identifier(identifier)) continue;
        IssueStatusProbe probe = issue_source_fetch(client, identifier, stop);
        if (auto* f = std::get_if<IssueStatusProbe::Found>(&probe.value)) {
            // The key here is the caller's own text. NotFound matches neither branch, so a missing
            // issue is left out of the map and the loop goes on.
            found[identifier] = std::move(f->state);
        } else if (std::holds_alternative<IssueStatusProbe::Failed>(probe.value)) {
            return std::nullopt;
        }
    }
    return found;
}

}  // namespace

// `first: 100` bounds the nodes of one answer, so kStatusBatchSize must not grow beyond it, or
// states past the hundredth would be missing.
const std::string_view kIssueStatusQuery =
    "query($team: String!, $numbers: [Float!]) {\n"
    "  issues(first: 100, filter: { team: { key: { eq: $team } }, number: { in: $numbers } }) {\n"
    "    nodes { identifier state { name type } }\n"
    "  }\n"
    "}";

std::vector<std::pair<std::string, std::vector<std::uint32_t>>> group_issue_numbers(
    const std::vector<std::string>& identifiers) {
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> teams;
    for (const std::string& identifier : identifiers) {
        const auto parsed = parse_identifier(identifier);
        if (!parsed) continue;
        auto it =
            std::ranges::find_if(teams, [&](const auto& t) { return t.first == parsed->team; });
        // insert returns an iterator to the new entry, which stays good for the push below even
        // when the vector has just reallocated.
        if (it == teams.end()) it = teams.insert(teams.end(), {std::string(parsed->team), {}});
        it->second.push_back(parsed->number);
    }
    return teams;
}

StatusPoll poll_issue_statuses(const linear::LinearClient& client,
                               const std::vector<std::string>& identifiers, std::stop_token stop) {
    States found;
    for (const auto& [team, numbers] : group_issue_numbers(identifiers)) {
        for (std::size_t at = 0; at < numbers.size(); at += kStatusBatchSize) {
            // With 120 numbers the runs are 0–50, 50–100 and 100–120; the min keeps the last one
            // inside the vector.
            const std::size_t end = std::min(numbers.size(), at + kStatusBatchSize);
            nlohmann::json run = nlohmann::json::array();
            // The query declares the numbers as floats: 1234 goes out as 1234.0.
            for (std::size_t i = at; i < end; ++i) run.push_back(static_cast<double>(numbers[i]));
            const nlohmann::json variables = {{"numbers", std::move(run)}, {"team", team}};
            auto answer = linear::linear_graphql(client, kIssueStatusQuery, variables,
                                                 /*background=*/true, stop);
            if (answer) {
                collect_nodes(*answer, found);
                continue;
            }
            // Tested before the fallback, because single reads would only send more requests into
            // a closed window. States from earlier batches are dropped.
            if (const auto* limited = answer.error().get_if<linear::LinearError::RateLimited>()) {
                return StatusPollRateLimited{limited->retry_after};
            }
            log::warn(kTarget, "батч статусов не удался — опрос поштучно", {{"e", answer.error()}});
            // Reads all well-formed identifiers again, including those an earlier batch answered.
            // If one read fails the caller gets an empty map, which looks the same as a poll that
            // found nothing.
            return poll_one_by_one(client, identifiers, stop).value_or(States{});
        }
    }
    return found;
}

IssueStatusProbe issue_source_fetch(const linear::LinearClient& client, std::string_view identifier,
                                    std::stop_token stop) {
    auto issue = linear::fetch_issue(client, identifier, /*background=*/true, stop);
    if (issue) {
        return {IssueStatusProbe::Found{IssueState{.name = std::move(issue->state_name),
                                                   .type = std::move(issue->state_type)}}};
    }
    // NotFound is kept apart from other errors because the fallback continues past a missing issue
    // but gives up on a failure. A rate limit has no case of its own here and becomes Failed.
    if (issue.error().is<linear::LinearError::NotFound>()) return {IssueStatusProbe::NotFound{}};
    return {IssueStatusProbe::Failed{issue.error().to_string()}};
}

std::vector<std::string> open_identifiers(
    const std::vector<std::pair<std::string, std::string>>& identifier_types) {
    std::vector<std::string> open;
    for (const auto& [identifier, type] : identifier_types) {
        if (!linear::is_closed_state_type(type)) open.push_back(identifier);
    }
    return open;
}

bool is_released(const linear::LinearIssue& issue) { return issue.state_name == "Released"; }

// The outer loop runs over `issues`, so their order decides which match wins, not the sorted order
// of the set.
std::optional<linear::LinearIssue> find_released_in(const std::vector<linear::LinearIssue>& issues,
                                                    const std::set<std::string>& identifiers) {
    for (const linear::LinearIssue& issue : issues) {
        if (is_released(issue) && identifiers.contains(issue.identifier)) return issue;
    }
    return std::nullopt;
}

}  // namespace kivo_core::scheduler
