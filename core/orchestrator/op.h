#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/gate/records.h"
#include "core/store/session_spec.h"
#include "core/transport/session.h"
#include "core/transport/stream_event.h"

// What the daemon, the goal scheduler and the orchestrator itself send the orchestrator task
// on its operations inputs, and what a session's forwarder hands it on the session event
// channel. Plain data: the orchestrator task alone decides what each operation does.
namespace kivo_core::orchestrator {

namespace op {
// Launch (or queue) a session.
struct Spawn {
    store::SessionSpec spec;
    std::optional<std::string> repo;
    std::optional<std::string> issue;
    bool operator==(const Spawn&) const = default;
};
// One operator turn for a session, delivered now or queued.
struct Input {
    std::string key;
    std::string text;
    std::vector<transport::SessionImage> images;
    bool operator==(const Input&) const = default;
};
// Remove one queued input by its id.
struct DequeueInput {
    std::string key;
    uint64_t id = 0;
    bool operator==(const DequeueInput&) const = default;
};
// The operator's decision on a held permission request.
struct ResolveGate {
    std::string tool_use_id;
    gate::GateDecision decision;
    bool operator==(const ResolveGate&) const = default;
};
// Park a session whose gate has waited too long for a human.
struct HibernateBlocked {
    std::string key;
    std::string request_id;
    bool operator==(const HibernateBlocked&) const = default;
};
// Bring back a parked session of a goal run.
struct ResumeBlocked {
    std::string run_id;
    std::string key;
    bool operator==(const ResumeBlocked&) const = default;
};
struct SetMode {
    std::string key;
    gate::Autonomy mode = gate::Autonomy::off;
    bool operator==(const SetMode&) const = default;
};
// Mark a session as driven by a goal run (whose rows it then writes under `run_id`).
struct MarkAuto {
    std::string key;
    std::optional<std::string> run_id;
    bool operator==(const MarkAuto&) const = default;
};
// The operator is looking at the session.
struct SetPresence {
    std::string key;
    bool operator==(const SetPresence&) const = default;
};
struct StopSession {
    std::string key;
    bool operator==(const StopSession&) const = default;
};
struct Interrupt {
    std::string key;
    bool operator==(const Interrupt&) const = default;
};
struct SetPermissionMode {
    std::string key;
    std::string mode;
    bool operator==(const SetPermissionMode&) const = default;
};
struct SetEffort {
    std::string key;
    std::string level;
    bool operator==(const SetEffort&) const = default;
};
// Relaunch a session with a new effort at a turn boundary.
struct RespawnEffort {
    std::string key;
    std::string level;
    bool operator==(const RespawnEffort&) const = default;
};
// Deliver the first queued input of an idle session.
struct DeliverQueued {
    std::string key;
    bool operator==(const DeliverQueued&) const = default;
};
struct SetModel {
    std::string key;
    std::string model;
    bool operator==(const SetModel&) const = default;
};
struct RespawnModel {
    std::string key;
    std::string model;
    bool operator==(const RespawnModel&) const = default;
};
struct RespawnPermissionMode {
    std::string key;
    std::string mode;
    bool operator==(const RespawnPermissionMode&) const = default;
};
// Kill a session; without `gen` whatever generation it is in.
struct KillSession {
    std::string key;
    std::optional<uint64_t> gen;
    bool operator==(const KillSession&) const = default;
};
struct DeleteSession {
    std::string key;
    bool operator==(const DeleteSession&) const = default;
};
// Store `event` as one of the session's stream events.
struct RecordEvent {
    std::string key;
    nlohmann::json event;
    bool operator==(const RecordEvent&) const = default;
};
// A hook payload of the session process of generation `gen`.
struct HookSignal {
    std::string key;
    uint64_t gen = 0;
    nlohmann::json env;
    bool operator==(const HookSignal&) const = default;
};
// A goal session is finished with; without `gen` whatever generation it is in.
struct ReleaseSession {
    std::string key;
    std::optional<uint64_t> gen;
    bool operator==(const ReleaseSession&) const = default;
};
// The summary of the session's events up to `for_seq` could not be written.
struct SummaryFailed {
    std::string key;
    uint64_t for_seq = 0;
    bool operator==(const SummaryFailed&) const = default;
};
// Tokens spent on a session summary, for the credit window.
struct RecordSummaryTokens {
    uint64_t tokens = 0;
    bool operator==(const RecordSummaryTokens&) const = default;
};
// Tokens spent on a final report, for the credit window.
struct RecordReportTokens {
    uint64_t tokens = 0;
    bool operator==(const RecordReportTokens&) const = default;
};
// Kill one background shell of a session's agent.
struct KillBgShell {
    std::string key;
    std::string tool_use_id;
    bool operator==(const KillBgShell&) const = default;
};
// End the orchestrator task.
struct Shutdown {
    bool operator==(const Shutdown&) const = default;
};
}  // namespace op

// The one command type of the orchestrator task; the alternative's index is its fixed number.
struct OrchestratorOp
    : std::variant<op::Spawn, op::Input, op::DequeueInput, op::ResolveGate, op::HibernateBlocked,
                   op::ResumeBlocked, op::SetMode, op::MarkAuto, op::SetPresence,
                   op::StopSession, op::Interrupt, op::SetPermissionMode, op::SetEffort,
                   op::RespawnEffort, op::DeliverQueued, op::SetModel, op::RespawnModel,
                   op::RespawnPermissionMode, op::KillSession, op::DeleteSession,
                   op::RecordEvent, op::HookSignal, op::ReleaseSession, op::SummaryFailed,
                   op::RecordSummaryTokens, op::RecordReportTokens, op::KillBgShell,
                   op::Shutdown> {
    using variant::variant;

    using Spawn = op::Spawn;
    using Input = op::Input;
    using DequeueInput = op::DequeueInput;
    using ResolveGate = op::ResolveGate;
    using HibernateBlocked = op::HibernateBlocked;
    using ResumeBlocked = op::ResumeBlocked;
    using SetMode = op::SetMode;
    using MarkAuto = op::MarkAuto;
    using SetPresence = op::SetPresence;
    using StopSession = op::StopSession;
    using Interrupt = op::Interrupt;
    using SetPermissionMode = op::SetPermissionMode;
    using SetEffort = op::SetEffort;
    using RespawnEffort = op::RespawnEffort;
    using DeliverQueued = op::DeliverQueued;
    using SetModel = op::SetModel;
    using RespawnModel = op::RespawnModel;
    using RespawnPermissionMode = op::RespawnPermissionMode;
    using KillSession = op::KillSession;
    using DeleteSession = op::DeleteSession;
    using RecordEvent = op::RecordEvent;
    using HookSignal = op::HookSignal;
    using ReleaseSession = op::ReleaseSession;
    using SummaryFailed = op::SummaryFailed;
    using RecordSummaryTokens = op::RecordSummaryTokens;
    using RecordReportTokens = op::RecordReportTokens;
    using KillBgShell = op::KillBgShell;
    using Shutdown = op::Shutdown;
};
static_assert(std::variant_size_v<OrchestratorOp::variant> == 28);

// One event read from a session's agent, tagged with the session's key.
struct SessionEvent {
    std::string key;
    transport::StreamEvent event;
};

}  // namespace kivo_core::orchestrator
