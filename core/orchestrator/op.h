#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/orchestrator/session_record.h"
#include "core/store/gate_records.h"
#include "core/store/session_spec.h"
#include "core/transport/session.h"
#include "core/transport/stream_event.h"
#include "core/util/byte_budget.h"
#include "core/util/oneshot.h"

// What the orchestrator task is asked to do on its operations channels, and what a session's
// forwarder hands it on the session event channel. Each operation owns its fields.
namespace kivo_core::orchestrator {

// Where the orchestrator tells the sender of an operation what came of it; an operation dropped
// unrun closes it. Copies share the one answer, and it takes no part in comparing operations.
template <class T>
class OpReply {
  public:
    OpReply() = default;
    explicit OpReply(util::OneshotSender<T> to)
        : to_(std::make_shared<util::OneshotSender<T>>(std::move(to))) {}
    void send(T value) const {
        if (to_) (void)to_->send(std::move(value));
    }
    bool operator==(const OpReply&) const { return true; }

  private:
    std::shared_ptr<util::OneshotSender<T>> to_;
};

// Told once an operation that decides what becomes of a session's turns (a new task, an
// interrupt, a stop, a kill, a deletion) has been applied: what it decided is stored, or held
// where a restart finds it, before the operator hears the operation was taken.
using AppliedReply = OpReply<bool>;

struct SpawnOp {
    store::SessionSpec spec;
    std::optional<std::string> repo;
    std::optional<std::string> issue;
    // The worktree's HEAD as the session starts (work items only): its rollback floor.
    std::optional<std::string> start_commit = std::nullopt;
    // The boot relaunches work a previous daemon left open: a conversation it resumes with no
    // prompt is told what the restart cut off (restart_cut_off.h).
    bool after_restart = false;
    // The work item's stored task, when the boot resumes its conversation without it: what the
    // session starts afresh with should its agent not take the resume (restart_cut_off.h).
    std::optional<std::string> task = std::nullopt;
    AppliedReply settled{};
    bool operator==(const SpawnOp&) const = default;
};
struct InputOp {
    std::string key;
    std::string text;
    std::vector<transport::SessionImage> images;
    // Told once the turn is kept where a restart finds it (handed over, stored or held).
    OpReply<bool> kept{};
    bool operator==(const InputOp&) const = default;
};
// What a dequeue_input did: took the turn back, or not, with the row that says where the turn
// went when the daemon knows it (the turn handed to the agent, or its mark).
struct DequeueOutcome {
    bool taken = false;
    std::optional<int64_t> row = std::nullopt;
    bool handed = false;  // the row is the turn handed to the agent
    bool operator==(const DequeueOutcome&) const = default;
};
struct DequeueInputOp {
    std::string key;
    uint64_t id = 0;
    OpReply<DequeueOutcome> answer{};
    bool operator==(const DequeueInputOp&) const = default;
};
struct ResolveGateOp {
    std::string tool_use_id;
    gate::GateDecision decision;
    // Whether this decision decided the gate (false: it was decided already, or the store
    // failed).
    OpReply<bool> decided{};
    bool operator==(const ResolveGateOp&) const = default;
};
struct HibernateBlockedOp {
    std::string key;
    std::string request_id;
    bool operator==(const HibernateBlockedOp&) const = default;
};
struct ResumeBlockedOp {
    std::string run_id;
    std::string key;
    // What the operator answered to the session's question; none resumes with the checkpoint's
    // own prompt.
    std::optional<std::string> answer{};
    bool operator==(const ResumeBlockedOp&) const = default;
};
struct SetModeOp {
    std::string key;
    gate::Autonomy mode = gate::Autonomy::safe;
    bool operator==(const SetModeOp&) const = default;
};
struct MarkAutoOp {
    std::string key;
    std::optional<std::string> run_id;
    bool operator==(const MarkAutoOp&) const = default;
};
struct SetPresenceOp {
    std::string key;
    bool operator==(const SetPresenceOp&) const = default;
};
struct StopSessionOp {
    std::string key;
    AppliedReply settled{};
    bool operator==(const StopSessionOp&) const = default;
};
// What a setting change decided: the permission requests of the session that its respawn
// denied (a respawn closes them), or why it changed nothing.
struct SettingOutcome {
    std::vector<std::string> denied{};
    std::optional<std::string> not_applied = std::nullopt;  // it has ended or is being ended
    bool operator==(const SettingOutcome&) const = default;
};
struct InterruptOp {
    std::string key;
    AppliedReply settled{};
    bool operator==(const InterruptOp&) const = default;
};
struct SetPermissionModeOp {
    std::string key;
    std::string mode;
    OpReply<SettingOutcome> outcome{};
    bool operator==(const SetPermissionModeOp&) const = default;
};
struct SetEffortOp {
    std::string key;
    std::string level;
    OpReply<SettingOutcome> outcome{};
    bool operator==(const SetEffortOp&) const = default;
};
struct RespawnEffortOp {
    std::string key;
    std::string level;
    bool operator==(const RespawnEffortOp&) const = default;
};
struct DeliverQueuedOp {
    std::string key;
    bool operator==(const DeliverQueuedOp&) const = default;
};
struct SetModelOp {
    std::string key;
    std::string model;
    OpReply<SettingOutcome> outcome{};
    bool operator==(const SetModelOp&) const = default;
};
struct RespawnModelOp {
    std::string key;
    std::string model;
    bool operator==(const RespawnModelOp&) const = default;
};
struct RespawnPermissionModeOp {
    std::string key;
    std::string mode;
    bool operator==(const RespawnPermissionModeOp&) const = default;
};
struct KillSessionOp {
    std::string key;
    std::optional<uint64_t> gen;
    // The scheduler giving up on a session leaves what its agent started and left running (a
    // server the next session may use), as the agent's own end does; the operator's kill ends it.
    bool leave_servers = false;
    // Why the daemon kills the session on its own (a goal's kill); none for an operator's kill.
    std::optional<std::string> why = std::nullopt;
    AppliedReply settled{};
    bool operator==(const KillSessionOp&) const = default;
};
struct DeleteSessionOp {
    std::string key;
    AppliedReply settled{};
    bool operator==(const DeleteSessionOp&) const = default;
};
// A stream event stored for `key` (which need not be a session), e.g. a goal's wave events:
// under `run_id` when given (a goal's stage row is its run's, also one posted before the run
// claimed the key for its session), else under the key's run.
struct RecordEventOp {
    std::string key;
    nlohmann::json event;
    std::optional<std::string> run_id = std::nullopt;
    bool operator==(const RecordEventOp&) const = default;
};
// An agent hook's payload for the process of generation `gen`.
struct HookSignalOp {
    std::string key;
    // The process of the key the signal belongs to; none: whichever the key has now.
    std::optional<uint64_t> gen;
    nlohmann::json env;
    bool operator==(const HookSignalOp&) const = default;
};
struct ReleaseSessionOp {
    std::string key;
    std::optional<uint64_t> gen;
    bool operator==(const ReleaseSessionOp&) const = default;
};
struct SummaryFailedOp {
    std::string key;
    uint64_t for_seq = 0;
    bool operator==(const SummaryFailedOp&) const = default;
};
// Tokens a summary spent: counted in the credit window like a session's turn.
struct RecordSummaryTokensOp {
    uint64_t tokens = 0;
    bool operator==(const RecordSummaryTokensOp&) const = default;
};
// Tokens the final report spent.
struct RecordReportTokensOp {
    uint64_t tokens = 0;
    bool operator==(const RecordReportTokensOp&) const = default;
};
struct KillBgShellOp {
    std::string key;
    std::string tool_use_id;
    // Whether the session had that shell.
    OpReply<bool> found{};
    bool operator==(const KillBgShellOp&) const = default;
};
// Ends the orchestrator task: it leaves its loop without running anything and tears down.
struct ShutdownOp {
    bool operator==(const ShutdownOp&) const = default;
};
// Asks whether `key` has a session record (in any state, Queued and ended ones included). Sent
// behind the spawns already on the same channel, it answers after them.
struct HasSessionOp {
    std::string key;
    OpReply<bool> has{};
    bool operator==(const HasSessionOp&) const = default;
};

// What was handed to a session's writer without the orchestrator waiting for it.
// An operator turn (the Input operation or the head of the input queue); for the queue's head,
// the element itself, which a failed delivery puts back.
struct TurnDelivery {
    std::optional<QueuedInput> requeue;
    std::optional<int64_t> stored_seq = std::nullopt;  // the turn stored at this hand-over
    uint64_t identity = 0;  // the session it was given to (SessionRecord::identity); 0: none
    bool operator==(const TurnDelivery&) const = default;
};
// The hand-off command, with what its ledger row and note say.
struct HandoffDelivery {
    std::string issue;
    std::string why;
    bool operator==(const HandoffDelivery&) const = default;
};
using Delivery = std::variant<TurnDelivery, HandoffDelivery>;

// The outcome of a hand-over to the writer of process generation `gen` of `key`, sent by the
// thread that waited for it, over the internal op queue only.
struct DeliveryOutcomeOp {
    std::string key;
    uint64_t gen = 0;
    Delivery what;
    std::optional<std::string> error;  // the transport error's display; none when delivered
    bool operator==(const DeliveryOutcomeOp&) const = default;
};

// The end of the worktree rollback that a watchdog restart of `key` waits for, sent by the
// thread that ran it, over the internal op queue only. `gen` is the generation the stop
// reserved for the new process.
struct RollbackOutcomeOp {
    std::string key;
    uint64_t gen = 0;
    std::string text;  // what the rollback did, or "rollback failed: " and its error
    bool operator==(const RollbackOutcomeOp&) const = default;
};

using OrchestratorOp =
    std::variant<SpawnOp, InputOp, DequeueInputOp, ResolveGateOp, HibernateBlockedOp,
                 ResumeBlockedOp, SetModeOp, MarkAutoOp, SetPresenceOp, StopSessionOp, InterruptOp,
                 SetPermissionModeOp, SetEffortOp, RespawnEffortOp, DeliverQueuedOp, SetModelOp,
                 RespawnModelOp, RespawnPermissionModeOp, KillSessionOp, DeleteSessionOp,
                 RecordEventOp, HookSignalOp, ReleaseSessionOp, SummaryFailedOp,
                 RecordSummaryTokensOp, RecordReportTokensOp, KillBgShellOp, ShutdownOp,
                 DeliveryOutcomeOp, RollbackOutcomeOp, HasSessionOp>;

// One event of one agent process, tagged with its session key and process generation.
struct SessionEvent {
    std::string key;
    uint64_t gen = 0;
    transport::StreamEvent event;
    // The event's share of its process's waiting bytes, given back once the orchestrator is
    // done with the event.
    util::ByteBudget::Lease waiting{};
};

}  // namespace kivo_core::orchestrator
