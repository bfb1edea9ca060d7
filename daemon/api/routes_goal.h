#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>

#include "daemon/control.h"
#include "daemon/http/message.h"

// The control API's view of goal runs and the ways to end or remove them: the current run's
// status, the models of the last start, the history, the stops and the forgets. None of these
// looks at the armed state; GET /goal and GET /goals report it.
namespace kivo_daemon::routes {

// GET /goal: 200 with the current run's status, `armed` showing the daemon's armed state now
// (keys sorted at every level); 404 {"error":"цель не запускалась"} when no run is current.
http::Response get_goal(const DaemonControl& control);

// GET /goal/last-models: 200 {"models": <the models of the last start, absent slots left
// out>}, or {"models":null} when none was stored or the stored text is not one models record.
http::Response get_goal_last_models(const DaemonControl& control);

// GET /goals: 200 with a bare array of every stored run's status, newest start first, each
// with `armed` (the daemon's now), `started_at` and `ended_at` (the row's; null when empty);
// rows whose report is not a JSON object are left out; [] when the store cannot be read.
http::Response get_goals(const DaemonControl& control);

// How long a stop waits for the aborted run task to end before it takes the run's status: the
// runner leaves its waits at once, and a state change on its way to the tracker ends within the
// tracker client's time limit (30 s).
inline constexpr std::chrono::seconds kStopSettleLimit{40};

// Stops the live run `run_id`: takes its handle (marking the run "stopped" in the run map at
// once), aborts its task, asks the orchestrator to kill the sessions of every issue with an
// outcome or in the current wave (end_run_sessions), waits up to kStopSettleLimit for the task
// to end (what it settled on its way out, a state change it had sent, is part of the run), then
// stores and publishes the "stopped" status (unless the run was forgotten meanwhile), announces
// it ("goal_terminal", reason "POST /goal/stop") and starts its final report. A run that is not live but waits in the resume queue for its
// restart (the boot task has not started it yet) is taken out of the queue, so it is never
// started, and closed the same way. 200 {"ok":true,"phase":"stopped"}; 409
// {"error":"нет активной цели"} when the run is neither live nor queued, or its task has
// already ended (a leftover handle is dropped); 404 as refuse_unknown_run when the daemon knows
// no such run. The kill requests wait for room on the ops channel, all together up to
// kRunSessionsKillSendLimit (end_run_sessions).
http::Response stop_goal(const DaemonControl& control, std::string_view run_id);

// The answer to an act on run `run_id` that neither the slot (live, restarting, in the history
// or forgotten) nor the store knows: 404 {"active_run": <the run a stop without an id would
// stop, or null>, "error": "прогон <run_id> не найден — активный прогон: <id>" (or "— активной
// цели нет")}, so that a mistyped id is not read as "no run is active". None for a known run.
std::optional<http::Response> refuse_unknown_run(const DaemonControl& control,
                                                 std::string_view run_id);

// POST /goal/stop: stops the current run when it is live, else some live run, else the
// current run or else the next one waiting in the resume queue; 409 {"error":"нет активной
// цели"} when there is none.
http::Response post_goal_stop(const DaemonControl& control);

// DELETE /goal: forgets the current run. 404 {"error":"цель не запускалась"} without one; 409
// while its target is starting or its status is running; 500 {"error": <store error>} when
// the store cannot forget it (the run stays listed); else 200 {"ok":true}.
http::Response delete_goal(const DaemonControl& control);

// DELETE /goals/{run_id}: forgets a run that is not live. 409 while it is live (also while a
// live run restarted it and it is not closed yet), and while it
// waits in the resume queue for its restart ({"error":"прогон ждёт авто-перезапуска — сначала
// останови его (/goals/<run_id>/stop)"}: the stop takes it out of the queue); 404
// {"error":"прогон не найден"} when neither the slot nor the store knows it; 500 as for
// DELETE /goal; else 200 {"ok":true}.
http::Response delete_goals_run(const DaemonControl& control, std::string_view run_id);

}  // namespace kivo_daemon::routes
