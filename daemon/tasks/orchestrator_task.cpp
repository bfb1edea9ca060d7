/*
 * Builds the orchestrator's inputs from what the control object prepared and starts the task with
 * them. `start_orchestrator_task` takes the prepared start out of `control`, `orchestrator_init`
 * moves its channels and providers into one init value, and the handle of the started task goes
 * back to `control`. The prepared start can be taken only once, which is what makes a second start
 * return false.
 */
#include "daemon/tasks/orchestrator_task.h"

#include <cerrno>
#include <system_error>

namespace kivo_daemon {

namespace orch = kivo_core::orchestrator;

// Consumes `start`: channels and providers are moved out, while settings are copied through `v`,
// which stays valid because nothing is moved from `start.values`.
orch::OrchestratorInit orchestrator_init(OrchestratorStart start,
                                         std::shared_ptr<kivo_core::transport::Transport> transport) {
    const OrchestratorValues& v = start.values;
    orch::TokenWindow credit(v.credit_budget_tokens);
    // The bare count is stored as milliseconds, so `credit_window` must be a duration in that
    // unit; 1,800,000 stands for half an hour.
    credit.cooldown_ms = v.credit_window.count();
    credit.hard_cap_tokens = v.hard_cap_tokens;
    credit.hard_cap_wall_ms = v.hard_cap_wall_ms;

    orch::OrchestratorServices services;
    services.hard_cap_kill_switch = std::move(start.providers.hard_cap_kill_switch);
    services.disarmed = std::move(start.providers.disarmed);
    services.live_pid_recorder = std::move(start.providers.record_live_pid);
    services.session_id_recorder = std::move(start.providers.record_agent_session);
    services.new_conversation_recorder = std::move(start.providers.record_new_conversation);
    services.setting_recorder = std::move(start.providers.record_agent_setting);
    // Must come after `live_pid_recorder` is set above, since the wrapper takes that recorder over
    // and calls it for other keys. The fault key is captured by value because `start` is gone when
    // the task calls this.
    if (v.orchestrator_fault_key) {
        // Test builds only (see DaemonSettings): the start of this key fails inside the task
        // as a thread that cannot be started fails there.
        services.live_pid_recorder = [fault = *v.orchestrator_fault_key,
                                      record = std::move(services.live_pid_recorder)](
                                         std::string_view key, uint32_t pid, uint64_t start_time) {
            // Throws before recording, so the failed start leaves no pid behind through the
            // wrapped recorder.
            if (key == fault) {
                throw std::system_error(EAGAIN, std::generic_category(), "thread start");
            }
            // The provider may have been empty; the wrapper is not, and calling an empty function
            // would throw.
            if (record) record(key, pid, start_time);
        };
    }
    services.issue_fetcher = std::move(start.providers.issue_fetcher);
    services.summarizer = std::move(start.providers.summarizer);
    services.rollback_provider = std::move(start.providers.rollback_provider);

    return orch::OrchestratorInit{
        .config = {.wall_clock_limit = v.d1800,
                   .no_progress_limit = v.d300,
                   .restart_cap = static_cast<uint32_t>(v.one),
                   .tick = v.tick,
                   .human_wait_limit = v.d1800b,
                   .handoff_commit_timeout = v.handoff_commit_timeout,
                   .summary_quiet = v.d60,
                   .resume_init_timeout = v.resume_init_timeout,
                   .soft_stop_timeout = v.d5,
                   .kill_confirm_timeout = v.d10},
        .credit = std::move(credit),
        .context_soft_cap = v.context_soft_cap_tokens,
        .stream_budget = v.session_stream_budget_bytes,
        .run_id = v.run_id,
        .run_store = start.runs,
        .transport = std::move(transport),
        .gate_registry = std::move(start.gates),
        .session_events = std::move(start.session_rx),
        .session_events_sender = std::move(start.session_tx),
        .gate_events = std::move(start.gate_events),
        .ops = std::move(start.ops_rx),
        .ops_sender = std::move(start.ops_tx),
        .internal_ops = std::move(start.internal_rx),
        .internal_ops_sender = std::move(start.internal_tx),
        .snapshot_sender = std::move(start.snapshots),
        .announcements = std::move(start.announcements),
        .action_feed = std::move(start.actions),
        .work_ends = std::move(start.work_ends),
        .services = std::move(services),
        .clock = &kivo_core::util::system_clock(),
    };
}

// On false the given transport is simply dropped. The death callback holds its own copy of
// `control`, as it can run long after the caller's reference has ended.
bool start_orchestrator_task(const DaemonControl& control,
                             std::shared_ptr<kivo_core::transport::Transport> transport) {
    auto start = control.take_orchestrator_start();
    if (!start) return false;
    // Its death ends the daemon: a process that answers but runs no session is worse than one
    // that a supervisor starts again.
    control.set_orchestrator_handle(orch::start_orchestrator(
        orchestrator_init(std::move(*start), std::move(transport)),
        [control](std::string_view why) { control.orchestrator_died(why); }));
    return true;
}

}  // namespace kivo_daemon
