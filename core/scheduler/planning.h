#pragma once

// The planning and approval steps of a sweep: the refreshed issues become the sweep's wave
// plan (with the run's checkout list, the plan-change escalation, the issue facts and the
// parking announcements on the way), and the first wave waits for the operator's approve
// when the run asks for it.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/linear/issue.h"
#include "core/scheduler/convergence.h"
#include "core/scheduler/runner.h"
#include "core/scheduler/scheduler_error.h"
#include "core/scheduler/submodules.h"
#include "core/scheduler/wave_plan.h"

namespace kivo_core::scheduler {

// The planning, approval and probe steps of the runner. The run's repository checkouts live
// here: planning replaces the list every sweep and the probe reads it. The remaining steps
// (the wave and the pipeline) are the subclass's.
class PlanningSteps : public SweepSteps {
  public:
    explicit PlanningSteps(ProbeRepos& repos) : repos_(repos) {}

    // The run's repair links from its repair-created rows and those of the run it resumes.
    void restore_repair_links(RunnerState& run, const std::vector<store::ActionRow>& rows,
                              const std::vector<store::ActionRow>& resumed_rows) override;
    // probe_repo_heads over the run's checkout list.
    std::string probe_repositories(RunnerState& run) override;
    // Plans the issues (the full order of the planning steps) and publishes the plan into the
    // progress. Never fails.
    std::expected<SweepPlan, SchedulerError> plan(RunnerState& run,
                                                  std::vector<linear::LinearIssue> issues) override;
    // Announces wave 0 (stage awaiting_approval, journal) and waits for the approve.
    // ApprovalChannelClosed when the goal's approval sender is gone; Stopped on a stop.
    std::expected<void, SchedulerError> await_approval(RunnerState& run,
                                                       const SweepPlan& plan) override;

  protected:
    // Before the plan: links the repairs that released issues already have in the tracker and
    // appends the run's repair issues that the refresh did not bring.
    virtual void add_known_repairs(RunnerState& run, std::vector<linear::LinearIssue>& issues);
    // After the plan-change check: creates missing repairs of released issues that failed
    // verification and appends them; true when any was added.
    virtual bool create_repairs(RunnerState& run, std::vector<linear::LinearIssue>& issues);

  private:
    ProbeRepos& repos_;
};

// Takes issue `identifier` out of the run because no worktree of its own can be made for it
// (`reason`): it is never worked in the shared checkout and needs a person (outcome, records,
// escalation and journal).
void drop_without_worktree(RunnerState& run, const std::string& identifier,
                           std::string_view reason);
// The same for an issue whose worktree lacks a submodule that cannot be checked out (`fault`):
// its suite could not pass there, whatever the work.
void drop_without_submodule(RunnerState& run, const std::string& identifier,
                            const SubmoduleFault& fault);

// The issues with every later copy of an identifier dropped; one WARN per repeated
// identifier.
std::vector<linear::LinearIssue> first_of_each_issue(std::vector<linear::LinearIssue> issues);

}  // namespace kivo_core::scheduler
