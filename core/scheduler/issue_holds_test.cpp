#include "core/scheduler/issue_holds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo_core::scheduler {
namespace {

using testing::ElementsAre;

std::vector<linear::LinearIssue> issues(std::initializer_list<std::string> ids) {
    std::vector<linear::LinearIssue> out;
    for (const std::string& id : ids) {
        linear::LinearIssue issue;
        issue.identifier = id;
        out.push_back(std::move(issue));
    }
    return out;
}

std::vector<std::string> ids(const std::vector<linear::LinearIssue>& list) {
    std::vector<std::string> out;
    for (const auto& issue : list) out.push_back(issue.identifier);
    return out;
}

// The sweeps of a run while another run holds ENG-1: left out and shown after each plan (which
// sets the parked items anew), sweep after sweep; once that run lets it go, taken back with that
// run's work first among what the run takes over, and no longer shown.
TEST(IssueHolds, AnIssueAnotherRunHoldsIsLeftToItUntilItLetsGo) {
    std::map<std::string, std::optional<std::string>> holders{{"ENG-1", "goal-a"}};
    RunnerContext context;
    context.earlier_runs = {"goal-old"};
    context.claim_issue = [&](const std::string& issue) {
        const auto it = holders.find(issue);
        return it == holders.end() ? std::nullopt : it->second;
    };
    GoalProgress progress;
    std::map<std::string, std::string> held_by;
    // A sweep: the issues left, and the parked items after its plan.
    const auto sweep = [&](std::initializer_list<std::string> ids_in) {
        auto list = issues(ids_in);
        leave_held_issues(context, held_by, list);
        progress.parked = {"ENG-9"};
        show_held_issues(progress, held_by);
        return ids(list);
    };

    for (int i = 0; i < 2; ++i) {
        EXPECT_THAT(sweep({"ENG-1", "ENG-2"}), ElementsAre("ENG-2"));
        EXPECT_THAT(progress.parked,
                    ElementsAre("ENG-9", "ENG-1: задачу ведёт прогон goal-a — оставлена ему"));
        EXPECT_EQ(held_by, (std::map<std::string, std::string>{{"ENG-1", "goal-a"}}));
    }
    // Held by another run now: shown as that run's.
    holders["ENG-1"] = "goal-b";
    EXPECT_THAT(sweep({"ENG-1"}), ElementsAre());
    EXPECT_THAT(progress.parked,
                ElementsAre("ENG-9", "ENG-1: задачу ведёт прогон goal-b — оставлена ему"));

    holders.erase("ENG-1");
    EXPECT_THAT(sweep({"ENG-1", "ENG-2"}), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_THAT(progress.parked, ElementsAre("ENG-9"));
    EXPECT_TRUE(held_by.empty());
    EXPECT_THAT(context.earlier_runs, ElementsAre("goal-b", "goal-old"));
}

TEST(IssueHolds, WithoutAClaimEveryIssueIsTheRuns) {
    RunnerContext context;
    std::map<std::string, std::string> held_by;
    auto list = issues({"ENG-1", "ENG-2"});
    leave_held_issues(context, held_by, list);
    EXPECT_THAT(ids(list), ElementsAre("ENG-1", "ENG-2"));
    EXPECT_TRUE(held_by.empty());
}

}  // namespace
}  // namespace kivo_core::scheduler
