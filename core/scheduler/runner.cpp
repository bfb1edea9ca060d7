#include "core/scheduler/runner.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "core/scheduler/issue_holds.h"
#include "core/scheduler/journal.h"
#include "core/scheduler/rate_window.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/side_branches.h"
#include "core/scheduler/status_publish.h"
#include "core/util/debug_text.h"
#include "core/util/log.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::scheduler::runner";

using Result = std::expected<GoalProgress, SchedulerError>;

bool stop_requested(const RunnerState& run) {
    return run.context.stop.stop_requested();
}

// A step's error ends the run; when the run was stopped meanwhile, the stop is what ended it
// (a wait cut short by the stop may report it as its channel's closing).
std::unexpected<SchedulerError> failed(const RunnerState& run, SchedulerError error) {
    if (stop_requested(run)) return run_stopped();
    return std::unexpected(std::move(error));
}

// The side branches the run's agents made (absent when the run first planned in their
// repository, outside the daemon's own) whose commits are on the checked-out branch: removed,
// each journalled, logged and named in the run's status. Not after a stop: the operator's stop
// starts no git.
void remove_side_branches(RunnerState& run) {
    for (const auto& [checkout, at_start] : run.records.branches_at_start) {
        const std::string repo = checkout.filename().string();
        for (const std::string& branch :
             delete_merged_side_branches(checkout, at_start, run.context.stop)) {
            log::info(kTarget, "ветка агентов прогона удалена — её коммиты в основной ветке",
                      {{"repo", repo}, {"branch", branch}});
            std::string text = fmt::format("{}: {}", repo, branch);
            record_journal(run.context, texts::kSideBranchRemoved, text);
            run.progress.removed_branches.push_back(std::move(text));
        }
    }
}

// The run's one end: set once, with the slot waits, published, handed back. Told only once
// the passed issues' worktrees and branches are gone: an operator who sees the run over finds
// nothing of it left behind.
Result finish(RunnerState& run, RunEnd end) {
    run.removals.wait();
    remove_side_branches(run);
    run.progress.end = end;
    run.progress.slot_waits = run.context.slot_waits;
    run.progress.stage = run.context.stage;
    run.progress.wave.clear();
    publish_goal_status(run.context, run.progress, {}, end);
    return run.progress;
}

// Nothing left to run: converged when nothing is left at all, otherwise converged dry.
Result converge(RunnerState& run, bool items_left) {
    const RunRecords& records = run.records;
    remove_earlier_runs_leftovers(run.context, run.context.stop);
    if (items_left || !records.parked_set.empty() || !records.failed_set.empty()) {
        record_journal(run.context, texts::kConvergedDry,
                       format_run_outcome(run.progress.parked, records.failed_set));
        return finish(run, RunEnd::ConvergedDry);
    }
    record_journal(run.context, texts::kConverged,
                   fmt::format(texts::kConvergedIn, run.progress.sweep));
    return finish(run, RunEnd::Converged);
}

Result end_without_progress(RunnerState& run) {
    std::string text = fmt::format(texts::kNoProgressText, run.records.no_progress_count,
                                   run.records.no_progress_cap);
    run.progress.escalations.push_back(fmt::format(texts::kNoProgressEscalation, text));
    record_journal(run.context, texts::kNoProgressEscalate, std::move(text));
    return finish(run, RunEnd::NoProgress);
}

void start(RunnerState& run, SweepSteps& steps) {
    RunnerContext& context = run.context;
    run.progress = GoalProgress{};
    context.stage = Stage::Planning;
    publish_progress(run);

    for (std::string& guard : timeout_guard_texts(context)) {
        log::warn(kTarget, "предохранитель прогона снят конфигурацией", {{"guard", guard}});
        record_journal(context, texts::kTimeoutGuardOff, std::move(guard));
    }

    if (context.store) {
        if (auto state = context.store->load_run_state(context.run_id)) {
            std::vector<store::ActionRow> resumed;
            if (context.resumed_from) {
                if (auto rows = context.store->load_actions(*context.resumed_from)) {
                    resumed = std::move(*rows);
                } else {
                    // The repairs of the interrupted run are then found only through the tracker.
                    log::warn(
                        kTarget,
                        "журнал прерванного прогона не прочитан — его связи repair не "
                        "восстановлены",
                        {{"resumed_from", *context.resumed_from}, {"e", rows.error().text()}});
                }
            }
            steps.restore_repair_links(run, state->actions, resumed);
        } else {
            // The run goes on without its repair links; it may then ask for a repair again.
            log::warn(kTarget, "состояние прогона не прочитано — связи repair не восстановлены",
                      {{"e", state.error().text()}});
        }
    }

    run.records.no_progress_cap = context.no_progress_cap;
    run.records.no_progress_count = 0;
    run.records.last_probe = steps.probe_repositories(run);
}

// Moves the escalations that the wave's watchers raised into the progress, in their order.
void take_pending_escalations(RunnerState& run) {
    auto& pending = run.context.pending_escalations;
    for (std::string& text : pending) run.progress.escalations.push_back(std::move(text));
    pending.clear();
}

// A tracker that refused the run's key at a state change takes no later one either: the run
// ends at once, as when it refuses the key at the start, before anything else is merged. What
// the run did so far (the issue merged but not moved among the escalations) is published
// first, for its status and report. None while the tracker takes the key.
std::optional<std::unexpected<SchedulerError>> end_if_key_refused(RunnerState& run) {
    auto refusal = key_refusal(run.board);
    if (!refusal) return std::nullopt;
    take_pending_escalations(run);
    publish_progress(run);
    record_journal(run.context, texts::kKeyRefused, *refusal);
    return failed(run, SchedulerError::key_refused(std::move(*refusal)));
}

// An issue that needs a person: its work stays open for a fix wave but it leaves the plan.
void drop_out(RunnerState& run, const std::string& issue, IssueOutcome outcome) {
    run.progress.outcomes[issue] = outcome;
    run.records.rework_set.insert(issue);
    run.records.failed_set.insert(issue);
}

}  // namespace

std::expected<std::vector<linear::LinearIssue>, std::string> SweepSteps::refresh_issues(
    RunnerState& run) {
    auto resolved = wait_linear_window(run.context, run.client, run.progress);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return std::move(resolved->target.issues);
}

std::size_t terminal_count(const RunRecords& records) {
    return records.done_set.size() + records.failed_set.size();
}

void publish_progress(RunnerState& run) {
    publish_goal_status(run.context, run.progress, {}, std::nullopt);
}

std::expected<void, SchedulerError> apply_wave_result(RunnerState& run, SweepSteps& steps,
                                                      const WaveResult& result) {
    RunnerContext& context = run.context;
    const std::string& issue = result.issue;

    if (result.parked && !result.park_reason) {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(
            context.gate_wait.value_or(std::chrono::seconds{0}));
        std::string text = fmt::format(texts::kGateTimeoutParked, issue, minutes.count());
        run.progress.escalations.push_back(
            fmt::format(texts::kLabelled, texts::kGateTimeoutLabel, text));
        record_journal(context, texts::kGateTimeoutPark, std::move(text));
        run.records.parked_set.insert(issue);
        return {};
    }
    if (result.parked) {
        std::string text = fmt::format(texts::kGateEscalationParked, issue, *result.park_reason);
        run.progress.escalations.push_back(
            fmt::format(texts::kLabelled, texts::kGateEscalationLabel, text));
        record_journal(context, texts::kGateEscalationPark, std::move(text));
        run.records.parked_set.insert(issue);
        return {};
    }
    if (result.needs_human) {
        drop_out(run, issue, IssueOutcome::failed_needs_human());
        std::string text = fmt::format(texts::kIdleStall, issue);
        run.progress.escalations.push_back(text);
        record_journal(context, texts::kIdleStallNeedsHuman, std::move(text));
        return {};
    }
    if (result.watchdog && result.state == orchestrator::SessionState::failed) {
        drop_out(run, issue, IssueOutcome::failed_needs_human());
        std::string text = fmt::format(texts::kWatchdogExhausted, issue);
        run.progress.escalations.push_back(text);
        record_journal(context, texts::kWatchdogNeedsHuman, std::move(text));
        return {};
    }

    if (result.terminal) {
        record_journal(context, texts::kSessionTerminalByLinear,
                       fmt::format(texts::kTerminalByLinear, issue));
    }
    if (result.state == orchestrator::SessionState::done) return steps.run_pipeline(run, result);

    drop_out(run, issue, IssueOutcome::session_failed(result.exit_code));
    run.progress.escalations.push_back(
        fmt::format(texts::kSessionFailed, issue, util::debug_text(result.exit_code)));
    return {};
}

std::string format_run_outcome(const std::vector<std::string>& parked,
                               const std::set<std::string>& failed_set) {
    std::vector<std::string> parts;
    if (!parked.empty()) parts.push_back(fmt::format("parked: {}", fmt::join(parked, ", ")));
    // A std::set of texts iterates in bytewise order already.
    if (!failed_set.empty()) {
        parts.push_back(
            fmt::format("выбыли (провал/нужен человек): {}", fmt::join(failed_set, ", ")));
    }
    if (parts.empty()) return "готовых задач не осталось";
    return fmt::format("{}", fmt::join(parts, "; "));
}

namespace {

Result run_sweeps(RunnerState& run, SweepSteps& steps) {
    RunnerContext& context = run.context;
    GoalProgress& progress = run.progress;
    if (stop_requested(run)) return run_stopped();
    start(run, steps);
    RunRecords& records = run.records;

    for (;;) {
        if (stop_requested(run)) return run_stopped();
        context.stage = Stage::Planning;
        publish_progress(run);

        auto issues = steps.refresh_issues(run);
        if (!issues) return failed(run, SchedulerError::resolve(std::move(issues.error())));
        if (stop_requested(run)) return run_stopped();
        leave_held_issues(context, records.held_by, *issues);

        auto plan = steps.plan(run, std::move(*issues));
        if (auto refused = end_if_key_refused(run)) return *refused;
        if (!plan) return failed(run, std::move(plan.error()));
        show_held_issues(progress, records.held_by);
        if (stop_requested(run)) return run_stopped();
        // An issue left to another run is not done: the goal is not either.
        if (plan->first_wave.empty()) {
            return converge(run, plan->items_left || !records.held_by.empty());
        }

        if (!approval_given(context)) {
            auto approved = steps.await_approval(run, *plan);
            if (!approved) return failed(run, std::move(approved.error()));
            // The approved plan is dropped: the same sweep plans again from fresh tracker data.
            continue;
        }

        auto results = steps.run_wave(run, *plan);
        if (!results) return failed(run, std::move(results.error()));
        records.terminal_at_wave_end = terminal_count(records);
        for (const WaveResult& result : *results) {
            if (stop_requested(run)) return run_stopped();
            steps.close_executor_phase(run, result);
            publish_progress(run);
            auto handled = apply_wave_result(run, steps, result);
            if (auto refused = end_if_key_refused(run)) return *refused;
            if (!handled) return failed(run, std::move(handled.error()));
        }
        if (stop_requested(run)) return run_stopped();

        take_pending_escalations(run);
        progress.sweep += 1;
        publish_progress(run);

        std::string probe = steps.probe_repositories(run);
        if (stop_requested(run)) return run_stopped();
        const std::size_t terminal = terminal_count(records);
        const bool moved = terminal > records.terminal_at_wave_end || probe != records.last_probe;
        records.last_probe = std::move(probe);
        record_journal(context, texts::kSweep,
                       fmt::format(texts::kSweepText, progress.sweep, terminal,
                                   progress.outcomes.size(), moved ? "true" : "false"));

        if (moved) {
            records.no_progress_count = 0;
            continue;
        }
        records.no_progress_count += 1;
        if (records.no_progress_count >= records.no_progress_cap) return end_without_progress(run);
    }
}

}  // namespace

Result run_scheduler(RunnerContext& context, const linear::LinearClient& client, VerifyBoard& board,
                     GoalProgress& progress, SweepSteps& steps) {
    Result result;
    {
        RunnerState run{
            .context = context, .client = client, .board = board, .progress = progress};
        result = run_sweeps(run, steps);
        if (!result && result.error().kind == SchedulerError::Kind::Stopped) {
            // A step may have finished what it had begun after the stop came (a merge whose
            // state change was on its way): the stopped run's status and report must show it.
            publish_settled_after_stop(context, progress);
        } else if (!result) {
            // A failed run ends too: what its agents left beside what it delivered goes.
            run.removals.wait();
            remove_side_branches(run);
            if (!progress.removed_branches.empty()) publish_progress(run);
        }
    }
    // The run's state is gone, and with it every removal of a worktree it started: a folder of
    // the run that nothing is left in would stay for good otherwise.
    remove_empty_run_folders(context);
    return result;
}

}  // namespace kivo_core::scheduler
