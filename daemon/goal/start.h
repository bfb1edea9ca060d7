#pragma once

// Starting a goal run: the one place that gives a run its id and watches, records it in the
// goal slot, hands it to the goal launcher and starts its goal task. Reached from POST /goal
// and from the boot task.

#include <expected>
#include <optional>
#include <string>

#include "daemon/control.h"
#include "daemon/dto/goal_request.h"
#include "daemon/http/message.h"

namespace kivo_daemon {

// Why a goal did not start; nothing was started and nothing is left in the goal slot.
struct GoalStartRefusal {
    unsigned status = 409;
    std::string error{};
    std::optional<std::string> goal_id{};  // the live run of the same target

    // {"error": …} with "goal_id" when set, under `status`.
    http::Response reply() const;
    bool operator==(const GoalStartRefusal&) const = default;
};

// The refusal of a restart whose interrupted run was stopped while it waited in the queue.
inline constexpr std::string_view kStoppedBeforeRestart = "прогон остановлен до перезапуска";

// Starts a run of `request` (its `approved` is the approval watch's first value) under
// `run_id` when given, else a new id "goal-{unix ms}-{n}". The launcher gets the request with
// the autonomy in force (goal_autonomy), which the run's status shows. The run id, or the
// refusal: 503 "orchestrator stopped" (the slot is closing: nothing is launched), 409 "daemon
// disarmed — re-arm: POST /arm", 409 with autonomy_refusal_text (KIVO_GOAL_AUTONOMY holds a
// word it does not know), 409 "цель уже идёт: {}" (with `goal_id`), 409 "цель уже
// запускается: {}", 503 with the launcher's text. A restart of the slot's resume queue names
// its entry in `queued`: the run is registered only while that entry is still queued, and
// takes it out of the queue in the same step; once a stop has taken it out, nothing is started
// (409 kStoppedBeforeRestart). A start from elsewhere of a target whose run the queue holds
// is refused (409 "цель ждёт авто-перезапуска: …", goal_id the queued run's).
std::expected<std::string, GoalStartRefusal> start_goal(const DaemonControl& control,
                                                        const dto::GoalRequestDto& request,
                                                        std::optional<std::string> run_id = {},
                                                        const dto::ResumeTarget* queued = nullptr);

// POST /goal: 202 {"goal_id": …}; 422 {"error":"target пуст — …"} for a target that is empty
// or white space; or the refusal's reply.
http::Response post_goal(const DaemonControl& control, const dto::GoalRequestDto& request);

}  // namespace kivo_daemon
