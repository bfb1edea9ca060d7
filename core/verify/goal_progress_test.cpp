/*
 * Pins down what the goal runner's record promises to those who read it: a default-built record
 * describes a run that has only begun, copies share nothing, each kind has a fixed text, and
 * outcomes compare by kind first. The tests are independent of each other and build their values
 * in memory.
 */
#include "core/verify/goal_progress.h"

#include <gtest/gtest.h>

namespace kivo_core::scheduler {
namespace {

TEST(GoalProgress, FreshRecordIsAnUnplannedRunningRun) {
    GoalProgress progress;
    EXPECT_EQ(progress.sweep, 0u);
    EXPECT_FALSE(progress.end.has_value());
    EXPECT_EQ(progress.stage, Stage::Planning);
    EXPECT_EQ(progress.plan.max_wave, 0);  // not planned yet

    // The copy owns its map: an outcome added to it makes the two records unequal and leaves the
    // original's map empty.
    GoalProgress copy = progress;
    copy.outcomes["A-1"] = IssueOutcome::session_failed(-9);
    EXPECT_NE(copy, progress);
    EXPECT_TRUE(progress.outcomes.empty());
}

TEST(GoalProgress, TextsOfItsKinds) {
    const std::pair<IssueOutcome, std::string> outcomes[] = {
        {IssueOutcome::verified(Verdict::Pass), "pass"},
        {IssueOutcome::verified(Verdict::Fail), "fail"},
        {IssueOutcome::verified(Verdict::Error), "error"},
        {IssueOutcome::session_failed(-9), "session-failed(-9)"},
        {IssueOutcome::session_failed(1), "session-failed(1)"},
        {IssueOutcome::session_failed(std::nullopt), "session-failed"},
        {IssueOutcome::failed_needs_human(), "failed-needs-human"},
    };
    for (const auto& [outcome, text] : outcomes) EXPECT_EQ(outcome_text(outcome), text);

    EXPECT_EQ(stage_text(Stage::AwaitingApproval), "awaiting_approval");
    EXPECT_EQ(stage_text(Stage::RateLimited), "rate_limited");
    EXPECT_EQ(run_end_text(RunEnd::ConvergedDry), "converged_dry");
    EXPECT_EQ(run_end_text(RunEnd::NoProgress), "no_progress");
    EXPECT_EQ(plan_bucket_text(PlanBucket::AutoLater), "auto_later");
    EXPECT_EQ(plan_bucket_text(PlanBucket::ExternalStuck), "external_stuck");
}

TEST(GoalProgress, OutcomesCompareByKindAndTheirOwnMembers) {
    EXPECT_EQ(IssueOutcome::session_failed(std::nullopt),
              IssueOutcome::session_failed(std::nullopt));
    EXPECT_NE(IssueOutcome::session_failed(1), IssueOutcome::session_failed(std::nullopt));
    // Both sides hold Verdict::Error and no exit code, so the kind alone must tell them apart.
    EXPECT_NE(IssueOutcome::verified(Verdict::Error), IssueOutcome::session_failed(std::nullopt));
    // An exit code means nothing for this kind, so a stray 3 must not break equality.
    IssueOutcome odd = IssueOutcome::failed_needs_human();
    odd.exit_code = 3;
    EXPECT_EQ(odd, IssueOutcome::failed_needs_human());
}

}  // namespace
}  // namespace kivo_core::scheduler
