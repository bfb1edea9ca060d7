#pragma once

#include "core/orchestrator/op.h"
#include "core/orchestrator/orchestrator.h"

// Executing one operation inside the orchestrator task.
namespace kivo_core::orchestrator {

// Runs `op` to completion with the orchestrator to itself; stop only for Shutdown.
LoopControl apply_operator_op(Orchestrator& o, OrchestratorOp op);

// The stored marker of a session whose summary keeps failing for `for_seq`.
nlohmann::json summary_failure_event(uint64_t for_seq);

}  // namespace kivo_core::orchestrator
