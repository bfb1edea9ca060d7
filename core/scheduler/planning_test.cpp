/*
 * Checks the planning and approval steps against a scripted tracker, a real SQLite store and, for
 * cut-off merges, real git repositories. A test feeds issues through the fixture's planning helper
 * and then looks at the returned sweep, the progress, the run's records and the journal. The
 * fixture's context, progress and records persist between calls, so calling the helper repeatedly
 * plays the successive sweeps of one run, and resetting the records plays a new run over the same
 * ledger. The approval tests start the blocking call on another thread and wait for the published
 * stage before they answer. The last tests drive the same steps through the whole runner.
 */
#include "core/scheduler/planning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler/fanout.h"
#include "core/scheduler/worktree.h"
#include "core/store/gate_store.h"
#include "core/util/clock.h"
#include "tests/support/fake_linear.h"
#include "tests/support/git_repos.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_orchestrator.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tracker_answers.h"

namespace kivo_core::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

// A blocked-by edge of a test issue. The default state type leaves the blocker open, so it holds
// the issue back.
struct Blocker {
    std::string id;
    std::string type = "unstarted";
};

// Builds an open issue. The product label is what routes it to a repository; an empty product
// gives no label, and so an issue that belongs to no checkout.
linear::LinearIssue issue(std::string id, std::vector<Blocker> blockers = {},
                          std::string product = "site") {
    linear::LinearIssue i;
    i.identifier = std::move(id);
    // Reads the field and not `id`, which was moved from on the line above.
    i.title = "title of " + i.identifier;
    i.state_type = "unstarted";
    i.state_name = "Todo";
    if (!product.empty()) i.labels.push_back(std::move(product));
    for (Blocker& b : blockers) {
        // Copies the identifier before the next line moves it out; the issue carries its blockers
        // in both lists.
        i.blocked_by.push_back(b.id);
        i.blockers.push_back({std::move(b.id), std::move(b.type)});
    }
    return i;
}

// The planning steps with the rest of a sweep played by the test.
class TestSteps final : public PlanningSteps {
  public:
    using PlanningSteps::PlanningSteps;

    // Does nothing, so a run through the runner starts without repair links from the store.
    void restore_repair_links(RunnerState&, const std::vector<store::ActionRow>&,
                              const std::vector<store::ActionRow>&) override {}
    // Notes the wave it was given and reports no results, so no issue advances and the runner's
    // own end conditions decide when the run stops.
    std::expected<std::vector<WaveResult>, SchedulerError> run_wave(
        RunnerState&, const SweepPlan& plan) override {
        waves.push_back(plan.first_wave);
        return std::vector<WaveResult>{};
    }
    void close_executor_phase(RunnerState&, const WaveResult&) override {}
    std::expected<void, SchedulerError> run_pipeline(RunnerState&, const WaveResult&) override {
        return {};
    }

    // The two hooks stand in for the repair steps of a sweep: the first adds repairs before the
    // plan-change check, the second after it. Left empty, they add nothing.
    std::function<void(std::vector<linear::LinearIssue>&)> known_repairs;
    std::function<bool(std::vector<linear::LinearIssue>&)> new_repairs;
    // One entry per wave the runner started, in order; a plan that only waited for approval leaves
    // none.
    std::vector<std::vector<std::string>> waves;

  protected:
    void add_known_repairs(RunnerState&, std::vector<linear::LinearIssue>& issues) override {
        if (known_repairs) known_repairs(issues);
    }
    bool create_repairs(RunnerState&, std::vector<linear::LinearIssue>& issues) override {
        // The result decides whether the plan-change baseline is rewritten, so a hook that adds an
        // issue has to return true.
        return new_repairs && new_repairs(issues);
    }
};

// One run of goal-1 with its store, tracker and clock. Tests change the context after
// construction, for example to switch worktrees on, and the steps see it because the run state
// refers to the same object.
class PlanningTest : public testing::Test {
  protected:
    PlanningTest() {
        // Routes the label "site" to the directory site-repo under the base set below. The fixture
        // creates no repository there, so tests that need git point both settings at one of their
        // own.
        env.set("KIVO_PRODUCT_REPOS", "site=site-repo");
        env.set("KIVO_REPO_BASE", dir / "repos");
        // The context gets the sending end; the test keeps the receiver and watches the published
        // progress from its own thread.
        auto [tx, rx] = util::watch(GoalProgress{});
        status = std::move(rx);
        context.status = std::move(tx);
        context.store =
            store::RunStore::create(store::SqliteGateStore::open(dir / "core.db").value()).value();
        kivo_test::wire_scripted_run(context, orch, clock, stop.get_token(), "goal-1");
    }

    // Plays the planning part of one sweep. A failure is recorded without ending the test, since a
    // function that returns a value cannot use a fatal assertion, and an empty plan is handed
    // back.
    SweepPlan plan(std::vector<linear::LinearIssue> issues) {
        auto planned = steps.plan(run, std::move(issues));
        EXPECT_TRUE(planned);
        return planned ? *planned : SweepPlan{};
    }

    // Reduces each row to "decision|why" in ledger order. Rows stored under another run id, such
    // as those of an earlier run, are not included.
    std::vector<std::string> journal() const {
        std::vector<std::string> out;
        for (const auto& row : context.store->load_actions(context.run_id).value()) {
            out.push_back(row.decision + "|" + row.why);
        }
        return out;
    }

    kivo_test::ScopedEnv env;
    kivo_test::TempDir dir;
    // The order of these members matters: the board uses the tracker's client, the steps hold a
    // reference to `repos`, and the run state refers to several members above it, so all of them
    // must be built earlier and destroyed later.
    util::ManualClock clock;
    std::stop_source stop;
    kivo_test::ScriptedOrchestrator orch;
    kivo_test::FakeLinear linear;
    // Starts without a store; tests that rely on a publication being journalled give it the
    // context's store first.
    VerifyBoard board{"goal-1", std::nullopt, linear.client};
    GoalProgress progress;
    util::WatchReceiver<GoalProgress> status;
    RunnerContext context;
    ProbeRepos repos;
    TestSteps steps{repos};
    RunnerState run{
        .context = context, .client = linear.client, .board = board, .progress = progress};
};

// Plans five sweeps in a row: baseline, the same issues reordered, a new edge, a repair created by
// the run, and that repair coming back as a known one. Just the third may escalate.
TEST_F(PlanningTest, AChangedGoalStructureIsEscalatedFromTheSecondSweepOn) {
    const std::string changed = "структура цели изменилась (issue/blocked-by) — план перечитан";
    plan({issue("A"), issue("B")});
    // The same issues and edges in another order are the same structure.
    plan({issue("B"), issue("A")});
    EXPECT_THAT(journal(), IsEmpty());
    EXPECT_THAT(progress.escalations, IsEmpty());

    // The issues are the same as before; the edge from A to B alone makes the structure differ.
    plan({issue("A"), issue("B", {{"A"}})});
    EXPECT_THAT(journal(), ElementsAre("plan-changed-escalate|" + changed));
    EXPECT_THAT(progress.escalations, ElementsAre("plan-changed: " + changed));

    // The run's own repair changes the structure without an escalation, then and later.
    steps.new_repairs = [](std::vector<linear::LinearIssue>& issues) {
        // Appended after the check, so this sweep compares the same A and B as the last one; the
        // baseline then takes R in.
        issues.push_back(issue("R", {{"B"}}));
        return true;
    };
    plan({issue("A"), issue("B", {{"A"}})});
    steps.new_repairs = nullptr;
    // From the next sweep on the repair arrives before the check, and the comparison matches
    // because the baseline already holds R.
    steps.known_repairs = [](std::vector<linear::LinearIssue>& issues) {
        issues.push_back(issue("R", {{"B"}}));
    };
    plan({issue("A"), issue("B", {{"A"}})});
    // Still the single row of the third sweep: neither the created nor the known repair was
    // reported.
    EXPECT_THAT(journal(), SizeIs(1));
}

// Covers what planning leaves behind besides the waves: the deduplicated items, the issue facts
// and the checkout list the probe reads.
TEST_F(PlanningTest, PlansOnceEachIssueReplacesTheCheckoutsAndRecordsTheIssueFacts) {
    kivo_test::LogCapture logs;
    linear::LinearIssue a = issue("A");
    // Differs from the first copy in its title and in a blocker outside the goal, so keeping the
    // wrong copy would change the facts and take A out of the first wave.
    linear::LinearIssue a_again = issue("A", {{"X-1"}});
    a_again.title = "second copy";
    SweepPlan sweep = plan({a, issue("B"), a_again, a, issue("N", {}, "")});

    // Two surplus copies of A give one warning.
    EXPECT_THAT(logs.lines_with("задача пришла из трекера дважды — планируется первая"),
                ElementsAre(HasSubstr("issue=A")));
    // B is free as well, but it shares A's checkout and there are no worktrees, so it waits for
    // wave 1.
    EXPECT_EQ(sweep.first_wave, std::vector<std::string>{"A"});
    EXPECT_TRUE(sweep.items_left);
    ASSERT_TRUE(sweep.plan);
    // A, B and N: an issue without a product label stays in the plan as an item even though no
    // wave takes it.
    EXPECT_THAT(sweep.plan->items, SizeIs(3));
    EXPECT_EQ(progress.issues, (std::vector<IssueFact>{{"A", "title of A", "Todo"},
                                                       {"B", "title of B", "Todo"},
                                                       {"N", "title of N", "Todo"}}));
    EXPECT_EQ(progress.plan.max_wave, 1);
    // N contributes no path, and A and B share one, which the next line pins to its actual value.
    EXPECT_EQ(repos.paths(), fanout_checkout_paths(context, {issue("A"), issue("B")}));
    EXPECT_EQ(repos.paths(), std::vector<std::filesystem::path>{dir / "repos/site-repo"});
}

// Identifiers end up in a path and in a branch name, so each has to pass both checks. An issue
// that fails is dropped while planning, and the rest of the goal goes on.
TEST_F(PlanningTest, WithWorktreesAnIdentifierThatCannotNameItsBranchDropsOutBeforeTheWave) {
    context.worktrees = std::make_shared<GitWorktrees>();
    // One usable identifier, one that would climb out of the worktree directory, one with a space
    // and one with the double dot git refuses in branch names. B-1 is fine itself but depends on a
    // dropped issue.
    const std::vector<linear::LinearIssue> issues = {issue("A-1"), issue("../A-1"),
                                                     issue("A-3 x"), issue("A..4", {}, ""),
                                                     issue("B-1", {{"A..4"}})};
    const SweepPlan sweep = plan(issues);

    // B-1 is absent although its name is valid: its blocker A..4 failed and was not completed.
    EXPECT_EQ(sweep.first_wave, std::vector<std::string>{"A-1"});
    const std::string tail = "; в общем чекауте задача не исполняется, нужен человек";
    // In issue order. The first is refused as a path, the other two pass that check and are
    // refused as branch names.
    const std::vector<std::string> texts = {
        R"(../A-1: worktree не создан — worktree key не годится для пути: "goal-1/../A-1")" + tail,
        R"(A-3 x: worktree не создан — ветка "kivo/goal-1/A-3 x" не годится для git: содержит " ")" +
            tail,
        R"(A..4: worktree не создан — ветка "kivo/goal-1/A..4" не годится для git: содержит "..")" +
            tail,
    };
    EXPECT_EQ(progress.escalations, texts);
    std::vector<std::string> rows;
    // The journal carries the same text as the escalation, so the expected rows are built from it.
    for (const std::string& text : texts) rows.push_back("worktree-escalate|" + text);
    EXPECT_EQ(journal(), rows);
    for (const std::string id : {"../A-1", "A-3 x", "A..4"}) {
        EXPECT_TRUE(run.records.failed_set.contains(id)) << id;
        EXPECT_EQ(progress.outcomes.at(id), IssueOutcome::failed_needs_human()) << id;
    }
    // Told once: a dropped issue is not checked again.
    plan(issues);
    // All three are in failed_set by now, which makes the second sweep pass over them.
    EXPECT_THAT(progress.escalations, SizeIs(3));

    // Without worktrees nothing is made from the identifier.
    context.worktrees = nullptr;
    // The same kind of identifier that was refused above is planned in the shared checkout, where
    // no path or branch is derived from it.
    EXPECT_EQ(plan({issue("C-1 x")}).first_wave, std::vector<std::string>{"C-1 x"});
}

// A fast-forward journalled by an earlier run of the goal, with no PASS published after it.
void journal_fast_forward(const store::RunStore& store, const std::string& run_id,
                          const std::string& issue, const std::string& commit) {
    // Writes the row as a merge would: the issue in its own column, everything else as JSON in
    // `why`. The run id is a parameter because the search for unpublished merges covers the ledger
    // of every run.
    ASSERT_TRUE(store.insert_action(
        run_id, store::ActionRow{.at = "1",
                                 .repo = "",
                                 .issue = issue,
                                 .request_id = "",
                                 .decision = "merge-ff",
                                 .why = nlohmann::json{{"repo", "repo"},
                                                       {"branch", "kivo/goal-0/" + issue},
                                                       {"base", "main"},
                                                       {"commit", commit}}
                                            .dump(),
                                 .auto_ = "scheduler"}));
}

// Sets up two journalled fast-forwards, one whose commit is on main and one whose commit is not,
// and expects just the first to be published. The journal row alone proves nothing, since it is
// written before the checkout moves.
TEST_F(PlanningTest, AFastForwardOfACutOffRunIsPublishedInsteadOfWorkedAgain) {
    kivo_test::GitRepos git;
    // The directory name has to agree with the "repo" that journal_fast_forward writes, or the
    // merge would not be matched to this checkout.
    env.set("KIVO_PRODUCT_REPOS", "site=repo");
    context.repo_base = git.dir().path();
    const std::string side = git.add_worktree("side", "side");
    git.write(side, "side.txt", "never merged\n");
    // This commit exists in the repository but on branch `side`, so looking merely for the object
    // would wrongly count ENG-3 as merged.
    const std::string unmerged = git.commit(side, "side");
    git.write(git.repo(), "eng1.txt", "verified\n");
    // Committed straight on main, which is the state a completed fast-forward leaves.
    const std::string merged = git.commit(git.repo(), "ENG-1: work");
    journal_fast_forward(*context.store, "goal-0", "ENG-1", merged);
    journal_fast_forward(*context.store, "goal-0", "ENG-3", unmerged);
    // The second half of the test needs the publication in the ledger, where a later run looks for
    // it.
    board.store = context.store;
    kivo_test::script_state_change(linear);

    const SweepPlan sweep =
        plan({issue("ENG-1"), issue("ENG-2", {{"ENG-1"}}), issue("ENG-3")});

    // ENG-1 is released, not worked; what it blocked runs in this sweep, and ENG-3, whose
    // commit never reached main, is planned as usual (after it: one shared checkout).
    EXPECT_EQ(sweep.first_wave, std::vector<std::string>{"ENG-2"});
    ASSERT_TRUE(sweep.plan);
    // ENG-2 and ENG-3 do not depend on each other, yet they take separate waves because both would
    // work in the same checkout.
    ASSERT_EQ(sweep.plan->waves.size(), 2u);
    ASSERT_EQ(sweep.plan->waves[1].size(), 1u);
    EXPECT_EQ(sweep.plan->waves[1][0].issue.identifier, "ENG-3");
    EXPECT_TRUE(run.records.done_set.contains("ENG-1"));
    EXPECT_EQ(progress.outcomes.at("ENG-1"), IssueOutcome::verified(Verdict::Pass));
    const auto bodies = linear.bodies();
    ASSERT_FALSE(bodies.empty());
    EXPECT_THAT(bodies.back().dump(), HasSubstr("s-rtr"));
    // The message names the base branch, the merged branch and the commit, so the operator can
    // tell why the issue was released without a session.
    EXPECT_THAT(journal(),
                testing::Contains(
                    "merge-resume-pass|ENG-1: коммит " + merged +
                    " уже в main (fast-forward kivo/goal-0/ENG-1 прерванного прогона) — PASS "
                    "опубликован без повторного исполнения"));

    // Published once: a later run finds the publication after the fast-forward, and an issue
    // opened again after it is worked like any other.
    run.records = RunRecords{};
    // Counted before planning again; an equal count afterwards shows that the second run asked
    // nothing of the tracker. With the records emptied, the ledger is the only thing that can tell
    // it the PASS is out.
    const std::size_t requests = linear.bodies().size();
    EXPECT_EQ(plan({issue("ENG-1")}).first_wave, std::vector<std::string>{"ENG-1"});
    EXPECT_EQ(linear.bodies().size(), requests);
}

// The tracker refuses the publication a cut-off run left: the issue drops out as a publication
// given up, with the tracker's answer, in the escalation and the journal.
TEST_F(PlanningTest, AFastForwardWhosePublicationTheTrackerRefusesDropsOutWithItsError) {
    kivo_test::GitRepos git;
    env.set("KIVO_PRODUCT_REPOS", "site=repo");
    context.repo_base = git.dir().path();
    git.write(git.repo(), "eng1.txt", "verified\n");
    journal_fast_forward(*context.store, "goal-0", "ENG-1", git.commit(git.repo(), "ENG-1: work"));
    board.store = context.store;
    linear.push_data(kivo_test::issue_in("Todo", "unstarted"));
    nlohmann::json states;
    states["issue"]["id"] = "uuid-1";
    // The team offers no state named "Ready to Release", so the change fails at the lookup and not
    // through a rate limit, which would be waited out.
    states["issue"]["team"]["states"]["nodes"] =
        nlohmann::json::array({{{"id", "s-prog"}, {"name", "In Progress"}}});
    linear.push_data(states);

    // The issue is not handed to the executor either: its work is on main already, and only the
    // tracker is behind.
    EXPECT_TRUE(plan({issue("ENG-1")}).first_wave.empty());

    EXPECT_TRUE(run.records.failed_set.contains("ENG-1"));
    // The verdict is Error and not a failed verification, because the work itself was proven
    // before the merge.
    EXPECT_EQ(progress.outcomes.at("ENG-1"), IssueOutcome::verified(Verdict::Error));
    // Shared by the escalation and the journal row, which differ just in what stands before it.
    const std::string reason =
        "tree слит, но guarded publish PASS не завершился — Linear не двигаем вслепую: статус в "
        "Linear не сменён на \"Ready to Release\": linear: not found: state Ready to Release";
    EXPECT_THAT(progress.escalations, ElementsAre("ENG-1: authoritative merge-proof — " + reason));
    EXPECT_THAT(journal(), testing::Contains("publish-failed|ENG-1: " + reason));
}

// Recreates a checkout whose index and files were already switched when the merge died, with the
// branch still at its old commit. Depending on whether main can still reach the verified commit by
// fast-forward, planning completes the merge or undoes it.
TEST_F(PlanningTest, AFastForwardCutInHalfIsFinishedOrTakenBackWhenMainMovedAway) {
    for (const bool main_moved : {false, true}) {
        SCOPED_TRACE(main_moved ? "main moved away" : "main where it was");
        // Each round has its own repository but shares the fixture's store, so the second round's
        // ledger also holds the rows of the first.
        kivo_test::GitRepos git;
        env.set("KIVO_PRODUCT_REPOS", "site=repo");
        context.repo_base = git.dir().path();
        const std::string side = git.add_worktree("side", "kivo/goal-0/ENG-1");
        git.write(side, "eng1.txt", "verified\n");
        const std::string verified = git.commit(side, "ENG-1: work");
        // This commit makes main and the verified commit diverge: both have the old main as
        // parent, so no fast-forward leads from one to the other.
        if (main_moved) {
            git.write(git.repo(), "other.txt", "other\n");
            git.commit(git.repo(), "other work");
        }
        // Where the branch has to stay when the merge is taken back.
        const std::string before = git.git(git.repo(), {"rev-parse", "main"});
        // What a fast-forward cut off after writing the checkout leaves: the index and files at
        // the verified tree, the branch not moved.
        git.git(git.repo(), {"read-tree", "-m", "-u", "HEAD", verified});
        // In the second round this row follows the PASS published in the first, so it counts as
        // unpublished again.
        journal_fast_forward(*context.store, "goal-0", "ENG-1", verified);
        board.store = context.store;
        kivo_test::script_state_change(linear);
        // The first round put ENG-1 into done_set, which would keep it out of the second.
        run.records = RunRecords{};

        const SweepPlan sweep = plan({issue("ENG-1")});

        // Empty output means that the branch, the index and the files agree again, whichever way
        // the merge was settled.
        EXPECT_EQ(git.git(git.repo(), {"status", "--porcelain"}), "");
        const auto rows = journal();
        if (main_moved) {
            EXPECT_EQ(git.git(git.repo(), {"rev-parse", "main"}), before);
            // After the rollback the verified commit is not on main, so the issue is worked again
            // like any open one.
            EXPECT_EQ(sweep.first_wave, std::vector<std::string>{"ENG-1"});
            EXPECT_THAT(rows, testing::Contains("merge-ff-finish|ENG-1: прерванный fast-forward "
                                                "откачен — main ушла в сторону, чекаут "
                                                "возвращён к " +
                                                before));
        } else {
            // The branch now stands at the verified commit; the PASS is published in the same
            // sweep, which leaves nothing to run.
            EXPECT_EQ(git.git(git.repo(), {"rev-parse", "main"}), verified);
            EXPECT_TRUE(sweep.first_wave.empty());
            EXPECT_TRUE(run.records.done_set.contains("ENG-1"));
            EXPECT_THAT(rows,
                        testing::Contains("merge-ff-finish|ENG-1: прерванный fast-forward "
                                          "main доведён до " +
                                          verified + " (index и файлы чекаута уже были его)"));
        }
    }
}

// A parked item is announced when one of its blockers has failed, and once per item, even if that
// happens in a later sweep.
TEST_F(PlanningTest, AParkedIssueIsAnnouncedOnceWhenABlockerDroppedOut) {
    run.records.failed_set = {"A"};
    // B waits on X-1, which is outside the goal and has not failed, and on A, which has. C waits
    // on X-2 alone, about which nothing is known yet.
    plan({issue("A"), issue("B", {{"X-1"}, {"A"}}), issue("C", {{"X-2"}})});
    // Only B is told of, with A named and X-1 passed over. Reading the queue also empties it, so
    // the checks below see just the newer notes.
    EXPECT_THAT(orch.queued_ops(),
                ElementsAre(R"(RecordEvent goal-1:B {"at":1700000000000,"kind":"wave","text":)"
                            R"("Паркован B — упал блокер A"})"));

    // Announced items stay quiet; an item whose blocker failed meanwhile is announced now.
    run.records.failed_set.insert("X-2");
    plan({issue("A"), issue("B", {{"X-1"}, {"A"}}), issue("C", {{"X-2"}})});
    EXPECT_THAT(orch.queued_ops(),
                ElementsAre(R"(RecordEvent goal-1:C {"at":1700000000000,"kind":"wave","text":)"
                            R"("Паркован C — упал блокер X-2"})"));
    // X-2 and A are still failed here; the record of announced items is what keeps the queue
    // empty.
    plan({issue("B", {{"X-1"}, {"A"}}), issue("C", {{"X-2"}})});
    EXPECT_THAT(orch.queued_ops(), IsEmpty());
    // Being quiet does not take the items off the list: both remain parked in the progress.
    EXPECT_EQ(progress.parked, (std::vector<std::string>{"B", "C"}));
}

TEST_F(PlanningTest, TheFirstWaveWaitsForAnExplicitApprove) {
    auto [approve, approval] = util::watch(false);
    context.approval = approval;
    SweepPlan sweep = plan({issue("A"), issue("B", {{"A"}})});

    // The call blocks until the operator answers, so it runs on its own thread while the test
    // plays the operator.
    auto waiting = std::async(std::launch::async, [&] { return steps.await_approval(run, sweep); });
    // Waits for the published stage with a time limit, so the approve is not sent before the
    // announcement is out.
    auto announced =
        status.wait_for([](const GoalProgress& p) { return p.stage == Stage::AwaitingApproval; },
                        {}, util::deadline_in(kivo_test::kReadyLimit));
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->wave, std::vector<std::string>{"A"});
    EXPECT_EQ(announced->plan.max_wave, 1);
    // A run that waits for approval has not ended, so no end may be published with this stage.
    EXPECT_EQ(announced->end, std::nullopt);
    // A value has arrived, but it is not an approve; the true that follows is what releases the
    // wait.
    approve.send(false);
    approve.send(true);
    auto approved = waiting.get();
    ASSERT_TRUE(approved) << approved.error().to_string();
    // The exact list also shows that the approval row comes after the announcement and is written
    // once.
    EXPECT_THAT(journal(),
                ElementsAre("awaiting-approval|план первой волны посчитан — ждём явный approve "
                            "оператора",
                            "plan-approved|approve получен — пере-план по свежему Linear "
                            "(ADR-0009)"));
}

// A false value is not an approve: the wait goes on until the goal's sender is gone.
TEST_F(PlanningTest, AGoneApprovalSenderEndsTheWait) {
    auto [approve, approval] = util::watch(false);
    context.approval = approval;
    SweepPlan sweep = plan({issue("A")});
    auto waiting = std::async(std::launch::async, [&] { return steps.await_approval(run, sweep); });
    ASSERT_TRUE(
        status.wait_for([](const GoalProgress& p) { return p.stage == Stage::AwaitingApproval; },
                        {}, util::deadline_in(kivo_test::kReadyLimit)));
    approve.send(false);
    { auto gone = std::move(approve); }
    // The sender was destroyed at the end of the block above. No approve can come any more, so the
    // wait has to return an error and not block for good.
    auto ended = waiting.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().to_string(),
              "scheduler: approval channel closed while awaiting approve");
    // A single row: the approval entry is written after a successful wait and must not appear
    // here.
    EXPECT_THAT(journal(), ElementsAre(HasSubstr("awaiting-approval|")));
}

// An issue as the tracker's JSON answer carries it, open and labelled for the product the fixture
// routes.
nlohmann::json issue_node(std::string id) {
    return {{"identifier", id},
            {"title", "title of " + id},
            {"state", {{"name", "Todo"}, {"type", "unstarted"}}},
            {"labels", {{"nodes", {{{"name", "site"}}}}}}};
}

// The whole sweep head through the runner: the tracker's issues are planned, the first wave
// waits for the approve, and the approve brings a fresh plan before any spawn.
TEST_F(PlanningTest, TheRunnerPlansWaitsForTheApproveAndPlansAgainBeforeTheFirstWave) {
    auto [approve, approval] = util::watch(false);
    context.approval = approval;
    context.target = "ABC-1";
    // One sweep without progress is enough to end the run, which keeps the test to two sweeps.
    context.no_progress_cap = 1;
    context.gate_wait = 30min;
    linear.push_data({{"issue", issue_node("ABC-1")}});
    linear.push_data({{"issue", issue_node("ABC-1")}});

    auto running = std::async(std::launch::async, [&] {
        return run_scheduler(context, linear.client, board, progress, steps);
    });
    auto waiting =
        status.wait_for([](const GoalProgress& p) { return p.stage == Stage::AwaitingApproval; },
                        {}, util::deadline_in(kivo_test::kReadyLimit));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->wave, std::vector<std::string>{"ABC-1"});
    // Waiting for the approve comes before the sweep is counted.
    EXPECT_EQ(waiting->sweep, 0u);
    approve.send(true);

    auto end = running.get();
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_EQ(end->end, RunEnd::NoProgress);
    // The first sweep fills the checkout list, which moves the probe; the second moves nothing.
    EXPECT_EQ(steps.waves, (std::vector<std::vector<std::string>>{{"ABC-1"}, {"ABC-1"}}));
    std::vector<std::string> kinds;
    // Cuts the row at the separator: this test is about the order of events and not their wording.
    for (const std::string& row : journal()) kinds.push_back(row.substr(0, row.find('|')));
    // A second "resolve-cache" between "plan-approved" and the first "sweep" is the fresh look at
    // the tracker that the approve brings.
    EXPECT_THAT(kinds,
                ElementsAre("resolve-cache", "awaiting-approval", "plan-approved", "resolve-cache",
                            "sweep", "resolve-cache", "sweep", "no-progress-escalate"));
}

// Without a wave the run ends: dry while skipped or parked work is left, converged otherwise.
TEST_F(PlanningTest, APlanWithoutWavesEndsTheRunConvergedOrDry) {
    // A tracker answer, the end it should lead to and the last journal row of that run.
    struct Case {
        nlohmann::json node;
        RunEnd end;
        std::string row;
    };
    nlohmann::json unrouted = issue_node("ABC-1");
    // No repository is configured for this label, so the issue stays in the plan as an item that
    // no wave can take.
    unrouted["labels"] = {{"nodes", {{{"name", "design"}}}}};
    nlohmann::json finished = issue_node("ABC-1");
    // A completed issue leaves nothing to do, so the run converges before its first sweep.
    finished["state"] = {{"name", "Done"}, {"type", "completed"}};
    const std::vector<Case> cases = {
        {unrouted, RunEnd::ConvergedDry, "converged-dry|parked: ABC-1"},
        {finished, RunEnd::Converged, "converged|цель достигнута за 0 свипов"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        kivo_test::TempDir case_dir;
        // A store of its own for each case, since the exact row list below would otherwise include
        // the rows of the case before.
        context.store =
            store::RunStore::create(store::SqliteGateStore::open(case_dir / "core.db").value())
                .value();
        context.target = "ABC-1";
        context.gate_wait = 30min;
        kivo_test::FakeLinear tracker;
        tracker.push_data({{"issue", c.node}});
        auto end = run_scheduler(context, tracker.client, board, progress, steps);
        ASSERT_TRUE(end) << end.error().to_string();
        EXPECT_EQ(end->end, c.end);
        EXPECT_THAT(journal(), ElementsAre(HasSubstr("resolve-cache|"), c.row));
        // The steps object is shared by both cases, so this also shows that the earlier one
        // started no wave.
        EXPECT_THAT(steps.waves, IsEmpty());
    }
}

}  // namespace
}  // namespace kivo_core::scheduler
