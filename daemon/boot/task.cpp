#include "daemon/boot/task.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/scheduler/fanout.h"
#include "core/transport/args.h"
#include "core/util/debug_text.h"
#include "core/util/log.h"
#include "daemon/boot/reap.h"
#include "daemon/boot/worktree_gc.h"
#include "daemon/dto/op.h"
#include "daemon/goal/final_reporter.h"
#include "daemon/goal/restart.h"
#include "daemon/goal/start.h"
#include "daemon/goal/tracker_client.h"

namespace kivo_daemon {

namespace log = kivo_core::log;
namespace orch = kivo_core::orchestrator;

namespace {

constexpr std::string_view kTarget = "kivo_daemon";

// Closes with `reason` the interrupted run that `target` restarts under a new id (none for a
// run continued under its own id).
void close_resumed(const DaemonControl& control, const dto::ResumeTarget& target,
                   std::string_view reason) {
    if (!target.resumed_from || !control.run_store()) return;
    close_restarted_run(control.tables(), *control.run_store(), control.goal_slot(),
                        *target.resumed_from, reason);
}

// Stores the status of the run just started as `run_id`, before its own task does, so that the
// run it restarts can be closed with no moment where neither is open. False when the run is
// not there to store (the daemon began to stop, or the run was forgotten).
bool store_started(const DaemonControl& control, const std::string& run_id) {
    // The slot lock, then the database's: the order every writer of a run takes them in.
    return control.goal_slot().with_lock([&](GoalSlotState& s) {
        auto it = s.runs.find(run_id);
        if (s.closing || it == s.runs.end()) return false;
        // A run already over was stored by its own task as it ended.
        if (it->second.phase == "running") control.tables().upsert_goal_run(it->second);
        return true;
    });
}

// The keys the orchestrator restores asleep: a readable checkpoint in hibernated_sessions,
// whatever its run.
std::set<std::string, std::less<>> hibernated_keys(const DaemonControl& control) {
    std::set<std::string, std::less<>> keys;
    const auto& runs = control.run_store();
    if (!runs) return keys;
    if (auto rows = runs->load_hibernated_session_rows()) {
        for (auto& row : *rows) {
            if (row.session) keys.insert(std::move(row.key));
        }
    }
    return keys;
}

}  // namespace

orch::SpawnOp resume_spawn(const store::DaemonWorkRow& row) {
    dto::SpecAxes axes = dto::SpecAxes::from_column(
        row.spec_json ? std::optional<std::string_view>(*row.spec_json) : std::nullopt);
    kivo_core::store::SessionSpec spec{
        .key = row.key,
        .dir = row.dir,
        .prompt = row.prompt,
        .permission_prompt_tool = std::move(axes.permission_prompt_tool).value_or("stdio"),
        .mcp_config = std::move(axes.mcp_config),
        .permission_mode = std::move(axes.permission_mode),
        .effort = std::move(axes.effort),
        .model = std::move(axes.model),
        .fallback_model = std::move(axes.fallback_model),
        .resume_session_id = std::move(axes.resume_session_id),
        .extra_args = std::move(axes.extra_args),
    };
    // An agent that reported its session id has had its prompt, and may have acted on it: its
    // conversation goes on where it was, with no prompt to run again. Only one that never
    // reported an id starts from its prompt.
    // Its task goes along, for a fresh start should the agent not take the resume.
    std::optional<std::string> task;
    if (row.agent_session_id && kivo_core::transport::is_agent_session_id(*row.agent_session_id)) {
        spec.resume_session_id = *row.agent_session_id;
        task = std::exchange(spec.prompt, std::string());
    }
    return {.spec = std::move(spec),
            .repo = row.repo,
            .issue = row.issue,
            .after_restart = true,
            .task = std::move(task)};
}

std::vector<store::DaemonWorkRow> open_work_at_start(const DaemonControl& control) {
    auto rows = control.tables().list_open_work();
    if (!rows) return {};
    return std::move(*rows);
}

void resume_open_work(const DaemonControl& control,
                      const std::vector<store::DaemonWorkRow>& open_work, std::stop_token stop) {
    if (!control.is_armed()) {
        log::info(kTarget, "daemon disarmed — observation only, no resume");
        return;
    }
    const std::set<std::string, std::less<>> asleep = hibernated_keys(control);
    OpSender ops = control.ops();
    for (const auto& row : open_work) {
        // The orchestrator has restored it asleep on its question; a spawn would start the task
        // over and throw its checkpoint away.
        if (asleep.contains(row.key)) {
            log::info(kTarget, "work-item hibernated — left to its question",
                      {{"key", row.key}, {"issue", row.issue}});
            continue;
        }
        log::info(kTarget, "resuming work-item", {{"key", row.key}, {"issue", row.issue}});
        auto sent = ops.send(resume_spawn(row), stop);
        if (!sent && sent.error() == kivo_core::util::WaitError::stopped) return;
    }
}

void auto_resume_goals(const DaemonControl& control, std::stop_token stop) {
    GoalSlot& slot = control.goal_slot();
    if (!control.is_armed()) {
        std::vector<dto::ResumeTarget> queue =
            slot.with_lock([](GoalSlotState& s) { return std::exchange(s.resume_queue, {}); });
        if (queue.empty()) return;
        log::info(kTarget, "goal auto-resume пропущен: daemon disarmed (ADR-0007)",
                  {{"targets", kivo_core::util::debug_text(queue)}});
        // Nothing restarts them later, an arm included: they end saying how to start again.
        for (const dto::ResumeTarget& target : queue) {
            close_resumed(control, target, kRestartDisarmed);
        }
        return;
    }
    // One goal at a time, each left in the queue until its start takes it out: until then an
    // operator's stop of its run takes it out instead, and it is not started.
    for (;;) {
        // A daemon told to stop starts no further goal: the runs still queued stay open, and the
        // next start restarts them.
        if (stop.stop_requested()) return;
        const std::optional<dto::ResumeTarget> target =
            slot.with_lock([](GoalSlotState& s) -> std::optional<dto::ResumeTarget> {
                if (s.resume_queue.empty()) return std::nullopt;
                return s.resume_queue.front();
            });
        if (!target) return;
        dto::GoalRequestDto request;
        request.target = target->target;
        request.models = target->models;
        request.approved = target->approved;
        request.resumed_from = target->resumed_from;
        request.autonomy = target->autonomy;
        auto started = start_goal(control, request, target->run_id, &*target);
        // A start that went through took it out already; a refused one leaves it here.
        slot.with_lock([&](GoalSlotState& s) { std::erase(s.resume_queue, *target); });
        if (!started && started.error().error == kStoppedBeforeRestart) {
            log::info(kTarget, "goal auto-resume: прогон остановлен оператором до перезапуска",
                      {{"target", target->target}});
            continue;
        }
        if (!started) {
            log::warn(
                kTarget, "goal auto-resume не удался — отчёт остаётся failed",
                {{"target", target->target},
                 {"err", fmt::format("{} {}", started.error().status, started.error().error)}});
            // A refusal for want of a running daemon (503) leaves the goal to the next start;
            // any other one is final: the target already runs again, or the start says why not.
            if (started.error().status != 503) {
                close_resumed(control, *target,
                              started.error().goal_id
                                  ? std::string(kRestartAutoRestart)
                                  : fmt::format(fmt::runtime(kRestartRefused),
                                                started.error().error));
            }
            continue;
        }
        if (target->resumed_from && store_started(control, *started)) {
            close_resumed(control, *target, kRestartAutoRestart);
        }
        log::warn(kTarget,
                  target->run_id ? "goal auto-resume: LOOP продолжен с persisted human-blocker"
                                 : "goal auto-resume: цель перезапущена после рестарта демона",
                  {{"goal_id", *started}, {"target", target->target}});
    }
}

void recover_interrupted_reports(const DaemonControl& control) {
    final_report::resume_waiting_reports(control, kReporterRestartError);
}

void boot_task(const DaemonControl& control, std::vector<store::DaemonWorkRow> open_work,
               std::stop_token stop) {
    boot_reap(control.tables().handle());
    if (stop.stop_requested()) return;
    gc_terminal_worktrees(control.goal_slot(), tracker_client(), kivo_core::scheduler::repo_base(),
                          stop);
    if (stop.stop_requested()) return;
    resume_open_work(control, open_work, stop);
    if (stop.stop_requested()) return;
    auto_resume_goals(control, stop);
    if (stop.stop_requested()) return;
    recover_interrupted_reports(control);
}

}  // namespace kivo_daemon
