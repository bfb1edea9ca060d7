/*
 * Keeps a run off the issues another run holds. Each sweep, leave_held_issues asks the claim
 * function about each issue, drops the held ones and updates held_by, which show_held_issues then
 * turns into parked lines once the plan has reset them.
 */
#include "core/scheduler/issue_holds.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/scheduler/journal.h"
#include "core/scheduler/runner_texts.h"
#include "core/util/log.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::scheduler";

std::string held_text(const std::string& issue, const std::string& holder) {
    return fmt::format(texts::kIssueHeldByRun, issue, holder);
}

}  // namespace

void leave_held_issues(RunnerContext& context, std::map<std::string, std::string>& held_by,
                       std::vector<linear::LinearIssue>& issues) {
    if (!context.claim_issue) return;
    std::erase_if(issues, [&](const linear::LinearIssue& issue) {
        const std::string& id = issue.identifier;
        const std::optional<std::string> holder = context.claim_issue(id);
        const auto was = held_by.find(id);
        // Covers both an issue let go and one that passed to a different holder; only the first
        // hands the old holder's work to this run.
        if (was != held_by.end() && (!holder || *holder != was->second)) {
            // What it did of the issue is an ended run's work now, taken over as such.
            if (!holder && std::ranges::find(context.earlier_runs, was->second) ==
                               context.earlier_runs.end()) {
                context.earlier_runs.insert(context.earlier_runs.begin(), was->second);
            }
            // Erased on a change of holder too, so that the emplace below succeeds and journals
            // the new one.
            held_by.erase(was);
        }
        if (!holder) return false;
        // False while the same holder keeps the issue, so later sweeps add no further row.
        if (held_by.emplace(id, *holder).second) {
            log::info(kTarget, "задачу ведёт другой прогон — оставлена ему",
                      {{"issue", id}, {"holder", *holder}});
            record_issue_journal(context, texts::kIssueHeld, id, "", held_text(id, *holder));
        }
        return true;
    });
}

void show_held_issues(GoalProgress& progress, const std::map<std::string, std::string>& held_by) {
    for (const auto& [issue, holder] : held_by) {
        std::string text = held_text(issue, holder);
        // A second call without a new plan between adds no duplicate line.
        if (std::ranges::find(progress.parked, text) == progress.parked.end()) {
            progress.parked.push_back(std::move(text));
        }
    }
}

}  // namespace kivo_core::scheduler
