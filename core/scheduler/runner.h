#pragma once

// The goal runner: carries one goal run from its first plan to its end in sweeps. A sweep
// re-reads the target's issues, plans them, waits for the operator's approve when the run
// asks for it, runs the first wave, handles the wave's results (parks, escalations, the
// per-issue pipeline), probes the repositories and decides whether the sweep moved anything.
// The run ends converged, converged dry, after too many sweeps without progress, or with a
// SchedulerError. The runner owns the order of the steps, the run's records and its end; the
// steps themselves (refresh, planning, approval, wave, pipeline, probe, repair links) are
// reached through SweepSteps.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/linear/client.h"
#include "core/linear/issue.h"
#include "core/orchestrator/snapshot.h"
#include "core/scheduler/executor_prompt.h"
#include "core/scheduler/runner_context.h"
#include "core/scheduler/scheduler_error.h"
#include "core/scheduler/scope.h"
#include "core/scheduler/worktree.h"
#include "core/store/run_store.h"
#include "core/verify/goal_progress.h"
#include "core/verify/verify_board.h"

namespace kivo_core::scheduler {

// The planner's full plan of one sweep; only the planning and wave steps look inside.
struct WavePlan;

// How one session of a wave ended, in the order the wave's watch resolved them.
struct WaveResult {
    std::string issue{};
    std::string repo{};
    std::optional<std::string> park_reason{};  // the gate escalation that parked it
    std::optional<std::int32_t> exit_code{};
    std::int64_t resolved_at = 0;  // Unix milliseconds
    bool parked = false;           // stopped at a gate (with or without a reason)
    bool watchdog = false;         // the orchestrator's restart cap was used up
    bool terminal = false;         // the tracker showed the issue terminal
    bool needs_human = false;      // stopped as stalled in Idle
    orchestrator::SessionState state = orchestrator::SessionState::queued;
    bool operator==(const WaveResult&) const = default;
};

// A PASS proven but not yet published: where, and on what tree.
struct HeldPass {
    std::filesystem::path dir{};
    std::string fingerprint{};
};

// A worktree the proof refused to judge: as the refusal found it (`state`: its fingerprint and
// the commit of the issue's branch), and why.
struct RefusedTree {
    std::string state{};
    std::string reason{};
};

// What the runner keeps for the life of the run besides its progress record.
struct RunRecords {
    std::set<std::string> done_set{};
    std::set<std::string> rework_set{};  // kept open for a fix wave
    std::set<std::string> failed_set{};  // dropped out: failed or needs a person
    std::set<std::string> parked_set{};
    std::set<std::string> announced{};  // parked items whose failed blocker was announced
    std::set<std::string> spawned{};    // issues spawned at least once in this run
    std::map<std::string, std::uint32_t> fix_waves{};
    std::map<std::string, FixFeedback> verify_feedback{};  // for the next executor prompt
    std::map<std::string, std::string> baseline_fingerprints{};
    std::map<std::string, DeclaredDocsScope> declared_scopes{};  // as found at wave start
    // Issues whose proven PASS the tracker's rate limit held back: the checkout it was proven
    // on and that checkout's fingerprint then.
    std::map<std::string, HeldPass> held_passes{};
    // Issues whose last proof was refused, until their pipeline runs again.
    std::map<std::string, RefusedTree> refused_trees{};
    std::map<std::string, std::string> repair_of{};  // source issue → its repair issue
    std::map<std::string, std::string> source_of{};  // repair issue → its source issue
    std::uint32_t no_progress_count = 0;
    std::uint32_t no_progress_cap = 0;
    std::string last_probe{};
    std::size_t terminal_at_wave_end = 0;
    std::optional<std::string> last_plan_structure{};
    std::uint32_t spawn_wave_counter = 0;  // +1 per spawned wave, fix waves included
    // Issues of the target that another run holds (issue → that run), left to it.
    std::map<std::string, std::string> held_by{};
    // The local branches of each repository checkout as the run found them when it first
    // planned an issue there: what its agents add beside them is theirs to remove at its end.
    std::map<std::filesystem::path, std::set<std::string>> branches_at_start{};
};

// One run as its steps see it: the context, the tracker client, the verify board, the
// progress record (owned by the caller of run_scheduler) and the runner's records.
struct RunnerState {
    RunnerContext& context;
    const linear::LinearClient& client;
    VerifyBoard& board;
    GoalProgress& progress;
    RunRecords records{};
    // Last: destroyed first, waiting for the removals while the rest of the state still stands.
    BackgroundRemovals removals{};
};

// What planning left for the sweep.
struct SweepPlan {
    std::shared_ptr<const WavePlan> plan{};  // handed to the approval and wave steps
    std::vector<std::string> first_wave{};   // wave 0's issues; empty: nothing left to run
    bool items_left = false;                 // parked or skipped items remain in the plan
};

// The steps of a sweep that the runner calls in order. Each runs on the runner's thread and
// waits only with the context's stop token; an error ends the run with it.
class SweepSteps {
  public:
    virtual ~SweepSteps() = default;

    // At start, with the run's journal rows and those of the run it resumes (each in id
    // order; empty when it resumes none): restores the links between repair issues and
    // their sources.
    virtual void restore_repair_links(RunnerState& run, const std::vector<store::ActionRow>& rows,
                                      const std::vector<store::ActionRow>& resumed_rows) = 0;
    // The convergence probe: a text that changes when any repository checkout moves.
    virtual std::string probe_repositories(RunnerState& run) = 0;
    // The target's issues, fresh from the tracker (waiting out closed rate windows), or the
    // tracker error's text. By default through wait_linear_window with the run's client.
    virtual std::expected<std::vector<linear::LinearIssue>, std::string> refresh_issues(
        RunnerState& run);
    // Plans the issues into waves and publishes the plan into the progress.
    virtual std::expected<SweepPlan, SchedulerError> plan(
        RunnerState& run, std::vector<linear::LinearIssue> issues) = 0;
    // Called only while approval is outstanding: announces the plan and waits for the approve.
    virtual std::expected<void, SchedulerError> await_approval(RunnerState& run,
                                                               const SweepPlan& plan) = 0;
    // Starts wave 0 of the plan and watches it until every session is resolved.
    virtual std::expected<std::vector<WaveResult>, SchedulerError> run_wave(
        RunnerState& run, const SweepPlan& plan) = 0;
    // Before a result is handled: ends the issue's executor phase.
    virtual void close_executor_phase(RunnerState& run, const WaveResult& result) = 0;
    // The per-issue pipeline of a session that ended Done.
    virtual std::expected<void, SchedulerError> run_pipeline(RunnerState& run,
                                                             const WaveResult& result) = 0;
};

// Runs the goal to its end: the final progress, or the error that ended it. `progress` is
// reset at start and holds the run's record throughout (also when the run fails or stops).
// A stop of the context's token ends the run at its current wait with Stopped; nothing is
// published or journalled after it but what a step that finished its work all the same (a
// state change already on its way) settled, published once at the end
// (publish_settled_after_stop).
std::expected<GoalProgress, SchedulerError> run_scheduler(RunnerContext& context,
                                                          const linear::LinearClient& client,
                                                          VerifyBoard& board,
                                                          GoalProgress& progress,
                                                          SweepSteps& steps);

// Size of done_set plus size of failed_set.
std::size_t terminal_count(const RunRecords& records);

// Publishes the progress as the run's status while the run goes on (no wave in flight).
void publish_progress(RunnerState& run);

// Handles one session result of a wave: a park, an escalation, a failure, or — for a session
// that ended Done — the per-issue pipeline.
std::expected<void, SchedulerError> apply_wave_result(RunnerState& run, SweepSteps& steps,
                                                      const WaveResult& result);

// How a run ended when nothing was left to run: the parked issues in their order, then the
// dropped-out ones sorted; "готовых задач не осталось" when there are neither.
std::string format_run_outcome(const std::vector<std::string>& parked,
                               const std::set<std::string>& failed_set);

}  // namespace kivo_core::scheduler
