#pragma once

#include "core/orchestrator/orchestrator.h"

// The orchestrator's periodic supervision pass. Each rule lives in its own module; this one
// fixes their order and the clock readings they share, and publishes once at the end.
namespace kivo_core::orchestrator {

// One pass over every rule, in order; a new snapshot when any of them changed what the
// snapshot shows. Stop only after the hard-cap kill switch fired.
LoopControl watchdog_pass(Orchestrator& o);

}  // namespace kivo_core::orchestrator
