#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/store/session_spec.h"
#include "core/transport/stream_event.h"

// What the daemon sends the orchestrator task on its operations channel, and what a session's
// forwarder hands it on the session event channel.
namespace kivo_core::orchestrator {

// Start a session as for a spawn operation of the control API.
struct SpawnOp {
    store::SessionSpec spec;
    std::string repo;
    std::string issue;
};

// End the orchestrator task: it stops its gates and kills every live session first.
struct ShutdownOp {};

// Add `tokens` to the rolling credit window now and publish a new snapshot.
struct RecordTokensOp {
    uint64_t tokens = 0;
};

using OrchestratorOp = std::variant<SpawnOp, ShutdownOp, RecordTokensOp>;

// One event read from a session's agent, tagged with the session's key.
struct SessionEvent {
    std::string key;
    transport::StreamEvent event;
};

}  // namespace kivo_core::orchestrator
