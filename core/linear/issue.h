#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/linear/client.h"
#include "core/linear/error.h"

// The system's picture of one tracker issue, and the query that reads it.
namespace kivo_core::linear {

// One issue that blocks another, with its workflow state type ("" when unknown).
struct IssueRelation {
    std::string identifier;
    std::string state_type;

    bool operator==(const IssueRelation&) const = default;
};

// An issue as read from the tracker; absent members are empty or 0, never missing.
struct LinearIssue {
    std::string id;
    std::string identifier;  // e.g. "ABC-12"
    std::string title;
    std::string description;
    std::string url;
    std::string state_name;
    std::string state_type;
    std::string milestone;
    int64_t priority = 0;
    std::string project_id;
    std::string project_name;
    std::string initiative;           // the project's first initiative
    std::vector<std::string> labels;  // unnamed labels stay as ""
    std::vector<std::string> blocks;  // identifiers this issue blocks
    std::vector<std::string> blocked_by;
    std::vector<IssueRelation> blockers;  // same issues as `blocked_by`, with their states

    bool operator==(const LinearIssue&) const = default;
};

// The fields every issue selection asks for (the text between the selection's braces).
extern const std::string_view kIssueFields;

// The single-issue query, with `$id` for the issue's id or identifier.
const std::string& issue_query();

// Reads an issue node; wrong or missing members give empty texts, empty lists or 0.
LinearIssue parse_linear_issue(const nlohmann::json& node);

// Reads an issue node of a tracker answer as parse_linear_issue does, when it carries an
// identifier. One without (missing, not a string, or empty) is an issue the system can neither
// plan, work nor move: Other "issue node {where} (id {id in quotes}) has no identifier", the
// node named by `where`, its JSON pointer in the answer, and by its id when it has one.
std::expected<LinearIssue, LinearError> read_issue_node(const nlohmann::json& node,
                                                        std::string_view where);

// Reads one issue by id or identifier; NotFound carrying `id` as given when the tracker has
// no such issue, or the request's own error.
std::expected<LinearIssue, LinearError> fetch_issue(const LinearClient& client, std::string_view id,
                                                    bool background, std::stop_token stop = {});

// True exactly for the closed workflow state types "canceled" and "completed".
bool is_closed_state_type(std::string_view state_type);

// The issue-state lookup handed to the orchestrator: an issue's state name, or none on any
// failure (which is dropped silently). Blocks the calling thread while the tracker answers.
using IssueStateLookup =
    std::function<std::optional<std::string>(std::string_view id, std::stop_token stop)>;

// Builds the lookup around its own client; every call is a background request.
IssueStateLookup fetch_issue_task(LinearClient client);

}  // namespace kivo_core::linear
