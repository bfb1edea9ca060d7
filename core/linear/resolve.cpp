/*
 * Turns what a user typed as a goal into a set of tracker issues with a label. The text is first
 * freed of a Markdown link, then matched against URL, identifier, UUID and cycle-word forms, and
 * finally searched for as a project name. Each form leads to GraphQL requests whose answers are
 * read through JSON pointers; project and cycle listings share one paging loop. Failures travel
 * back as LinearError values, except that a name search without a hit yields a target of kind
 * Unrecognized.
 */
#include "core/linear/resolve.h"

#include <fmt/format.h>

#include <unordered_set>

#include "core/linear/graphql.h"
#include "core/linear/json_access.h"
#include "core/util/fatal.h"
#include "core/util/regex.h"
#include "core/util/text.h"

namespace kivo_core::linear {
namespace {

using json = nlohmann::json;

// The tracker's web host, dots escaped, as both URL patterns embed it.
constexpr std::string_view kWebHostPattern = R"(linear\.app)";

// Anchored at both ends, so "ENG-12" matches but "ENG-12 and more" does not and goes on to the
// later forms.
const util::LazyRegex identifier_re{"identifier re", R"(^[A-Za-z]+-[0-9]+$)"};
// The link must be the whole text, and its address may hold neither spaces nor ")". Group 1 is the
// address.
const util::LazyRegex markdown_link_re{"md re", R"(^\s*\[[^\]]*\]\(\s*([^)\s]+)\s*\)\s*$)"};

// Compiled once and never freed, like every fixed pattern: matches may still run on other
// threads while the process's statics are destroyed.
const util::Regex& url_pattern(std::string_view name, std::string_view path_pattern) {
    auto re = util::Regex::compile(fmt::format("https?://{}{}", kWebHostPattern, path_pattern));
    if (!re) util::fatal(fmt::format("{} compiles", name));
    return *new util::Regex(std::move(*re));
}

const util::Regex& issue_url_re() {
    // Not anchored, so the URL may stand inside other text and be followed by more path:
    // "/acme/issue/eng-12/some-title" yields "eng-12".
    static const util::Regex& re = url_pattern("issue re", R"(/[^/\s]+/issue/([A-Za-z]+-[0-9]+))");
    return re;
}

const util::Regex& project_url_re() {
    // The slug ends at "/", "?", "#" or white space, which drops a trailing tab name or query from
    // the URL.
    static const util::Regex& re = url_pattern("project re", R"(/[^/\s]+/project/([^/?#\s]+))");
    return re;
}

// Capture group 1 of the leftmost match, if any.
std::expected<std::optional<std::string>, LinearError> first_group(const util::Regex& re,
                                                                   std::string_view text) {
    auto caps = re.captures(text);
    // A matcher failure is passed on as an error, so it cannot be mistaken for a text without a
    // match.
    if (!caps) return std::unexpected(LinearError::Other{caps.error().text});
    if (!*caps) return std::nullopt;
    const auto group = (*caps)->group(1);
    if (!group) return std::nullopt;
    return std::string(group->text);
}

// Changes only the bytes a to z, whatever the locale; the bytes of other UTF-8 characters stay as
// they are.
std::string to_ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The project id inside a URL slug such as "my-project-0f3a9c": the part after the last "-".
std::string project_id_of_slug(std::string_view slug) {
    const size_t dash = slug.rfind('-');
    // Without a "-", or with nothing after the last one, the whole slug is taken, so a slug that
    // is not empty never gives an empty id.
    if (dash == std::string_view::npos || dash + 1 == slug.size()) return std::string(slug);
    return std::string(slug.substr(dash + 1));
}

const std::string& project_issues_query() {
    // Built once and kept for the life of the process, which also lets a Listing hold a plain
    // reference to it. $after is nullable, so the first page can leave it out.
    static const std::string query =
        "query($pid: String!, $after: String) {\n  project(id: $pid) {\n    issues(first: 50, "
        "after: $after) {\n      nodes {" +
        std::string(kIssueFields) + "}\n      pageInfo { hasNextPage endCursor }\n    }\n  }\n}";
    return query;
}

const std::string& cycle_issues_query() {
    static const std::string query =
        "query($after: String) {\n  issues(first: 50, after: $after, filter: { cycle: { "
        "isActive: { eq: true } } }) {\n    nodes {" +
        std::string(kIssueFields) + "}\n    pageInfo { hasNextPage endCursor }\n  }\n}";
    return query;
}

// Describes one paged query for fetch_pages. The query and both pointers are only referred to, not
// copied, so they must outlive the call; static strings and literals do.
struct Listing {
    const std::string& query;
    // The variables common to all pages; page_variables adds the cursor to a copy.
    json base;
    std::string_view nodes_pointer;
    std::string_view page_pointer;
    std::optional<std::string> project_id;  // checked on every page when set
};

// Reads every page of a listing. A service that keeps handing out a cursor it gave before, or
// more pages than any goal needs, would otherwise spend the budget forever.
std::expected<std::vector<LinearIssue>, LinearError> fetch_pages(const LinearClient& client,
                                                                 const Listing& listing,
                                                                 std::stop_token stop) {
    std::vector<LinearIssue> issues;
    std::unordered_set<std::string> seen;
    std::string cursor;
    for (size_t page = 0;; ++page) {
        // Tested before the request, so at most kMaxIssuePages pages are fetched. The error arises
        // only when the last of them announced yet another.
        if (page == kMaxIssuePages) {
            return std::unexpected(LinearError::Other{
                fmt::format("issue listing has more than {} pages", kMaxIssuePages)});
        }
        auto data =
            linear_graphql(client, listing.query, page_variables(listing.base, cursor), true, stop);
        if (!data) return std::unexpected(std::move(data.error()));
        if (listing.project_id) {
            // issues_at reads a missing list as an empty one, so without this check an unknown
            // project would look like a project without issues.
            const auto* project = json_at(*data, "/project");
            if (project == nullptr || project->is_null()) {
                return std::unexpected(
                    LinearError::NotFound{fmt::format("project {}", *listing.project_id)});
            }
        }
        auto page_issues = issues_at(*data, listing.nodes_pointer);
        if (!page_issues) return std::unexpected(std::move(page_issues.error()));
        issues.insert(issues.end(), std::make_move_iterator(page_issues->begin()),
                      std::make_move_iterator(page_issues->end()));
        auto info = page_info_at(*data, listing.page_pointer);
        // A next page announced without a cursor ends the listing too: asking again with an empty
        // cursor would fetch the first page once more.
        if (!info.has_next_page || info.end_cursor.empty()) return issues;
        // All earlier cursors are kept, not just the last one, so a cycle such as A, B, A is
        // caught as well. The set stores its own copy, which leaves the cursor free to be moved
        // below.
        if (!seen.insert(info.end_cursor).second) {
            return std::unexpected(LinearError::Other{
                fmt::format("issue listing repeats the end cursor {}", info.end_cursor)});
        }
        cursor = std::move(info.end_cursor);
    }
}

// Looks the project up first, so an unknown id ends in NotFound before any listing. The issues are
// then requested with the id from the answer, as the given one may be just the tail of a URL slug.
std::expected<ResolvedTarget, LinearError> resolve_project_by_id(const LinearClient& client,
                                                                 std::string_view id,
                                                                 std::stop_token stop) {
    auto project = fetch_project(client, id, stop);
    if (!project) return std::unexpected(std::move(project.error()));
    auto issues = fetch_project_issues(client, project->id, stop);
    if (!issues) return std::unexpected(std::move(issues.error()));
    return ResolvedTarget{.label = project->name,
                          .project_name = project->name,
                          .issues = std::move(*issues),
                          .kind = TargetKind::Project};
}

// The label comes from the caller: a URL is shown as its upper-case identifier, while a typed
// identifier keeps the user's spelling.
std::expected<ResolvedTarget, LinearError> resolve_issue(const LinearClient& client,
                                                         std::string_view identifier,
                                                         std::string label, std::stop_token stop) {
    auto issue = fetch_issue(client, identifier, true, stop);
    if (!issue) return std::unexpected(std::move(issue.error()));
    ResolvedTarget out{
        .label = std::move(label), .project_name = {}, .issues = {}, .kind = TargetKind::Issue};
    // Added afterwards because an initializer list would copy the issue instead of moving it.
    out.issues.push_back(std::move(*issue));
    return out;
}

}  // namespace

// "[title](address)" gives "address"; other text comes back with only its outer spaces removed.
std::string unwrap_markdown_link(std::string_view text) {
    const std::string_view trimmed = util::trim(text);
    // A subject the matcher cannot take (invalid UTF-8, a limit) simply is no link.
    const auto caps = markdown_link_re->captures(trimmed);
    if (caps && *caps) {
        if (const auto address = (*caps)->group(1)) return std::string(util::trim(address->text));
    }
    return std::string(trimmed);
}

// Checks the shape alone: 36 characters, dashes at 8, 13, 18 and 23, and hex digits of either case
// elsewhere. Version and variant digits are not looked at.
bool is_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Expects text that is already trimmed, as resolve_goal_target passes it.
bool is_active_cycle_word(std::string_view text) {
    const std::string lower = util::to_lower(text);
    return lower == "current" || lower == "active" || lower == "cycle";
}

// The first form that matches decides. If its requests fail, that error is returned and no later
// form is tried, so the order of these checks is part of the behaviour.
std::expected<ResolvedTarget, LinearError> resolve_goal_target(const LinearClient& client,
                                                               std::string_view target,
                                                               std::stop_token stop) {
    const std::string text = unwrap_markdown_link(target);
    if (text.empty()) return std::unexpected(LinearError::Other{"empty target"});

    auto issue_url = first_group(issue_url_re(), text);
    if (!issue_url) return std::unexpected(std::move(issue_url.error()));
    // Tests the inner optional, that is, whether there was a match; the failure of the matcher
    // itself was handled just before.
    if (*issue_url) {
        const std::string identifier = to_ascii_upper(**issue_url);
        return resolve_issue(client, identifier, identifier, stop);
    }

    auto slug = first_group(project_url_re(), text);
    if (!slug) return std::unexpected(std::move(slug.error()));
    if (*slug) return resolve_project_by_id(client, project_id_of_slug(**slug), stop);

    auto identifier = identifier_re->is_match(text);
    if (!identifier) return std::unexpected(LinearError::Other{identifier.error().text});
    if (*identifier) return resolve_issue(client, to_ascii_upper(text), text, stop);

    if (is_uuid(text)) return resolve_project_by_id(client, text, stop);

    // Comes before the name search, so a project called "Active" cannot be reached by typing its
    // name; its URL or UUID still works.
    if (is_active_cycle_word(text)) {
        auto issues = fetch_active_cycle_issues(client, stop);
        if (!issues) return std::unexpected(std::move(issues.error()));
        return ResolvedTarget{.label = text,
                              .project_name = {},
                              .issues = std::move(*issues),
                              .kind = TargetKind::Cycle};
    }

    auto project = find_project_by_name(client, text, stop);
    if (!project) {
        // Only NotFound means that the text was not understood. An ambiguous name or a failed
        // request must reach the caller as an error.
        if (project.error().is<LinearError::NotFound>()) {
            return ResolvedTarget{
                .label = text, .project_name = {}, .issues = {}, .kind = TargetKind::Unrecognized};
        }
        return std::unexpected(std::move(project.error()));
    }
    auto issues = fetch_project_issues(client, project->id, stop);
    if (!issues) return std::unexpected(std::move(issues.error()));
    // The label keeps the text as typed, while project_name has the tracker's spelling; the two
    // can differ, since a part of the name may be enough to find it.
    return ResolvedTarget{.label = text,
                          .project_name = project->name,
                          .issues = std::move(*issues),
                          .kind = TargetKind::Project};
}

std::expected<LinearProject, LinearError> fetch_project(const LinearClient& client,
                                                        std::string_view id, std::stop_token stop) {
    auto data = linear_graphql(client, "query($id: String!) { project(id: $id) { id name url } }",
                               json{{"id", std::string(id)}}, true, std::move(stop));
    if (!data) return std::unexpected(std::move(data.error()));
    const auto* node = json_at(*data, "/project");
    // Parsing would turn a null node into a project with empty fields, so absence has to be caught
    // here.
    if (node == nullptr || node->is_null()) {
        return std::unexpected(LinearError::NotFound{fmt::format("project {}", id)});
    }
    return parse_project_node(*node);
}

std::expected<std::vector<LinearIssue>, LinearError> fetch_project_issues(
    const LinearClient& client, std::string_view project_id, std::stop_token stop) {
    // The id is passed twice: as the query variable, and as project_id to turn on the check for a
    // missing project.
    return fetch_pages(client,
                       {.query = project_issues_query(),
                        .base = json{{"pid", std::string(project_id)}},
                        .nodes_pointer = "/project/issues/nodes",
                        .page_pointer = "/project/issues/pageInfo",
                        .project_id = std::string(project_id)},
                       std::move(stop));
}

std::expected<std::vector<LinearIssue>, LinearError> fetch_active_cycle_issues(
    const LinearClient& client, std::stop_token stop) {
    // There is no single object to check here, so project_id stays unset and an answer without
    // issues is simply an empty list. The base is an explicit empty object because a default json
    // is null, and the first page would send that as its variables.
    return fetch_pages(client,
                       {.query = cycle_issues_query(),
                        .base = json::object(),
                        .nodes_pointer = "/issues/nodes",
                        .page_pointer = "/issues/pageInfo",
                        .project_id = std::nullopt},
                       std::move(stop));
}

// The service searches for names containing the text, and the choice is made here. With "App" and
// "App Store" found, "app" picks the first as an exact match, ignoring case.
std::expected<LinearProject, LinearError> find_project_by_name(const LinearClient& client,
                                                               std::string_view text,
                                                               std::stop_token stop) {
    auto data = linear_graphql(
        client,
        "query($q: String!) {\n  projects(first: 50, filter: { name: { containsIgnoreCase: $q } "
        "}) {\n    nodes { id name url }\n  }\n}",
        json{{"q", std::string(text)}}, true, std::move(stop));
    if (!data) return std::unexpected(std::move(data.error()));
    const auto* nodes = json_at(*data, "/projects/nodes");
    if (nodes == nullptr || !nodes->is_array() || nodes->empty()) {
        return std::unexpected(LinearError::NotFound{std::string(text)});
    }
    const std::string wanted = util::to_ascii_lower(text);
    for (const auto& node : *nodes) {
        auto project = parse_project_node(node);
        if (util::to_ascii_lower(project.name) == wanted) return project;
    }
    // A single hit is accepted even if the text is only a part of its name. With several and no
    // exact match, the names go into the error so that the user can choose.
    if (nodes->size() == 1) return parse_project_node((*nodes)[0]);
    return std::unexpected(LinearError::Ambiguous{std::string(text), project_names(*nodes)});
}

// Takes the base by value, so the caller's variables stay without a cursor. An empty cursor adds
// no "after" at all, which asks for the first page.
json page_variables(json base, std::string_view cursor) {
    if (!cursor.empty()) base["after"] = std::string(cursor);
    return base;
}

// A missing list, or a value that is not an array, counts as empty, but one unreadable node fails
// the whole call. Each node is read together with its own pointer, such as "/issues/nodes/3".
std::expected<std::vector<LinearIssue>, LinearError> issues_at(const json& answer,
                                                               std::string_view pointer) {
    std::vector<LinearIssue> issues;
    const auto* nodes = json_at(answer, pointer);
    if (nodes == nullptr || !nodes->is_array()) return issues;
    issues.reserve(nodes->size());
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        auto issue = read_issue_node((*nodes)[i], fmt::format("{}/{}", pointer, i));
        if (!issue) return std::unexpected(std::move(issue.error()));
        issues.push_back(std::move(*issue));
    }
    return issues;
}

// Without page information the result is false and an empty cursor, which makes fetch_pages stop
// after the current page.
PageInfo page_info_at(const json& answer, std::string_view prefix) {
    const std::string p(prefix);
    return {.has_next_page = is_true_at(answer, p + "/hasNextPage"),
            .end_cursor = text_at(answer, p + "/endCursor")};
}

// Cannot fail: a field that is missing or no string becomes empty, so callers check for a null
// node first where that matters.
LinearProject parse_project_node(const json& node) {
    return {
        .id = text_at(node, "/id"), .name = text_at(node, "/name"), .url = text_at(node, "/url")};
}

// Gives one entry per node, empty for a node without a name, so the list is as long as the array.
std::vector<std::string> project_names(const json& nodes) {
    std::vector<std::string> names;
    if (!nodes.is_array()) return names;
    for (const auto& node : nodes) names.push_back(text_at(node, "/name"));
    return names;
}

}  // namespace kivo_core::linear
