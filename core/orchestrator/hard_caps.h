#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/orchestrator/credit.h"
#include "core/orchestrator/orchestrator.h"

// The two HARD budget caps (tokens in the five-hour window, wall-clock time of the current run
// of sessions) and the kill switch that stops everything once either is exceeded.
namespace kivo_core::orchestrator {

// Starts the run clock at the first session record after an empty map and clears it once the
// map is empty again; records asleep on a person's answer (Hibernated) do not count.
void mark_run_wall_clock(Orchestrator& o);

// Prunes the window at `now_ms` and answers why a cap is exceeded (the token cap first), or
// none.
std::optional<std::string> hard_cap_exceeded(TokenWindow& credit, int64_t now_ms);

// Tests both caps; when one is exceeded, kills every registered agent process, notes the
// reason on every unfinished record, calls the daemon's kill switch, publishes and answers
// true: the loop must end at once.
bool enforce_hard_caps(Orchestrator& o);

}  // namespace kivo_core::orchestrator
