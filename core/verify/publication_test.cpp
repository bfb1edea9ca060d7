/*
 * Drives publish_verify_verdict against a scripted tracker and checks what it leaves behind: the
 * returned verdict, the journal, the rate-limited flag, the recorded cause and the states its
 * mutations asked for. A full exchange takes three requests in a fixed order: the issue's present
 * state, the team's states, then the mutation. A table covers the outcomes of the state change,
 * and two further tests cover an Error verdict and a stop before or during the move.
 */
#include "core/verify/publication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process_group.h"
#include "tests/support/verify_board_rig.h"

namespace kivo_core::verify {
namespace {

using json = nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;

// Answers the first request, the read of the issue's present state. That state decides whether the
// move is skipped: from Ready to Release a PASS is a skip, while a FAIL still moves the issue.
json issue_in(const std::string& name, const std::string& type) {
    return {
        {"issue",
         {{"id", "uuid-1"}, {"identifier", "ENG-1"}, {"state", {{"name", name}, {"type", type}}}}}};
}

// Answers the second request, which turns a state's name into the id the mutation needs. A state
// left out of the list gives the "not found" failure, and then no mutation is sent.
json team_states(std::vector<std::pair<std::string, std::string>> states) {
    json nodes = json::array();
    for (const auto& [id, name] : states) nodes.push_back({{"id", id}, {"name", name}});
    json d;
    d["issue"]["id"] = "uuid-1";
    d["issue"]["team"]["states"]["nodes"] = std::move(nodes);
    return d;
}

const json kStates = team_states({{"s-prog", "In Progress"}, {"s-rtr", "Ready to Release"}});
const json kUpdated = {{"issueUpdate", {{"success", true}}}};

// Spelled out again because publication.cpp keeps its texts in an unnamed namespace; a change of
// wording there has to be made here too.
constexpr const char* kPass = "Детерминированная проверка пройдена";
constexpr const char* kFail = "Детерминированная проверка не прошла";

// Scripts the tracker's answers in order: a JSON object is a 200 data answer, "429" a rate
// limit, "401" an authorisation failure.
void script(kivo_test::FakeLinear& linear, const std::vector<json>& answers) {
    for (const json& a : answers) {
        if (a == "429") {
            linear.fake.push(kivo_test::FakeReply::json("", 429));
        } else if (a == "401") {
            linear.fake.push(kivo_test::FakeReply::json("", 401));
        } else {
            linear.push_data(a);
        }
    }
}

// Each case starts from a flag and a cause left by an earlier attempt, so an expected false or
// none proves that this attempt cleared them, not that they were never set.
TEST(PublishVerifyVerdict, EveryOutcomeOfTheStateChangeGivesItsRowFlagAndVerdict) {
    const json limited = "429";
    struct Case {
        std::string name;
        VerifyVerdict verdict;
        std::optional<std::string> board_text;
        std::vector<json> answers;
        VerifyVerdict published;
        std::string row;
        std::optional<bool> flag;  // the rate-limited flag after the attempt; none: false
        // The state every mutation asked for; none: no mutation was sent.
        std::optional<std::string> state_id;
        // Why the publication failed, as the scheduler tells the operator; none: it did not.
        std::optional<std::string> failure{};
        // The refusal of the key the run ends on; none: the tracker took the key.
        std::optional<std::string> refusal{};
    };
    // The number of answers follows how far the exchange gets: one for a skip or a refused read,
    // two for a missing state, three for a completed move. A limited request gets 429 four times.
    // In the PASS case that is the first read, so four answers; in the FAIL case it is the
    // mutation, so two reads plus four. A row is the kind and the reason joined by '|'.
    const std::vector<Case> cases = {
        {"pass moves the issue",
         VerifyVerdict::Pass,
         std::nullopt,
         {issue_in("In Review", "started"), kStates, kUpdated},
         VerifyVerdict::Pass,
         std::string("verify-pass|") + kPass,
         std::nullopt,
         "s-rtr"},
        {"pass never downgrades",
         VerifyVerdict::Pass,
         std::nullopt,
         {issue_in("Ready to Release", "started")},
         VerifyVerdict::Pass,
         std::string("verify-pass|уже Ready to Release — без понижения; ") + kPass,
         std::nullopt,
         std::nullopt},
        {"fail carries the board's text",
         VerifyVerdict::Fail,
         "`sh -c exit 1` exit 1: boom",
         {issue_in("Ready to Release", "started"), kStates, kUpdated},
         VerifyVerdict::Fail,
         "verify-fail|`sh -c exit 1` exit 1: boom",
         std::nullopt,
         "s-prog"},
        {"fail without a text",
         VerifyVerdict::Fail,
         std::nullopt,
         {issue_in("Todo", "unstarted"), kStates, kUpdated},
         VerifyVerdict::Fail,
         std::string("verify-fail|") + kFail,
         std::nullopt,
         "s-prog"},
        {"fail on a closed issue",
         VerifyVerdict::Fail,
         "boom",
         {issue_in("Done", "completed")},
         VerifyVerdict::Fail,
         "verify-fail|уже Done — без понижения; boom",
         std::nullopt,
         std::nullopt},
        {"pass, read fails",
         VerifyVerdict::Pass,
         std::nullopt,
         {"401"},
         VerifyVerdict::Error,
         "verify-error|PASS, но чтение статуса упало (no-downgrade guard): linear: unauthorized",
         false,
         std::nullopt,
         "статус задачи в Linear не прочитан: linear: unauthorized",
         "ENG-1: linear: unauthorized"},
        {"fail, read fails",
         VerifyVerdict::Fail,
         "boom",
         {"401"},
         VerifyVerdict::Error,
         "verify-error|FAIL (boom), но чтение статуса упало (no-downgrade guard): linear: "
         "unauthorized",
         false,
         std::nullopt,
         "статус задачи в Linear не прочитан: linear: unauthorized",
         "ENG-1: linear: unauthorized"},
        {"pass, the key refused at the move",
         VerifyVerdict::Pass,
         std::nullopt,
         {issue_in("Todo", "unstarted"), kStates, "401"},
         VerifyVerdict::Error,
         "verify-error|PASS, но set_state(Ready to Release) упал: linear: unauthorized",
         false,
         "s-rtr",
         "статус в Linear не сменён на \"Ready to Release\": linear: unauthorized",
         "ENG-1: linear: unauthorized"},
        {"pass, no such state",
         VerifyVerdict::Pass,
         std::nullopt,
         {issue_in("Todo", "unstarted"), team_states({{"s-prog", "In Progress"}})},
         VerifyVerdict::Error,
         "verify-error|PASS, но set_state(Ready to Release) упал: linear: not found: state Ready "
         "to Release",
         false,
         std::nullopt,
         "статус в Linear не сменён на \"Ready to Release\": linear: not found: state Ready to "
         "Release"},
        {"fail, no In Progress",
         VerifyVerdict::Fail,
         std::nullopt,
         {issue_in("Todo", "unstarted"), team_states({{"s-rtr", "Ready to Release"}})},
         VerifyVerdict::Error,
         std::string("verify-error|FAIL (") + kFail +
             "), но set_state(In Progress) упал: linear: not found: state In Progress",
         false,
         std::nullopt,
         "статус в Linear не сменён на \"In Progress\": linear: not found: state In Progress"},
        {"pass, rate limited",
         VerifyVerdict::Pass,
         std::nullopt,
         {limited, limited, limited, limited},
         VerifyVerdict::Error,
         "verify-linear-rate-limit|PASS доказан, но статус не опубликован: часовой лимит Linear "
         "исчерпан; гейт исправен, ждём окно",
         true,
         std::nullopt,
         "статус в Linear не сменён на \"Ready to Release\": часовой лимит Linear исчерпан"},
        // The suite failed all the same: the FAIL stands, only its state change is missing.
        {"fail, rate limited on the write",
         VerifyVerdict::Fail,
         "boom",
         {issue_in("Todo", "unstarted"), kStates, limited, limited, limited, limited},
         VerifyVerdict::Fail,
         "verify-linear-rate-limit|FAIL (boom), но статус не опубликован: часовой лимит Linear "
         "исчерпан на записи; гейт исправен, ждём окно",
         false,
         "s-prog"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::VerifyBoardRig rig;
        if (c.board_text) scheduler::record_verify_verdict_text(rig.board, "ENG-1", *c.board_text);
        script(rig.linear, c.answers);
        // An earlier attempt was held back by the rate limit: this attempt tells afresh.
        scheduler::record_verify_rate_limited(rig.board, "ENG-1", true);
        scheduler::record_publish_failure(rig.board, "ENG-1", "an earlier attempt's cause");

        EXPECT_EQ(publish_verify_verdict(rig.board, "ENG-1", "app", c.verdict), c.published);
        EXPECT_THAT(rig.journal(), ElementsAre(c.row));
        // Reads back the flag set to true above. Only a PASS held back by the limit may leave it
        // true; a FAIL held back expects false.
        EXPECT_EQ(scheduler::pass_published(rig.board, "ENG-1"), c.flag.value_or(false));
        // The rate-limited FAIL expects no cause here although its state change was not made: the
        // verdict stands, so publish_verify_verdict records none.
        EXPECT_EQ(scheduler::publish_failure(rig.board, "ENG-1"), c.failure);
        EXPECT_EQ(scheduler::key_refusal(rig.board), c.refusal);
        std::vector<std::string> asked;  // the states the mutations asked for
        for (const json& body : rig.linear.bodies()) {
            if (body["query"].get<std::string>().starts_with("mutation")) {
                EXPECT_EQ(body["variables"]["id"], "uuid-1");
                asked.push_back(body["variables"]["sid"].get<std::string>());
            }
        }
        if (c.state_id) {
            // Each also holds for an empty list, so an entry is required first. A limited mutation
            // may be sent more than once, and every repeat must ask for the same state.
            ASSERT_THAT(asked, testing::Not(IsEmpty()));
            EXPECT_THAT(asked, testing::Each(*c.state_id));
        } else {
            EXPECT_THAT(asked, IsEmpty());
        }
    }
}

// Both attempts run on one rig, so the empty journal at the end speaks for the Error as well as
// for the stopped PASS.
TEST(PublishVerifyVerdict, AnErrorOrAStopPublishesAndWritesNothing) {
    kivo_test::VerifyBoardRig rig;
    scheduler::record_verify_rate_limited(rig.board, "ENG-1", true);
    scheduler::record_publish_failure(rig.board, "ENG-1", "an earlier attempt's cause");
    EXPECT_EQ(publish_verify_verdict(rig.board, "ENG-1", "app", VerifyVerdict::Error),
              VerifyVerdict::Error);
    // An Error returns before the state change is tried, so not even the read of the issue goes
    // out.
    EXPECT_EQ(rig.linear.fake.request_count(), 0u);
    // A check that broke is no tracker failure: the earlier cause is gone.
    EXPECT_EQ(scheduler::publish_failure(rig.board, "ENG-1"), std::nullopt);

    // A stop while the tracker is being asked: the PASS stays unpublished and unjournalled.
    std::stop_source stop;
    // With the budget paused for 30 s a request would have to wait. The stop is already requested
    // when the call begins, so the call must give up that wait.
    rig.linear.budget->pause_for(std::chrono::seconds{30});
    stop.request_stop();
    EXPECT_EQ(
        publish_verify_verdict(rig.board, "ENG-1", "app", VerifyVerdict::Pass, stop.get_token()),
        VerifyVerdict::Error);
    EXPECT_THAT(rig.journal(), IsEmpty());
    // Each attempt clears a flag an earlier rate-limited one left.
    EXPECT_EQ(scheduler::pass_published(rig.board, "ENG-1"), false);
}

// A stop that comes while the move is on its way: the tracker's answer is awaited, and the move
// it made is journalled and told as without the stop, so that nobody moves the issue again.
TEST(PublishVerifyVerdict, AStopDuringTheMoveKeepsWhatTheTrackerDid) {
    kivo_test::VerifyBoardRig rig;
    // Only the two reads are scripted; the third request, the mutation, is left to the handler
    // below.
    script(rig.linear, {issue_in("Todo", "unstarted"), kStates});
    // A shared_future can be copied into the handler, which a plain future cannot, and it can be
    // waited on more than once.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    rig.linear.fake.set_handler([released](const kivo_test::RecordedRequest&) {
        released.wait();
        return kivo_test::FakeReply::json(json{{"data", kUpdated}}.dump());
    });
    std::stop_source stop;
    // The publication blocks on the held reply, so it runs on a thread of its own and leaves this
    // one free to request the stop.
    auto published = std::async(std::launch::async, [&] {
        return publish_verify_verdict(rig.board, "ENG-1", "app", VerifyVerdict::Pass,
                                      stop.get_token());
    });
    // The third request must have arrived before the stop. A stop that came sooner would keep the
    // mutation from being sent, and the result would be Error.
    ASSERT_TRUE(kivo_test::eventually([&] { return rig.linear.fake.request_count() == 3; }));
    stop.request_stop();
    // Released only after the stop, so the Updated outcome comes back with the stop already
    // requested and `moved` has to carry the call past its early return.
    release.set_value();
    EXPECT_EQ(published.get(), VerifyVerdict::Pass);
    EXPECT_THAT(rig.journal(), ElementsAre(std::string("verify-pass|") + kPass));
    EXPECT_EQ(rig.linear.fake.request_count(), 3u);
}

}  // namespace
}  // namespace kivo_core::verify
