#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/gate/records.h"
#include "core/store/session_spec.h"
#include "core/transport/session.h"
#include "core/transport/stream_event.h"

// What the orchestrator task is asked to do on its operations channels, and what a session's
// forwarder hands it on the session event channel. Each operation owns its fields.
namespace kivo_core::orchestrator {

struct SpawnOp {
    store::SessionSpec spec;
    std::optional<std::string> repo;
    std::optional<std::string> issue;
};
struct InputOp {
    std::string key;
    std::string text;
    std::vector<transport::SessionImage> images;
};
struct DequeueInputOp {
    std::string key;
    uint64_t id = 0;
};
struct ResolveGateOp {
    std::string tool_use_id;
    gate::GateDecision decision;
};
struct HibernateBlockedOp {
    std::string key;
    std::string request_id;
};
struct ResumeBlockedOp {
    std::string run_id;
    std::string key;
};
struct SetModeOp {
    std::string key;
    gate::Autonomy mode = gate::Autonomy::safe;
};
struct MarkAutoOp {
    std::string key;
    std::optional<std::string> run_id;
};
struct SetPresenceOp {
    std::string key;
};
struct StopSessionOp {
    std::string key;
};
struct InterruptOp {
    std::string key;
};
struct SetPermissionModeOp {
    std::string key;
    std::string mode;
};
struct SetEffortOp {
    std::string key;
    std::string level;
};
struct RespawnEffortOp {
    std::string key;
    std::string level;
};
struct DeliverQueuedOp {
    std::string key;
};
struct SetModelOp {
    std::string key;
    std::string model;
};
struct RespawnModelOp {
    std::string key;
    std::string model;
};
struct RespawnPermissionModeOp {
    std::string key;
    std::string mode;
};
struct KillSessionOp {
    std::string key;
    std::optional<uint64_t> gen;
};
struct DeleteSessionOp {
    std::string key;
};
// A stream event stored for `key` (which need not be a session), e.g. a goal's wave events.
struct RecordEventOp {
    std::string key;
    nlohmann::json event;
};
// An agent hook's payload for the process of generation `gen`.
struct HookSignalOp {
    std::string key;
    uint64_t gen = 0;
    nlohmann::json env;
};
struct ReleaseSessionOp {
    std::string key;
    std::optional<uint64_t> gen;
};
struct SummaryFailedOp {
    std::string key;
    uint64_t for_seq = 0;
};
// Tokens a summary spent: counted in the credit window like a session's turn.
struct RecordSummaryTokensOp {
    uint64_t tokens = 0;
};
// Tokens the final report spent.
struct RecordReportTokensOp {
    uint64_t tokens = 0;
};
struct KillBgShellOp {
    std::string key;
    std::string tool_use_id;
};
// Ends the orchestrator task: it leaves its loop without running anything and tears down.
struct ShutdownOp {};

using OrchestratorOp =
    std::variant<SpawnOp, InputOp, DequeueInputOp, ResolveGateOp, HibernateBlockedOp,
                 ResumeBlockedOp, SetModeOp, MarkAutoOp, SetPresenceOp, StopSessionOp, InterruptOp,
                 SetPermissionModeOp, SetEffortOp, RespawnEffortOp, DeliverQueuedOp, SetModelOp,
                 RespawnModelOp, RespawnPermissionModeOp, KillSessionOp, DeleteSessionOp,
                 RecordEventOp, HookSignalOp, ReleaseSessionOp, SummaryFailedOp,
                 RecordSummaryTokensOp, RecordReportTokensOp, KillBgShellOp, ShutdownOp>;

// One event of one agent process, tagged with its session key and process generation.
struct SessionEvent {
    std::string key;
    uint64_t gen = 0;
    transport::StreamEvent event;
};

}  // namespace kivo_core::orchestrator
