/*
 * Drives run_scheduler and apply_wave_result over a real store, a fake Linear and sweep steps that
 * answer from scripts, then checks the returned progress, the journal rows and the published
 * status. A run takes a first repository probe and then repeats sweeps: refresh, plan, wait for a
 * pending approval, run the wave, handle its results, probe again. The scripted steps record their
 * calls with the status visible at that moment, which pins the order of publications. A run ends
 * when a plan brings no wave, when the no-progress cap is reached, or with an error that leaves no
 * end set.
 */
#include "core/scheduler/runner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler/journal.h"
#include "core/store/gate_store.h"
#include "core/util/clock.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_linear.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

using namespace std::chrono_literals;
using orchestrator::SessionState;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

// What a step saw of the run when it was called.
struct Seen {
    // The step's name; steps that handle one wave result add the issue, as in "close:A-1".
    std::string call;
    // Read from the status watch, so it counts publications up to the step's entry. It stays 0
    // when the steps were built without a watch.
    std::uint64_t status_version = 0;
    // The stage that readers of the status see, which can lag behind run.context.stage until the
    // next publication.
    Stage published_stage = Stage::Planning;
    std::uint32_t sweep = 0;
};

// Sweep steps played from a script. Each step takes the next scripted answer; a hook, when
// set, runs first and may act on the run as the real step would.
class ScriptedSteps final : public SweepSteps {
  public:
    // The pointer is borrowed and may be null, for tests that apply a result without looking at
    // the status. Otherwise the watch must outlive the steps.
    explicit ScriptedSteps(util::WatchReceiver<GoalProgress>* status) : status_(status) {}

    // Keeps both lists for the test to inspect and restores nothing, so a test sees which rows the
    // runner passed as its own and which as the resumed run's.
    void restore_repair_links(RunnerState& run, const std::vector<store::ActionRow>& rows,
                              const std::vector<store::ActionRow>& resumed_rows) override {
        note(run, "restore");
        restored = rows;
        restored_resumed = resumed_rows;
    }
    // An unscripted probe gives a constant answer, so by default no repository HEAD moves. With a
    // script, answers are taken from the front until one is left: {"head:0", "head:1"} yields
    // head:0, head:1, head:1 and so on.
    std::string probe_repositories(RunnerState& run) override {
        note(run, "probe");
        if (probes.empty()) return "head:0";
        std::string p = probes.front();
        if (probes.size() > 1) probes.pop_front();
        return p;
    }
    // The empty default list does not end the run, because the scripted plan does not look at the
    // issues.
    std::expected<std::vector<linear::LinearIssue>, std::string> refresh_issues(
        RunnerState& run) override {
        note(run, "refresh");
        if (on_refresh) return on_refresh(run);
        return std::vector<linear::LinearIssue>{};
    }
    // Running out of plans is how a scripted run finishes: the default SweepPlan has no wave, so
    // the runner takes it as nothing left to do.
    std::expected<SweepPlan, SchedulerError> plan(RunnerState& run,
                                                  std::vector<linear::LinearIssue>) override {
        note(run, "plan");
        if (plans.empty()) return SweepPlan{};
        SweepPlan p = plans.front();
        plans.pop_front();
        return p;
    }
    // The default is the real wait on the context's approval watch, so a test that sets the watch
    // gets the real success, stop and closed-channel results.
    std::expected<void, SchedulerError> await_approval(RunnerState& run,
                                                       const SweepPlan&) override {
        note(run, "approval");
        if (on_approval) return on_approval(run);
        return wait_approval(run.context);
    }
    // Sets the stage in the context but publishes nothing; the runner's next publication carries
    // it. The hook runs before the script is consumed, so it can change records during the watch,
    // and its error ends the step with the scripted results left in place.
    std::expected<std::vector<WaveResult>, SchedulerError> run_wave(RunnerState& run,
                                                                    const SweepPlan&) override {
        note(run, "wave");
        run.context.stage = Stage::Waves;
        if (on_wave) {
            if (auto r = on_wave(run); !r) return std::unexpected(r.error());
        }
        if (waves.empty()) return std::vector<WaveResult>{};
        auto w = waves.front();
        waves.pop_front();
        return w;
    }
    void close_executor_phase(RunnerState& run, const WaveResult& result) override {
        note(run, "close:" + result.issue);
    }
    // By default the issue passes: it joins done_set, which raises the terminal count and so
    // counts as progress, and gets a Pass outcome. A hook replaces this entirely and must write
    // any record it wants kept.
    std::expected<void, SchedulerError> run_pipeline(RunnerState& run,
                                                     const WaveResult& result) override {
        note(run, "pipeline:" + result.issue);
        if (on_pipeline) return on_pipeline(run, result);
        run.records.done_set.insert(result.issue);
        run.progress.outcomes[result.issue] = IssueOutcome::verified(Verdict::Pass);
        return {};
    }

    std::vector<std::string> call_names() const {
        std::vector<std::string> out;
        for (const Seen& s : seen) out.push_back(s.call);
        return out;
    }

    std::deque<std::string> probes;  // the last one repeats
    std::deque<SweepPlan> plans;     // none left: nothing to plan
    std::deque<std::vector<WaveResult>> waves;
    std::function<std::expected<std::vector<linear::LinearIssue>, std::string>(RunnerState&)>
        on_refresh;
    std::function<std::expected<void, SchedulerError>(RunnerState&)> on_approval;
    // Unlike the other hooks, which replace the default answer, this one runs before it, and the
    // scripted wave still follows on success.
    std::function<std::expected<void, SchedulerError>(RunnerState&)> on_wave;
    std::function<std::expected<void, SchedulerError>(RunnerState&, const WaveResult&)> on_pipeline;
    std::vector<store::ActionRow> restored;
    std::vector<store::ActionRow> restored_resumed;
    std::vector<Seen> seen;

  private:
    // Called first in every step, so the entry shows the state before the step changes anything.
    void note(RunnerState& run, std::string call) {
        Seen s{.call = std::move(call), .sweep = run.progress.sweep};
        if (status_) {
            s.status_version = status_->version();
            s.published_stage = status_->get().stage;
        }
        seen.push_back(std::move(s));
    }

    util::WatchReceiver<GoalProgress>* status_;
};

// The scripted steps ignore the plan itself, so it stays null; a non-empty first_wave is what
// makes the runner go on to a wave.
SweepPlan wave_of(std::vector<std::string> issues) {
    return SweepPlan{.plan = nullptr, .first_wave = std::move(issues), .items_left = false};
}

// The park, needs_human, watchdog, terminal and exit code fields keep their defaults; a test sets
// those that matter to it.
WaveResult result_of(std::string issue, SessionState state) {
    return WaveResult{.issue = std::move(issue), .repo = "app", .state = state};
}

// A run over a real store in a temp directory, a manual clock and a status watch the test
// reads; `steps` plays the sweep.
class RunnerTest : public testing::Test {
  protected:
    RunnerTest() {
        // One watch feeds both sides: the context gets the sending end for the runner to publish
        // through, and the receiving end stays in the fixture for the tests and the scripted
        // steps.
        auto [tx, rx] = util::watch(GoalProgress{});
        status = std::move(rx);
        context.status = std::move(tx);
        context.store = runs;
        context.run_id = "goal-1";
        context.key_prefix = "goal-1";
        context.clock = &clock;
        context.stop = stop.get_token();
        // With a gate wait set and the idle timeout unset, the idle watch inherits 30 minutes and
        // no guard is off, so the journal starts without timeout-guard-off rows.
        context.gate_wait = 30min;
        context.no_progress_cap = 3;
    }

    // Uses the fixture's own steps; tests that need clean call records for a further run pass
    // fresh steps to run_scheduler themselves.
    std::expected<GoalProgress, SchedulerError> run() {
        return run_scheduler(context, linear.client, board, progress, steps);
    }

    // The run's journal as "decision|why".
    std::vector<std::string> journal() const {
        // A failed load is reported as a test failure as well as giving an empty list, so a check
        // for an empty journal cannot pass by way of a read error.
        std::vector<std::string> out;
        auto state = context.store->load_run_state(context.run_id);
        if (!state) {
            ADD_FAILURE() << state.error().text();
            return out;
        }
        for (const auto& row : state->actions) out.push_back(row.decision + "|" + row.why);
        return out;
    }

    // The journal rows of one kind.
    std::vector<std::string> journal_of(std::string_view kind) const {
        std::vector<std::string> out;
        // The separator is part of the match, so asking for "converged" does not pick up
        // "converged-dry|..." rows.
        for (const std::string& row : journal()) {
            if (row.starts_with(std::string(kind) + "|"))
                out.push_back(row.substr(kind.size() + 1));
        }
        return out;
    }

    // Declaration order matters: the store opens a file in dir, the board is built over the store
    // and the client, and steps points at status. Destruction runs backwards, so users go before
    // what they use.
    kivo_test::TempDir dir;
    util::ManualClock clock;
    std::stop_source stop;
    kivo_test::FakeLinear linear;
    store::RunStore runs = kivo_test::open_run_store(dir / "core.db");
    VerifyBoard board{"goal-1", runs, linear.client};
    GoalProgress progress;
    util::WatchReceiver<GoalProgress> status;
    RunnerContext context;
    ScriptedSteps steps{&status};
};

TEST_F(RunnerTest, ATargetWithNothingOpenConvergesAtTheFirstPlanning) {
    progress.escalations = {"left from the launcher"};  // the runner starts from a clean record
    // Waits already held by the context are expected back in the final progress, even though no
    // wave ran.
    context.slot_waits = {{"A-1", 1500}};

    auto end = run();

    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_EQ(end->end, RunEnd::Converged);
    // The plan was empty before a wave could start, and the number counts finished sweeps, so it
    // is still 0.
    EXPECT_EQ(end->sweep, 0u);
    EXPECT_THAT(end->escalations, IsEmpty());
    EXPECT_EQ(end->slot_waits, context.slot_waits);
    // The returned value, the caller's progress object and the last published status must agree at
    // the end.
    EXPECT_EQ(progress, *end);
    EXPECT_THAT(journal(), ElementsAre("converged|цель достигнута за 0 свипов"));
    EXPECT_THAT(steps.call_names(), ElementsAre("restore", "probe", "refresh", "plan"));
    EXPECT_EQ(status.get(), *end);
}

TEST_F(RunnerTest, PublishesAtStartAtEverySweepHeadAfterEachResultAndSweepAndOnceAtTheEnd) {
    steps.plans = {wave_of({"A-1"})};
    // One done result with the default pipeline makes A-1 terminal, which is the progress the
    // sweep row reports; the second plan is empty and ends the run.
    steps.waves = {{result_of("A-1", SessionState::done)}};

    auto end = run();

    ASSERT_TRUE(end) << end.error().to_string();
    // start 1, head 2, after the result 3, after the sweep 4, head 5, end 6
    std::vector<std::pair<std::string, std::uint64_t>> versions;
    // Versions are read on entry to a step. The first probe still sees 1 because it precedes the
    // first sweep head, and the pipeline sees 3 because the result is published before its
    // pipeline begins.
    for (const Seen& s : steps.seen) versions.emplace_back(s.call, s.status_version);
    EXPECT_THAT(versions, ElementsAre(std::pair<std::string, std::uint64_t>{"restore", 1},
                                      std::pair<std::string, std::uint64_t>{"probe", 1},
                                      std::pair<std::string, std::uint64_t>{"refresh", 2},
                                      std::pair<std::string, std::uint64_t>{"plan", 2},
                                      std::pair<std::string, std::uint64_t>{"wave", 2},
                                      std::pair<std::string, std::uint64_t>{"close:A-1", 2},
                                      std::pair<std::string, std::uint64_t>{"pipeline:A-1", 3},
                                      std::pair<std::string, std::uint64_t>{"probe", 4},
                                      std::pair<std::string, std::uint64_t>{"refresh", 5},
                                      std::pair<std::string, std::uint64_t>{"plan", 5}));
    // The stage that the wave set is published until the next sweep head sets planning again.
    EXPECT_EQ(steps.seen[8].published_stage, Stage::Planning);
    // seen[7] is the probe that closes sweep 1, seen[8] the refresh after the next sweep head.
    EXPECT_EQ(steps.seen[7].published_stage, Stage::Waves);
    EXPECT_EQ(status.version(), 6u);
    const GoalProgress last = status.get();
    EXPECT_EQ(last.end, RunEnd::Converged);
    EXPECT_THAT(last.wave, IsEmpty());
    EXPECT_EQ(last.sweep, 1u);
    EXPECT_THAT(journal(), ElementsAre("sweep|свип 1: терминалов 1/1, прогресс=true",
                                       "converged|цель достигнута за 1 свипов"));
}

TEST_F(RunnerTest, StartJournalsEachSwitchedOffGuardAfterAWarning) {
    struct Case {
        std::optional<std::chrono::seconds> gate_wait;
        IdleTimeout idle;
        std::vector<std::string> guards;
    };
    const std::string gate_off =
        "KIVO_GATE_WAIT_TIMEOUT_MIN=0: away-policy снята — гейт, который есть кому закрыть, ждёт "
        "оператора без предела (парковка неотвечаемого гейта от порога не зависит, ADR-161)";
    const std::string inherited =
        "KIVO_IDLE_TIMEOUT_MIN не задан, а унаследованная away-policy снята: idle-стража снята — "
        "залипшую сессию гасит только жёсткий пол 120 мин, он не выключается ни одной переменной";
    const Case cases[] = {
        {std::nullopt, IdleTimeout::unset(), {gate_off, inherited}},
        {std::nullopt, IdleTimeout::of(30min), {gate_off}},
        {30min, IdleTimeout::unset(), {}},
    };
    // A new store for every case keeps the rows of one run out of the next one's journal. The
    // scripted steps are reused, which works because no plan is scripted and the runs converge at
    // once.
    for (const Case& c : cases) {
        kivo_test::TempDir case_dir;
        auto db = store::SqliteGateStore::open(case_dir / "core.db");
        ASSERT_TRUE(db);
        context.store = store::RunStore::create(*db).value();
        context.gate_wait = c.gate_wait;
        context.idle_timeout = c.idle;
        kivo_test::LogCapture log;

        ASSERT_TRUE(run());

        std::vector<std::string> rows;
        for (const std::string& g : c.guards) rows.push_back("timeout-guard-off|" + g);
        rows.push_back("converged|цель достигнута за 0 свипов");
        EXPECT_THAT(journal(), ElementsAreArray(rows));
        const auto warnings = log.lines_with("предохранитель прогона снят конфигурацией");
        // Asserted rather than expected, because the loop below indexes c.guards by the number of
        // warnings.
        ASSERT_THAT(warnings, SizeIs(c.guards.size()));
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_THAT(warnings[i], HasSubstr("WARN"));
            EXPECT_THAT(warnings[i], HasSubstr("guard=\"" + c.guards[i] + "\""));
        }
    }
}

TEST_F(RunnerTest, StartHandsTheRunsJournalToTheRepairLinksAndGoesOnWhenItCannotBeRead) {
    // Written under the context's run id, goal-1, so it is the run's own row.
    record_issue_journal(context, "repair-created", "A-1", "kivo-repair:goal-1:A-1",
                         R"({"repair_issue":"A-9"})");
    // The run it resumes was interrupted under another id: its rows come along.
    ASSERT_TRUE(context.store->insert_action(
        "goal-0", store::ActionRow{"1700000000", "", "B-1", "", "repair-created",
                                   R"({"repair_issue":"B-9"})", ""}));
    // With this set the runner also loads goal-0's rows and hands them over as a separate list,
    // not mixed into its own.
    context.resumed_from = "goal-0";
    ASSERT_TRUE(run());
    ASSERT_THAT(steps.restored, SizeIs(1));
    EXPECT_EQ(steps.restored[0].issue, "A-1");
    EXPECT_EQ(steps.restored[0].why, R"({"repair_issue":"A-9"})");
    ASSERT_THAT(steps.restored_resumed, SizeIs(1));
    EXPECT_EQ(steps.restored_resumed[0].issue, "B-1");
    // Cleared so that the next run has no second journal to read, which keeps the expected warning
    // count about goal-1 alone.
    context.resumed_from.reset();

    // A table the state load needs is gone: no links, one warning, the run goes on.
    kivo_test::exec_sql(context.store->handle(), "DROP TABLE pending_questions");
    ScriptedSteps fresh(&status);
    kivo_test::LogCapture log;
    auto end = run_scheduler(context, linear.client, board, progress, fresh);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->end, RunEnd::Converged);
    // The restore step is left out when the load fails, rather than called with empty lists. The
    // journal() helper loads the same state, so it cannot be used here and the log is checked
    // instead.
    EXPECT_THAT(fresh.call_names(), ElementsAre("probe", "refresh", "plan"));
    EXPECT_THAT(log.lines_with("состояние прогона не прочитано"), SizeIs(1));

    // Without a store there is nothing to load and nothing to journal.
    context.store.reset();
    ScriptedSteps storeless(&status);
    ASSERT_TRUE(run_scheduler(context, linear.client, board, progress, storeless));
    EXPECT_THAT(storeless.call_names(), ElementsAre("probe", "refresh", "plan"));
}

TEST_F(RunnerTest, SweepsWithoutProgressEndTheRunAtTheCap) {
    struct Case {
        std::uint32_t cap;
        std::uint32_t sweeps;
    };
    // A cap of 0 behaves like 1: one sweep still runs before the run ends, yet the text quotes the
    // configured 0.
    for (const Case c : {Case{3, 3}, Case{1, 1}, Case{0, 1}}) {
        SCOPED_TRACE(c.cap);
        kivo_test::TempDir case_dir;
        context.store =
            store::RunStore::create(store::SqliteGateStore::open(case_dir / "core.db").value())
                .value();
        context.no_progress_cap = c.cap;
        // No waves and no probes are scripted, so the terminal count and the HEAD stay the same
        // and no sweep makes progress.
        ScriptedSteps idle(&status);
        // One plan more than needed: for cap 3 there are four, so an empty plan cannot end the run
        // as converged before the cap does.
        for (std::uint32_t i = 0; i < c.sweeps + 1; ++i) idle.plans.push_back(wave_of({"A-1"}));

        auto end = run_scheduler(context, linear.client, board, progress, idle);

        ASSERT_TRUE(end) << end.error().to_string();
        const std::string text =
            fmt::format("{} свипов подряд без прогресса (cap {})", c.sweeps, c.cap);
        EXPECT_EQ(end->end, RunEnd::NoProgress);
        EXPECT_EQ(end->sweep, c.sweeps);
        // The escalation carries the same text as the journal row, with a "no-progress: " prefix
        // in place of the row's kind.
        EXPECT_THAT(end->escalations, ElementsAre("no-progress: " + text));
        EXPECT_THAT(journal_of("sweep"), SizeIs(c.sweeps));
        EXPECT_THAT(journal_of("no-progress-escalate"), ElementsAre(text));
        EXPECT_EQ(status.get().end, RunEnd::NoProgress);
        EXPECT_EQ(status.get().escalations, end->escalations);
    }
}

TEST_F(RunnerTest, AMovedHeadOrAGrownTerminalCountIsProgressAndResetsTheCounter) {
    // With a cap of 2 the count of idle sweeps goes 1, 0, 1, 0, 1, 2 over the six sweeps: 2 and 4
    // reset it, and 5 and 6 in a row end the run. The seventh plan is a spare.
    context.no_progress_cap = 2;
    for (int i = 0; i < 7; ++i) steps.plans.push_back(wave_of({"A-1"}));
    // Sweep 2 moves a repository HEAD; sweep 4's result drops an issue out (terminal 0 → 1).
    steps.probes = {"head:0", "head:0", "head:1", "head:1", "head:1"};
    // The first probe is the baseline before sweep 1, and one more follows each sweep. So the
    // third answer, head:1, is compared with head:0 at the end of sweep 2, and from then on
    // nothing moves.
    steps.waves = {{}, {}, {}, {result_of("B-1", SessionState::failed)}, {}, {}};
    // A terminal change during the watch itself is not the sweep's progress: it is measured
    // from the end of the watch.
    int wave_number = 0;
    steps.on_wave = [&](RunnerState& run) -> std::expected<void, SchedulerError> {
        // C-1 enters done_set inside wave 5, before the watch returns. The count is already 2 when
        // the measuring for sweep 5 starts, so 2 against 2 is no progress, although the row shows
        // more terminals than sweep 4's.
        if (++wave_number == 5) run.records.done_set.insert("C-1");
        return {};
    };

    auto end = run();

    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_THAT(journal_of("sweep"), ElementsAre("свип 1: терминалов 0/0, прогресс=false",
                                                 "свип 2: терминалов 0/0, прогресс=true",
                                                 "свип 3: терминалов 0/0, прогресс=false",
                                                 "свип 4: терминалов 1/1, прогресс=true",
                                                 "свип 5: терминалов 2/1, прогресс=false",
                                                 "свип 6: терминалов 2/1, прогресс=false"));
    EXPECT_THAT(journal_of("no-progress-escalate"),
                ElementsAre("2 свипов подряд без прогресса (cap 2)"));
    EXPECT_EQ(end->sweep, 6u);
}

TEST_F(RunnerTest, AnApprovalReplansTheSameSweepFromFreshTrackerData) {
    auto [approve, approval] = util::watch(false);
    context.approval = approval;
    // Two equal plans for one sweep: the first is dropped once the approval arrives, and the wave
    // runs from the second. With a single plan the re-plan would be empty and the run would
    // converge without a wave.
    steps.plans = {wave_of({"A-1"}), wave_of({"A-1"})};
    // The value is sent before the wait begins, so the wait returns without another thread.
    steps.on_approval = [&approve](RunnerState& run) {
        run.context.stage = Stage::AwaitingApproval;
        approve.send(true);  // the operator's POST approve
        return wait_approval(run.context);
    };

    auto end = run();

    ASSERT_TRUE(end) << end.error().to_string();
    // The approval is followed by a refresh and a plan but by no second approval, because the
    // watch now holds true. The probe is not repeated either: the baseline belongs to the sweep,
    // not to the planning.
    EXPECT_THAT(steps.call_names(),
                ElementsAre("restore", "probe", "refresh", "plan", "approval", "refresh", "plan",
                            "wave", "probe", "refresh", "plan"));
    EXPECT_EQ(steps.seen[5].sweep, 0u);  // the re-plan after the approve
    EXPECT_EQ(steps.seen[5].published_stage, Stage::Planning);
    EXPECT_EQ(end->sweep, 1u);
    // No wave results are scripted, so the terminal count stays 0, but the sweep still counts and
    // gets its row.
    EXPECT_THAT(journal(), ElementsAre("sweep|свип 1: терминалов 0/0, прогресс=false",
                                       "converged|цель достигнута за 1 свипов"));
}

TEST_F(RunnerTest, PendingEscalationsFollowTheWavesOwnAndSlotWaitsReachTheEnd) {
    steps.plans = {wave_of({"A-1", "B-1"})};
    steps.waves = {{result_of("A-1", SessionState::failed), result_of("B-1", SessionState::done)}};
    // The pending escalation is queued before A-1's failure is handled, yet it must come second in
    // the final list: the runner adds the queued ones after those of the wave's results.
    steps.on_wave = [](RunnerState& run) -> std::expected<void, SchedulerError> {
        run.context.pending_escalations.push_back("slot starvation: спавн goal-1:A-1 в очереди");
        run.context.slot_waits["A-1"] = 301'000;
        return {};
    };
    // Reached by B-1 alone, because A-1 failed and is dropped before any pipeline. The hook fills
    // both the parked set and the progress list, since it replaces the default records.
    steps.on_pipeline = [](RunnerState& run,
                           const WaveResult& r) -> std::expected<void, SchedulerError> {
        run.records.parked_set.insert(r.issue);  // parked by its pipeline
        run.progress.parked.push_back(r.issue);
        return {};
    };

    auto end = run();

    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_THAT(end->escalations, ElementsAre("A-1: сессия упала (exit None)",
                                              "slot starvation: спавн goal-1:A-1 в очереди"));
    // The queue is emptied on delivery; otherwise a later sweep would report the same text again.
    EXPECT_THAT(context.pending_escalations, IsEmpty());
    // The last plan is empty with nothing left in it, but a parked and a dropped issue remain, so
    // the end is ConvergedDry and not Converged.
    EXPECT_EQ(end->end, RunEnd::ConvergedDry);
    EXPECT_EQ(end->slot_waits, (std::map<std::string, std::uint64_t>{{"A-1", 301'000}}));
    EXPECT_THAT(journal_of("converged-dry"),
                ElementsAre("parked: B-1; выбыли (провал/нужен человек): A-1"));
}

TEST_F(RunnerTest, PlanItemsLeftWithoutAWaveConvergeDry) {
    // The opposite mix: work is left in the plan but none of it can start, and nothing is parked
    // or dropped. That is a dry end too, with the fallback text because there are no issues to
    // name.
    steps.plans = {SweepPlan{.plan = nullptr, .first_wave = {}, .items_left = true}};
    auto end = run();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->end, RunEnd::ConvergedDry);
    EXPECT_THAT(journal(), ElementsAre("converged-dry|готовых задач не осталось"));
}

TEST_F(RunnerTest, AFailedStepEndsTheRunWithItsErrorAndNothingMoreIsWritten) {
    using Kind = SchedulerError::Kind;
    struct Case {
        const char* name;
        std::function<void(RunnerContext&, ScriptedSteps&)> arrange;
        std::string text;
    };
    const Case cases[] = {
        {"tracker",
         [](RunnerContext&, ScriptedSteps& steps) {
             // A plain tracker error string is wrapped by the runner as a resolve error, which is
             // where the prefix of the expected text comes from.
             steps.on_refresh = [](RunnerState&) {
                 return std::unexpected(std::string("linear rate limit: окно ещё 30 с"));
             };
         },
         "scheduler: resolve цели упал: linear rate limit: окно ещё 30 с"},
        {"ops",
         [](RunnerContext& context, ScriptedSteps& steps) {
             auto [tx, rx] = util::channel<orchestrator::OrchestratorOp>(1);
             context.ops = std::move(tx);  // the receiver, the orchestrator, is gone
             steps.plans = {wave_of({"A-1"})};
             // The send is made from inside the wave, so its error travels through the result of
             // run_wave to the end of the run.
             steps.on_wave = [](RunnerState& run) {
                 return send_op(run.context,
                                orchestrator::SetModeOp{"goal-1:A-1", gate::Autonomy::all});
             };
         },
         "scheduler: orchestrator ops channel closed"},
        {"snapshot",
         [](RunnerContext& context, ScriptedSteps& steps) {
             auto [tx, rx] = util::watch(orchestrator::SnapshotPtr());
             context.snapshots = rx;  // the sender goes with this scope
             steps.plans = {wave_of({"A-1"})};
             steps.on_wave = [](RunnerState& run) -> std::expected<void, SchedulerError> {
                 auto seen = wait_snapshot_change(run.context, util::deadline_in(kivo_test::kReadyLimit));
                 if (!seen) return std::unexpected(seen.error());
                 return {};
             };
         },
         "scheduler: snapshot channel closed"},
        {"approval",
         [](RunnerContext& context, ScriptedSteps& steps) {
             auto [tx, rx] = util::watch(false);
             // No hook is needed: the default step waits on this watch, whose sender ends with
             // this scope while the value is still false.
             context.approval = rx;
             steps.plans = {wave_of({"A-1"})};
         },
         "scheduler: approval channel closed while awaiting approve"},
        {"stage",
         [](RunnerContext&, ScriptedSteps& steps) {
             steps.plans = {wave_of({"A-1"})};
             steps.waves = {{result_of("A-1", SessionState::done)}};
             steps.on_pipeline = [](RunnerState&, const WaveResult&) {
                 return std::expected<void, SchedulerError>(
                     std::unexpected(SchedulerError::of(Kind::SnapshotChannelClosed)));
             };
         },
         "scheduler: snapshot channel closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::TempDir case_dir;
        context.store =
            store::RunStore::create(store::SqliteGateStore::open(case_dir / "core.db").value())
                .value();
        // The context outlives a case. Without the reset, the dead watch of the approval case
        // would stop the stage case before it reached its wave.
        context.approval.reset();
        ScriptedSteps case_steps(&status);
        c.arrange(context, case_steps);
        // The status watch is shared by the cases, so its version keeps growing and the difference
        // is what gets compared.
        const auto version_before = status.version();

        auto end = run_scheduler(context, linear.client, board, progress, case_steps);

        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().to_string(), c.text);
        // Neither a sweep row nor an end row: the failure comes before the sweep is closed.
        EXPECT_THAT(journal(), IsEmpty());
        // The publications before the failing step: start and the sweep head (and the
        // result's, before its pipeline); never an end.
        EXPECT_LE(status.version() - version_before, 3u);
        // An error leaves the end unset in both the published status and the caller's progress,
        // which tells such a run from a finished one.
        EXPECT_EQ(status.get().end, std::nullopt);
        EXPECT_EQ(progress.end, std::nullopt);
    }
}

TEST_F(RunnerTest, TheSweepHeadRefreshReadsTheTargetThroughTheRateWindow) {
    context.target = "ABC-1";
    linear.push_data({{"issue", {{"identifier", "ABC-1"}}}});
    RunnerState run{
        .context = context, .client = linear.client, .board = board, .progress = progress};

    // The qualified call skips the scripted override and runs the base class step, the one that
    // reads the tracker.
    auto issues = steps.SweepSteps::refresh_issues(run);
    ASSERT_TRUE(issues) << issues.error();
    ASSERT_THAT(*issues, SizeIs(1));
    EXPECT_EQ((*issues)[0].identifier, "ABC-1");
    EXPECT_THAT(journal(), ElementsAre("resolve-cache|miss"));

    // Another target, so that the answer read for ABC-1 cannot serve this request and the refusal
    // is met.
    context.target = "XYZ-1";
    linear.fake.set_handler(
        [](const kivo_test::RecordedRequest&) { return kivo_test::FakeReply::json("{}", 401); });
    auto failed = steps.SweepSteps::refresh_issues(run);
    ASSERT_FALSE(failed);
    // The step hands the client's text back as it is; turning it into a SchedulerError is left to
    // the run.
    EXPECT_EQ(failed.error(), "linear: unauthorized");
}

TEST_F(RunnerTest, AStopEndsTheRunAtItsCurrentWaitWithoutWritingMore) {
    // The sender lives to the end of the test and sends nothing, so the wait can end through the
    // stop but not through a value or a closed channel.
    auto [approve, approval] = util::watch(false);
    context.approval = approval;
    steps.plans = {wave_of({"A-1"})};
    std::uint64_t published_before_wait = 0;
    steps.on_approval = [&](RunnerState& run) {
        published_before_wait = status.version();
        // The thread is joined when the hook returns, after the wait has finished, since the
        // return value is computed before locals are destroyed.
        std::jthread goal_stop([this] { stop.request_stop(); });
        return wait_approval(run.context);
    };

    auto end = run();

    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, SchedulerError::Kind::Stopped);
    // When the interrupted step settled nothing, neither a publication nor a journal row may
    // follow the stop.
    EXPECT_EQ(status.version(), published_before_wait);
    EXPECT_THAT(journal(), IsEmpty());

    // A step that fails because of the stop (its tracker read was cut short) is the stop too.
    std::stop_source second;
    // The fixture's stop source has already fired and cannot be reset, so the second run needs a
    // token of its own.
    context.stop = second.get_token();
    ScriptedSteps cut(&status);
    cut.on_refresh = [&second](RunnerState&) {
        second.request_stop();
        return std::unexpected(std::string("linear: stopped"));
    };
    auto cut_end = run_scheduler(context, linear.client, board, progress, cut);
    ASSERT_FALSE(cut_end);
    // The stop outranks the step's own error, which would otherwise come out as a resolve failure.
    EXPECT_EQ(cut_end.error().kind, SchedulerError::Kind::Stopped);
}

// A tracker that refuses the run's key at a state change takes no later one: the run ends at
// once with the refusal, the other results of the wave unhandled (nothing more is merged), and
// what the refused issue's pipeline settled (its escalation) published first.
TEST_F(RunnerTest, AKeyRefusedAtAStateChangeEndsTheRunAtOnce) {
    // A-2 and the second plan are there to expose a run that goes on: it would show close:A-2,
    // another probe or another plan among the calls.
    steps.plans = {wave_of({"A-1", "A-2"}), wave_of({"A-3"})};
    steps.waves = {{result_of("A-1", SessionState::done), result_of("A-2", SessionState::done)}};
    steps.on_pipeline = [&](RunnerState& run, const WaveResult& result) {
        // The hook itself returns success and the refusal travels through the board. The runner
        // therefore has to look at the board after a pipeline, not just at the return value.
        record_key_refusal(run.board, result.issue, "linear: unauthorized");
        run.progress.escalations.push_back(result.issue + ": merged, not moved");
        return std::expected<void, SchedulerError>{};
    };

    auto end = run();

    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), SchedulerError::key_refused("A-1: linear: unauthorized"));
    EXPECT_EQ(end.error().to_string(),
              "scheduler: Linear отказал в ключе при смене статуса: A-1: linear: unauthorized");
    EXPECT_THAT(steps.call_names(), ElementsAre("restore", "probe", "refresh", "plan", "wave",
                                                "close:A-1", "pipeline:A-1"));
    EXPECT_THAT(status.get().escalations, ElementsAre("A-1: merged, not moved"));
    EXPECT_THAT(journal_of("tracker-key-refused"), ElementsAre("A-1: linear: unauthorized"));
}

// A stop that lands while a step finishes what it had begun (a state change already on its
// way): the stopped run's last word is what that step settled, published once.
TEST_F(RunnerTest, WhatAStepSettledAfterTheStopIsPublishedOnce) {
    steps.plans = {wave_of({"A-1"})};
    steps.waves = {{result_of("A-1", SessionState::done)}};
    std::uint64_t before = 0;
    steps.on_pipeline = [&](RunnerState& run, const WaveResult& result) {
        // Taken inside the pipeline, after the result itself was published, so the later
        // comparison counts just what follows this step.
        before = status.version();
        stop.request_stop();
        run.progress.outcomes[result.issue] = IssueOutcome::verified(Verdict::Pass);
        // Success is returned despite the stop, so it is the runner that notices the stop and ends
        // the run with it.
        return std::expected<void, SchedulerError>{};
    };

    auto end = run();

    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, SchedulerError::Kind::Stopped);
    EXPECT_EQ(status.version(), before + 1);
    EXPECT_EQ(status.get().outcomes.count("A-1"), 1u);
    EXPECT_EQ(status.get().end, std::nullopt);
}

// --- The results of a wave ---------------------------------------------------------------------

TEST_F(RunnerTest, EachWaveResultIsParkedEscalatedDroppedOrPipelinedByTheFirstRuleThatHolds) {
    struct Case {
        const char* name;
        WaveResult result;
        std::vector<std::string> escalations;
        std::vector<std::string> rows;
        // Compared as outcome_text; empty when the result leaves no outcome, as a park does.
        std::optional<std::string> outcome;
        bool parked;
        bool dropped;  // into rework and failed
        bool pipeline;
    };
    // All the cases use issue A-1, so they differ in state and flags alone.
    auto r = [](SessionState state) { return result_of("A-1", state); };
    auto with = [](WaveResult w, auto change) {
        change(w);
        return w;
    };
    // The 30 min comes from the fixture's gate wait. The same texts serve the journal row and the
    // escalation, where a park also gets a prefix.
    const std::string gate_timeout =
        "A-1: гейт ждал оператора дольше 30 мин — запарковано, волна едет дальше";
    const std::string gate_escalation =
        "A-1: rm -rf / — обязательная эскалация, отвечать в автономном прогоне некому; запарковано "
        "для человека, волна едет дальше";
    const std::string idle =
        "A-1: залипла в Idle с не-терминальным Linear-статусом дольше cap — нужен человек";
    const std::string watchdog = "A-1: respawn-cap исчерпан — failed-needs-human, нужен человек";
    const std::string terminal = "A-1: терминал в Linear — сессия погашена, verify-гейт";
    // Precedence runs from a park, through needs_human or a spent restart cap, to a plainly failed
    // session; a done session goes to its pipeline, even with a watchdog note. A terminal result
    // adds its journal row and is then judged by its state like the rest, so the last case has
    // both that row and a failure.
    const Case cases[] = {
        {"gate timeout",
         with(r(SessionState::failed), [](WaveResult& w) { w.parked = true; }),
         {"gate-timeout: " + gate_timeout},
         {"gate-timeout-park|" + gate_timeout},
         std::nullopt,
         true,
         false,
         false},
        {"gate escalation",
         with(r(SessionState::failed),
              [](WaveResult& w) {
                  w.parked = true;
                  w.park_reason = "rm -rf /";
                  w.needs_human = true;  // a park is decided first
              }),
         {"gate-escalation: " + gate_escalation},
         {"gate-escalation-park|" + gate_escalation},
         std::nullopt,
         true,
         false,
         false},
        {"idle stall",
         with(r(SessionState::idle), [](WaveResult& w) { w.needs_human = true; }),
         {idle},
         {"idle-stall-needs-human|" + idle},
         "failed-needs-human",
         false,
         true,
         false},
        {"restart cap",
         with(r(SessionState::failed),
              [](WaveResult& w) {
                  // The exit code is set too, so without the earlier watchdog rule this would end
                  // as session-failed(1) with another escalation.
                  w.watchdog = true;
                  w.exit_code = 1;
              }),
         {watchdog},
         {"watchdog-needs-human|" + watchdog},
         "failed-needs-human",
         false,
         true,
         false},
        {"watchdog note on a session that still ended Done",
         with(r(SessionState::done), [](WaveResult& w) { w.watchdog = true; }),
         {},
         {},
         "pass",
         false,
         false,
         true},
        {"released by the tracker",
         with(r(SessionState::done), [](WaveResult& w) { w.terminal = true; }),
         {},
         {"session-terminal-by-linear|" + terminal},
         "pass",
         false,
         false,
         true},
        {"session failed with a code",
         with(r(SessionState::failed), [](WaveResult& w) { w.exit_code = 1; }),
         {"A-1: сессия упала (exit Some(1))"},
         {},
         "session-failed(1)",
         false,
         true,
         false},
        {"session failed without a code",
         r(SessionState::failed),
         {"A-1: сессия упала (exit None)"},
         {},
         "session-failed",
         false,
         true,
         false},
        {"stopped as terminal but not Done",
         with(r(SessionState::failed), [](WaveResult& w) { w.terminal = true; }),
         {"A-1: сессия упала (exit None)"},
         {"session-terminal-by-linear|" + terminal},
         "session-failed",
         false,
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::TempDir case_dir;
        context.store =
            store::RunStore::create(store::SqliteGateStore::open(case_dir / "core.db").value())
                .value();
        // Progress and run state are new for each case as well, since all of them write records
        // about A-1.
        GoalProgress record;
        RunnerState state{
            .context = context, .client = linear.client, .board = board, .progress = record};
        // No status watch here: the test looks at the calls and not at what was published when
        // they were made.
        ScriptedSteps pipeline(nullptr);

        // Success is expected for failed and parked results too: a bad session is a recorded
        // outcome, not an error of the run.
        ASSERT_TRUE(apply_wave_result(state, pipeline, c.result));

        EXPECT_THAT(record.escalations, ElementsAreArray(c.escalations));
        EXPECT_THAT(journal(), ElementsAreArray(c.rows));
        if (c.outcome) {
            ASSERT_TRUE(record.outcomes.contains("A-1"));
            EXPECT_EQ(outcome_text(record.outcomes.at("A-1")), *c.outcome);
        } else {
            EXPECT_THAT(record.outcomes, IsEmpty());
        }
        EXPECT_EQ(state.records.parked_set.contains("A-1"), c.parked);
        // Dropping puts the issue into both sets and parking into neither, so a park is not
        // counted as a failure.
        EXPECT_EQ(state.records.rework_set.contains("A-1"), c.dropped);
        EXPECT_EQ(state.records.failed_set.contains("A-1"), c.dropped);
        // In the pipeline cases this must be the sole call: closing the executor phase is not part
        // of applying a result, so no "close" entry appears.
        EXPECT_EQ(pipeline.call_names() == std::vector<std::string>{"pipeline:A-1"}, c.pipeline);
    }
}

TEST_F(RunnerTest, AGateTimeoutParkNamesTheGateWaitInWholeMinutes) {
    // 1859 seconds is about 30.98 minutes; the text drops the remainder instead of rounding up to
    // 31.
    context.gate_wait = 30min + 59s;
    GoalProgress record;
    RunnerState state{
        .context = context, .client = linear.client, .board = board, .progress = record};
    ScriptedSteps pipeline(nullptr);
    WaveResult parked = result_of("B-2", SessionState::failed);
    parked.parked = true;
    ASSERT_TRUE(apply_wave_result(state, pipeline, parked));
    EXPECT_THAT(record.escalations,
                ElementsAre("gate-timeout: B-2: гейт ждал оператора дольше 30 мин — запарковано, "
                            "волна едет дальше"));
}

TEST(RunOutcome, ParkedKeepTheirOrderAndDroppedOutIssuesAreSortedBytewise) {
    struct Case {
        std::vector<std::string> parked;
        // std::set orders strings by their bytes, so the sorted order is there before the text is
        // built.
        std::set<std::string> failed;
        std::string text;
    };
    // Byte order compares digits one at a time, so B-10 comes before B-9 because '1' is below '9',
    // and capitals precede small letters, which puts b-1 last. Parked issues stay as given, A-2
    // before A-1.
    const Case cases[] = {
        {{}, {}, "готовых задач не осталось"},
        {{"A-2", "A-1"},
         {"B-9", "B-10"},
         "parked: A-2, A-1; выбыли (провал/нужен человек): B-10, B-9"},
        {{"A-2"}, {}, "parked: A-2"},
        {{}, {"b-1", "B-2", "B-10"}, "выбыли (провал/нужен человек): B-10, B-2, b-1"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_run_outcome(c.parked, c.failed), c.text);
}

}  // namespace
}  // namespace kivo_core::scheduler
