/*
 * Checks how issues are read, first from JSON parsed in place and then through fetch_issue against
 * a fake tracker. The parsing tests compare whole LinearIssue values, so a stray member fails them
 * too. The FetchIssueTest cases queue an answer, make the call, and look at the result, the error
 * text or the number of requests sent.
 */
#include "core/linear/issue.h"

#include <gtest/gtest.h>

#include "tests/support/fake_linear.h"

namespace kivo_core::linear {
namespace {

using json = nlohmann::json;
using kivo_test::FakeReply;

TEST(LinearIssue, ReadsEveryMember) {
    // Good entries are mixed with ones that must be cut or dropped: the priority loses its
    // fraction, the second initiative is ignored, and a relation counts only with the exact type
    // "blocks" and an identifier. Labels are the exception, as the two without a name stay in the
    // list.
    const auto node = json::parse(R"({
      "id": "uuid-1", "identifier": "ABC-1", "title": "Title", "description": "Desc",
      "url": "https://linear.app/t/issue/ABC-1/title", "priority": 2.7,
      "state": {"name": "In Progress", "type": "started"},
      "labels": {"nodes": [{"name": "Backend"}, {}, {"name": null}]},
      "projectMilestone": {"name": "M1"},
      "project": {"id": "p1", "name": "Mobile", "initiatives": {"nodes": [{"name": "I1"}, {"name": "I2"}]}},
      "relations": {"nodes": [
        {"type": "blocks", "relatedIssue": {"identifier": "ABC-2"}},
        {"type": "related", "relatedIssue": {"identifier": "ABC-3"}},
        {"type": "Blocks", "relatedIssue": {"identifier": "ABC-4"}},
        {"type": "blocks", "relatedIssue": null}]},
      "inverseRelations": {"nodes": [
        {"type": "blocks", "issue": {"identifier": "ABC-5", "state": {"type": "started"}}},
        {"type": "duplicate", "issue": {"identifier": "ABC-7", "state": {"type": "started"}}},
        {"type": "blocks", "issue": {"identifier": "ABC-6"}},
        {"type": "blocks", "issue": {"identifier": ""}}]}
    })");
    // ABC-6 came without a state, so it is kept as a blocker with an empty state type. The
    // duplicate ABC-7 and the blocker with an empty identifier appear in neither list.
    const LinearIssue expected{.id = "uuid-1",
                               .identifier = "ABC-1",
                               .title = "Title",
                               .description = "Desc",
                               .url = "https://linear.app/t/issue/ABC-1/title",
                               .state_name = "In Progress",
                               .state_type = "started",
                               .milestone = "M1",
                               .priority = 2,
                               .project_id = "p1",
                               .project_name = "Mobile",
                               .initiative = "I1",
                               .labels = {"Backend", "", ""},
                               .blocks = {"ABC-2"},
                               .blocked_by = {"ABC-5", "ABC-6"},
                               .blockers = {{"ABC-5", "started"}, {"ABC-6", ""}}};
    EXPECT_EQ(parse_linear_issue(node), expected);
}

TEST(LinearIssue, WrongTypesGiveEmptyMembers) {
    // Covers roots that are not objects, members of the wrong type, lists that are objects or hold
    // non-objects, and an empty initiative list whose first entry is looked up all the same.
    for (const char* text : {
             "null",
             "[1,2]",
             "\"x\"",
             R"({"id":1,"identifier":null,"title":[],"state":"open","labels":{"nodes":{"name":"x"}},
                 "project":null,"projectMilestone":[],"priority":"2","relations":{"nodes":[1,"x",null]},
                 "inverseRelations":[{"type":"blocks"}]})",
             R"({"project":{"id":"p","initiatives":{"nodes":[]}},"priority":null})",
         }) {
        LinearIssue issue = parse_linear_issue(json::parse(text));
        // Only the last input has a valid member, the project id "p". Clearing it lets every input
        // be compared with a default issue.
        issue.project_id.clear();
        EXPECT_EQ(issue, LinearIssue{}) << text;
    }
    // Fractions are cut toward zero, so -2.7 gives -2 and not -3. 18446744073709551615 is 2^64 -
    // 1, which fits an unsigned JSON number but not int64_t, and is held at the maximum. A boolean
    // is no number and gives 0.
    const std::pair<const char*, int64_t> priorities[] = {
        {"2", 2},
        {"2.7", 2},
        {"-2.7", -2},
        {"0.5", 0},
        {"1e300", INT64_MAX},
        {"-1e300", INT64_MIN},
        {"18446744073709551615", INT64_MAX},
        {"true", 0},
    };
    for (const auto& [value, expected] : priorities) {
        EXPECT_EQ(
            parse_linear_issue(json::parse(std::string(R"({"priority":)") + value + "}")).priority,
            expected)
            << value;
    }
}

TEST(LinearIssue, QueryTextIsExact) {
    // Any edit to the selection, even to its blanks, has to be repeated in this length and in the
    // text below.
    EXPECT_EQ(kIssueFields.size(), 355u);
    EXPECT_EQ(issue_query(),
              "query($id: String!) { issue(id: $id) {\n  id identifier title description url "
              "priority\n  state { name type }\n  labels(first: 25) { nodes { name } }\n  "
              "projectMilestone { name }\n  project { id name initiatives(first: 1) { nodes { "
              "name } } }\n  relations(first: 25) { nodes { type relatedIssue { identifier } } }\n"
              "  inverseRelations(first: 25) { nodes { type issue { identifier state { type } } } "
              "}\n} }");
}

TEST(LinearIssue, ClosedStateTypes) {
    for (const char* t : {"completed", "canceled"}) EXPECT_TRUE(is_closed_state_type(t)) << t;
    // Near misses in case, spelling and blanks: the state type is compared as it stands, without
    // trimming or folding.
    for (const char* t : {"Completed", "cancelled", "started", "", " completed"}) {
        EXPECT_FALSE(is_closed_state_type(t)) << t;
    }
}

// Adds nothing of its own: the client, the fake server, push_data and bodies used below come from
// FakeLinear.
class FetchIssueTest : public ::testing::Test, public kivo_test::FakeLinear {};

TEST_F(FetchIssueTest, AsksForTheIdAsGivenAndReadsTheNode) {
    // The answer spells the identifier differently from the request, so the checks show that the
    // result takes the tracker's spelling while the query variable keeps the caller's.
    push_data({{"issue", {{"identifier", "ABC-12"}, {"state", {{"name", "Todo"}}}}}});
    auto issue = fetch_issue(client, "abc-12", true);
    ASSERT_TRUE(issue.has_value()) << issue.error().to_string();
    EXPECT_EQ(issue->identifier, "ABC-12");
    EXPECT_EQ(issue->state_name, "Todo");
    EXPECT_EQ(bodies().back(), (json{{"query", issue_query()}, {"variables", {{"id", "abc-12"}}}}));
}

TEST_F(FetchIssueTest, MissingIssueIsNotFoundWithTheIdAsPassed) {
    // A null issue, an absent one, null data and no data at all are treated alike, as an issue
    // that does not exist.
    for (const char* body :
         {R"({"data":{"issue":null}})", R"({"data":{}})", R"({"data":null})", "{}"}) {
        fake.push(FakeReply::json(body));
        // The trailing blank is deliberate: it must survive into the error text, which shows that
        // the id is not trimmed.
        auto issue = fetch_issue(client, "abc-99 ", false);
        ASSERT_FALSE(issue.has_value()) << body;
        EXPECT_EQ(issue.error().to_string(), "linear: not found: abc-99 ") << body;
    }
    // A refused request keeps its own error and is not mistaken for a missing issue.
    fake.push(FakeReply::json("", 401));
    EXPECT_EQ(fetch_issue(client, "ABC-1", false).error(),
              LinearError(LinearError::Unauthorized{}));
}

// A node without an identifier is no issue the system can name: the tracker's error, which
// names the node by its place in the answer and its id.
TEST_F(FetchIssueTest, ANodeWithoutAnIdentifierIsTheTrackersErrorNamingIt) {
    // The identifier is in turn absent, null, empty, a number and an array. The id appears in the
    // text only when it is not empty, and its line break is shown as a backslash and an n, which
    // the raw string spells out.
    const std::pair<json, std::string> cases[] = {
        {{{"id", "u9"}, {"title", "t"}},
         R"(linear: issue node /issue (id "u9") has no identifier)"},
        {{{"id", "u9"}, {"identifier", nullptr}},
         R"(linear: issue node /issue (id "u9") has no identifier)"},
        {{{"id", "u\n9"}, {"identifier", ""}},
         R"(linear: issue node /issue (id "u\n9") has no identifier)"},
        {{{"identifier", 12}}, "linear: issue node /issue has no identifier"},
        {{{"id", ""}, {"identifier", json::array({"ABC-1"})}},
         "linear: issue node /issue has no identifier"},
    };
    for (const auto& [node, text] : cases) {
        push_data({{"issue", node}});
        auto issue = fetch_issue(client, "ABC-1", true);
        ASSERT_FALSE(issue.has_value()) << node.dump();
        EXPECT_EQ(issue.error().to_string(), text);
        EXPECT_FALSE(issue.error().is_retryable());
    }
    // One request for each case: a bad node is not asked for again.
    EXPECT_EQ(fake.request_count(), std::size(cases));
}

TEST_F(FetchIssueTest, StateLookupGivesTheNameOrNothing) {
    const auto lookup = fetch_issue_task(client);
    push_data({{"issue", {{"identifier", "ABC-1"}, {"state", {{"name", "Released"}}}}}});
    // The empty braces make a stop token with no source behind it, so this lookup cannot be
    // cancelled.
    EXPECT_EQ(lookup("ABC-1", {}), "Released");
    fake.push(FakeReply::json("", 401));
    EXPECT_EQ(lookup("ABC-1", {}), std::nullopt);
    push_data({{"issue", nullptr}});
    EXPECT_EQ(lookup("ABC-404", {}), std::nullopt);
    // The tracker asks for an hour's pause here; the lookup must return at once with nothing
    // instead of waiting it out.
    fake.push({.status = 429,
               .headers = {{"Retry-After", "3600"}},
               .body = "",
               .delay = {},
               .drop = FakeReply::Drop::None});
    EXPECT_EQ(lookup("ABC-1", {}), std::nullopt);
    // Four lookups and four requests, so neither the 401 nor the 429 led to a second try.
    EXPECT_EQ(fake.request_count(), 4u);
}

}  // namespace
}  // namespace kivo_core::linear
