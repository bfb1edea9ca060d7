/*
 * Drives the final reporter through its real thread, goal slot and database, with scripted
 * generator answers in place of an agent. A test publishes a run, queues answers, starts the
 * reporter and waits until the run's claim is released, then compares the published status with
 * the stored row. Tests that must act in the middle of a call hold the generator before the start,
 * wait for the call to arrive, change the slot or the arming, and release it.
 */
#include "daemon/goal/final_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/util/text.h"
#include "daemon/goalstatus/build.h"
#include "daemon/store/daemon_tables.h"
#include "tests/support/control_rig.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_report_generator.h"
#include "tests/support/process_group.h"

namespace kivo_daemon::final_report {
namespace {

using kivo_test::FakeReportGenerator;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The SQL that plants a broken dossier spells this id out, so the two must change together.
constexpr std::string_view kRun = "g-1";

// A generator that throws: the reporter's thread must still give the run back.
class ThrowingGenerator final : public ReportGenerator {
  public:
    GenerateResult generate(const ReporterSlot&, const store::ReportDossier&,
                            std::stop_token) override {
        throw std::runtime_error("generator broke");
    }
};

// A daemon control over a real core.db with the fake generator installed.
class FinalReporterTest : public testing::Test {
  protected:
    // The generator is looked up at each start of the reporter, so a test may still replace or
    // remove it later.
    void SetUp() override { control_->set_report_generator(generator_); }

    // A finished run whose first report is being prepared (generation 1, claude on haiku),
    // published in the goal slot.
    dto::GoalStatusDto finished(std::string_view phase = "done") {
        dto::GoalStatusDto s;
        s.goal_id = std::string(kRun);
        s.target = "ENG-1";
        s.phase = std::string(phase);
        s.issues = {{.identifier = "ENG-2", .title = "Парсер", .status = "Done"}};
        s.outcomes = {{"ENG-2", "pass"}};
        begin_final_report(s);
        control_->goal_slot().put_run(s);
        // The caller gets a copy, and only the slot is filled: no row exists until the reporter
        // stores one. Each round reads the run from the slot again, so a test that edits this copy
        // must publish it with put_run before starting.
        return s;
    }

    bool reporting() { return rig_.reporting(kRun); }

    // Starts the reporter for `status` and waits until it has given the run back.
    void report(const dto::GoalStatusDto& status) {
        run_final_reporter(*control_, status);
        // A final store publishes the outcome and drops the claim under one slot lock, so once
        // this wait succeeds the result can be read without a race. A failed ASSERT here leaves
        // only this helper, not the calling test.
        ASSERT_TRUE(kivo_test::eventually([&] { return !reporting(); }));
    }

    dto::GoalStatusDto published() {
        auto s = control_->goal_slot().get_run(kRun);
        // ASSERT works only in functions returning void, so a missing run is recorded as a failure
        // and an empty status is returned instead of dereferencing nothing.
        EXPECT_TRUE(s);
        return s.value_or(dto::GoalStatusDto{});
    }

    int64_t stored_rows() { return kivo_test::query_int(*rig_.db, "SELECT count(*) FROM goal_runs"); }

    dto::GoalStatusDto stored() {
        auto s = rig_.stored(kRun);
        EXPECT_TRUE(s);
        return s.value_or(dto::GoalStatusDto{});
    }

    // The token counts sent to the orchestrator so far.
    std::vector<uint64_t> report_tokens() {
        std::vector<uint64_t> counts;
        // Receiving takes the operations out of the channel: a count is seen by one call only, and
        // operations of other kinds are discarded on the way.
        while (auto op = rig_.orchestrator->ops_rx.recv({}, kivo_core::util::no_wait)) {
            if (auto* t = std::get_if<kivo_core::orchestrator::RecordReportTokensOp>(&*op)) {
                counts.push_back(t->tokens);
            }
        }
        return counts;
    }

    // True when the run's open report-phase entry has been closed.
    static bool report_phase_closed(const dto::GoalStatusDto& s) {
        for (const auto& t : s.proof.phases) {
            if (t.issue == s.goal_id && !t.duration_ms) return false;
        }
        // Without this, a status with no phase entries at all would pass as closed, because the
        // loop would find nothing open.
        return !s.proof.phases.empty();
    }

    kivo_test::ControlRig rig_;
    // Members are initialised in declaration order, so this reference must stay below the rig it
    // points into.
    std::optional<DaemonControl>& control_ = rig_.control;
    std::shared_ptr<FakeReportGenerator> generator_ = std::make_shared<FakeReportGenerator>();
};

TEST(ReporterTexts, CompactToFourHundredCharacters) {
    EXPECT_EQ(compact_error("a\n   b"), "a b");
    // The limit applies to the text before the ellipsis: 401 characters become 400 plus "…", while
    // exactly 400 stay as they are.
    EXPECT_EQ(compact_error(std::string(401, 'x')), std::string(400, 'x') + "…");
    EXPECT_EQ(compact_error(std::string(400, 'x')), std::string(400, 'x'));
    EXPECT_EQ(reporter_error_text("CLI exit:\n boom"), "final reporter: CLI exit: boom");
    // The prefix takes 16 of the 400 characters, so 384 of the 500 "y" survive, and the ellipsis
    // brings the count to 401. Characters are counted rather than bytes, since "…" takes several
    // bytes in UTF-8.
    const std::string long_error = reporter_error_text(std::string(500, 'y'));
    EXPECT_EQ(kivo_core::util::count_chars(long_error), 401U);
    EXPECT_THAT(long_error, StartsWith("final reporter: yyy"));
}

TEST_F(FinalReporterTest, OnlyAReportBeingPreparedOrRefreshedStartsTheReporter) {
    dto::GoalStatusDto running = finished();
    running.final_report.reset();
    dto::GoalStatusDto ready = finished();
    ready.final_report->state = "ready";
    // One status has no report and the other is "ready" without refreshing. Both are turned away
    // before a claim is taken, so the checks need no waiting.
    for (const auto& status : {running, ready}) {
        control_->goal_slot().put_run(status);
        run_final_reporter(*control_, status);
        EXPECT_FALSE(reporting());
    }
    EXPECT_THAT(generator_->slots(), IsEmpty());
    EXPECT_EQ(stored_rows(), 0);
}

TEST_F(FinalReporterTest, FailThenSucceedRecordsBothAttemptsAndSumsTheTokens) {
    dto::GoalStatusDto status = finished();
    // An attempt of an earlier generation counts in the report's tokens too.
    status.final_report->attempts.push_back({.generation = 0, .attempt = 1, .state = "failed",
                                             .provider = "claude", .model = "m", .tokens = 100});
    // Attempts are limited per generation, so the seeded one of generation 0 uses up neither of
    // the two that generation 1 may make.
    control_->goal_slot().put_run(status);
    generator_->push(FakeReportGenerator::failure("CLI exit: boom", 5));
    generator_->push(FakeReportGenerator::report("Всё сделано.", 7, {"ENG-2 готово"}));
    report(status);

    ASSERT_EQ(generator_->slots().size(), 2U);
    const ReporterSlot slot = generator_->slots()[0];
    EXPECT_EQ(slot.provider, "claude");
    EXPECT_NE(slot.model, "haiku");  // the alias is resolved to a model id for the agent
    const dto::GoalStatusDto s = published();
    ASSERT_TRUE(s.final_report);
    const dto::FinalReportDto& r = *s.final_report;
    EXPECT_EQ(r.state, "ready");
    // Success moves the requested provider and model into the report and clears the requests in
    // the same step. The attempts keep the resolved id, which is why the report says "haiku" while
    // its attempts do not.
    EXPECT_EQ(r.provider, "claude");
    EXPECT_EQ(r.model, "haiku");  // the requested slot as asked for
    EXPECT_FALSE(r.requested_provider);
    EXPECT_FALSE(r.requested_model);
    EXPECT_EQ(r.generation, 1U);
    EXPECT_EQ(r.summary, "Всё сделано.");
    EXPECT_THAT(r.delivered, ElementsAre("ENG-2 готово"));
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.refreshing);
    // The total is summed afresh over all attempts: 100 from generation 0, 5 from the failure and
    // 7 from the success.
    EXPECT_EQ(r.tokens, 112U);
    ASSERT_EQ(r.attempts.size(), 3U);
    EXPECT_EQ(r.attempts[1], (dto::FinalReportAttemptDto{
                                 .generation = 1, .attempt = 1, .state = "failed",
                                 .provider = "claude", .model = slot.model, .tokens = 5,
                                 .error = "final reporter: CLI exit: boom"}));
    EXPECT_EQ(r.attempts[2], (dto::FinalReportAttemptDto{
                                 .generation = 1, .attempt = 2, .state = "succeeded",
                                 .provider = "claude", .model = slot.model, .tokens = 7}));
    EXPECT_TRUE(report_phase_closed(s));
    // The row and the slot entry are written from one status under one lock, so they are compared
    // whole.
    EXPECT_EQ(stored(), s);
    EXPECT_NE(s.reported_at, std::nullopt);
    // Each call sends its own count as it ends. The seeded 100 belongs to no call made here and is
    // not sent.
    EXPECT_THAT(report_tokens(), ElementsAre(5U, 7U));
}

TEST_F(FinalReporterTest, TwoFailuresGiveTheFallbackWithTheLastError) {
    dto::GoalStatusDto status = finished("failed");
    generator_->push(FakeReportGenerator::failure("first"));
    // After this failure generation 1 has two attempts, so the round writes the fallback itself
    // instead of asking for a retry.
    generator_->push(FakeReportGenerator::failure(std::string(600, 'z')));
    report(status);

    const dto::GoalStatusDto s = published();
    const dto::FinalReportDto& r = *s.final_report;
    EXPECT_EQ(r.state, "fallback");
    ASSERT_TRUE(r.error);
    EXPECT_THAT(*r.error, StartsWith("final reporter: zzz"));
    EXPECT_EQ(kivo_core::util::count_chars(*r.error), 401U);
    EXPECT_EQ(r.summary,
              "LOOP завершился с проблемой: 1 результатов подтверждены, 1 требуют внимания. "
              "Сводка восстановлена без участия модели.");
    EXPECT_THAT(r.delivered, ElementsAre("ENG-2 — Парсер: финальная проверка PASS."));
    ASSERT_EQ(r.attempts.size(), 2U);
    EXPECT_EQ(r.attempts[0].state, "failed");
    EXPECT_EQ(r.attempts[0].error, "final reporter: first");
    EXPECT_EQ(r.attempts[1].state, "failed");
    // The attempt and the report carry the same compacted text. The first error survives only in
    // its own attempt, because the second overwrites it in the report.
    EXPECT_EQ(r.attempts[1].error, r.error);
    EXPECT_EQ(r.provider, "claude");
    EXPECT_FALSE(r.requested_provider);
    EXPECT_TRUE(report_phase_closed(s));
    EXPECT_EQ(stored(), s);
    EXPECT_THAT(report_tokens(), IsEmpty());  // nothing spent, nothing sent
}

TEST_F(FinalReporterTest, AFailedRefreshKeepsThePreviousReport) {
    dto::GoalStatusDto status = finished();
    dto::FinalReportDto& r = *status.final_report;
    r.state = "ready";
    r.summary = "Прежняя сводка";
    r.generation = 2;
    // A report that is already "ready" is picked up only because of this flag.
    r.refreshing = true;
    r.requested_provider = "codex";
    r.requested_model = "gpt-5";
    control_->goal_slot().put_run(status);
    generator_->push(FakeReportGenerator::failure("a"));
    generator_->push(FakeReportGenerator::failure("b"));
    report(status);

    // The requested slot wins over the report's own in both rounds, because a failed first attempt
    // leaves the request in place for the retry.
    EXPECT_THAT(generator_->slots(), ElementsAre(ReporterSlot{"codex", "gpt-5"},
                                                 ReporterSlot{"codex", "gpt-5"}));
    const dto::FinalReportDto got = *published().final_report;
    // The old report stays readable, and the error is what tells the operator that the refresh
    // failed.
    EXPECT_EQ(got.state, "ready");
    EXPECT_EQ(got.summary, "Прежняя сводка");
    EXPECT_EQ(got.error, "final reporter: b");
    EXPECT_FALSE(got.refreshing);
    EXPECT_FALSE(got.requested_provider);
    EXPECT_FALSE(got.requested_model);
    EXPECT_EQ(got.generation, 2U);
}

TEST_F(FinalReporterTest, GenerationZeroIsWorkedAndStoredAsOne) {
    dto::GoalStatusDto status = finished();
    // The round looks for spent attempts under generation 0, then writes 1 into the report and
    // numbers the new attempt under it. That is stored before the generator is called, so the
    // later check for a newer generation compares against 1.
    status.final_report->generation = 0;
    control_->goal_slot().put_run(status);
    generator_->push(FakeReportGenerator::report("ok"));
    report(status);

    const dto::FinalReportDto r = *published().final_report;
    EXPECT_EQ(r.generation, 1U);
    ASSERT_EQ(r.attempts.size(), 1U);
    EXPECT_EQ(r.attempts[0].generation, 1U);
    EXPECT_EQ(r.attempts[0].attempt, 1U);
    EXPECT_EQ(stored().final_report->generation, 1U);
}

TEST_F(FinalReporterTest, SpentAttemptsOrAnUnknownSlotFallBackWithoutCallingTheGenerator) {
    struct Case {
        std::string name;
        // A stored error takes precedence over the general text about spent attempts, so the
        // operator keeps the concrete cause.
        std::optional<std::string> stored_error;
        std::uint32_t spent;
        std::string provider;
        std::string want_error;
    };
    const std::vector<Case> cases = {
        {"spent with an error", "final reporter: timeout", 2, "claude", "final reporter: timeout"},
        {"spent without an error", std::nullopt, 3, "claude", "две попытки reporter исчерпаны"},
        {"slot refused", std::nullopt, 0, "Claude",
         "слот reporter: провайдер 'Claude' не поддерживается"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dto::GoalStatusDto status = finished();
        dto::FinalReportDto& r = *status.final_report;
        r.error = c.stored_error;
        // The slot is resolved before attempts are counted, so the refused provider ends the round
        // even with none spent.
        r.requested_provider = c.provider;
        for (std::uint32_t i = 1; i <= c.spent; ++i) {
            r.attempts.push_back({.generation = 1, .attempt = i, .state = "failed",
                                  .provider = "claude", .model = "m", .tokens = 1});
        }
        control_->goal_slot().put_run(status);
        report(status);

        const dto::GoalStatusDto s = published();
        EXPECT_EQ(s.final_report->state, "fallback");
        EXPECT_EQ(s.final_report->error, c.want_error);
        EXPECT_EQ(s.final_report->attempts.size(), c.spent);
        // The seeded attempts carry 1 token each, yet the total stays 0: it is summed only after a
        // generator has answered.
        EXPECT_EQ(s.final_report->tokens, 0U);  // not touched by the fallback
        EXPECT_TRUE(report_phase_closed(s));
        EXPECT_EQ(stored(), s);
    }
    EXPECT_THAT(generator_->slots(), IsEmpty());
}

TEST_F(FinalReporterTest, TwoQuickCallsStartOneReporter) {
    dto::GoalStatusDto status = finished();
    // The held call keeps the claim taken while the second start comes in. Otherwise the first
    // reporter might already be done, and the test would show nothing about the claim.
    generator_->hold();
    generator_->push(FakeReportGenerator::report("ok"));
    run_final_reporter(*control_, status);
    ASSERT_TRUE(generator_->wait_calls(1, kivo_core::util::deadline_in(kivo_test::kReadyLimit)));
    run_final_reporter(*control_, status);  // returns at once: the run is being reported
    generator_->release();
    ASSERT_TRUE(kivo_test::eventually([&] { return !reporting(); }));

    EXPECT_EQ(generator_->slots().size(), 1U);
    EXPECT_EQ(published().final_report->state, "ready");
}

TEST_F(FinalReporterTest, AnAnswerForAnOlderGenerationIsDiscarded) {
    dto::GoalStatusDto status = finished();
    generator_->hold();
    generator_->push(FakeReportGenerator::report("stale"));
    run_final_reporter(*control_, status);
    // The round stores its "running" attempt before it calls the generator, so after this wait the
    // row exists and stays unchanged until the release.
    ASSERT_TRUE(generator_->wait_calls(1, kivo_core::util::deadline_in(kivo_test::kReadyLimit)));

    // A fresh report is asked for meanwhile.
    dto::GoalStatusDto newer = published();
    newer.final_report->generation = 2;
    // Only the slot moves on to generation 2, while the row keeps generation 1. The comparisons
    // below would therefore notice a write to either place.
    control_->goal_slot().put_run(newer);
    const dto::GoalStatusDto before_row = stored();
    generator_->release();
    ASSERT_TRUE(kivo_test::eventually([&] { return !reporting(); }));

    // After the call the reporter reads the run again, sees generation 2 instead of its own 1 and
    // leaves without storing. The claim is then released by its destructor, not by a final store.
    EXPECT_EQ(published(), newer);
    EXPECT_EQ(stored(), before_row);  // the "running" attempt stored before the call stays
    EXPECT_EQ(before_row.final_report->attempts.at(0).state, "running");
}

TEST_F(FinalReporterTest, ARunForgottenDuringTheCallGetsNothingWrittenBack) {
    dto::GoalStatusDto status = finished();
    generator_->hold();
    generator_->push(FakeReportGenerator::failure("first"));
    run_final_reporter(*control_, status);
    ASSERT_TRUE(generator_->wait_calls(1, kivo_core::util::deadline_in(kivo_test::kReadyLimit)));

    // The slot entry goes first: without it the reporter's stores write nothing, so the row cannot
    // come back once it is deleted.
    control_->goal_slot().remove_run(kRun);
    ASSERT_TRUE(control_->tables().forget_goal_run(kRun));
    generator_->release();
    ASSERT_TRUE(kivo_test::eventually([&] { return !reporting(); }));

    EXPECT_FALSE(control_->goal_slot().get_run(kRun));
    EXPECT_EQ(stored_rows(), 0);
    // A first failure normally leads to a retry, but the fresh read finds no run and ends the
    // task.
    EXPECT_EQ(generator_->slots().size(), 1U);
}

TEST_F(FinalReporterTest, ARunForgottenBeforeTheStartGetsNoDossierAndNoReporter) {
    dto::GoalStatusDto status = finished();
    control_->goal_slot().remove_run(kRun);  // forgotten right after its stop stored it
    generator_->push(FakeReportGenerator::report("late"));
    run_final_reporter(*control_, status);

    // The passed copy still says "preparing", so a claim is taken. The lookup under the slot lock
    // then finds no run, and the claim is dropped before the call returns, which is why there is
    // no wait.
    EXPECT_FALSE(reporting());
    EXPECT_EQ(kivo_test::query_int(*rig_.db, "SELECT count(*) FROM goal_report_dossiers"), 0);
    EXPECT_THAT(generator_->slots(), IsEmpty());
}

// The kill switch disarms before the daemon goes down: no report is started, and one under
// way starts no second attempt; the report stays open for the next start.
TEST_F(FinalReporterTest, WhileDisarmedNoAttemptIsStarted) {
    dto::GoalStatusDto status = finished();
    // Disarming is checked before the claim, so the first start below returns without starting a
    // thread.
    control_->tables().disarm_in_memory();
    run_final_reporter(*control_, status);
    EXPECT_FALSE(reporting());
    // The report only says that it waits for arming.
    dto::FinalReportDto waiting = *status.final_report;
    waiting.error = std::string(kReportWaitsForArm);
    EXPECT_EQ(published().final_report, waiting);
    EXPECT_EQ(stored().final_report, waiting);

    ASSERT_TRUE(control_->tables().set_armed(true));
    generator_->hold();
    generator_->push(FakeReportGenerator::failure("first"));
    run_final_reporter(*control_, status);
    ASSERT_TRUE(generator_->wait_calls(1, kivo_core::util::deadline_in(kivo_test::kReadyLimit)));
    // The switch is read before an attempt starts, not during one, so the call under way still
    // ends and its failure is recorded. The next round then finds the daemon disarmed and stops
    // before adding a second attempt.
    control_->tables().disarm_in_memory();
    generator_->release();
    ASSERT_TRUE(kivo_test::eventually([&] { return !reporting(); }));

    EXPECT_EQ(generator_->slots().size(), 1U);
    const dto::FinalReportDto report = *stored().final_report;
    EXPECT_EQ(report.state, "preparing");
    // This text replaces "final reporter: first" in the report, while the attempt stays "failed".
    // Generation 1 has one attempt left for when the daemon is armed again.
    EXPECT_EQ(report.error, kReportWaitsForArm);
    ASSERT_EQ(report.attempts.size(), 1U);
    EXPECT_EQ(report.attempts[0].state, "failed");
}

TEST_F(FinalReporterTest, AShutdownCutsTheCallOffAndLeavesTheAttemptToTheNextStart) {
    dto::GoalStatusDto status = finished();
    generator_->hold();
    run_final_reporter(*control_, status);
    ASSERT_TRUE(generator_->wait_calls(1, kivo_core::util::deadline_in(kivo_test::kReadyLimit)));
    // The generator is not released here: the stop request alone has to end the held call. The
    // reporter checks for the stop right after the call, before it would record a result.
    EXPECT_TRUE(control_->goal_slot().reporters().stop_all(
        kivo_core::util::deadline_in(kivo_test::kReadyLimit)));
    EXPECT_FALSE(reporting());

    // Cut off, not failed: no second attempt, no fallback.
    const dto::FinalReportDto report = *stored().final_report;
    EXPECT_EQ(report.state, "preparing");
    ASSERT_EQ(report.attempts.size(), 1U);
    EXPECT_EQ(report.attempts[0].state, "running");
    EXPECT_EQ(published().final_report, report);

    // Nothing new starts once the daemon is stopping.
    run_final_reporter(*control_, published());
    // This start gets as far as taking the claim, but the stopped reporters refuse the task.
    // Dropping the task releases the claim, so the run is not left marked.
    EXPECT_FALSE(reporting());
    EXPECT_EQ(generator_->slots().size(), 1U);
}

TEST_F(FinalReporterTest, ADossierThatCannotBeLoadedFailsTheReport) {
    struct Case {
        std::string name;
        bool previous_report;
        std::string want_state;
    };
    // A refresh over an existing summary keeps its state, since the old report still stands. A
    // first report has nothing to fall back on and becomes "failed".
    for (const Case& c : {Case{"first report", false, "failed"},
                          Case{"refresh over a summary", true, "ready"}}) {
        SCOPED_TRACE(c.name);
        // The second case writes over the row of the first, hence the REPLACE. A stored dossier is
        // loaded rather than rebuilt from the status, so broken JSON reaches the reporter as an
        // error.
        kivo_test::exec_sql(*rig_.db, "INSERT OR REPLACE INTO goal_report_dossiers (run_id, "
                                  "dossier_json) VALUES ('g-1', '{broken')");
        dto::GoalStatusDto status = finished();
        if (c.previous_report) {
            status.final_report->state = "ready";
            status.final_report->summary = "Прежняя сводка";
            status.final_report->refreshing = true;
            control_->goal_slot().put_run(status);
        }
        report(status);

        const dto::GoalStatusDto s = published();
        EXPECT_EQ(s.final_report->state, c.want_state);
        ASSERT_TRUE(s.final_report->error);
        EXPECT_THAT(*s.final_report->error, StartsWith("повреждён dossier: "));
        EXPECT_FALSE(s.final_report->refreshing);
        EXPECT_FALSE(s.final_report->requested_provider);
        EXPECT_TRUE(report_phase_closed(s));
        EXPECT_EQ(stored(), s);
    }
    // The dossier is needed before a reporter thread starts, so neither case gets as far as a
    // call.
    EXPECT_THAT(generator_->slots(), IsEmpty());
}

TEST_F(FinalReporterTest, WithoutAGeneratorOnlyTheReportPhaseIsClosed) {
    control_->set_report_generator(nullptr);
    dto::GoalStatusDto status = finished();
    // Without a generator no claim is taken and no thread starts. The work is done when this
    // returns, so the test reads the result directly.
    run_final_reporter(*control_, status);

    const dto::GoalStatusDto s = published();
    // The report itself is left as it was, still "preparing", so a later start with a generator
    // can write it.
    EXPECT_EQ(s.final_report, status.final_report);
    EXPECT_TRUE(report_phase_closed(s));
    EXPECT_EQ(stored(), s);

    // A run the slot no longer knows is not written back.
    control_->goal_slot().remove_run(kRun);
    ASSERT_TRUE(control_->tables().forget_goal_run(kRun));
    run_final_reporter(*control_, status);
    EXPECT_EQ(stored_rows(), 0);
}

TEST_F(FinalReporterTest, AReporterThatThrowsStillGivesTheRunBack) {
    control_->set_report_generator(std::make_shared<ThrowingGenerator>());
    dto::GoalStatusDto status = finished();
    // The exception unwinds the task, and the destructor of its claim takes the run out of the
    // reporting set. No result is recorded, so the attempt stays "running".
    report(status);

    // The run can be reported again at once.
    control_->set_report_generator(generator_);
    generator_->push(FakeReportGenerator::report("ok"));
    // The interrupted attempt still counts towards the limit of two, so this start makes attempt
    // 2, the last one generation 1 has.
    report(published());
    EXPECT_EQ(published().final_report->state, "ready");
}

}  // namespace
}  // namespace kivo_daemon::final_report
