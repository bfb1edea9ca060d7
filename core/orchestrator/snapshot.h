#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/store/run_store.h"
#include "core/util/watch.h"

// The orchestrator's published state: a complete copy taken after every change and put on the
// snapshot watch. Readers (the control API, the daemon event task, goal runners) only ever see
// whole snapshots; the watch holds them behind shared pointers so that a reader copies a
// pointer under the watch's lock and reads the snapshot after releasing it.
namespace kivo_core::orchestrator {

enum class SessionState : uint8_t {
    queued,
    starting,
    running,
    idle,
    waiting_gate,
    hibernated,
    done,
    failed,
};

// The permission request a session waits on.
struct GateWait {
    std::string class_;  // action class text of the held request
    std::string tool;
    int64_t requested_at = 0;  // Unix seconds

    bool operator==(const GateWait&) const = default;
};

// What a snapshot shows of one queued operator input: the head of its text and its length
// (the whole text stays in the queue and the store).
struct QueuedInputPreview {
    std::string text;
    uint64_t id = 0;
    uint64_t image_count = 0;
    uint64_t text_bytes = 0;

    bool operator==(const QueuedInputPreview&) const = default;
};

// The public fields of one session record.
struct SessionSnapshot {
    std::optional<int64_t> started_at;
    std::string key;
    std::string repo;
    std::string issue;
    std::string watchdog;
    std::string gate_escalation;
    std::vector<QueuedInputPreview> queued_inputs;
    std::optional<std::string> session_id;
    std::optional<GateWait> gate_wait;
    std::optional<int32_t> exit_code;
    uint64_t gen = 0;
    uint64_t context_tokens = 0;
    int64_t stream_seq = 0;
    bool rate_limited = false;
    bool needs_human = false;
    bool needs_input = false;
    // The watchdog stopped this process and may not restart it: the restart cap is used up.
    bool restart_cap_exhausted = false;
    SessionState state = SessionState::queued;

    bool operator==(const SessionSnapshot&) const = default;
};

// The credit figures of the rolling token window as published.
struct CreditStatus {
    uint64_t used = 0;
    uint64_t total = 0;
    bool limited = false;
    std::optional<int64_t> limited_until;  // Unix milliseconds, only while limited
    std::optional<std::string> reset_hint;

    bool operator==(const CreditStatus&) const = default;
};

enum class RegistryKind : uint8_t { session, fan_subagent, in_claude_subagent, summary, bg_shell };
enum class RegistryStatus : uint8_t { pending, running, waiting, done, failed };

// One running thing the operator may want to see.
struct RegistryEntry {
    std::optional<int64_t> started_at;  // Unix milliseconds
    std::string id;
    std::string repo;
    std::string issue;
    std::string label;
    std::optional<std::string> parent;
    RegistryKind kind = RegistryKind::session;
    RegistryStatus status = RegistryStatus::pending;

    bool operator==(const RegistryEntry&) const = default;
};

// Tallies over the registry.
struct RegistryCounts {
    uint64_t working = 0;
    uint64_t service = 0;
    uint64_t queued = 0;

    bool operator==(const RegistryCounts&) const = default;
};

struct OrchestratorSnapshot {
    CreditStatus credit;
    std::string run_id;
    std::vector<SessionSnapshot> sessions;  // ascending bytewise by key
    std::vector<store::PendingRequest> pending;
    std::vector<RegistryEntry> registry;  // ascending bytewise by id
    uint64_t seq = 0;
    uint64_t aux = 0;  // always counts.service
    RegistryCounts counts;
    uint64_t peak_live = 0;

    bool operator==(const OrchestratorSnapshot&) const = default;
};

using SnapshotPtr = std::shared_ptr<const OrchestratorSnapshot>;
using SnapshotSender = util::WatchSender<SnapshotPtr>;
using SnapshotReceiver = util::WatchReceiver<SnapshotPtr>;

}  // namespace kivo_core::orchestrator
