/*
 * Starts the first wave of a plan and hands its sessions to `watch_wave`. `run_wave` goes through
 * `run_wave_items`, which makes up a result for items whose held PASS still stands and gives the
 * rest to `start_wave`. There the items are announced together, the budget wait follows, and
 * `spawn_item` then prepares and spawns them one by one. The steps share the run's records and
 * progress: an executor phase opened at the announcement is closed by `close_executor_phase`, or
 * by `spawn_item` when it drops the item.
 */
#include "core/scheduler/wave.h"

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <utility>

#include "core/scheduler/executor_prompt.h"
#include "core/scheduler/fanout.h"
#include "core/scheduler/fingerprint.h"
#include "core/scheduler/journal.h"
#include "core/scheduler/proof_phase.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/scope.h"
#include "core/scheduler/session_drive.h"
#include "core/scheduler/status_publish.h"
#include "core/scheduler/submodules.h"
#include "core/scheduler/wave_events.h"
#include "core/scheduler/worktree.h"
#include "core/util/clock.h"

namespace kivo_core::scheduler {

namespace {

constexpr std::string_view kExecutorPhase = "executor";

using orchestrator::SessionState;

// Opens the executor phase before the item has a worktree or a session, so a path that later drops
// the item has to close that phase itself.
void announce(RunnerState& run, const PlanItem& item, std::uint32_t wave) {
    RunnerContext& context = run.context;
    const std::string& issue = item.issue.identifier;
    run.progress.spawn_waves[issue] = wave;
    std::string key = session_key_for(context, issue);
    // The insert fails when the issue is already in the set, which makes this a fix wave: an issue
    // announced in wave 1 and again in wave 3 gets the spawn event with 1, then the fix event with
    // 3.
    if (!run.records.spawned.insert(issue).second) {
        post_wave_event(context, std::move(key), texts::kFixWaveEvent.stage,
                        fmt::format(texts::kFixWaveEvent.text, wave));
    } else {
        post_wave_event(context, std::move(key), texts::kSpawnEvent.stage,
                        fmt::format(texts::kSpawnEvent.text, wave));
    }
    open_proof_phase(run.progress.proof_phases, issue, kExecutorPhase,
                     util::now_epoch_ms(*context.clock));
}

// Holds the wave while the tracker budget is nearly used up, at most about half an hour; the
// wave then starts anyway.
std::expected<void, SchedulerError> hold_for_budget(RunnerState& run) {
    // Held by reference and asked again on each turn of the loop below, so the wait can end as
    // soon as the budget recovers.
    const linear::RateBudget& budget = run.client.budget();
    const double used = budget.used_fraction();
    if (used < kBackpressureFraction) return {};
    // Written once, before the first sleep, with the share seen on entry: 0.874 is reported as
    // "87".
    record_journal(run.context, texts::kRateLimitBackpressure,
                   fmt::format(texts::kBackpressure, fmt::format("{:.0f}", used * 100.0)));
    std::chrono::seconds waited{0};
    // `waited` is tested before each sleep, so with a limit of 1799 s and steps of 30 s the last
    // sleep starts at 1770 and the total is 60 sleeps, 1800 s.
    while (budget.used_fraction() >= kBackpressureFraction && waited <= kBackpressureLimit) {
        publish_progress(run);
        // A sleep that reports false ends the run as stopped; going on would spawn sessions after
        // the stop.
        if (!run.context.clock->sleep_for(kBackpressureStep, run.context.stop))
            return run_stopped();
        waited += kBackpressureStep;
    }
    return {};
}

// The session of `key` in the current snapshot: its generation before this spawn (one less
// when it lies hibernated, so that its restored self counts as new) and whether it is
// hibernated.
std::pair<std::uint64_t, bool> spawn_baseline(RunnerContext& context, std::string_view key) {
    // No snapshot yet, or no session under the key, gives generation 0 and not hibernated.
    const orchestrator::SnapshotPtr snapshot = context.snapshots.get();
    if (!snapshot) return {0, false};
    for (const orchestrator::SessionSnapshot& s : snapshot->sessions) {
        if (s.key != key) continue;
        const bool hibernated = s.state == SessionState::hibernated;
        // A session at generation 3 gives 3 when live and 2 when hibernated. Generation 0 is left
        // as it is, since the result is unsigned and would wrap to a huge number.
        return {hibernated && s.gen > 0 ? s.gen - 1 : s.gen, hibernated};
    }
    return {0, false};
}

// The item's session as spawned (or restored); none when the item has no worktree and was
// dropped out instead.
std::expected<std::optional<SpawnedSession>, SchedulerError> spawn_item(RunnerState& run,
                                                                        const PlanItem& item) {
    RunnerContext& context = run.context;
    RunRecords& records = run.records;
    const std::string& issue = item.issue.identifier;
    const std::string& repo = item.repository;

    DeclaredDocsScope scope =
        declare_issue_scope(run.progress.proof_issues, issue, repo_checkout_path(context, repo),
                            item.issue.description);
    const bool docs_content = scope.pre_profile == VerifyProfile::docs_content;
    // The scope's own model goes before the run's; with neither, the spec carries none. It is read
    // here, like `docs_content`, because `scope` is moved into the records below.
    std::optional<std::string> model =
        scope.executor_model ? scope.executor_model : context.executor_model;
    records.declared_scopes[issue] = std::move(scope);

    std::string key = session_key_for(context, issue);
    // Read before this call sends any op for the key, so that the baseline describes the state
    // before the spawn.
    const auto [baseline, hibernated] = spawn_baseline(context, key);

    // Work of an earlier run that is not taken over is named for a person to find.
    auto made = ensure_issue_worktree(context, repo, issue, context.stop,
                                      &context.pending_escalations);
    if (!made) {
        // A failure once a stop is requested counts as the stop, so that an interrupted step does
        // not drop the item.
        if (context.stop.stop_requested()) return run_stopped();
        finish_proof_phase(run.progress.proof_phases, issue, kExecutorPhase,
                           util::now_epoch_ms(*context.clock));
        // An empty session rather than an error is returned after the drop, so `start_wave` goes
        // on with the other items.
        drop_without_worktree(run, issue, made.error());
        return std::nullopt;
    }
    const std::filesystem::path dir = std::move(*made);
    // The executor works on the tree its branch records, submodules included; what a session
    // left in a submodule stays. Never in the shared checkout, which is the operator's.
    if (context.worktrees) {
        const std::filesystem::path checkout = repo_checkout_path(context, repo);
        if (auto checked = checkout_submodules(dir, {.source = checkout_modules_dir(checkout),
                                                     .main_checkout = checkout,
                                                     .stop = context.stop});
            !checked) {
            if (context.stop.stop_requested()) return run_stopped();
            finish_proof_phase(run.progress.proof_phases, issue, kExecutorPhase,
                               util::now_epoch_ms(*context.clock));
            drop_without_submodule(run, issue, checked.error());
            return std::nullopt;
        }
    }
    // The HEAD the baseline was taken at is the session's start: no session has run in the
    // worktree since.
    std::optional<std::string> head;
    // Taken after the submodule checkout, so that the baseline describes the tree as the executor
    // will find it.
    if (context.fingerprint_guard) {
        // Without a baseline the later comparison counts the tree as changed.
        if (auto fingerprint = worktree_fingerprint(dir.string(), {.stop = context.stop})) {
            // Copied into a string before the fingerprint is moved into the records on the next
            // line.
            head = std::string(fingerprint_head(*fingerprint));
            records.baseline_fingerprints[issue] = std::move(*fingerprint);
        } else {
            // Removes the baseline a previous spawn of this issue may have left; otherwise the
            // tree would be compared with an outdated state.
            records.baseline_fingerprints.erase(issue);
        }
    }

    std::optional<FixFeedback> feedback;
    // The feedback is taken out of the records, not copied, so that a later spawn does not repeat
    // it. Without an entry the prompt gets none.
    if (auto entry = records.verify_feedback.extract(issue)) feedback = std::move(entry.mapped());
    store::SessionSpec spec;
    spec.key = key;
    spec.dir = dir;
    spec.prompt = executor_prompt(item.issue, dir,
                                  {.docs_content = docs_content,
                                   .executor_command = context.executor_command.value_or(
                                       std::string(kDefaultExecutorCommand)),
                                   .merge_enabled = context.merge_enabled,
                                   .verify_feedback = std::move(feedback)});
    spec.permission_prompt_tool = "stdio";
    spec.model = std::move(model);

    // The mode and the mark go out for new and hibernated sessions alike, ahead of the spawn. A
    // failed send ends the whole wave with an error instead of dropping this item.
    if (auto sent = send_op(context, orchestrator::SetModeOp{key, context.autonomy}); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    if (auto sent = send_op(context, orchestrator::MarkAutoOp{key, context.key_prefix}); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    // A hibernated session is not spawned a second time: after the two ops above, only the event
    // is posted for it.
    if (hibernated) {
        post_wave_event(context, key, texts::kHumanBlockerRestoredEvent.stage,
                        texts::kHumanBlockerRestoredEvent.text);
    } else if (auto sent = send_op(context, work_item_spawn(context, std::move(spec), repo, issue,
                                                      std::move(head))); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    return SpawnedSession{.issue = issue, .repo = repo, .baseline = baseline};
}

}  // namespace

std::expected<std::vector<SpawnedSession>, SchedulerError> start_wave(
    RunnerState& run, const std::vector<PlanItem>& items) {
    RunnerContext& context = run.context;
    // One number serves the whole wave, and it rises before the announcements that show it.
    run.records.spawn_wave_counter += 1;
    for (const PlanItem& item : items) announce(run, item, run.records.spawn_wave_counter);

    // Comes after the announcements and before the stage change, so during the wait the issues
    // already show an open executor phase although none of their sessions has been spawned by this
    // wave.
    if (auto held = hold_for_budget(run); !held) return std::unexpected(held.error());

    std::vector<std::string> wave;
    for (const PlanItem& item : items) wave.push_back(item.issue.identifier);
    context.stage = Stage::Waves;
    publish_goal_status(context, run.progress, std::move(wave), std::nullopt);

    std::vector<SpawnedSession> spawned;
    for (const PlanItem& item : items) {
        // Tested before each item, so a stop during one spawn keeps the next from beginning. The
        // caller then gets the stop, not the sessions collected so far.
        if (context.stop.stop_requested()) return run_stopped();
        auto session = spawn_item(run, item);
        if (!session) return std::unexpected(std::move(session.error()));
        // The outer value says the step did not fail, the inner one that there is a session; a
        // dropped item has only the outer one and is left out of the watch.
        if (*session) spawned.push_back(std::move(**session));
    }
    return spawned;
}

bool held_pass_stands(RunnerState& run, const std::string& issue) {
    const auto held = run.records.held_passes.find(issue);
    if (held == run.records.held_passes.end()) return false;
    // Taken anew from the directory stored with the PASS, and only when there is such a PASS, so
    // other items cost no fingerprint here.
    const auto now = worktree_fingerprint(held->second.dir.string(), {.stop = run.context.stop});
    return now && *now == held->second.fingerprint;
}

std::expected<std::vector<WaveResult>, SchedulerError> run_wave_items(
    RunnerState& run, const std::vector<PlanItem>& items) {
    std::vector<WaveResult> results;
    std::vector<PlanItem> to_spawn;
    for (const PlanItem& item : items) {
        // An item that passes this test never reaches `announce`: it gets no wave event and opens
        // no executor phase.
        if (!held_pass_stands(run, item.issue.identifier)) {
            to_spawn.push_back(item);
            continue;
        }
        results.push_back(WaveResult{.issue = item.issue.identifier,
                                     .repo = item.repository,
                                     .resolved_at = util::now_epoch_ms(*run.context.clock),
                                     .state = SessionState::done});
    }
    // With every item held, or none given, the wave counter does not rise and there is no budget
    // wait.
    if (to_spawn.empty()) return results;
    auto spawned = start_wave(run, to_spawn);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    auto watched = watch_wave(run, *spawned);
    if (!watched) return std::unexpected(std::move(watched.error()));
    results.insert(results.end(), std::make_move_iterator(watched->begin()),
                   std::make_move_iterator(watched->end()));
    return results;
}

std::expected<std::vector<WaveResult>, SchedulerError> WaveSteps::run_wave(RunnerState& run,
                                                                           const SweepPlan& plan) {
    // A sweep without a plan or without waves is an empty result, not an error. The test also
    // guards `front()`, which is undefined on an empty vector.
    if (!plan.plan || plan.plan->waves.empty()) return std::vector<WaveResult>{};
    return run_wave_items(run, plan.plan->waves.front());
}

// Counterpart to the opening in `announce`: the issue and the phase name must be the same in both
// for the phase to be found.
void WaveSteps::close_executor_phase(RunnerState& run, const WaveResult& result) {
    finish_proof_phase(run.progress.proof_phases, result.issue, kExecutorPhase,
                       util::now_epoch_ms(*run.context.clock));
}

}  // namespace kivo_core::scheduler
