/*
 * Runs status polls against a fake tracker and checks both the requests it recorded and the result
 * handed back. Tests queue replies in the order the code will ask for them; once the queue is used
 * up, the handler answers whatever else comes. Because replies are matched by position alone, an
 * extra or missing request shifts the later ones and shows up in the result. Grouping and the
 * state predicates are called directly, without a tracker.
 */
#include "core/scheduler/issue_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_linear.h"
#include "tests/support/log_capture.h"

namespace kivo_core::scheduler {
namespace {

using json = nlohmann::json;
using kivo_test::FakeReply;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;
using States = std::map<std::string, IssueState>;

// Written out in full instead of reusing kIssueStatusQuery, so that an unintended change to the
// query text fails the test.
const std::string kQuery =
    "query($team: String!, $numbers: [Float!]) {\n  issues(first: 100, filter: { team: { key: { "
    "eq: $team } }, number: { in: $numbers } }) {\n    nodes { identifier state { name type } }\n "
    " }\n}";

json node(const std::string& identifier, const std::string& name, const std::string& type) {
    return {{"identifier", identifier}, {"state", {{"name", name}, {"type", type}}}};
}

// A single read wraps the same node shape under "issue", where a batch answer lists nodes under
// "issues".
json issue_answer(const std::string& identifier, const std::string& name, const std::string& type) {
    return {{"issue", node(identifier, name, type)}};
}

class StatusPollTest : public testing::Test, public kivo_test::FakeLinear {
  protected:
    StatusPollTest() : kivo_test::FakeLinear(0, /*budget_on=*/false) {}

    // Every batch answers with no nodes.
    void answer_empty() {
        // A handler rather than queued replies, since the number of batches differs from call to
        // call.
        fake.set_handler([](const kivo_test::RecordedRequest&) {
            return FakeReply::json(R"({"data":{"issues":{"nodes":[]}}})");
        });
    }

    // The variables of every request, as sent.
    std::vector<std::string> sent_variables() const {
        std::vector<std::string> out;
        for (const auto& r : fake.requests()) {
            const auto at = r.body.find("\"variables\":");
            // Cuts the raw text instead of parsing it, so that 1.0 and 1 stay distinguishable. 12
            // is the length of `"variables":`. The cut runs to the end of the body, which is why
            // the expected texts close with two braces.
            out.push_back(at == std::string::npos ? "" : r.body.substr(at + 12));
        }
        return out;
    }
};

TEST_F(StatusPollTest, AsksOneBatchPerTeamAndRunOfFiftyWithTheExactQuery) {
    answer_empty();
    // ABC-2 comes after XYZ-7 in the input but still joins ABC-1 in the first request, because
    // grouping is done before anything is sent.
    poll_issue_statuses(client, {"ABC-1", "XYZ-7", "ABC-2"});
    EXPECT_THAT(sent_variables(), ElementsAre(R"({"numbers":[1.0,2.0],"team":"ABC"}})",
                                              R"({"numbers":[7.0],"team":"XYZ"}})"));
    for (const json& body : bodies()) EXPECT_EQ(body.at("query"), kQuery);

    std::vector<std::string> many;
    for (int i = 1; i <= 120; ++i) many.push_back("ABC-" + std::to_string(i));
    // The first poll has already left two requests in the record; counting from here keeps them
    // out of the sizes.
    const std::size_t before = fake.request_count();
    poll_issue_statuses(client, many);
    std::vector<std::size_t> sizes;
    for (std::size_t i = before; i < fake.request_count(); ++i) {
        sizes.push_back(bodies()[i].at("variables").at("numbers").size());
    }
    EXPECT_THAT(sizes, ElementsAre(50u, 50u, 20u));
    // The third run starts at index 100, which holds ABC-101, so no number is skipped or sent
    // twice at the border.
    EXPECT_EQ(bodies().back().at("variables").at("numbers").front(), 101.0);
}

// Mixes accepted and refused forms. "-5" has no team, "ABC--1" leaves "-1" and "ABC- 1" leaves a
// number with a space in front, so all three are dropped. Outer spaces and tabs are trimmed, which
// lets " XYZ-3\t" through.
TEST(GroupIssueNumbers, LeavesOutWhatIsNotATeamAndANumber) {
    const std::vector<std::string> identifiers = {
        "-5",       "ABC-",           "ABC-x",          "ABC-99999999999", "ABC-+5", " XYZ-3\t",
        "ABC-5",    "ABC-4294967295", "ABC-4294967296", "ABC-1-2",         "ABC--1", "ABC- 1",
        "abc-0007", "XYZ-3"};
    const auto groups = group_issue_numbers(identifiers);
    using Group = std::pair<std::string, std::vector<std::uint32_t>>;
    // The two fives come from "ABC-+5" and "ABC-5": repeats stay. 4294967295 is the largest number
    // that fits. "abc" forms a group of its own because team keys are compared with case, and 0007
    // reads as 7.
    EXPECT_THAT(groups, ElementsAre(Group{"ABC", {5, 5, 4294967295u}}, Group{"XYZ", {3, 3}},
                                    Group{"abc", {7}}));
}

TEST_F(StatusPollTest, KeepsOnlyNodesWithAnIdentifierAndBothStateTexts) {
    // Three teams make three batches, so three replies are queued: this one for ABC, the next two
    // for XYZ and QQ. Of its six nodes only the first and the last have all three texts; the
    // others each lack one, have a number as identifier or are no object.
    push_data(
        {{"issues",
          {{"nodes", json::array({node("ABC-1", "In Progress", "started"),
                                  {{"identifier", "ABC-2"}},
                                  {{"identifier", "ABC-3"}, {"state", {{"name", "Done"}}}},
                                  {{"identifier", 4}, {"state", {{"name", "A"}, {"type", "b"}}}},
                                  "not an object",
                                  node("ABC-5", "Done", "completed")})}}}});
    push_data({{"issues", {{"nodes", {{"identifier", "XYZ-1"}}}}}});  // nodes not an array
    push_data(json::object());                                        // no issues at all

    auto poll = poll_issue_statuses(client, {"ABC-1", "XYZ-1", "QQ-1"});

    ASSERT_TRUE(std::holds_alternative<States>(poll));
    // ABC-5 was never asked for and is still in the result: the poll keeps what the tracker
    // returns and does not compare it with the input.
    EXPECT_EQ(std::get<States>(poll),
              (States{{"ABC-1", {"In Progress", "started"}}, {"ABC-5", {"Done", "completed"}}}));
    // One request per team shows that an answer without usable nodes counts as a success and
    // starts no single reads.
    EXPECT_EQ(fake.request_count(), 3u);
}

TEST_F(StatusPollTest, ARateLimitedBatchStopsThePollWithTheRetryTime) {
    // The first team gets a good answer and the second is refused, so the test also shows that
    // states already found are not returned beside the rate limit.
    push_data({{"issues", {{"nodes", json::array({node("ABC-1", "Todo", "unstarted")})}}}});
    fake.set_handler([](const kivo_test::RecordedRequest&) {
        return FakeReply{.status = 429,
                         .headers = {{"Retry-After", "30"}},
                         .body = "",
                         .delay = {},
                         .drop = FakeReply::Drop::None};
    });
    kivo_test::LogCapture log;

    auto poll = poll_issue_statuses(client, {"ABC-1", "XYZ-1", "QQ-1"});

    ASSERT_TRUE(std::holds_alternative<StatusPollRateLimited>(poll));
    EXPECT_EQ(std::get<StatusPollRateLimited>(poll).retry_after, std::chrono::seconds(30));
    // The third team is never asked, and there is no single-issue fallback.
    for (const json& body : bodies()) EXPECT_NE(body.at("variables").at("team"), "QQ");
    // A rate limit is passed on silently; the warning belongs to the fallback alone.
    EXPECT_THAT(log.lines_with("батч статусов"), IsEmpty());
}

TEST_F(StatusPollTest, AFailedBatchFallsBackToSingleReadsOnce) {
    // The 401 answers the batch for ABC and ends the batch stage, so XYZ-7 is never asked for in a
    // batch. The three replies after it serve the single reads. ABC-x takes none of them; if it
    // were sent, it would use up ABC-2's reply and shift the rest.
    fake.push(FakeReply::json("{}", 401));
    push_data(issue_answer("ABC-1", "In Review", "started"));
    push_data({{"issue", nullptr}});  // the tracker does not know ABC-2
    push_data(issue_answer("XYZ-7", "Released", "completed"));
    kivo_test::LogCapture log;

    auto poll = poll_issue_statuses(client, {"ABC-1", "ABC-x", "ABC-2", "XYZ-7"});

    ASSERT_TRUE(std::holds_alternative<States>(poll));
    // ABC-2 is absent from the map, yet the other two are kept: an unknown issue is no failure of
    // the fallback.
    EXPECT_EQ(std::get<States>(poll),
              (States{{"ABC-1", {"In Review", "started"}}, {"XYZ-7", {"Released", "completed"}}}));
    // One batch, then every well-formed identifier in order: a malformed one is never sent.
    ASSERT_EQ(fake.request_count(), 4u);
    // A single read sends an "id", and at() throws when the key is missing, so a second batch in
    // this place would fail the test too.
    EXPECT_EQ(bodies()[1].at("variables").at("id"), "ABC-1");
    EXPECT_EQ(bodies()[2].at("variables").at("id"), "ABC-2");
    EXPECT_EQ(bodies()[3].at("variables").at("id"), "XYZ-7");
    const auto warnings = log.lines_with("батч статусов не удался — опрос поштучно");
    ASSERT_THAT(warnings, SizeIs(1));
    EXPECT_THAT(warnings[0], HasSubstr("WARN"));
    EXPECT_THAT(warnings[0], HasSubstr("kivo_core::orchestrator::scheduler::issue_source"));
    EXPECT_THAT(warnings[0], HasSubstr("e=\"linear: unauthorized\""));
}

TEST_F(StatusPollTest, OneFailedSingleReadLeavesThePollWithoutStatuses) {
    fake.push(FakeReply::json("{}", 401));
    push_data(issue_answer("ABC-1", "In Review", "started"));
    // With the two queued replies spent, every later request has its connection dropped, which
    // makes the read of ABC-2 fail.
    fake.set_handler([](const kivo_test::RecordedRequest&) { return FakeReply::dropped(); });

    auto poll = poll_issue_statuses(client, {"ABC-1", "ABC-2", "ABC-3"});

    ASSERT_TRUE(std::holds_alternative<States>(poll));
    // ABC-1 was read successfully, but its state is given up with the rest: the fallback returns a
    // full result or nothing.
    EXPECT_THAT(std::get<States>(poll), IsEmpty());
    // ABC-3 is never read: the failure of ABC-2 (four tries) abandoned the fallback. The first
    // try went over the connection ABC-1's answer left open; the HTTP client sends a request
    // again on a new connection when a kept one closes without a byte of answer.
    ASSERT_EQ(fake.request_count(), 1u + 1u + 1u + 4u);
    // Request 0 is the batch and request 1 reads ABC-1, so 2 to 6 must all be for ABC-2.
    for (size_t i = 2; i < fake.request_count(); ++i) {
        EXPECT_EQ(bodies()[i].at("variables").at("id"), "ABC-2") << i;
    }
}

// Walks through the three outcomes of a probe in turn: an issue, a null issue in a successful
// answer, and an HTTP error.
TEST_F(StatusPollTest, ASingleReadKeepsOnlyTheState) {
    push_data(issue_answer("ABC-1", "In Progress", "started"));
    EXPECT_EQ(issue_source_fetch(client, "ABC-1"),
              (IssueStatusProbe{IssueStatusProbe::Found{{"In Progress", "started"}}}));
    push_data({{"issue", nullptr}});
    EXPECT_EQ(issue_source_fetch(client, "ABC-2"),
              (IssueStatusProbe{IssueStatusProbe::NotFound{}}));
    // One reply is enough, since a 401 is not tried again, unlike a dropped connection.
    fake.push(FakeReply::json("{}", 401));
    EXPECT_EQ(issue_source_fetch(client, "ABC-3"),
              (IssueStatusProbe{IssueStatusProbe::Failed{"linear: unauthorized"}}));
    EXPECT_EQ(bodies().back().at("variables").at("id"), "ABC-3");
}

// The comparison is exact, so an empty type and "Completed" with a capital both count as open.
TEST(StatePredicates, OpenIdentifiersDropOnlyTheClosedTypes) {
    EXPECT_THAT(open_identifiers({{"A1", "started"},
                                  {"B1", "completed"},
                                  {"C1", "canceled"},
                                  {"D1", ""},
                                  {"E1", "Completed"}}),
                ElementsAre("A1", "D1", "E1"));
    EXPECT_THAT(open_identifiers({}), IsEmpty());
}

TEST(StatePredicates, CompletedUnrecordedNeedsExactlyCompletedAndNoEntry) {
    const std::map<std::string, int> recorded = {{"A-1", 1}};
    linear::LinearIssue issue;
    issue.identifier = "A-2";
    issue.state_type = "completed";
    EXPECT_TRUE(is_completed_unrecorded(recorded, issue));
    // Only the key matters; the value stored under it plays no part.
    issue.identifier = "A-1";
    EXPECT_FALSE(is_completed_unrecorded(recorded, issue));
    // Back to the unrecorded identifier, so that in the loop the state type alone decides.
    issue.identifier = "A-2";
    for (const char* type : {"canceled", "Completed", "started", ""}) {
        issue.state_type = type;
        EXPECT_FALSE(is_completed_unrecorded(recorded, issue)) << type;
    }
}

TEST(StatePredicates, FindReleasedInTakesTheFirstReleasedIssueOfTheSet) {
    auto issue = [](std::string identifier, std::string state) {
        linear::LinearIssue i;
        i.identifier = std::move(identifier);
        i.state_name = std::move(state);
        // Reads i.identifier because the parameter has been moved from by now. The title gives the
        // issues a further field to differ in, so the comparison below covers more than the
        // identifier and state.
        i.title = "title of " + i.identifier;
        return i;
    };
    const std::vector<linear::LinearIssue> issues = {
        issue("A-1", "Ready to Release"), issue("A-2", "Released"), issue("A-3", "released"),
        issue("A-4", "Released"), issue("A-5", "Released")};
    // A-1 and A-3 are in the set but their state names are not exactly "Released"; A-2 is released
    // but not in the set. A-4, at index 3, is the first to pass both tests, ahead of A-5.
    EXPECT_EQ(find_released_in(issues, {"A-1", "A-3", "A-5", "A-4"}), issues[3]);
    EXPECT_EQ(find_released_in(issues, {"A-1", "A-3"}), std::nullopt);
    EXPECT_EQ(find_released_in(issues, {}), std::nullopt);
}

}  // namespace
}  // namespace kivo_core::scheduler
