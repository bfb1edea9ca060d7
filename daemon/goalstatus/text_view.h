#pragma once

// The goal-status text view: fixed-format lines with box-drawing section headers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/store/run_store.h"
#include "daemon/dto/goal_status.h"
#include "daemon/dto/sse.h"

namespace kivo_daemon {

// The age of a report `age_seconds` old: "59s", "59m", "1h 02m", "1d 01h".
std::string format_report_age(std::uint64_t age_seconds);

// The status, its pending gates and the optional feed as the operator reads them at `now`
// (Unix seconds), with the count of anomalies in the summary. Every line ends with a newline.
std::string render_goal_status(const dto::GoalStatusDto& status,
                               const std::vector<kivo_core::store::PendingRequest>& pending,
                               const std::optional<std::vector<dto::FeedEventDto>>& feed,
                               std::uint64_t now);

}  // namespace kivo_daemon
