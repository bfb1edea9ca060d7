#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/linear/client.h"
#include "core/linear/error.h"
#include "core/linear/issue.h"

// Turns a goal's free-text target into the tracker issues the goal works through.
namespace kivo_core::linear {

enum class TargetKind { Project, Cycle, Issue, Unrecognized };

// The result of resolving a goal target. `Unrecognized` always has no issues.
struct ResolvedTarget {
    std::string label;                // the name the target is known by
    std::string project_name;         // the project's name when the target is a project
    std::vector<LinearIssue> issues;  // in the tracker's order, pages appended in order
    TargetKind kind = TargetKind::Unrecognized;

    bool operator==(const ResolvedTarget&) const = default;
};

struct LinearProject {
    std::string id;
    std::string name;
    std::string url;

    bool operator==(const LinearProject&) const = default;
};

struct PageInfo {
    bool has_next_page = false;
    std::string end_cursor;

    bool operator==(const PageInfo&) const = default;
};

// Most pages one listing reads (50 issues each) before it gives up.
inline constexpr size_t kMaxIssuePages = 200;

// Resolves `target` in this order: issue URL, project URL, issue identifier, project id, an
// active-cycle word, else a project name. Every request is a background request. An empty
// target fails with Other("empty target") before any request.
std::expected<ResolvedTarget, LinearError> resolve_goal_target(const LinearClient& client,
                                                               std::string_view target,
                                                               std::stop_token stop = {});

// The trimmed text, or the trimmed address of a Markdown link that is all of it.
std::string unwrap_markdown_link(std::string_view text);

// True for 36 bytes with "-" at 8, 13, 18 and 23 and hexadecimal digits elsewhere.
bool is_uuid(std::string_view text);

// True when the lower-cased text is exactly "current", "active" or "cycle".
bool is_active_cycle_word(std::string_view text);

// One project by id; NotFound("project <id>") when the tracker has none.
std::expected<LinearProject, LinearError> fetch_project(const LinearClient& client,
                                                        std::string_view id,
                                                        std::stop_token stop = {});

// Every issue of a project, page by page; NotFound("project <id>") when a page finds no project.
std::expected<std::vector<LinearIssue>, LinearError> fetch_project_issues(
    const LinearClient& client, std::string_view project_id, std::stop_token stop = {});

// The project whose name equals `text` ignoring ASCII case, else the only candidate;
// NotFound(text) without candidates, Ambiguous with every candidate's name otherwise.
std::expected<LinearProject, LinearError> find_project_by_name(const LinearClient& client,
                                                               std::string_view text,
                                                               std::stop_token stop = {});

// Every issue of the active cycles, page by page.
std::expected<std::vector<LinearIssue>, LinearError> fetch_active_cycle_issues(
    const LinearClient& client, std::stop_token stop = {});

// `base` with "after" set to `cursor` when the cursor is not empty.
nlohmann::json page_variables(nlohmann::json base, std::string_view cursor);

// The issues of the array at `pointer` in `answer` (none when it is no array), or the error of
// the first node without an identifier (read_issue_node).
std::expected<std::vector<LinearIssue>, LinearError> issues_at(const nlohmann::json& answer,
                                                               std::string_view pointer);

// The page info under `prefix`: hasNextPage only when true, endCursor when a string.
PageInfo page_info_at(const nlohmann::json& answer, std::string_view prefix);

// A project node's id, name and url (each "" unless a string).
LinearProject parse_project_node(const nlohmann::json& node);

// The `name` of each node, in order.
std::vector<std::string> project_names(const nlohmann::json& nodes);

}  // namespace kivo_core::linear
