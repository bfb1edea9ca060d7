/*
 * Turns the refreshed tracker issues of a sweep into its wave plan and holds the first wave until
 * the operator approves it. The planning method runs its steps in a fixed order over one issue
 * list: repairs are added, copies removed, checkouts and branches recorded, and then issues that
 * cannot be worked or are already merged are settled. These steps communicate through the run's
 * records, chiefly the failed, done and parked sets, so whatever settles an issue must run before
 * the plannable issues are picked. The drop functions write the outcome, records, escalation and
 * journal entry together, so that a dropped issue looks the same to every later step.
 */
#include "core/scheduler/planning.h"

#include <fmt/format.h>

#include <memory>
#include <set>
#include <utility>

#include "core/linear/state.h"
#include "core/scheduler/fanout.h"
#include "core/scheduler/journal.h"
#include "core/scheduler/merge_resume.h"
#include "core/scheduler/repair_flow.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/side_branches.h"
#include "core/scheduler/status_publish.h"
#include "core/scheduler/wave_events.h"
#include "core/scheduler/worktree.h"
#include "core/util/log.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::scheduler::plan";

// Keeps the last plan-structure text; a change against an earlier one is escalated.
void check_plan_change(RunnerState& run, const std::vector<linear::LinearIssue>& issues) {
    // The summary does not depend on the order in which the tracker lists the issues, so a
    // reordered answer is not taken for a change.
    std::string text = linear::format_blockers_summary(issues);
    std::optional<std::string>& last = run.records.last_plan_structure;
    // Empty before the first sweep: that plan sets the baseline and escalates nothing.
    if (last && *last != text) {
        run.progress.escalations.push_back(
            fmt::format(texts::kPlanChangedEscalation, texts::kPlanChanged));
        record_journal(run.context, texts::kPlanChangedEscalate, std::string(texts::kPlanChanged));
    }
    // Replaced after an escalation too, so one change is told once and the next sweep compares
    // with the new structure.
    last = std::move(text);
}

// Reads the branches of each repository of `issues` the run has not planned in before, before
// any of its agents works there. A list git cannot give is read again at the next sweep.
void read_branches_at_start(RunnerState& run, const std::vector<linear::LinearIssue>& issues) {
    auto& known = run.records.branches_at_start;
    for (const FanoutGroup& group : group_fanout(issues).groups) {
        std::filesystem::path checkout = repo_checkout_path(run.context, group.repo);
        // An entry is not refreshed later: a second reading would include branches the run's own
        // agents have made since.
        if (known.contains(checkout)) continue;
        if (auto branches = local_branches(checkout, run.context.stop)) {
            known.emplace(std::move(checkout), std::move(*branches));
        }
    }
}

// Copies what the progress shows, because the planner takes the issues over afterwards. It is
// filled before issues are dropped, so closed and dropped ones appear as well.
std::vector<IssueFact> issue_facts(const std::vector<linear::LinearIssue>& issues) {
    std::vector<IssueFact> facts;
    facts.reserve(issues.size());
    for (const linear::LinearIssue& issue : issues) {
        facts.push_back({issue.identifier, issue.title, issue.state_name});
    }
    return facts;
}

// Tells the operator, once per parked item, which of its blockers dropped out of the run.
// An item without a failed blocker is looked at again next sweep.
void announce_parked(RunnerState& run, const WavePlan& plan) {
    for (const PlanItem& item : plan.items) {
        if (item.bucket != PlanBucket::ExternalStuck) continue;
        const std::string& id = item.issue.identifier;
        // The record outlives the sweep; without it the same note would be posted at every sweep
        // while the item stays parked.
        if (run.records.announced.contains(id)) continue;
        for (const std::string& blocker : item.waits_on) {
            // A blocker that has not failed is passed over: with waits_on X-1, A and only A
            // failed, the note names A.
            if (!run.records.failed_set.contains(blocker)) continue;
            post_wave_note(run.context, session_key_for(run.context, id),
                           fmt::format(texts::kParkedByBlockerNote, id, blocker));
            run.records.announced.insert(id);
            break;
        }
    }
}

// With worktrees, an open issue whose identifier cannot name its worktree and branch drops out
// when it is planned, before anything is made for it.
void drop_unnameable(RunnerState& run, const std::vector<linear::LinearIssue>& issues) {
    if (!run.context.worktrees) return;
    const RunRecords& records = run.records;
    for (const linear::LinearIssue& issue : issues) {
        const std::string& id = issue.identifier;
        // Settled issues are skipped. A drop puts the identifier into failed_set, so this test
        // also keeps the next sweep from escalating it again.
        if (linear::is_closed_state_type(issue.state_type) || records.failed_set.contains(id) ||
            records.parked_set.contains(id) || records.done_set.contains(id)) {
            continue;
        }
        // The key itself is discarded here; the call serves as the check, and its error text
        // becomes the reason told to the operator.
        if (auto key = issue_worktree_key(run.context, id); !key) {
            drop_without_worktree(run, id, key.error());
        }
    }
}

}  // namespace

namespace {

// An issue out of the run for a person, with `text` as its escalation and journal entry.
void drop_for_person(RunnerState& run, const std::string& identifier, std::string_view kind,
                     std::string text) {
    run.progress.outcomes[identifier] = IssueOutcome::failed_needs_human();
    run.records.rework_set.insert(identifier);
    // Membership here is what later steps go by: announce_parked names the issue as a failed
    // blocker and drop_unnameable skips it.
    run.records.failed_set.insert(identifier);
    // Copied here and moved into the journal on the next line, so the two must not be swapped.
    run.progress.escalations.push_back(text);
    record_issue_journal(run.context, kind, identifier, "", std::move(text));
}

}  // namespace

void drop_without_worktree(RunnerState& run, const std::string& identifier,
                           std::string_view reason) {
    drop_for_person(run, identifier, texts::kWorktreeEscalate,
                    fmt::format(texts::kWorktreeNotMade, identifier, reason));
}

void drop_without_submodule(RunnerState& run, const std::string& identifier,
                            const SubmoduleFault& fault) {
    drop_for_person(
        run, identifier, texts::kSubmoduleEscalate,
        fmt::format(texts::kSubmoduleNotCheckedOut, identifier, fault.path, fault.reason));
}

// Keeps the first copy in the tracker's order. For A, B, A, A the result is A, B with one warning:
// the second A enters `told`, the third is in both sets already.
std::vector<linear::LinearIssue> first_of_each_issue(std::vector<linear::LinearIssue> issues) {
    std::set<std::string> seen;
    std::set<std::string> told;
    std::vector<linear::LinearIssue> unique;
    unique.reserve(issues.size());
    for (linear::LinearIssue& issue : issues) {
        // The set copies the identifier before the issue is moved away on the next line.
        if (seen.insert(issue.identifier).second) {
            unique.push_back(std::move(issue));
        } else if (told.insert(issue.identifier).second) {
            // Planned twice, one issue would be worked by two sessions at once.
            log::warn(kTarget, "задача пришла из трекера дважды — планируется первая",
                      {{"issue", issue.identifier}});
        }
    }
    return unique;
}

std::string PlanningSteps::probe_repositories(RunnerState& run) {
    return probe_repo_heads(repos_, GitBound{.stop = run.context.stop});
}

void PlanningSteps::restore_repair_links(RunnerState& run,
                                         const std::vector<store::ActionRow>& rows,
                                         const std::vector<store::ActionRow>& resumed_rows) {
    restore_run_repair_links(run, rows, resumed_rows);
}

void PlanningSteps::add_known_repairs(RunnerState& run, std::vector<linear::LinearIssue>& issues) {
    add_run_repairs(run, issues);
}

bool PlanningSteps::create_repairs(RunnerState& run, std::vector<linear::LinearIssue>& issues) {
    return create_missing_repairs(run, issues);
}

std::expected<SweepPlan, SchedulerError> PlanningSteps::plan(
    RunnerState& run, std::vector<linear::LinearIssue> issues) {
    add_known_repairs(run, issues);
    // Runs after the known repairs are appended, so a repair that the refresh also brought
    // collapses into the refreshed copy, which stands earlier in the list.
    issues = first_of_each_issue(std::move(issues));
    // The whole list is replaced, so a repository that left the goal is no longer probed.
    repos_.replace(fanout_checkout_paths(run.context, issues));
    read_branches_at_start(run, issues);
    check_plan_change(run, issues);
    // Must follow check_plan_change, which compares the goal without the new repairs. The baseline
    // is then rewritten with them, because the next sweep gets them back from add_known_repairs
    // before its check and would otherwise report a change.
    if (create_repairs(run, issues)) {
        // The run's own repairs change the structure without the goal having changed.
        run.records.last_plan_structure = linear::format_blockers_summary(issues);
    }
    run.progress.issues = issue_facts(issues);
    drop_unnameable(run, issues);
    // Must come before the issues are filtered: an issue released here enters done_set, is left
    // out of the plan, and what it blocked can run in this same sweep.
    finish_unpublished_merges(run, issues);

    const std::vector<linear::LinearIssue> plannable =
        plannable_issues(std::move(issues), run.records);
    std::vector<std::string> done = plan_done_list(plannable, run.progress.outcomes);
    // Without worktrees, issues that share a checkout are spread over successive waves, since two
    // sessions would otherwise write to the same files.
    auto plan =
        std::make_shared<WavePlan>(build_wave_plan(plannable, run.context.worktrees != nullptr));
    publish_plan(run.progress, *plan, std::move(done), run.records.parked_set);
    announce_parked(run, *plan);

    // Items count even when no wave could be built from them; that separates a run that ends dry
    // from one that has converged.
    SweepPlan sweep{.plan = plan, .first_wave = {}, .items_left = !plan->items.empty()};
    if (!plan->waves.empty()) {
        for (const PlanItem& item : plan->waves.front()) {
            sweep.first_wave.push_back(item.issue.identifier);
        }
    }
    return sweep;
}

std::expected<void, SchedulerError> PlanningSteps::await_approval(RunnerState& run,
                                                                  const SweepPlan& plan) {
    RunnerContext& context = run.context;
    // Set before the status is published, so a watcher that sees this stage also sees the first
    // wave to approve.
    context.stage = Stage::AwaitingApproval;
    publish_goal_status(context, run.progress, plan.first_wave, std::nullopt);
    record_journal(context, texts::kAwaitingApproval, std::string(texts::kAwaitingApprovalText));
    // A closed channel or a stop is returned unchanged, and the journal then ends without an
    // approval row.
    if (auto approved = wait_approval(context); !approved) return approved;
    record_journal(context, texts::kPlanApproved, std::string(texts::kPlanApprovedText));
    return {};
}

}  // namespace kivo_core::scheduler
