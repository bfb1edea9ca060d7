#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/transport/stream_event.h"

// What the orchestrator task is asked to do on its operations channels, and what a session's
// forwarder hands it on the session event channel.
namespace kivo_core::orchestrator {

// Tokens a summary spent: counted in the credit window like a session's turn.
struct RecordSummaryTokensOp {
    uint64_t tokens = 0;
};

// Tokens the final report spent.
struct RecordReportTokensOp {
    uint64_t tokens = 0;
};

// Ends the orchestrator task: it leaves its loop without running anything and tears down.
struct ShutdownOp {};

using OrchestratorOp = std::variant<RecordSummaryTokensOp, RecordReportTokensOp, ShutdownOp>;

// One event of one agent process, tagged with its session key and process generation.
struct SessionEvent {
    std::string key;
    uint64_t gen = 0;
    transport::StreamEvent event;
};

}  // namespace kivo_core::orchestrator
