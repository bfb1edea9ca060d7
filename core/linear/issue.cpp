/*
 * Turns the tracker's JSON into LinearIssue values and fetches single issues. Parsing never
 * rejects a node: parse_linear_issue fills what it can, and read_issue_node then insists on an
 * identifier. fetch_issue sends the shared query, separates a missing issue from a failed request
 * and passes the node on to read_issue_node; fetch_issue_task wraps that in a callable that keeps
 * only the state name. The selection text and the JSON pointers used in parsing have to change
 * together, because a member that is not asked for reads as empty without any error.
 */
#include "core/linear/issue.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/linear/graphql.h"
#include "core/linear/json_access.h"
#include "core/util/debug_text.h"

namespace kivo_core::linear {
namespace {

using json = nlohmann::json;

// Returns a reference into `node` itself, or to one shared empty array when the value is absent or
// not an array. Callers can loop without a check or a copy, as long as `node` outlives the loop.
const json& array_at(const json& node, std::string_view pointer) {
    static const json empty = json::array();
    const auto* v = json_at(node, pointer);
    return v != nullptr && v->is_array() ? *v : empty;
}

// A JSON number as a float, cut toward zero and held within the 64-bit range.
int64_t priority_of(const json& node) {
    const auto* v = json_at(node, "/priority");
    if (v == nullptr || !v->is_number()) return 0;
    const double d = v->get<double>();
    // 2^63 is exactly representable; anything at or above it does not fit.
    constexpr double limit = 9223372036854775808.0;
    // The bounds come before the cast because converting a double outside the int64_t range is
    // undefined. 1e300 becomes the maximum; -2^63 itself still fits, so the lower test is strict.
    if (d >= limit) return std::numeric_limits<int64_t>::max();
    if (d < -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(d));
}

}  // namespace

// Each `first:` caps its list, so at most 25 labels and 25 relations in each direction are asked
// for.
const std::string_view kIssueFields =
    "\n  id identifier title description url priority\n"
    "  state { name type }\n"
    "  labels(first: 25) { nodes { name } }\n"
    "  projectMilestone { name }\n"
    "  project { id name initiatives(first: 1) { nodes { name } } }\n"
    "  relations(first: 25) { nodes { type relatedIssue { identifier } } }\n"
    "  inverseRelations(first: 25) { nodes { type issue { identifier state { type } } } }\n";

const std::string& issue_query() {
    static const std::string query =
        std::string("query($id: String!) { issue(id: $id) {") + std::string(kIssueFields) + "} }";
    return query;
}

LinearIssue parse_linear_issue(const json& node) {
    LinearIssue issue;
    issue.id = text_at(node, "/id");
    issue.identifier = text_at(node, "/identifier");
    issue.title = text_at(node, "/title");
    issue.description = text_at(node, "/description");
    issue.url = text_at(node, "/url");
    issue.state_name = text_at(node, "/state/name");
    issue.state_type = text_at(node, "/state/type");
    issue.milestone = text_at(node, "/projectMilestone/name");
    issue.priority = priority_of(node);
    issue.project_id = text_at(node, "/project/id");
    issue.project_name = text_at(node, "/project/name");
    issue.initiative = text_at(node, "/project/initiatives/nodes/0/name");
    for (const auto& label : array_at(node, "/labels/nodes")) {
        issue.labels.push_back(text_at(label, "/name"));
    }
    for (const auto& rel : array_at(node, "/relations/nodes")) {
        // The comparison is exact: "related" and even "Blocks" are passed over.
        if (text_at(rel, "/type") != "blocks") continue;
        auto related = text_at(rel, "/relatedIssue/identifier");
        if (!related.empty()) issue.blocks.push_back(std::move(related));
    }
    // Seen from the other end: here the node's `issue` is the one that blocks this issue.
    for (const auto& rel : array_at(node, "/inverseRelations/nodes")) {
        if (text_at(rel, "/type") != "blocks") continue;
        auto blocker = text_at(rel, "/issue/identifier");
        if (blocker.empty()) continue;
        // Copies `blocker` before the next line moves it away, so these two lines cannot be
        // swapped. Both lists grow together, and the same index names the same issue in each.
        issue.blockers.push_back({blocker, text_at(rel, "/issue/state/type")});
        issue.blocked_by.push_back(std::move(blocker));
    }
    return issue;
}

std::expected<LinearIssue, LinearError> read_issue_node(const json& node, std::string_view where) {
    LinearIssue issue = parse_linear_issue(node);
    if (!issue.identifier.empty()) return issue;
    // Gives for example ` (id "u9")`, with line breaks in the id escaped, or nothing when there is
    // no id either.
    const std::string named =
        issue.id.empty() ? std::string() : fmt::format(" (id {})", util::debug_quote(issue.id));
    return std::unexpected(
        LinearError::Other{fmt::format("issue node {}{} has no identifier", where, named)});
}

std::expected<LinearIssue, LinearError> fetch_issue(const LinearClient& client, std::string_view id,
                                                    bool background, std::stop_token stop) {
    auto data = linear_graphql(client, issue_query(), json{{"id", std::string(id)}}, background,
                               std::move(stop));
    if (!data) return std::unexpected(std::move(data.error()));
    const auto* node = json_at(*data, "/issue");
    if (node == nullptr || node->is_null()) {
        return std::unexpected(LinearError::NotFound{std::string(id)});
    }
    return read_issue_node(*node, "/issue");
}

bool is_closed_state_type(std::string_view state_type) {
    return state_type == "canceled" || state_type == "completed";
}

IssueStateLookup fetch_issue_task(LinearClient client) {
    // The closure owns its client, so it can outlive the caller's. An issue without a state name
    // gives an empty string, which is distinct from the nullopt of a failure.
    return [client = std::move(client)](std::string_view id,
                                        std::stop_token stop) -> std::optional<std::string> {
        auto issue = fetch_issue(client, id, true, std::move(stop));
        if (!issue) return std::nullopt;
        return std::move(issue->state_name);
    };
}

}  // namespace kivo_core::linear
