/*
 * Runs the label lookup against a fake tracker: each case queues a reply, asks the source for an
 * issue and compares the names or the whole error. The first test covers a source without a client
 * and needs no fake.
 */
#include "daemon/api/issue_labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_linear.h"

namespace kivo_daemon {
namespace {

using json = nlohmann::json;
using kivo_test::FakeReply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(IssueLabels, WithoutClientTheTrackerIsUnavailable) {
    IssueLabelsSource source(std::nullopt);
    EXPECT_EQ(source.fetch_labels("ABC-1").error(),
              IssueLabelsError{.text = "linear недоступен (нет токена)"});
}

class IssueLabelsTest : public ::testing::Test, public kivo_test::FakeLinear {
protected:
    // `client` comes from the fake's base class, which is constructed before this member, so it is
    // ready to be passed here.
    IssueLabelsSource source{client};
};

TEST_F(IssueLabelsTest, SendsTheLabelsQueryAndKeepsStringNamesInOrder) {
    // Seven nodes go in and three names come out: the missing name, the number, the bare string
    // and the null are skipped, while the empty name is kept.
    push_data(json::parse(R"({"issue":{"id":"u1","labels":{"nodes":[
        {"id":"l1","name":"Backend"},{"id":"l2"},{"id":"l3","name":7},"x",null,
        {"id":"l4","name":"Ускорение"},{"id":"l5","name":""}]}}})"));
    auto labels = source.fetch_labels("abc-1");
    ASSERT_TRUE(labels.has_value()) << labels.error().text;
    EXPECT_THAT(*labels, ElementsAre("Backend", "Ускорение", ""));
    EXPECT_EQ(bodies().back(),
              (json{{"query",
                     "query($id: String!) { issue(id: $id) { id labels(first: 50) { nodes { id "
                     "name } } } }"},
                    {"variables", {{"id", "abc-1"}}}}));
}

TEST_F(IssueLabelsTest, OddShapesGiveNoLabels) {
    // The last case is an issue that is neither null nor an object: it passes the missing-issue
    // check, and the lookup of the nodes then finds nothing.
    for (const char* data : {R"({"issue":{"id":"u1"}})", R"({"issue":{"labels":null}})",
                             R"({"issue":{"labels":{"nodes":{"name":"x"}}}})",
                             R"({"issue":{"labels":[{"name":"x"}]}})", R"({"issue":7})"}) {
        push_data(json::parse(data));
        auto labels = source.fetch_labels("ABC-1");
        ASSERT_TRUE(labels.has_value()) << data << ": " << labels.error().text;
        EXPECT_THAT(*labels, IsEmpty()) << data;
    }
}

TEST_F(IssueLabelsTest, UnknownIssueAndRequestErrorsNameTheIssue) {
    // The id shows up twice in the text: once from the prefix the lookup adds, once from the
    // NotFound error it builds itself.
    for (const char* body : {R"({"data":{"issue":null}})", R"({"data":{}})", R"({"data":null})"}) {
        fake.push(FakeReply::json(body));
        EXPECT_EQ(source.fetch_labels("ABC-404").error(),
                  (IssueLabelsError{.text = "linear issue ABC-404: linear: not found: ABC-404",
                                    .unknown_issue = true}))
            << body;
    }
    // Here the part after the prefix is the tracker's own message, so the id is named only once.
    fake.push(FakeReply::json(R"({"data":null,"errors":[{"message":"Entity not found: Issue"}]})"));
    EXPECT_EQ(source.fetch_labels("ABC-405").error(),
              (IssueLabelsError{
                  .text = "linear issue ABC-405: linear: not found: Entity not found: Issue",
                  .unknown_issue = true}));
    fake.push(FakeReply::json("", 401));
    // The comparison covers the flag as well: `unknown_issue` keeps its default of false, since a
    // refused key says nothing about the issue.
    EXPECT_EQ(source.fetch_labels("ABC-1").error(),
              IssueLabelsError{.text = "linear issue ABC-1: " +
                                       kivo_core::linear::LinearError(
                                           kivo_core::linear::LinearError::Unauthorized{})
                                           .to_string()});
}

}  // namespace
}  // namespace kivo_daemon
