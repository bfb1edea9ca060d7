/*
 * Small issue graphs go through plannable_issues, build_wave_plan, plan_done_list and
 * publish_plan, in that order, and the published progress is compared with one line of text. The
 * builders turn short literals into tracker issues, and plan_text flattens the progress so that
 * each expected plan can be read in the case table. Routing from product to repository comes from
 * KIVO_PRODUCT_REPOS, which both tests set before they plan. A second test looks at the fields of
 * a planned item that the text form leaves out.
 */
#include "core/scheduler/wave_plan.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scoped_env.h"

namespace kivo_core::scheduler {
namespace {

using testing::ElementsAre;

// One entry of an issue's blocker list, with the state type the tracker reports on that link. It
// is independent of the state of the issue with the same id, and a case may let the two disagree:
// in the rework case A itself is started while B lists it as completed.
struct Blocker {
    std::string id;
    std::string type = "unstarted";
};

// Builds an open issue unless a state is given. The product becomes a label after kind:feature; an
// empty product adds no label, so nothing can route the issue to a repository.
linear::LinearIssue issue(std::string id, std::string product, std::vector<Blocker> blockers = {},
                          std::string state_type = "unstarted", std::string state_name = "Todo") {
    linear::LinearIssue i;
    i.identifier = std::move(id);
    i.title = "title of " + i.identifier;
    i.state_type = std::move(state_type);
    i.state_name = std::move(state_name);
    i.labels = {"kind:feature"};
    if (!product.empty()) i.labels.push_back(std::move(product));
    for (Blocker& b : blockers) {
        // The id is copied here before the next line moves it out of the blocker; in the other
        // order blocked_by would receive a moved-from string.
        i.blocked_by.push_back(b.id);
        i.blockers.push_back({std::move(b.id), std::move(b.type)});
    }
    return i;
}

// Gives for example "B:auto_later@site-repo<-A". Repository and waits are left out when empty, so
// "B:skipped" also states that a skipped item has no repository and waits on nothing, even though
// B was given A as a blocker.
std::string item_text(const WaveItem& item) {
    std::string text = fmt::format("{}:{}", item.issue, plan_bucket_text(item.bucket));
    if (!item.repo.empty()) text += "@" + item.repo;
    if (!item.waits_on.empty()) text += fmt::format("<-{}", fmt::join(item.waits_on, "+"));
    return text;
}

// The published plan in one line: waves, parked items, done list, last wave, parked ids.
std::string plan_text(const GoalProgress& progress) {
    std::vector<std::string> parts;
    const PlanSummary& plan = progress.plan;
    for (std::size_t k = 0; k < plan.waves.size(); ++k) {
        std::vector<std::string> items;
        for (const WaveItem& item : plan.waves[k]) {
            // The text shows the index of the wave, not the number stored in the item, so a
            // mismatch between the two has to be caught here.
            EXPECT_EQ(item.wave, static_cast<std::int32_t>(k)) << item.issue;
            items.push_back(item_text(item));
        }
        parts.push_back(fmt::format("w{}[{}]", k, fmt::join(items, " ")));
    }
    std::vector<std::string> parked;
    for (const WaveItem& item : plan.parked) {
        // This list holds both the external_stuck and the skipped items; neither kind belongs to a
        // wave.
        EXPECT_EQ(item.wave, -1) << item.issue;
        parked.push_back(item_text(item));
    }
    parts.push_back(fmt::format("parked[{}]", fmt::join(parked, " ")));
    parts.push_back(fmt::format("done[{}]", fmt::join(plan.done, " ")));
    parts.push_back(fmt::format("max {}", plan.max_wave));
    parts.push_back(fmt::format("ids[{}]", fmt::join(progress.parked, " ")));
    return fmt::format("{}", fmt::join(parts, " | "));
}

// The rows of the table are initialized by position, so a new field changes the meaning of every
// row unless it goes after `plan`.
struct Case {
    std::string name;
    std::vector<linear::LinearIssue> issues;
    bool isolated = false;
    RunRecords records{};
    std::map<std::string, IssueOutcome> outcomes{};
    std::string plan;
};

TEST(WavePlan, IssueGraphsBecomeWavesParksAndSkips) {
    kivo_test::ScopedEnv env;
    // Set before any planning. The label "design" has no entry here, which makes an issue carrying
    // it as unroutable as one without a product.
    env.set("KIVO_PRODUCT_REPOS", "site=site-repo,app=app-repo");
    // The common tail of plans with nothing parked and nothing done; it stops after "max " so that
    // a row can append its own last wave and ids.
    const std::string none = "parked[] | done[] | max ";

    RunRecords rework_a;
    rework_a.rework_set = {"A"};
    RunRecords excluded;
    excluded.failed_set = {"F"};
    // Z is no issue of the case at all. It must still appear among the published ids, after the
    // plan's own A and N and in set order with C: "A N C Z".
    excluded.parked_set = {"Z", "C"};
    RunRecords finished;
    // B-10 is still open in the tracker; only this set makes it completed, for the done list and
    // as A's blocker.
    finished.done_set = {"B-10"};
    RunRecords repair;
    // Rework alone would turn S into a started blocker and keep R waiting. Naming S as the source
    // of R lifts that for R.
    repair.rework_set = {"S"};
    repair.source_of = {{"R", "S"}};

    // In the case with two repositories, B comes before A in wave 0 because the app group precedes
    // the site group. C then moves to wave 1 with no "<-" part: it has no blocker, its checkout is
    // merely taken by A. In the case with the outside blocker, A is stuck on X-9, B on A and C on
    // B; C does not list D, since D runs in wave 0 and is not what holds it.
    const std::vector<Case> cases = {
        {"B blocked by A in one repository",
         {issue("B", "site", {{"A"}}), issue("A", "site")},
         false,
         {},
         {},
         "w0[A:ready@site-repo] | w1[B:auto_later@site-repo<-A] | " + none + "1 | ids[]"},
        {"two independent issues share a checkout",
         {issue("A", "site"), issue("B", "site")},
         false,
         {},
         {},
         "w0[A:ready@site-repo] | w1[B:auto_later@site-repo] | " + none + "1 | ids[]"},
        {"two independent issues in their own worktrees",
         {issue("A", "site"), issue("B", "site")},
         true,
         {},
         {},
         "w0[A:ready@site-repo B:ready@site-repo] | " + none + "0 | ids[]"},
        {"two repositories without worktrees",
         {issue("A", "site"), issue("B", "app"), issue("C", "site")},
         false,
         {},
         {},
         "w0[B:ready@app-repo A:ready@site-repo] | w1[C:auto_later@site-repo] | " + none +
             "1 | ids[]"},
        {"a cycle runs together with worktrees",
         {issue("A", "site", {{"B"}}), issue("B", "site", {{"A"}})},
         true,
         {},
         {},
         "w0[A:ready@site-repo<-B B:ready@site-repo<-A] | " + none + "0 | ids[]"},
        {"a cycle in a shared checkout: group order first",
         {issue("A", "site", {{"B"}}), issue("B", "site", {{"A"}})},
         false,
         {},
         {},
         "w0[A:ready@site-repo<-B] | w1[B:auto_later@site-repo<-A] | " + none + "1 | ids[]"},
        {"a longer cycle behind a free issue",
         {issue("A", "site", {{"C"}}), issue("B", "site", {{"A"}}), issue("C", "site", {{"B"}}),
          issue("D", "site")},
         true,
         {},
         {},
         "w0[D:ready@site-repo] | w1[A:auto_later@site-repo<-C B:auto_later@site-repo<-A "
         "C:auto_later@site-repo<-B] | " +
             none + "1 | ids[]"},
        {"an open blocker outside the target parks its dependants too",
         {issue("A", "site", {{"X-9"}}), issue("B", "site", {{"A"}}),
          issue("C", "app", {{"B"}, {"D"}}), issue("D", "app"), issue("E", "app")},
         true,
         {},
         {},
         "w0[D:ready@app-repo E:ready@app-repo] | parked[A:external_stuck@site-repo<-X-9 "
         "B:external_stuck@site-repo<-A C:external_stuck@app-repo<-B] | done[] | max 0 | "
         "ids[A B C]"},
        {"closed blockers do not hold anything back",
         {issue("A", "site", {{"X-1", "completed"}, {"X-2", "canceled"}}),
          issue("X-1", "site", {}, "completed", "Done")},
         false,
         {},
         {},
         "w0[A:ready@site-repo] | parked[] | done[X-1] | max 0 | ids[]"},
        {"a blocker in Ready to Release counts as done",
         {issue("A", "site", {}, "started", "Ready to Release"),
          issue("B", "site", {{"A", "started"}})},
         false,
         {},
         {},
         "w0[B:ready@site-repo] | parked[] | done[A] | max 0 | ids[]"},
        {"the same blocker held for rework keeps its dependant waiting",
         {issue("A", "site", {}, "started", "Ready to Release"),
          issue("B", "site", {{"A", "completed"}})},
         false,
         rework_a,
         {},
         "w0[A:ready@site-repo] | w1[B:auto_later@site-repo<-A] | " + none + "1 | ids[]"},
        {"issues without a product are only skipped",
         {issue("A", "design"), issue("B", "", {{"A"}})},
         false,
         {},
         {},
         "parked[A:skipped B:skipped] | done[] | max -1 | ids[A B]"},
        {"failed and parked issues leave the plan and park their dependants",
         {issue("A", "site", {{"F"}}), issue("F", "site"), issue("C", "site"), issue("N", "")},
         false,
         excluded,
         {},
         "parked[A:external_stuck@site-repo<-F N:skipped] | done[] | max -1 | ids[A N C Z]"},
        {"done issues without an outcome, sorted bytewise",
         {issue("B-9", "site", {}, "completed", "Done"), issue("B-10", "site"),
          issue("B-11", "site", {}, "completed", "Done"), issue("A", "site", {{"B-10"}})},
         false,
         finished,
         {{"B-11", IssueOutcome::verified(Verdict::Pass)}},
         "w0[A:ready@site-repo] | parked[] | done[B-10 B-9] | max 0 | ids[]"},
        {"a repair does not wait for the released issue it repairs",
         {issue("S", "site", {}, "completed", "Released"),
          issue("R", "site", {{"S", "completed"}, {"X-1", "completed"}})},
         false,
         repair,
         {},
         "w0[R:ready@site-repo] | parked[] | done[S] | max 0 | ids[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plannable = plannable_issues(c.issues, c.records);
        const WavePlan plan = build_wave_plan(plannable, c.isolated);
        GoalProgress progress;
        // The done list is made from the plannable issues, not from the raw ones: only there do
        // B-10 and a "Ready to Release" issue count as completed.
        publish_plan(progress, plan, plan_done_list(plannable, c.outcomes), c.records.parked_set);
        EXPECT_EQ(plan_text(progress), c.plan);

        // The flat list: the waves in order, then the parked items, then the skipped ones.
        std::vector<std::string> flat, expected;
        for (const PlanItem& item : plan.items) flat.push_back(item.issue.identifier);
        // The expected order is rebuilt from the published progress, so this also checks that
        // publish_plan keeps the order of the plan it was given.
        for (const auto& wave : progress.plan.waves) {
            for (const WaveItem& item : wave) expected.push_back(item.issue);
        }
        for (const WaveItem& item : progress.plan.parked) expected.push_back(item.issue);
        EXPECT_EQ(flat, expected);
    }
}

// Covers title and product, which the one-line text does not print, and the empty values of a
// skipped item.
TEST(WavePlan, PlanItemsCarryTheIssueRepositoryAndProduct) {
    kivo_test::ScopedEnv env;
    env.set("KIVO_PRODUCT_REPOS", "site=site-repo");
    const WavePlan plan = build_wave_plan({issue("A", "site"), issue("N", "")}, true);
    ASSERT_EQ(plan.items.size(), 2u);
    EXPECT_EQ(plan.items[0].issue.title, "title of A");
    EXPECT_EQ(plan.items[0].product, "site");
    EXPECT_EQ(plan.items[0].repository, "site-repo");
    EXPECT_EQ(plan.items[1].product, "");
    EXPECT_EQ(plan.items[1].repository, "");
    // A wave holds whole items, equal in every field to those of the flat list. N appears in the
    // flat list only.
    EXPECT_EQ(plan.waves, (std::vector<std::vector<PlanItem>>{{plan.items[0]}}));
}

}  // namespace
}  // namespace kivo_core::scheduler
