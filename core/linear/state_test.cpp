/*
 * Drives the state functions through a fake tracker: a test queues the replies in the order the
 * requests will ask for them, makes the call, then compares the outcome and often the requests
 * sent. The request log, cache, budget and clock belong to the fixture and carry over between
 * calls of one test, so counts are taken relative to a `before` and the steps cannot be freely
 * reordered. The last test checks the pure rules and needs no tracker.
 */
#include "core/linear/state.h"

#include <gtest/gtest.h>

#include "core/linear/resolve_cache.h"
#include "tests/support/fake_linear.h"

namespace kivo_core::linear {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using kivo_test::FakeReply;
using O = SetStateOutcome;

// A second copy of the query under test, compared with what is sent. The literals are split at
// other places, but the joined text must be equal to the last space.
const std::string kStatesQuery =
    "query($id: String!) {\n  issue(id: $id) { id team { states(first: 50) { nodes { id name } } "
    "} }\n}";
const std::string kMutation =
    "mutation($id: String!, $sid: String!) {\n  issueUpdate(id: $id, input: { stateId: $sid }) { "
    "success }\n}";

// The answer to the first read. Name and type are set apart because the guard looks at both, and
// the id differs from the identifier so that a test can see which of them a request carries.
json issue_in(const std::string& name, const std::string& type) {
    return {
        {"issue",
         {{"id", "uuid-1"}, {"identifier", "ABC-1"}, {"state", {{"name", name}, {"type", type}}}}}};
}

// The answer to the states query; `nodes` is taken as given, so a test can pass malformed entries.
json team_states(json nodes) {
    json d;
    d["issue"]["id"] = "uuid-1";
    d["issue"]["team"]["states"]["nodes"] = std::move(nodes);
    return d;
}

// Each id is distinct, so the `sid` sent shows which entry the lookup picked.
const json kStates = json::array({{{"id", "s-todo"}, {"name", "Todo"}},
                                  {{"id", "s-prog"}, {"name", "In Progress"}},
                                  {{"id", "s-rtr"}, {"name", "Ready to Release"}}});

json success(bool ok) {
    json d;
    d["issueUpdate"]["success"] = ok;
    return d;
}

class SetStateTest : public ::testing::Test, public kivo_test::FakeLinear {
protected:
    // Leaves one resolution in the cache, to see whether a change empties it.
    void fill_cache() {
        // The reply is used up by the call below, which leaves the queue empty for the test but
        // adds one request to the log.
        push_data({{"issue", {{"identifier", "ABC-9"}}}});
        ASSERT_TRUE(resolve_issue_cached(client, "ABC-9").has_value());
        // Also shows that nothing was left from before: in a loop, the previous change must have
        // emptied the cache.
        ASSERT_EQ(cache->size(), 1u);
    }
};

TEST_F(SetStateTest, GuardKeepsReleasedAndClosedIssues) {
    struct Case {
        const char* current;
        const char* type;
        const char* target;
        O expected;
    };
    // The second row keeps a "Released" issue although its type is open, and the fourth keeps
    // "Ready to Release" because its type is closed. The last two have ordinary names and are held
    // by their type alone.
    const Case cases[] = {
        {"Released", "completed", "Ready to Release", {O::Skipped{"Released"}}},
        {"Released", "started", "In Progress", {O::Skipped{"Released"}}},
        {"Ready to Release", "started", "Ready to Release", {O::Skipped{"Ready to Release"}}},
        {"Ready to Release", "completed", "In Progress", {O::Skipped{"Ready to Release"}}},
        {"Canceled", "canceled", "In Progress", {O::Skipped{"Canceled"}}},
        {"Done", "completed", "Ready to Release", {O::Skipped{"Done"}}},
    };
    for (const auto& c : cases) {
        const size_t before = fake.request_count();
        push_data(issue_in(c.current, c.type));
        EXPECT_EQ(set_state(client, "ABC-1", c.target), c.expected)
            << c.current << " -> " << c.target;
        // One request, the read of the issue: a skipped change neither looks up the state nor
        // writes.
        EXPECT_EQ(fake.request_count(), before + 1) << c.current;
    }
}

TEST_F(SetStateTest, ChangesTheStateAndEmptiesTheResolveCache) {
    const std::pair<const char*, const char*> cases[] = {
        {"Ready to Release", "In Progress"},  // a failed check takes an open release back to work
        {"In Progress", "In Progress"},       // asking for the current state still writes
        {"Todo", "Ready to Release"},
    };
    for (const auto& [current, target] : cases) {
        fill_cache();
        // Counted after fill_cache, whose own request would otherwise shift the indexes below by
        // one.
        const size_t before = fake.request_count();
        // Three replies for three requests, in this order: the issue, the team's states, the
        // mutation.
        push_data(issue_in(current, "started"));
        push_data(team_states(kStates));
        push_data(success(true));
        EXPECT_EQ(set_state(client, "ABC-1", target), O{O::Updated{}}) << current;
        const auto sent = bodies();
        // An ASSERT, because the checks below index into the requests.
        ASSERT_EQ(sent.size(), before + 3);
        // The first request goes by the identifier, and so does the states query; the mutation
        // uses "uuid-1" from the answer.
        EXPECT_EQ(sent[before]["variables"], (json{{"id", "ABC-1"}}));
        EXPECT_EQ(sent[before + 1],
                  (json{{"query", kStatesQuery}, {"variables", {{"id", "ABC-1"}}}}));
        const std::string sid = std::string(target) == "In Progress" ? "s-prog" : "s-rtr";
        const json mutation{{"query", kMutation}, {"variables", {{"id", "uuid-1"}, {"sid", sid}}}};
        // Compares the body as text, not as parsed JSON; nlohmann::json keeps object keys sorted,
        // so dump() gives one fixed text.
        EXPECT_EQ(fake.requests()[before + 2].body, mutation.dump());
        EXPECT_EQ(cache->size(), 0u) << current;
    }
    // Every request of a state change may use the reserve that background calls leave.
    budget->observe_remaining(400);
    push_data(issue_in("Todo", "unstarted"));
    push_data(team_states(kStates));
    push_data(success(true));
    EXPECT_EQ(set_state(client, "ABC-1", "In Progress"), O{O::Updated{}});
    // None of the three requests was made to wait, even with the remaining count reported as 400.
    EXPECT_TRUE(slept.empty());
}

// Each case passes the guard and fails later, at the lookup or at the mutation. The cache is
// filled once, so its one entry has to survive all six.
TEST_F(SetStateTest, WriteFailuresKeepTheCache) {
    fill_cache();
    // Two entries with the right name, one with a number as its id and one with no id; neither can
    // be used.
    const json nameless_id =
        json::array({{{"id", 7}, {"name", "In Progress"}}, {{"name", "In Progress"}}});
    json missing_team;
    missing_team["issue"]["id"] = "uuid-1";
    // The replies that follow the read of the issue, and the expected text. One reply means the
    // lookup fails; two mean the mutation is reached and not confirmed, the last time because
    // "true" is a string.
    const std::pair<std::vector<json>, std::string> cases[] = {
        {{team_states(json::array({{{"id", "s"}, {"name", "in progress"}}}))},
         "linear: not found: state In Progress"},
        {{team_states(nameless_id)}, "linear: not found: state In Progress"},
        {{missing_team}, "linear: not found: state In Progress"},
        {{json{{"issue", nullptr}}}, "linear: not found: ABC-1"},
        {{team_states(kStates), success(false)},
         "linear: issueUpdate uuid-1: linear reported not successful"},
        {{team_states(kStates), json{{"issueUpdate", {{"success", "true"}}}}},
         "linear: issueUpdate uuid-1: linear reported not successful"},
    };
    for (const auto& [answers, text] : cases) {
        push_data(issue_in("Todo", "unstarted"));
        for (const auto& a : answers) push_data(a);
        // `key_refused` stays false in each case. An issue that vanishes after the first read is a
        // write failure too, because the guard has already passed.
        EXPECT_EQ(set_state(client, "ABC-1", "In Progress"), O{O::WriteFailed{text}}) << text;
    }
    EXPECT_EQ(cache->size(), 1u);
}

TEST_F(SetStateTest, ReadFailuresAndRateLimitsAreWordedForTheOperator) {
    // A refused key is told apart: no later change can go through either.
    fake.push(FakeReply::json("", 401));
    EXPECT_EQ(set_state(client, "ABC-1", "In Progress"),
              (O{O::ReadFailed{"linear: unauthorized", true}}));
    // Here the key is refused at the third request, so the same error comes back as WriteFailed.
    push_data(issue_in("Todo", "unstarted"));
    push_data(team_states(kStates));
    fake.push(FakeReply::json("", 401));
    EXPECT_EQ(set_state(client, "ABC-1", "In Progress"),
              (O{O::WriteFailed{"linear: unauthorized", true}}));
    push_data({{"issue", nullptr}});
    EXPECT_EQ(set_state(client, "ABC-1", "In Progress"),
              O{O::ReadFailed{"linear: not found: ABC-1"}});

    // The budget is paused past the foreground wait limit: the read is refused with the wait.
    budget->pause_for(1500400ms);
    const size_t before = fake.request_count();
    // 1500.4 s are cut to 1500 in the text.
    EXPECT_EQ(set_state(client, "ABC-1", "In Progress"),
              O{O::RateLimited{"часовой лимит Linear, окно ещё 1500 с"}});
    // Refused before sending: the request count has not moved.
    EXPECT_EQ(fake.request_count(), before);
    // One second more than the text says, because the pause lasts 0.4 s beyond 1500.
    clock.advance(1501s);

    // Rate limited on the states query: once with the tracker's hint, then without any hint.
    push_data(issue_in("Todo", "unstarted"));
    // The states query gets this reply, so the text is the one for writes although no mutation was
    // sent.
    fake.push({.status = 429,
               .headers = {{"Retry-After", "3600"}},
               .body = "",
               .delay = {},
               .drop = FakeReply::Drop::None});
    EXPECT_EQ(set_state(client, "ABC-1", "In Progress"),
              O{O::RateLimited{"часовой лимит Linear на записи, окно ещё 3480 с"}});
    // Moves past the hinted hour, so that the next case starts without that wait.
    clock.advance(3600s);
    push_data(issue_in("Todo", "unstarted"));
    // Four replies for one request, none with a hint. They must all be used up here, or the next
    // case would begin with a leftover.
    for (int i = 0; i < 4; ++i) {
        fake.push(FakeReply::json(R"({"errors":[{"extensions":{"code":"RATELIMITED"}}]})"));
    }
    EXPECT_EQ(set_state(client, "ABC-1", "In Progress"),
              O{O::RateLimited{"часовой лимит Linear исчерпан на записи"}});
    clock.advance(60s);
    push_data(issue_in("Todo", "unstarted"));
    push_data(team_states(kStates));
    // This time the limit meets the mutation, is marked by "type" instead of "code", and comes
    // first with status 400.
    fake.push(FakeReply::json(R"({"errors":[{"extensions":{"type":"RateLimited"}}]})", 400));
    for (int i = 0; i < 3; ++i)
        fake.push(FakeReply::json(R"({"errors":[{"extensions":{"type":"RateLimited"}}]})"));
    EXPECT_EQ(set_state(client, "ABC-1", "In Progress"),
              O{O::RateLimited{"часовой лимит Linear исчерпан на записи"}});
    clock.advance(60s);
    // With no issue reply queued, the very first read meets the limit, so the text lacks the words
    // about the write.
    for (int i = 0; i < 4; ++i) fake.push(FakeReply::json("", 429));
    EXPECT_EQ(set_state(client, "ABC-1", "In Progress"),
              O{O::RateLimited{"часовой лимит Linear исчерпан"}});
}

// The goal's pre-flight asks the team's workflow for the states it moves issues to, with the
// same query a state change looks its state up with; only an answer that lists the team's
// states can say one is missing.
TEST_F(SetStateTest, MissingTeamStatesAreNamedOnlyFromAnAnswerThatListsThem) {
    // The order matters: missing names must come back in the order they were asked for.
    const std::string_view wanted[] = {kWorkState, kReleaseState};
    json missing_team;
    missing_team["issue"]["id"] = "uuid-1";
    struct Case {
        json answer;
        // The error is held as text, so that a result and a failure can be compared in one step.
        std::expected<std::vector<std::string>, std::string> want;
    };
    // The second row has a similar name that must not count, and an entry with the number 5 as its
    // name that must be passed over. The fourth has no list, which gives an error and not two
    // missing names.
    const Case cases[] = {
        {team_states(kStates), std::vector<std::string>{}},
        {team_states(json::array({{{"id", "s-prog"}, {"name", "In Progress"}},
                                  {{"id", "s-r"}, {"name", "Ready For Release"}},
                                  {{"name", 5}}})),
         std::vector<std::string>{"Ready to Release"}},
        {team_states(json::array({{{"id", "s"}, {"name", "in progress"}}})),
         std::vector<std::string>{"In Progress", "Ready to Release"}},
        {missing_team,
         std::unexpected("linear: issue ABC-1: the answer lists no workflow states of its team")},
        {json{{"issue", nullptr}}, std::unexpected("linear: not found: ABC-1")},
    };
    for (const auto& c : cases) {
        const size_t before = fake.request_count();
        push_data(c.answer);
        auto got = missing_team_states(client, "ABC-1", wanted);
        const std::expected<std::vector<std::string>, std::string> shown =
            got ? std::expected<std::vector<std::string>, std::string>(*got)
                : std::unexpected(got.error().to_string());
        EXPECT_EQ(shown, c.want) << c.answer.dump();
        ASSERT_EQ(bodies().size(), before + 1);
        // The same body as the second request of a state change.
        EXPECT_EQ(bodies()[before],
                  (json{{"query", kStatesQuery}, {"variables", {{"id", "ABC-1"}}}}));
    }
    fake.push(FakeReply::json("", 401));
    EXPECT_EQ(missing_team_states(client, "ABC-1", wanted).error().to_string(),
              "linear: unauthorized");
}

TEST(StateRules, ReleaseStatesAndBlockersSummary) {
    for (const char* s : {"Released", "Ready to Release"})
        EXPECT_TRUE(ready_to_release_state(s)) << s;
    // Near misses: other case, a trailing space, an empty name, and a closed state that is not a
    // release.
    for (const char* s : {"released", "Ready to release", "Ready to Release ", "", "Done"}) {
        EXPECT_FALSE(ready_to_release_state(s)) << s;
    }
    LinearIssue a2;
    a2.identifier = "ABC-2";
    a2.blocked_by = {"ABC-9", "ABC-10"};
    LinearIssue a1;
    a1.identifier = "ABC-1";
    LinearIssue b;
    b.identifier = "AB";
    // "AB" is a prefix of "ABC" and so sorts first, though it is given second.
    b.blocked_by = {"ABC", "AB"};
    EXPECT_EQ(format_blockers_summary({a2, a1}), "ABC-1<-[];ABC-2<-[ABC-10,ABC-9]");
    EXPECT_EQ(format_blockers_summary({a1, a2}), format_blockers_summary({a2, a1}));
    // The lines part at the third character, where "<" sorts before "C", so "AB" leads.
    EXPECT_EQ(format_blockers_summary({a1, b}), "AB<-[AB,ABC];ABC-1<-[]");
    EXPECT_EQ(format_blockers_summary({}), "");
}

}  // namespace
}  // namespace kivo_core::linear
