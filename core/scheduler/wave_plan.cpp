/*
 * Sorts issues into waves by their open blockers. `plannable_issues` first rewrites the states of
 * issues and blockers from the run's records, so that `build_wave_plan` can work from the issues
 * alone. That one takes repository groups from `group_fanout`, sets aside what is blocked from
 * outside the plan and places the rest wave by wave. `publish_plan` then reduces the plan to a
 * summary in the run's progress.
 */
#include "core/scheduler/wave_plan.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/scheduler/fanout.h"
#include "core/scheduler/issue_source.h"

namespace kivo_core::scheduler {

namespace {

using Ids = std::unordered_set<std::string>;

constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kStarted = "started";

// The open blockers of `issue` that `pick` accepts, in the issue's order, each once.
template <class Pick>
std::vector<std::string> open_blockers(const linear::LinearIssue& issue, Pick pick) {
    std::vector<std::pair<std::string, std::string>> blockers;
    blockers.reserve(issue.blockers.size());
    for (const linear::IssueRelation& b : issue.blockers) {
        blockers.emplace_back(b.identifier, b.state_type);
    }
    std::vector<std::string> out;
    for (std::string& id : open_identifiers(blockers)) {
        if (pick(id) && std::ranges::find(out, id) == out.end()) out.push_back(std::move(id));
    }
    return out;
}

// Points into the fanout that `build_wave_plan` holds, so it is valid only while that fanout lives
// unchanged. `item_of` copies the issue, which lets the finished plan outlive it.
struct Candidate {
    const linear::LinearIssue* issue;
    const FanoutGroup* group;
};

PlanItem item_of(const Candidate& c, std::vector<std::string> waits_on, std::int32_t wave,
                 PlanBucket bucket) {
    return PlanItem{.issue = *c.issue,
                    .repository = c.group->repo,
                    .product = c.group->product,
                    .waits_on = std::move(waits_on),
                    .wave = wave,
                    .bucket = bucket};
}

WaveItem summary_of(const PlanItem& item) {
    return WaveItem{.issue = item.issue.identifier,
                    .repo = item.repository,
                    .bucket = item.bucket,
                    .wave = item.wave,
                    .waits_on = item.waits_on};
}

}  // namespace

// Works on its own copy of the issues. Failed and parked ones leave the list, but blocker entries
// naming them stay; if such a blocker is open, `build_wave_plan` finds it outside the plan and
// parks the issue that waits on it.
std::vector<linear::LinearIssue> plannable_issues(std::vector<linear::LinearIssue> issues,
                                                  const RunRecords& records) {
    auto excluded = [&](const std::string& id) {
        return records.failed_set.contains(id) || records.parked_set.contains(id);
    };
    // Starts from the done issues and adds the released ones, unless they are in rework, failed or
    // parked. The set must be complete before the states are rewritten, since a blocker may stand
    // later in the list than the issue it blocks.
    std::set<std::string> completed_like = records.done_set;
    for (const linear::LinearIssue& issue : issues) {
        const std::string& id = issue.identifier;
        if (issue.state_name == "Ready to Release" && !records.rework_set.contains(id) &&
            !excluded(id)) {
            completed_like.insert(id);
        }
    }

    std::erase_if(issues, [&](const linear::LinearIssue& i) { return excluded(i.identifier); });
    for (linear::LinearIssue& issue : issues) {
        if (completed_like.contains(issue.identifier)) issue.state_type = kCompleted;
        for (linear::IssueRelation& blocker : issue.blockers) {
            // Rework is tested first, so a blocker that is both done and in rework counts as open
            // again and holds back its dependants.
            if (records.rework_set.contains(blocker.identifier)) {
                blocker.state_type = kStarted;
            } else if (completed_like.contains(blocker.identifier)) {
                blocker.state_type = kCompleted;
            }
        }
    }
    // A repair is not held back by the released source it repairs.
    for (linear::LinearIssue& issue : issues) {
        // Runs after the loop above because it overrides it. If ENG-7 repairs ENG-3 and ENG-3 is
        // in rework, that loop marks the blocker as started; here it becomes completed for ENG-7
        // only, and other issues blocked by ENG-3 still wait.
        auto source = records.source_of.find(issue.identifier);
        if (source == records.source_of.end()) continue;
        for (linear::IssueRelation& blocker : issue.blockers) {
            if (blocker.identifier == source->second) blocker.state_type = kCompleted;
        }
    }
    return issues;
}

std::vector<std::string> plan_done_list(const std::vector<linear::LinearIssue>& issues,
                                        const std::map<std::string, IssueOutcome>& outcomes) {
    std::vector<std::string> done;
    for (const linear::LinearIssue& issue : issues) {
        if (is_completed_unrecorded(outcomes, issue)) {
            done.push_back(issue.identifier);
        }
    }
    // Sorted as plain text, so ENG-10 comes before ENG-9.
    std::ranges::sort(done);
    return done;
}

// With `isolated` false a wave holds at most one item per repository; with it true, blockers alone
// decide the wave.
WavePlan build_wave_plan(const std::vector<linear::LinearIssue>& issues, bool isolated) {
    const Fanout fanout = group_fanout(issues);

    Ids universe;
    for (const FanoutGroup& group : fanout.groups) {
        for (const linear::LinearIssue& issue : group.issues) universe.insert(issue.identifier);
    }
    for (const linear::LinearIssue& issue : fanout.ungrouped) universe.insert(issue.identifier);

    // Parked on blockers outside the plan, then on parked blockers, round by round.
    std::vector<PlanItem> stuck;
    Ids parked;
    std::vector<Candidate> candidates;
    for (const FanoutGroup& group : fanout.groups) {
        for (const linear::LinearIssue& issue : group.issues) {
            const Candidate c{&issue, &group};
            // Only the blockers outside the plan go into `waits_on` here, even if the issue has
            // others inside it.
            auto outside =
                open_blockers(issue, [&](const std::string& b) { return !universe.contains(b); });
            if (outside.empty()) {
                candidates.push_back(c);
                continue;
            }
            parked.insert(issue.identifier);
            stuck.push_back(item_of(c, std::move(outside), -1, PlanBucket::ExternalStuck));
        }
    }
    // Repeats until a round parks nothing, because each parked issue can block further ones. If A
    // waits on X outside the plan, B on A and C on B, then A is parked above and B and C here,
    // with `waits_on` naming A for B and B for C.
    for (bool parked_some = true; parked_some;) {
        parked_some = false;
        std::vector<Candidate> kept;
        for (const Candidate& c : candidates) {
            auto on_parked =
                open_blockers(*c.issue, [&](const std::string& b) { return parked.contains(b); });
            if (on_parked.empty()) {
                kept.push_back(c);
                continue;
            }
            parked.insert(c.issue->identifier);
            stuck.push_back(item_of(c, std::move(on_parked), -1, PlanBucket::ExternalStuck));
            parked_some = true;
        }
        candidates = std::move(kept);
    }

    WavePlan plan;
    Ids placed;
    auto in_universe = [&](const std::string& b) { return universe.contains(b); };
    std::vector<Candidate> remaining = std::move(candidates);
    // Each round places at least one item, as the first ready candidate always finds its
    // repository free, so the loop ends. Say A and C share a repository and B, in another, waits
    // on A: without isolation wave 0 is A and wave 1 is C and B; with isolation wave 0 is A and C
    // and wave 1 is B.
    for (std::int32_t k = 0; !remaining.empty(); ++k) {
        std::vector<Candidate> ready;
        std::vector<Candidate> later;
        for (const Candidate& c : remaining) {
            const auto blockers = open_blockers(*c.issue, in_universe);
            const bool free = std::ranges::all_of(
                blockers, [&](const std::string& b) { return placed.contains(b); });
            (free ? ready : later).push_back(c);
        }
        // Nothing can go first: a cycle, run together.
        if (ready.empty()) std::swap(ready, later);

        std::vector<Candidate> joining;
        std::vector<Candidate> deferred;
        // The views refer to the repository names in `fanout`, which outlives the loop.
        std::unordered_set<std::string_view> busy_repos;
        for (const Candidate& c : ready) {
            // One shared checkout cannot take two work items at once.
            if (!isolated && !busy_repos.insert(c.group->repo).second) {
                deferred.push_back(c);
            } else {
                joining.push_back(c);
            }
        }
        // Deferred candidates go ahead of the blocked ones, so they have the first claim on their
        // repository in the next round.
        remaining = std::move(deferred);
        std::ranges::move(later, std::back_inserter(remaining));

        std::vector<PlanItem>& wave = plan.waves.emplace_back();
        for (const Candidate& c : joining) {
            // `waits_on` names all open blockers inside the plan, also those placed in earlier
            // waves: an item of wave 1 still lists its blocker from wave 0.
            PlanItem item = item_of(c, open_blockers(*c.issue, in_universe), k,
                                    k == 0 ? PlanBucket::Ready : PlanBucket::AutoLater);
            // Marked only after readiness was decided for the round, so a dependant joins the next
            // wave at the earliest, except in a cycle.
            placed.insert(c.issue->identifier);
            // Copied into the flat list first, then moved into the wave; the other way round the
            // list would get a moved-from item.
            plan.items.push_back(item);
            wave.push_back(std::move(item));
        }
        plan.max_wave = k;
    }

    // The flat list thus holds the waves in order, then the stuck items, then the skipped ones.
    std::ranges::move(stuck, std::back_inserter(plan.items));
    for (const linear::LinearIssue& issue : fanout.ungrouped) {
        plan.items.push_back(PlanItem{.issue = issue, .bucket = PlanBucket::Skipped});
    }
    return plan;
}

// Replaces the previous summary and parked list as a whole, so nothing from an earlier sweep
// remains in either.
void publish_plan(GoalProgress& progress, const WavePlan& plan, std::vector<std::string> done,
                  const std::set<std::string>& parked_set) {
    PlanSummary summary;
    for (const std::vector<PlanItem>& wave : plan.waves) {
        std::vector<WaveItem>& out = summary.waves.emplace_back();
        for (const PlanItem& item : wave) out.push_back(summary_of(item));
    }
    std::vector<std::string> parked;
    for (const PlanItem& item : plan.items) {
        if (item.bucket != PlanBucket::ExternalStuck && item.bucket != PlanBucket::Skipped) {
            continue;
        }
        // The summary takes only items of this plan, while the list of identifiers also receives
        // the run's own parked issues below.
        summary.parked.push_back(summary_of(item));
        parked.push_back(item.issue.identifier);
    }
    // `plannable_issues` takes these out of the planned issues, so the plan need not contain them.
    // The search keeps an identifier that is in both from being listed twice.
    for (const std::string& id : parked_set) {
        if (std::ranges::find(parked, id) == parked.end()) parked.push_back(id);
    }
    summary.done = std::move(done);
    summary.max_wave = plan.max_wave;
    progress.plan = std::move(summary);
    progress.parked = std::move(parked);
}

}  // namespace kivo_core::scheduler
