/*
 * Moves a goal run's status between its record, compact text and value form through the shared
 * JSON helpers, and flattens it into a database row that carries the whole text.
 */
#include "daemon/dto/goal_status.h"

namespace kivo_daemon::dto {

namespace json = kivo_core::util::json;

std::string GoalStatusDto::serialize() const { return json::to_compact(*this); }

nlohmann::json GoalStatusDto::to_value() const { return json::to_value(*this); }

std::expected<GoalStatusDto, JsonError> GoalStatusDto::deserialize(std::string_view text) {
    return json::from_text<GoalStatusDto>(text);
}

std::expected<GoalStatusDto, JsonError> GoalStatusDto::from_value(const nlohmann::json& value) {
    return json::from_value<GoalStatusDto>(value);
}

GoalRunRow GoalRunRow::from_status(const GoalStatusDto& status, std::int64_t now) {
    // A phase outside these three counts as open, so its row gets no end time.
    const bool ended = status.phase == "done" || status.phase == "failed" || status.phase == "stopped";
    // One `now` fills both times: "done" at 1000 gives started_at 1000 and ended_at 1000.
    return GoalRunRow{.run_id = status.goal_id,
                      .target = status.target,
                      .autonomy = status.autonomy,
                      .started_at = now,
                      .ended_at = ended ? std::optional<std::int64_t>(now) : std::nullopt,
                      .phase = status.phase,
                      .end_reason = status.error ? status.error : status.end,
                      .report_json = status.serialize()};
}

}  // namespace kivo_daemon::dto
