#pragma once

#include <expected>
#include <string>

#include "daemon/dto/goal_request.h"
#include "daemon/final_report/generator.h"

namespace kivo_daemon::final_report {

// The agent that writes a run's final report, from the `reporter` slot of `models`: no slot →
// claude on the wire id of "haiku"; provider "claude" or "" → claude on the resolved model;
// "codex" → codex on the model as given (refused when blank); any other provider is refused.
// Errors are the operator-facing texts "слот reporter: …".
std::expected<ReporterSlot, std::string> resolve_reporter_slot(const dto::GoalModelsDto& models);

}  // namespace kivo_daemon::final_report
