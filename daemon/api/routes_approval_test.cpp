/*
 * Sends approve and continue requests to the goal API and checks what each leaves behind: the
 * reply, the run's approval watch, the ops queued for the orchestrator, the hibernated rows and
 * the journal. A test first builds state with start_run, hibernate and publish_pending, then sends
 * the request and reads the results. Questions come from the published snapshot while sleeping
 * sessions come from the store, so one session can show up in both, and the tests fix which of the
 * two wins. Reading ops with drain empties the queue, so a later drain shows just what came after
 * it.
 */
#include "daemon/api/routes_approval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/db_probe.h"
#include "tests/support/goal_api.h"

namespace kivo_daemon::routes {
namespace {

namespace orch = kivo_core::orchestrator;
using kivo_core::store::PendingRequest;
using kivo_test::query_int;
using kivo_test::query_text;
using testing::ElementsAre;

// Adds state builders and readers to the shared goal fixture. The readers look at the slot, the
// store and the database themselves, so a test can catch a reply that says one thing while
// something else was stored.
class ApprovalApi : public kivo_test::GoalApi {
  protected:
    // The orchestrator publishes these requests as pending.
    void publish_pending(std::vector<PendingRequest> pending) {
        // Each call starts from a fresh snapshot, so the requests of an earlier call are not
        // carried over; pass everything a test needs at once.
        orch::OrchestratorSnapshot snapshot;
        snapshot.pending = std::move(pending);
        snapshots_->send(std::make_shared<const orch::OrchestratorSnapshot>(std::move(snapshot)));
    }

    // The issue is what follows the first colon of the key: "g-1:A-2" gives "A-2". A key without a
    // colon becomes the issue as a whole, since npos + 1 wraps to 0. The run id is passed
    // separately and not compared with the key, so keep the two in step.
    void hibernate(const std::string& run_id, const std::string& key) {
        kivo_core::store::HibernatedSession session{
            .run_id = run_id,
            .key = key,
            .repo = "app",
            .issue = key.substr(key.find(':') + 1),
            .action = "подписать договор",
            .verification = "договор в папке",
            .spec = {.key = key,
                     .dir = "/r",
                     .prompt = "go",
                     .permission_prompt_tool = "stdio",
                     .mcp_config = std::nullopt,
                     .permission_mode = std::nullopt,
                     .effort = std::nullopt,
                     .model = std::nullopt,
                     .fallback_model = std::nullopt,
                     .resume_session_id = std::nullopt,
                     .extra_args = {}},
            .task = {},
            .state = "hibernated",
            .blocked_at = 10};
        // A fatal assertion needs a void function and leaves just this helper: the test body goes
        // on after a failure here.
        ASSERT_TRUE(control_->run_store()->hibernate_session(session));
    }

    // The value of the run's approval watch, as its runner reads it.
    bool approved(const std::string& run_id) {
        // Needs a run that has a handle, so call it after start_run. A new subscription is taken
        // for each read, so the runner's own one is not touched.
        return slot().with_lock(
            [&](GoalSlotState& s) { return s.handles.at(run_id).approval.subscribe().get(); });
    }

    // Finds the row by key alone, which is enough because the test keys carry their run id.
    std::string hibernated_state(const std::string& key) {
        return query_text(*db_, "SELECT state FROM hibernated_sessions WHERE key = '" + key + "'");
    }

    // The run's ledger rows of `decision` as "request_id|decision|why|auto|repo|issue".
    std::vector<std::string> journal(const std::string& run_id) {
        // Asks for both decisions, so a test that expects a single row also shows that the other
        // action wrote none.
        auto rows = control_->run_store()->actions_by_decision({"plan-approved", "continue"});
        EXPECT_TRUE(rows);
        std::vector<std::string> out;
        // A failed read is recorded by the EXPECT above and then handled as an empty list, so the
        // error is not dereferenced.
        for (const auto& r : rows.value_or(std::vector<kivo_core::store::ActionRecord>{})) {
            if (r.run_id != run_id) continue;
            // Empty repo and issue still leave their separators, which is why the expected rows of
            // run-wide acts end in "operator||".
            out.push_back(r.request_id + "|" + r.decision + "|" + r.why + "|" + r.auto_ + "|" +
                          r.repo + "|" + r.issue);
        }
        return out;
    }
};

// Pass an empty issue or an empty verification to get a request that continue must leave alone.
// The prompt is fixed because the expected answer uses it as a key.
PendingRequest question(std::string request_id, std::string session_key, std::string issue,
                        std::string verification) {
    return {.request_id = std::move(request_id),
            .session_key = std::move(session_key),
            .issue = std::move(issue),
            .prompt = "Подпиши договор?",
            .verification = std::move(verification)};
}

// A run id the daemon does not know is told apart from a run that is not live: 404 naming the
// run that is active, so that a mistyped id does not read as "no goal is running".
TEST_F(ApprovalApi, BothActionsAreRefusedWhileDisarmedOrForARunThatIsNotLive) {
    // No run has been started yet, so the reply carries a null active_run.
    for (const char* action : {"approve", "continue"}) {
        SCOPED_TRACE(action);
        auto unknown = send("POST", fmt::format("/goals/nobody/{}", action));
        EXPECT_EQ(unknown.status, 404u);
        EXPECT_EQ(unknown.body,
                  R"({"active_run":null,"error":"прогон nobody не найден — активной цели нет"})");
    }
    start_run("g-1", "ENG-1");
    for (const char* action : {"approve", "continue"}) {
        SCOPED_TRACE(action);
        // The id ends in the letter l, not the digit 1: a near miss of the live g-1, which must be
        // refused without touching that run.
        auto unknown = send("POST", fmt::format("/goals/g-l/{}", action));
        EXPECT_EQ(unknown.status, 404u);
        EXPECT_EQ(unknown.body,
                  R"({"active_run":"g-1","error":"прогон g-l не найден — активный прогон: g-1"})");
    }
    EXPECT_FALSE(approved("g-1"));
    // g-1 is still live at this point, so the refusals below come from the disarm and not from an
    // unknown run.
    control_->tables().disarm_in_memory();
    for (const char* action : {"approve", "continue"}) {
        SCOPED_TRACE(action);
        auto disarmed = send("POST", fmt::format("/goals/g-1/{}", action));
        EXPECT_EQ(disarmed.status, 409u);
        EXPECT_EQ(disarmed.body, R"({"error":"daemon disarmed — re-arm: POST /arm"})");
    }
    EXPECT_FALSE(approved("g-1"));
    EXPECT_TRUE(journal("g-1").empty());
}

TEST_F(ApprovalApi, ASecondApprovalIsDedupedAndJournalledOnce) {
    start_run("g-1", "ENG-1");
    auto first = send("POST", "/goals/g-1/approve");
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, R"({"ok":true})");
    EXPECT_TRUE(approved("g-1"));

    auto second = send("POST", "/goals/g-1/approve");
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(second.body, R"({"deduped":true,"ok":true})");
    // Two successful replies but one row: the deduped approval writes nothing.
    EXPECT_THAT(journal("g-1"),
                ElementsAre("approve:g-1|plan-approved|план подтверждён оператором|operator||"));
    // The lower bound rules out a time left at zero or counted from the start of the process.
    const auto at = std::stoll(query_text(*db_, "SELECT at FROM actions WHERE run_id = 'g-1'"));
    EXPECT_GT(at, 1'700'000'000);  // Unix seconds
}

TEST_F(ApprovalApi, AnApprovalNobodyListensToIsRefusedAndStaysJournalled) {
    start_run("g-1", "ENG-1");
    drive("g-1", kivo_test::RunDropApproval{});  // the runner no longer waits for it
    auto r = send("POST", "/goals/g-1/approve");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"error":"прогон уже завершился"})");
    // The row is written before the approval is sent, so it is there although the send found no
    // listener.
    EXPECT_EQ(journal("g-1").size(), 1u);

    // The batch approval's view: the same outcome as a value.
    auto again = approve_run(control_->run_store(), slot(), "g-1");
    // The second try is refused again rather than deduped, which shows that a failed send does not
    // leave the run marked as approved. The assertion must stop the test here, because error() may
    // not be read from a success.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), (nlohmann::json{{"error", "прогон уже завершился"}}));
}

TEST_F(ApprovalApi, ContinueAnswersTheRunsHumanBlockerQuestionsOnly) {
    start_run("g-1", "ENG-1");
    publish_pending({
        question("tu-1", "g-1:A-1", "A-1", "договор в папке"),
        question("tu-2", "g-1:A-2", "A-2", ""),         // nothing to check: not a human blocker
        question("tu-3", "g-1:A-3", "", "файл на месте"),  // no issue: not a human blocker
        question("tu-4", "g-10:A-1", "A-1", "договор в папке"),  // another run
    });
    // Of the four requests just tu-1 qualifies, so the count is 1. The session key has to be
    // matched with its colon: "g-10:A-1" starts with "g-1" but not with "g-1:".
    auto r = send("POST", "/goals/g-1/continue");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"continued":1,"deduped":false,"ok":true})");

    // Parsed rather than compared as text, so key order and spacing do not matter. The
    // verification appears twice, inside the answer's sentence and as the description of the first
    // option.
    const auto answer = nlohmann::json::parse(
        R"({"answers":{"Подпиши договор?":"Оператор нажал «Продолжить». Сначала проверь результат )"
        R"(внешнего действия: договор в папке. Если проверка не прошла, подними human-blocker )"
        R"(заново с точным обновлённым объяснением. Если прошла — продолжи текущую задачу с )"
        R"(прежнего места."},"questions":[{"header":"Нужен человек","multiSelect":false,)"
        R"("options":[{"description":"договор в папке","label":"Продолжить"},)"
        R"({"description":"Действие ещё не выполнено — продолжай ждать","label":"Ещё жду"}],)"
        R"("question":"Подпиши договор?"}]})");
    EXPECT_THAT(drain(), ElementsAre(orch::OrchestratorOp{orch::ResolveGateOp{
                             .tool_use_id = "tu-1",
                             .decision = kivo_core::gate::AllowWith{.input = answer}}}));
    EXPECT_THAT(journal("g-1"),
                ElementsAre("continue:g-1|continue|оператор продолжил human-blocker'ы прогона "
                            "(1)|operator||"));
}

TEST_F(ApprovalApi, ContinueResumesTheRunsHibernatedSessionsInsteadOfAnsweringThem) {
    start_run("g-1", "ENG-1");
    hibernate("g-1", "g-1:A-2");
    hibernate("g-1", "g-1:A-3");
    hibernate("g-2", "g-2:B-1");
    // Moves A-3 out of 'hibernated' before the request, as if another answer had claimed it. That
    // leaves A-2 as the one session of g-1 that can still be claimed.
    ASSERT_TRUE(*control_->run_store()->claim_hibernated_session("g-1", "g-1:A-3"));  // resuming
    // Asked by the same session that hibernates as A-2. Answering it as well as resuming the
    // session would queue two ops and make the count 2.
    publish_pending({question("tu-2", "g-1:A-2", "A-2", "договор в папке")});

    auto r = send("POST", "/goals/g-1/continue");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"continued":1,"deduped":false,"ok":true})");
    EXPECT_THAT(drain(), ElementsAre(orch::OrchestratorOp{
                             orch::ResumeBlockedOp{.run_id = "g-1", .key = "g-1:A-2"}}));
    EXPECT_EQ(hibernated_state("g-1:A-2"), "resuming");
    EXPECT_EQ(hibernated_state("g-2:B-1"), "hibernated");
    EXPECT_THAT(journal("g-1"),
                ElementsAre("continue:g-1|continue|оператор продолжил human-blocker'ы прогона "
                            "(1)|operator||"));

    // The claimed session is not resumed twice; nothing else is left.
    auto again = send("POST", "/goals/g-1/continue");
    // The snapshot still lists tu-2 while A-2 is now 'resuming', so the count of 0 also shows that
    // the question of a claimed session stays unanswered.
    EXPECT_EQ(again.body, R"({"continued":0,"deduped":true,"ok":true})");
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(journal("g-1").size(), 1u);
}

TEST_F(ApprovalApi, ContinueResumesTheSleepersOfARunThatIsNoLongerLive) {
    hibernate("g-7", "g-7:A-1");
    // A session of the run that still waits has no run to answer for it.
    publish_pending({question("tu-1", "g-7:A-2", "A-2", "договор в папке")});

    // g-7 was never started here; its hibernated row is enough for the request to be accepted. The
    // count is 1 for the sleeper A-1, and the question of A-2 adds nothing.
    auto r = send("POST", "/goals/g-7/continue");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"continued":1,"deduped":false,"ok":true})");
    EXPECT_THAT(drain(), ElementsAre(orch::OrchestratorOp{
                             orch::ResumeBlockedOp{.run_id = "g-7", .key = "g-7:A-1"}}));
    EXPECT_EQ(hibernated_state("g-7:A-1"), "resuming");
}

TEST_F(ApprovalApi, ContinueWithNothingPendingIsDedupedAndWritesNothing) {
    start_run("g-1", "ENG-1");
    publish_pending({question("tu-9", "g-2:A-1", "A-1", "договор в папке")});
    auto r = send("POST", "/goals/g-1/continue");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"continued":0,"deduped":true,"ok":true})");
    EXPECT_TRUE(drain().empty());
    // Counts the whole table, not the rows of one run, so a row written under a wrong run id or
    // decision would fail the test too.
    EXPECT_EQ(query_int(*db_, "SELECT count(*) FROM actions"), 0);
}

TEST_F(ApprovalApi, ContinueToAStoppedOrchestratorIsAnsweredAndNotJournalled) {
    start_run("g-1", "ENG-1");
    hibernate("g-1", "g-1:A-2");
    publish_pending({question("tu-1", "g-1:A-1", "A-1", "договор в папке")});
    // Dropping the receiver closes the ops channel. A sleeper and a question are both waiting, so
    // whichever is sent first meets the closed channel.
    ops_rx_.reset();  // the orchestrator task has ended
    auto r = send("POST", "/goals/g-1/continue");
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, R"({"error":"orchestrator stopped","ok":false})");
    EXPECT_EQ(query_int(*db_, "SELECT count(*) FROM actions"), 0);
}

}  // namespace
}  // namespace kivo_daemon::routes
