#pragma once

#include <stop_token>
#include <vector>

#include "core/orchestrator/op.h"
#include "daemon/control.h"
#include "daemon/store/daemon_tables.h"

// What a starting daemon repairs of what its predecessor left behind, once, beside the
// serving of requests: orphaned agent trees, finished worktrees, open work items.
namespace kivo_daemon {

// The spawn that relaunches an open work item: its key, directory and prompt, the launch
// settings stored with it (the "stdio" prompt tool when none is), its repository and issue.
// When its agent reported a session id of the agent's own shape, the spawn resumes that
// conversation instead, with no prompt (the orchestrator tells the agent what the restart cut
// off of it, if anything). Marked as relaunched after a restart.
kivo_core::orchestrator::SpawnOp resume_spawn(const store::DaemonWorkRow& row);

// The work items open when this start began, read before the daemon serves: the work its
// predecessor left live. A failed read gives none.
std::vector<store::DaemonWorkRow> open_work_at_start(const DaemonControl& control);

// While armed: sends a spawn for every item of `open_work` (in key order), waiting for room on
// the ops channel (a closed channel drops it silently); the items stay open. An item opened
// since the start (a session the operator started) is not among them, so it is never started
// a second time. While disarmed: one INFO and nothing else.
void resume_open_work(const DaemonControl& control,
                      const std::vector<store::DaemonWorkRow>& open_work, std::stop_token stop = {});

// Works through the slot's resume queue. While armed, restarts each goal through start_goal:
// under its old run id when it has one (the run continues), else under a new one, with the
// target's models and plan approval; a refusal is one WARN and the next goal is tried. Each
// goal stays queued until its start takes it out, so that a stop of its run meanwhile takes it
// out instead (one INFO, nothing started); once `stop` is signalled no further goal starts and
// the runs still queued stay open for the next start. The interrupted run a goal restarts
// under a new id is closed (close_restarted_run) only once the new run is stored, or on a
// refusal other than 503: a daemon stopped before that finds the run open at its next start
// and restarts it then. While disarmed, the queue is logged once in debug form and dropped,
// its interrupted runs closed.
void auto_resume_goals(const DaemonControl& control, std::stop_token stop = {});

// The error of a report attempt that a daemon restart cut off.
inline constexpr std::string_view kReporterRestartError = "демон перезапущен во время попытки reporter";

// For every run of the slot whose final report is being prepared or refreshed: the attempts
// of the report's current generation still "running" become "failed" with
// kReporterRestartError (stored and published when any changed, the report's error set too),
// then the final reporter is started again.
void recover_interrupted_reports(const DaemonControl& control);

// The boot task: reap, worktree sweep, resume of `open_work` (open_work_at_start), restart of
// queued goals, recovery of interrupted reports, in this order; no step's failure stops the
// next one. Every wait ends on `stop`, and once it is signalled no further step starts: a
// daemon that is stopping must not restart work or take the reports it cut off itself for a
// predecessor's.
void boot_task(const DaemonControl& control, std::vector<store::DaemonWorkRow> open_work,
               std::stop_token stop);

}  // namespace kivo_daemon
