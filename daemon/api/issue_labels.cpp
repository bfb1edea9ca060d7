/*
 * Fetches the label names of one issue with a single GraphQL request; the class only keeps the
 * optional client and hands its calls to the free function. Request errors and a missing issue go
 * through one lambda that puts the asked id into the text and sets the flag for an unknown issue.
 * A reply that has an issue but no usable label list is a success with no names.
 */
#include "daemon/api/issue_labels.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/linear/error.h"
#include "core/linear/graphql.h"
#include "core/linear/json_access.h"

namespace kivo_daemon {

namespace linear = kivo_core::linear;

namespace {

constexpr std::string_view kLabelsQuery =
    "query($id: String!) { issue(id: $id) { id labels(first: 50) { nodes { id name } } } }";

}  // namespace

std::expected<std::vector<std::string>, IssueLabelsError> fetch_issue_labels(
    const std::optional<linear::LinearClient>& client, std::string_view id, std::stop_token stop) {
    if (!client) return std::unexpected(IssueLabelsError{.text = "linear недоступен (нет токена)"});
    auto fail = [id](const linear::LinearError& e) {
        return std::unexpected(
            IssueLabelsError{.text = fmt::format("linear issue {}: {}", id, e),
                             .unknown_issue = e.is<linear::LinearError::NotFound>()});
    };
    auto data = linear::linear_graphql(*client, kLabelsQuery,
                                       nlohmann::json{{"id", std::string(id)}},
                                       /*background=*/false, std::move(stop));
    if (!data) return fail(data.error());
    const nlohmann::json* issue = linear::json_at(*data, "/issue");
    // A reply without the issue becomes the same NotFound error a tracker refusal can carry, so
    // callers check one flag for both.
    if (issue == nullptr || issue->is_null()) {
        return fail(linear::LinearError::NotFound{std::string(id)});
    }
    std::vector<std::string> names;
    const nlohmann::json* nodes = linear::json_at(*issue, "/labels/nodes");
    if (nodes == nullptr || !nodes->is_array()) return names;
    for (const auto& node : *nodes) {
        if (node.is_object()) {
            auto name = node.find("name");
            // Entries are dropped one by one: [{"name":"A"},{"id":"x"},null] gives ["A"]. An empty
            // name is still a string and stays.
            if (name != node.end() && name->is_string()) names.push_back(name->get<std::string>());
        }
    }
    return names;
}

std::expected<std::vector<std::string>, IssueLabelsError> IssueLabelsSource::fetch_labels(
    std::string_view id, std::stop_token stop) const {
    return fetch_issue_labels(client_, id, std::move(stop));
}

}  // namespace kivo_daemon
