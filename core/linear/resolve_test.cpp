/*
 * Checks how a goal's target text becomes issues, using a fake tracker that replays queued answers
 * and records the requests. Small builders make the answer data and the expected request bodies.
 * The helper tests call the text and JSON functions directly, while the fixture tests queue
 * answers in the order the resolver will ask for them, resolve, and compare both the result and
 * what was sent. The later tests cover the paged listings: following cursors, repairing text,
 * failing on a bad node and stopping when pages do not end.
 */
#include "core/linear/resolve.h"

#include <gtest/gtest.h>

#include "tests/support/fake_linear.h"

namespace kivo_core::linear {
namespace {

using json = nlohmann::json;
using kivo_test::FakeReply;

// These four queries are compared as whole strings inside the request body, so spaces and line
// breaks count: a change to a query's layout in the resolver has to be repeated here.
const std::string kProjectQuery = "query($id: String!) { project(id: $id) { id name url } }";
const std::string kSearchQuery =
    "query($q: String!) {\n  projects(first: 50, filter: { name: { containsIgnoreCase: $q } }) "
    "{\n    nodes { id name url }\n  }\n}";
const std::string kProjectIssuesQuery =
    "query($pid: String!, $after: String) {\n  project(id: $pid) {\n    issues(first: 50, after: "
    "$after) {\n      nodes {" +
    std::string(kIssueFields) + "}\n      pageInfo { hasNextPage endCursor }\n    }\n  }\n}";
const std::string kCycleQuery =
    "query($after: String) {\n  issues(first: 50, after: $after, filter: { cycle: { isActive: { "
    "eq: true } } }) {\n    nodes {" +
    std::string(kIssueFields) + "}\n    pageInfo { hasNextPage endCursor }\n  }\n}";

// An identifier is the one field a node needs to be accepted as an issue.
json issue_node(const std::string& identifier) {
    return {{"identifier", identifier}};
}

json nodes_of(std::initializer_list<const char*> identifiers) {
    // Starts as an array so that an empty list gives [] and not null.
    json nodes = json::array();
    for (const char* id : identifiers) nodes.push_back(issue_node(id));
    return nodes;
}

// With the defaults the page says there is no next one, so a single answer completes the listing.
json project_page(std::initializer_list<const char*> identifiers, bool next = false,
                  const char* cursor = "") {
    return {{"project",
             {{"issues",
               {{"nodes", nodes_of(identifiers)},
                {"pageInfo", {{"hasNextPage", next}, {"endCursor", cursor}}}}}}}};
}

json issue_data(const std::string& identifier) {
    json d = json::object();
    d["issue"] = issue_node(identifier);
    return d;
}

// Leaves out pageInfo altogether, which page_info_at reads as no next page, so the listing ends
// after this answer.
json cycle_data(std::initializer_list<const char*> identifiers) {
    json d;
    d["issues"]["nodes"] = nodes_of(identifiers);
    return d;
}

// A project search answer from (id, name) pairs.
json search_data(std::initializer_list<std::pair<const char*, const char*>> projects) {
    json nodes = json::array();
    for (const auto& [id, name] : projects) nodes.push_back(json{{"id", id}, {"name", name}});
    json d;
    d["projects"]["nodes"] = nodes;
    return d;
}

// Leaves "variables" out when there are none, as the first active-cycle request does; an empty
// object there would not compare equal.
json body(const std::string& query, json variables = json::object()) {
    json b{{"query", query}};
    if (!variables.empty()) b["variables"] = std::move(variables);
    return b;
}

std::vector<std::string> identifiers(const ResolvedTarget& t) {
    std::vector<std::string> out;
    for (const auto& i : t.issues) out.push_back(i.identifier);
    return out;
}

TEST(ResolveHelpers, UnwrapsMarkdownLinks) {
    // The rows that come back unchanged are not links as a whole: text follows the closing
    // bracket, the address holds a space, or the address is empty. An empty title still makes a
    // link. Trimming covers Unicode spaces such as U+00A0, U+2003 and U+3000, both around the text
    // and inside the parentheses.
    const std::pair<const char*, const char*> cases[] = {
        {"  ABC-1 ", "ABC-1"},
        {"\u00a0\u3000ABC-1\u2003", "ABC-1"},
        {" [title](https://x/y) ", "https://x/y"},
        {"[t]( \u00a0https://x/y\u00a0 )", "https://x/y"},
        {"[a](b) tail", "[a](b) tail"},
        {"[a](b c)", "[a](b c)"},
        {"[](x)", "x"},
        {"[a]()", "[a]()"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(unwrap_markdown_link(in), out) << in;
    EXPECT_EQ(unwrap_markdown_link("[a](\xff)"), "[a](\xff)");  // not UTF-8: no link, no crash
}

TEST(ResolveHelpers, RecognisesUuidsAndCycleWords) {
    EXPECT_TRUE(is_uuid("0f3a9c12-ABCD-4e5f-8a9b-0123456789ab"));
    // In order: 35 bytes instead of 36; 36 bytes with the last dash at 24 instead of 23; a final
    // "g", which is no hexadecimal digit; and an "x" where the dash at 8 belongs.
    for (const char* t :
         {"0f3a9c12-abcd-4e5f-8a9b-0123456789a", "0f3a9c12-abcd-4e5f-8a9b0-123456789ab",
          "0f3a9c12-abcd-4e5f-8a9b-0123456789ag", "0f3a9c12xabcd-4e5f-8a9b-0123456789ab"}) {
        EXPECT_FALSE(is_uuid(t)) << t;
    }
    for (const char* t : {"current", "Current", "ACTIVE", "cycle"})
        EXPECT_TRUE(is_active_cycle_word(t)) << t;
    // The text is not trimmed here, so " current" fails; a caller has to trim first, as the
    // resolver does for " ACTIVE " in the table further down.
    for (const char* t : {"cycles", "currently", " current", ""})
        EXPECT_FALSE(is_active_cycle_word(t)) << t;
}

TEST(ResolveHelpers, PageVariablesAndInfo) {
    EXPECT_EQ(page_variables({{"pid", "p"}}, ""), (json{{"pid", "p"}}));
    EXPECT_EQ(page_variables({{"pid", "p"}}, "c1"), (json{{"after", "c1"}, {"pid", "p"}}));
    EXPECT_EQ(page_variables(json::object(), "c"), (json{{"after", "c"}}));
    // Under "b" the names are right but the types are wrong, a string "true" and a number 5, so
    // both must read as if they were absent.
    const auto answer = json::parse(
        R"({"a":{"pageInfo":{"hasNextPage":true,"endCursor":"c"}},"b":{"pageInfo":{"hasNextPage":"true","endCursor":5}}})");
    EXPECT_EQ(page_info_at(answer, "/a/pageInfo"), (PageInfo{true, "c"}));
    EXPECT_EQ(page_info_at(answer, "/b/pageInfo"), (PageInfo{false, ""}));
    EXPECT_EQ(page_info_at(answer, "/none"), (PageInfo{false, ""}));
    // An object where the array should be yields no issues and no error.
    EXPECT_EQ(issues_at(json::parse(R"({"n":{"x":1}})"), "/n"), std::vector<LinearIssue>{});
    EXPECT_EQ(parse_project_node(json::parse(R"({"id":"p","name":3,"url":"u"})")),
              (LinearProject{"p", "", "u"}));
}

class ResolveTest : public ::testing::Test, public kivo_test::FakeLinear {};

struct FormCase {
    std::string target;
    std::vector<json> answers;  // the `data` of each answer, in order
    TargetKind kind;
    // For a target found by name the label keeps the typed text, such as "mobile", while
    // project_name holds the tracker's spelling, "Mobile". For a project found by URL or id both
    // are the tracker's name.
    std::string label;
    std::string project_name;
    std::vector<std::string> issues;
    std::vector<json> requests;  // the expected bodies
};

// Each row queues the answers one target needs, resolves it, and then compares the requests as
// well as the result, so a form that took the wrong route or asked once too often fails even when
// its issues look right.
TEST_F(ResolveTest, EachFormAsksTheTrackerItsOwnWay) {
    // The id here differs from the ids in the targets, which shows that the listing asks with the
    // id the tracker returned and not with the one taken from the URL.
    const json project = {{"project", {{"id", "tracker-id"}, {"name", "Roadmap"}, {"url", "u"}}}};
    const std::string uuid = "0f3a9c12-abcd-4e5f-8a9b-0123456789ab";
    // Identifiers are upper-cased for the request, and of two issue URLs the first wins. A project
    // URL gives the part after its last dash, so "my-project-0f3a9c" asks for "0f3a9c"; with no
    // dash, or nothing after it, the whole part is used, as in "roadmap" and "roadmap-". In a name
    // search the exact match "Mobile" beats "Mobile Web" listed before it, and "cycles" takes its
    // single candidate though the names differ. An id with a misplaced dash falls through to the
    // name search.
    const FormCase cases[] = {
        {"  [ABC-12 title](https://linear.app/team/issue/abc-12/fix-the-thing)  ",
         {issue_data("ABC-12")},
         TargetKind::Issue,
         "ABC-12",
         "",
         {"ABC-12"},
         {body(issue_query(), {{"id", "ABC-12"}})}},
        {"please look at https://linear.app/acme/issue/xy-3/title?x=1#c and "
         "http://linear.app/a/issue/ZZ-1",
         {issue_data("XY-3")},
         TargetKind::Issue,
         "XY-3",
         "",
         {"XY-3"},
         {body(issue_query(), {{"id", "XY-3"}})}},
        {"\u00a0abc-12\u3000",
         {issue_data("ABC-12")},
         TargetKind::Issue,
         "abc-12",
         "",
         {"ABC-12"},
         {body(issue_query(), {{"id", "ABC-12"}})}},
        {"https://linear.app/acme/project/my-project-0f3a9c/overview",
         {project, project_page({"P-1", "P-2"})},
         TargetKind::Project,
         "Roadmap",
         "Roadmap",
         {"P-1", "P-2"},
         {body(kProjectQuery, {{"id", "0f3a9c"}}),
          body(kProjectIssuesQuery, {{"pid", "tracker-id"}})}},
        {"https://linear.app/acme/project/roadmap?tab=issues",
         {project, project_page({})},
         TargetKind::Project,
         "Roadmap",
         "Roadmap",
         {},
         {body(kProjectQuery, {{"id", "roadmap"}}),
          body(kProjectIssuesQuery, {{"pid", "tracker-id"}})}},
        {"https://linear.app/acme/project/roadmap-#x",
         {project, project_page({})},
         TargetKind::Project,
         "Roadmap",
         "Roadmap",
         {},
         {body(kProjectQuery, {{"id", "roadmap-"}}),
          body(kProjectIssuesQuery, {{"pid", "tracker-id"}})}},
        {uuid,
         {project, project_page({"P-9"})},
         TargetKind::Project,
         "Roadmap",
         "Roadmap",
         {"P-9"},
         {body(kProjectQuery, {{"id", uuid}}), body(kProjectIssuesQuery, {{"pid", "tracker-id"}})}},
        {" ACTIVE ",
         {cycle_data({"C-1"})},
         TargetKind::Cycle,
         "ACTIVE",
         "",
         {"C-1"},
         {body(kCycleQuery)}},
        {"mobile",
         {search_data({{"a", "Mobile Web"}, {"b", "Mobile"}}), project_page({"M-1"})},
         TargetKind::Project,
         "mobile",
         "Mobile",
         {"M-1"},
         {body(kSearchQuery, {{"q", "mobile"}}), body(kProjectIssuesQuery, {{"pid", "b"}})}},
        {"cycles",
         {search_data({{"c", "Cycles 2025"}}), project_page({})},
         TargetKind::Project,
         "cycles",
         "Cycles 2025",
         {},
         {body(kSearchQuery, {{"q", "cycles"}}), body(kProjectIssuesQuery, {{"pid", "c"}})}},
        {"0f3a9c12-abcd-4e5f-8a9b0-123456789ab",
         {search_data({})},
         TargetKind::Unrecognized,
         "0f3a9c12-abcd-4e5f-8a9b0-123456789ab",
         "",
         {},
         {body(kSearchQuery, {{"q", "0f3a9c12-abcd-4e5f-8a9b0-123456789ab"}})}},
        {"nothing",
         {json{{"projects", nullptr}}},
         TargetKind::Unrecognized,
         "nothing",
         "",
         {},
         {body(kSearchQuery, {{"q", "nothing"}})}},
    };
    for (const auto& c : cases) {
        // The fake keeps the requests of all rows, so this count marks where the current row's
        // begin.
        const size_t before = fake.request_count();
        for (const auto& answer : c.answers) push_data(answer);
        auto resolved = resolve_goal_target(client, c.target);
        // Stops the whole test on an error, because the checks below read the value.
        ASSERT_TRUE(resolved.has_value()) << c.target << ": " << resolved.error().to_string();
        EXPECT_EQ(resolved->kind, c.kind) << c.target;
        EXPECT_EQ(resolved->label, c.label) << c.target;
        EXPECT_EQ(resolved->project_name, c.project_name) << c.target;
        EXPECT_EQ(identifiers(*resolved), c.issues) << c.target;
        const auto sent = bodies();
        EXPECT_EQ(std::vector<json>(sent.begin() + static_cast<ptrdiff_t>(before), sent.end()),
                  c.requests)
            << c.target;
    }
}

TEST_F(ResolveTest, FailuresPassThroughUnchanged) {
    const std::string uuid = "0f3a9c12-abcd-4e5f-8a9b-0123456789ab";
    // The message names "ABC-7" for the typed "abc-7", since the upper-cased identifier is the one
    // that was asked for.
    push_data({{"issue", nullptr}});
    EXPECT_EQ(resolve_goal_target(client, "abc-7").error().to_string(), "linear: not found: ABC-7");
    push_data({{"project", nullptr}});
    EXPECT_EQ(resolve_goal_target(client, uuid).error().to_string(),
              "linear: not found: project " + uuid);
    // Only a search that finds nothing is unrecognized; a refused one is an error.
    fake.push(FakeReply::json("", 401));
    EXPECT_EQ(resolve_goal_target(client, "Mobile").error(),
              LinearError(LinearError::Unauthorized{}));
    // None of the three candidates is named exactly "mob", so the search is ambiguous. The names
    // are listed quoted and escaped, which keeps the line break in the second one from splitting
    // the message, and the node without a name appears as "".
    push_data({{"projects",
                {{"nodes", {{{"name", "Mobile \"A\""}}, {{"name", "Mob\nile"}}, {{"id", "x"}}}}}}});
    EXPECT_EQ(resolve_goal_target(client, "mob").error().to_string(),
              "linear: ambiguous target mob matches [\"Mobile \\\"A\\\"\", \"Mob\\nile\", \"\"] — "
              "уточните точное имя или URL");
    // Nothing is queued for the blank targets: they must fail before a request is made, including
    // the one made of Unicode spaces.
    const size_t before = fake.request_count();
    for (const char* blank : {"", " \t\n", "\u00a0\u2003"}) {
        EXPECT_EQ(resolve_goal_target(client, blank).error(),
                  LinearError(LinearError::Other{"empty target"}));
    }
    EXPECT_EQ(fake.request_count(), before);
}

TEST_F(ResolveTest, PagesFollowTheCursorUntilNoNextPage) {
    push_data(project_page({"A-1", "A-2"}, true, "c1"));
    push_data(project_page({"A-3"}, true, ""));  // a next page without a cursor ends the listing
    auto issues = fetch_project_issues(client, "p1");
    ASSERT_TRUE(issues.has_value()) << issues.error().to_string();
    ASSERT_EQ(issues->size(), 3u);
    EXPECT_EQ((*issues)[2].identifier, "A-3");
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    // The first page is asked for without "after", not with an empty one.
    EXPECT_EQ(sent[0]["variables"], (json{{"pid", "p1"}}));
    // Looks at the raw text, where "after" precedes "pid" because nlohmann::json writes object
    // keys in sorted order.
    EXPECT_EQ(fake.requests()[1].body.find(R"("variables":{"after":"c1","pid":"p1"})") !=
                  std::string::npos,
              true);

    // The second page has a cursor but no next page, so "z" must not be followed; the last request
    // is still the one with "k".
    push_data({{"issues",
                {{"nodes", nodes_of({"C-1"})},
                 {"pageInfo", {{"hasNextPage", true}, {"endCursor", "k"}}}}}});
    push_data({{"issues",
                {{"nodes", nodes_of({"C-2"})},
                 {"pageInfo", {{"hasNextPage", false}, {"endCursor", "z"}}}}}});
    auto cycle = fetch_active_cycle_issues(client);
    ASSERT_TRUE(cycle.has_value());
    EXPECT_EQ(cycle->size(), 2u);
    EXPECT_EQ(bodies().back(), body(kCycleQuery, {{"after", "k"}}));
}

// The tracker stores what people paste; one issue's text that is not UTF-8 must not cost the
// listing of every other issue.
TEST_F(ResolveTest, AnIssueTextThatIsNotUtf8IsRepairedAndTheOthersStillCome) {
    // Each bad byte becomes one U+FFFD and its neighbours stay. 0xE9 opens a three-byte sequence
    // but a space follows, 0xFF cannot occur in UTF-8, and 0xC3 lacks its second byte, so the "("
    // after it must survive.
    fake.push(FakeReply::json(
        "{\"data\":{\"project\":{\"issues\":{\"nodes\":["
        "{\"identifier\":\"A-1\",\"title\":\"first\"},"
        "{\"identifier\":\"A-2\",\"title\":\"caf\xE9 \xFF\",\"description\":\"\xC3(ok\"},"
        "{\"identifier\":\"A-3\",\"title\":\"third\"}],"
        "\"pageInfo\":{\"hasNextPage\":false,\"endCursor\":\"\"}}}}}"));
    auto issues = fetch_project_issues(client, "p1");
    ASSERT_TRUE(issues.has_value()) << issues.error().to_string();
    ASSERT_EQ(issues->size(), 3u);
    EXPECT_EQ((*issues)[0].title, "first");
    EXPECT_EQ((*issues)[1].identifier, "A-2");
    EXPECT_EQ((*issues)[1].title, "caf\uFFFD \uFFFD");
    EXPECT_EQ((*issues)[1].description, "\uFFFD(ok");
    EXPECT_EQ((*issues)[2].title, "third");
}

// An issue without an identifier cannot be planned, worked or moved: the listing fails with
// the tracker's error naming the node, on whichever page it comes.
TEST_F(ResolveTest, AnIssueNodeWithoutAnIdentifierFailsTheListingNamingIt) {
    // The bad node is the third issue overall but second on its page, and the error says nodes/1:
    // the index counts from zero within the page. The good issues already read, A-1 and A-2, are
    // not returned.
    push_data(project_page({"A-1"}, true, "c1"));
    json page = project_page({"A-2"});
    page["project"]["issues"]["nodes"].push_back({{"id", "uuid-3"}, {"title", "no name"}});
    push_data(page);
    EXPECT_EQ(fetch_project_issues(client, "p1").error().to_string(),
              R"(linear: issue node /project/issues/nodes/1 (id "uuid-3") has no identifier)");
    // A null identifier counts as missing, and as this node has no id either, the message gives
    // just its position.
    push_data({{"issues", {{"nodes", json::array({{{"identifier", nullptr}}})}}}});
    EXPECT_EQ(fetch_active_cycle_issues(client).error().to_string(),
              "linear: issue node /issues/nodes/0 has no identifier");
}

TEST_F(ResolveTest, AProjectVanishingBetweenPagesFailsTheListing) {
    push_data(project_page({"A-1"}, true, "c1"));
    // A null project on a later page is an error, not the end of the listing; otherwise a cut-off
    // list would pass for a complete one.
    push_data({{"project", nullptr}});
    EXPECT_EQ(fetch_project_issues(client, "p1").error(),
              LinearError(LinearError::NotFound{"project p1"}));
    // A failed request drops what was collected.
    push_data(project_page({"A-1"}, true, "c1"));
    fake.push(FakeReply::json("", 401));
    EXPECT_EQ(fetch_project_issues(client, "p1").error(), LinearError(LinearError::Unauthorized{}));
}

TEST_F(ResolveTest, EndlessListingsStop) {
    // The same cursor handed out again.
    push_data(project_page({"A-1"}, true, "c1"));
    push_data(project_page({"A-2"}, true, "c2"));
    // c1 returns after c2, so comparing with the previous cursor alone would miss it; the listing
    // has to remember the earlier ones. It stops after the third answer, without asking for c1
    // again.
    push_data(project_page({"A-3"}, true, "c1"));
    auto repeated = fetch_project_issues(client, "p1");
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().to_string(), "linear: issue listing repeats the end cursor c1");
    EXPECT_EQ(fake.request_count(), 3u);

    // Fresh cursors forever: the page cap ends it.
    std::atomic<int> page{0};
    fake.set_handler([&](const kivo_test::RecordedRequest&) {
        // Gives c0, c1, c2 and so on, so the check for repeated cursors cannot end this listing.
        // The pages hold no issues, which does not end it either.
        const std::string cursor = "c" + std::to_string(page++);
        return FakeReply::json(
            json{{"data",
                  {{"issues",
                    {{"nodes", json::array()},
                     {"pageInfo", {{"hasNextPage", true}, {"endCursor", cursor}}}}}}}}
                .dump());
    });
    auto endless = fetch_active_cycle_issues(client);
    ASSERT_FALSE(endless.has_value());
    EXPECT_EQ(endless.error().to_string(), "linear: issue listing has more than 200 pages");
    // The 200th answer still promises a next page, and the listing fails there without sending a
    // 201st request.
    EXPECT_EQ(page.load(), 200);
}

}  // namespace
}  // namespace kivo_core::linear
