#pragma once

#include <memory>

#include "core/orchestrator/orchestrator.h"
#include "core/transport/transport.h"
#include "daemon/control.h"

// Turning what the daemon's control object prepared into the running orchestrator task.
namespace kivo_daemon {

// The orchestrator's inputs from the control object's prepared channels, settings and
// providers, with the one agent registry of the process.
kivo_core::orchestrator::OrchestratorInit orchestrator_init(
    OrchestratorStart start, std::shared_ptr<kivo_core::transport::Transport> transport);

// Starts the orchestrator task once and hands its join handle to `control`; false when it
// was already started (or `control` has no orchestrator channels).
bool start_orchestrator_task(const DaemonControl& control,
                             std::shared_ptr<kivo_core::transport::Transport> transport);

}  // namespace kivo_daemon
