#include "daemon/goal/run_sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/goal_api.h"

namespace kivo_daemon {
namespace {

namespace orch = kivo_core::orchestrator;
using kivo_core::scheduler::GoalProgress;
using kivo_core::scheduler::IssueOutcome;
using kivo_core::scheduler::RunEnd;
using kivo_core::scheduler::Verdict;
using kivo_test::GoalApi;
using testing::ElementsAre;

orch::OrchestratorOp kill(const char* key) {
    return orch::OrchestratorOp{orch::KillSessionOp{.key = key, .gen = std::nullopt}};
}

// A run that ends on its own ends its sessions as a stop does: each issue's and each stage's
// session under the run is killed once, so that what their agents left running goes with the
// run; another run's sessions are left alone.
TEST_F(GoalApi, ARunThatEndsKillsEachOfItsSessionsOnce) {
    GoalProgress progress;
    progress.outcomes.emplace("A-1", IssueOutcome::verified(Verdict::Pass));
    progress.outcomes.emplace("A-2", IssueOutcome::failed_needs_human());
    start_run("g-1", "ENG-1", progress);
    orch::OrchestratorSnapshot snapshot;
    for (const char* key : {"g-1:A-1", "g-1:A-1:coverage", "g-10:A-1"}) {
        snapshot.sessions.emplace_back().key = key;
    }
    snapshots_->send(std::make_shared<const orch::OrchestratorSnapshot>(std::move(snapshot)));
    EXPECT_TRUE(drain().empty());

    progress.end = RunEnd::ConvergedDry;
    drive("g-1", kivo_test::RunPublish{progress});
    drive("g-1", kivo_test::RunEnd{});

    std::vector<orch::OrchestratorOp> ops;
    EXPECT_TRUE(kivo_test::eventually([&] {
        for (auto& op : drain()) ops.push_back(std::move(op));
        return ops.size() >= 3;
    }));
    EXPECT_THAT(ops, ElementsAre(kill("g-1:A-1"), kill("g-1:A-1:coverage"), kill("g-1:A-2")));
    EXPECT_EQ(slot().get_run("g-1")->phase, "done");
    // The run's end is told after its sessions are asked to end.
    const auto sent = notifications(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["event"], "goal_terminal");
}

}  // namespace
}  // namespace kivo_daemon
