#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/store/run_store.h"
#include "daemon/control.h"
#include "daemon/goal/slot.h"
#include "daemon/http/message.h"

// The operator's two ways to unblock a live goal run: approving its plan, and continuing the
// sessions that wait for a person (answering their questions, resuming the hibernated ones).
// Both are journalled as the operator's acts.
namespace kivo_daemon::routes {

// Approves the plan of the live run `run_id`: the reply object on success, the error object on
// failure. Not live: {"error":"нет активной цели"}. Already approved: {"deduped":true,"ok":true}
// and nothing written. Otherwise the approval is journalled in `runs` (a failed write is
// dropped; without a run store nothing is written), then sent: {"ok":true}, or
// {"error":"прогон уже завершился"} when the runner no longer listens (the row stays).
std::expected<nlohmann::json, nlohmann::json> approve_run(
    const std::optional<kivo_core::store::RunStore>& runs, GoalSlot& slot,
    std::string_view run_id);

// POST /goals/{run_id}/approve: 409 while disarmed; else `approve_run`, 200 on success and 409
// on failure.
http::Response post_goal_approve(const DaemonControl& control, std::string_view run_id);

// The changed input of the agent's question tool that answers a human-blocker question
// "Продолжить": the operator has done the external action, the session checks it with
// `verification` and goes on.
nlohmann::json continue_answer(std::string_view prompt, std::string_view verification);

// What became of a resume of a hibernated session.
enum class ResumeSent { sent, taken, stopped };

// Claims the checkpoint row (`run_id`, `key`) and asks the orchestrator to resume the session
// from it, telling it `answer` when there is one: `taken` when the row was not in 'hibernated'
// (another answer claimed it first, or there is none), `stopped` when the ops channel is
// closed or the wait for room ends through `stop` (the row stays claimed). Needs a run store.
ResumeSent resume_hibernated(const DaemonControl& control, std::string run_id, std::string key,
                             std::optional<std::string> answer, std::stop_token stop);

// POST /goals/{run_id}/continue: 409 while disarmed, or when the run is not live and has no
// hibernated session. Answers every human-blocker question of the run in the latest snapshot
// (only while the run is live, and unless its session is hibernated) and resumes every
// hibernated session of the run this call claims; journals the count when above 0. 200
// {"continued":N,"deduped":N==0,"ok":true}; 503 {"error":"orchestrator stopped","ok":false} when
// the ops channel is closed or the wait for room ends through `stop` (what was sent stays sent,
// nothing is journalled).
http::Response post_goal_continue(const DaemonControl& control, std::string_view run_id,
                                  std::stop_token stop = {});

}  // namespace kivo_daemon::routes
