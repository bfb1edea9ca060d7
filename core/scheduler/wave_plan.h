#pragma once

// Wave planning: the target's current issues turned into the plan of one sweep. Wave 0 holds
// the open issues that can run now; later waves wait for earlier ones; issues stuck on a
// blocker outside the plan are parked (external_stuck), and issues that no product routes
// to a repository are skipped. Only wave 0 runs in a sweep: the next sweep plans again from
// fresh tracker data.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/linear/issue.h"
#include "core/scheduler/runner.h"
#include "core/verify/goal_progress.h"

namespace kivo_core::scheduler {

// One planned issue.
struct PlanItem {
    linear::LinearIssue issue{};
    std::string repository{};  // of its fan-out group; empty when skipped
    std::string product{};     // the group's product label; empty when skipped
    std::vector<std::string> waits_on{};
    std::int32_t wave = -1;  // -1 when not in a wave
    PlanBucket bucket = PlanBucket::Ready;
    bool operator==(const PlanItem&) const = default;
};

struct WavePlan {
    // Wave 0's items, wave 1's, …, then the external_stuck items, then the skipped ones.
    std::vector<PlanItem> items{};
    std::vector<std::vector<PlanItem>> waves{};
    std::int32_t max_wave = -1;  // -1 when there is no wave
    bool operator==(const WavePlan&) const = default;
};

// The issues as the planner sees them: the run's failed and parked issues left out; done
// issues, and "Ready to Release" ones not held for rework, counted completed (also as
// blockers); a blocker held for rework counted started; a repair's blocker naming its own
// source counted completed.
std::vector<linear::LinearIssue> plannable_issues(std::vector<linear::LinearIssue> issues,
                                                  const RunRecords& records);

// The identifiers of `issues` that are completed and have no outcome in this run, bytewise
// sorted.
std::vector<std::string> plan_done_list(const std::vector<linear::LinearIssue>& issues,
                                        const std::map<std::string, IssueOutcome>& outcomes);

// Plans plannable issues into waves. Without worktrees (`isolated` false) one repository's
// checkout takes one issue per wave.
WavePlan build_wave_plan(const std::vector<linear::LinearIssue>& issues, bool isolated);

// Puts the plan into the progress: its waves, parked and skipped items, done list and last
// wave; the progress's parked identifiers are the plan's parked and skipped items in plan
// order, then the other members of `parked_set` in its order.
void publish_plan(GoalProgress& progress, const WavePlan& plan, std::vector<std::string> done,
                  const std::set<std::string>& parked_set);

}  // namespace kivo_core::scheduler
