#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/linear/issue.h"
#include "core/scheduler/runner_context.h"
#include "core/verify/goal_progress.h"

// One issue, one run: a run works no issue that another run holds (a live run that took it
// first, or an interrupted run waiting for its restart), whatever either run's target. Such an
// issue is left to that run and shown as its in the run's status and report; once that run
// lets it go, the run takes it, and that run's work of it with it.
namespace kivo_core::scheduler {

// Takes out of `issues`, the sweep's issues, those another run holds (context.claim_issue),
// recorded in `held_by` (issue → the holding run) and journalled once per holder. An issue held
// before and free now leaves `held_by`, and its holder goes first among the runs whose work the
// run takes over (context.earlier_runs). Nothing without a claim function.
void leave_held_issues(RunnerContext& context, std::map<std::string, std::string>& held_by,
                       std::vector<linear::LinearIssue>& issues);

// Adds to the status's parked items, which each plan sets anew, a line for each issue left to
// another run: "<issue>: задачу ведёт прогон <run> — оставлена ему".
void show_held_issues(GoalProgress& progress, const std::map<std::string, std::string>& held_by);

}  // namespace kivo_core::scheduler
