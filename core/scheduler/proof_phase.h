#pragma once

// The run's proof phase timings: one row per opened phase of an issue's proof ("executor",
// "review", "coverage", "verify", "merge"), closed with its duration. Kept in the run's
// progress and changed only on the runner's task.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/verify/goal_progress.h"

namespace kivo_core::scheduler {

// Appends an open row for `phase` of `issue` started at `now` (Unix ms); its attempt is one
// more than the rows of the same issue and phase before it.
void open_proof_phase(std::vector<ProofPhaseTiming>& phases, std::string_view issue,
                      std::string_view phase, std::int64_t now);

// Closes the newest open row of `phase` of `issue` with the time since it started (0 when
// `now` lies before its start); nothing changes when no such row is open.
void finish_proof_phase(std::vector<ProofPhaseTiming>& phases, std::string_view issue,
                        std::string_view phase, std::int64_t now);

}  // namespace kivo_core::scheduler
