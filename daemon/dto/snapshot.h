#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/orchestrator/snapshot.h"
#include "core/util/record.h"

// The JSON form of the orchestrator's snapshot: the body of GET /snapshot and the payload of
// "snapshot" events. Records keep their declaration order when written; an absent optional is
// written as null, except the three texts of a pending request, left out when empty.
namespace kivo_daemon::dto {

struct GateWaitDto {
    std::string class_;
    std::string tool;
    int64_t requested_at = 0;
};
KIVO_RECORD_FIELDS(GateWaitDto, KIVO_FIELD(class_).with_key("class"), KIVO_FIELD(tool),
                   KIVO_FIELD(requested_at));

// A queued turn as the snapshot shows it: the head of its text and the length of the whole.
struct QueuedInputDto {
    uint64_t id = 0;
    std::string text;
    uint64_t image_count = 0;
    uint64_t text_bytes = 0;
};
KIVO_RECORD(QueuedInputDto, id, text, image_count, text_bytes);

struct SessionDto {
    std::string key;
    std::optional<std::string> session_id;
    std::string repo;
    std::string issue;
    std::string state;  // label of the session state
    std::optional<int32_t> exit_code;
    bool rate_limited = false;
    std::string watchdog;
    std::optional<int64_t> started_at;
    uint64_t gen = 0;
    uint64_t context_tokens = 0;
    int64_t stream_seq = 0;
    bool needs_human = false;
    bool needs_input = false;
    std::string gate_escalation;
    std::optional<GateWaitDto> gate_wait;
    std::vector<QueuedInputDto> queued_inputs;
};
KIVO_RECORD(SessionDto, key, session_id, repo, issue, state, exit_code, rate_limited, watchdog,
            started_at, gen, context_tokens, stream_seq, needs_human, needs_input, gate_escalation,
            gate_wait, queued_inputs);

struct PendingRequestDto {
    std::string request_id;
    std::string session_key;
    std::string prompt;
    int64_t seq = 0;
    int64_t requested_at = 0;
    // Set only when non-empty; an absent one is left out of the JSON.
    std::optional<std::string> kind;
    std::optional<std::string> issue;
    std::optional<std::string> verification;
};
KIVO_RECORD_FIELDS(PendingRequestDto, KIVO_FIELD(request_id), KIVO_FIELD(session_key),
                   KIVO_FIELD(prompt), KIVO_FIELD(seq), KIVO_FIELD(requested_at),
                   KIVO_FIELD(kind).omit_when_absent(), KIVO_FIELD(issue).omit_when_absent(),
                   KIVO_FIELD(verification).omit_when_absent());

struct CreditDto {
    uint64_t used = 0;
    uint64_t total = 0;
    bool limited = false;
    std::optional<int64_t> limited_until;
    std::optional<std::string> reset_hint;
};
KIVO_RECORD(CreditDto, used, total, limited, limited_until, reset_hint);

struct RegistryEntryDto {
    std::string id;
    std::string kind;    // label of the entry kind
    std::string status;  // label of the entry status
    std::string repo;
    std::string issue;
    std::string label;
    std::optional<std::string> parent;
    std::optional<int64_t> started_at;
};
KIVO_RECORD(RegistryEntryDto, id, kind, status, repo, issue, label, parent, started_at);

struct CountsDto {
    uint64_t working = 0;
    uint64_t service = 0;
    uint64_t queued = 0;
};
KIVO_RECORD(CountsDto, working, service, queued);

struct SnapshotDto {
    std::string schema_version = "1";
    std::string run_id;
    uint64_t seq = 0;
    std::vector<SessionDto> sessions;
    std::vector<PendingRequestDto> pending;
    CreditDto credit;
    uint64_t aux = 0;
    std::vector<RegistryEntryDto> registry;
    CountsDto counts;
    uint64_t peak_live = 0;
};
KIVO_RECORD(SnapshotDto, schema_version, run_id, seq, sessions, pending, credit, aux, registry,
            counts, peak_live);

// "queued", "starting", "running", "idle", "waiting_gate", "hibernated", "done", "failed".
std::string_view session_state_label(kivo_core::orchestrator::SessionState state);
// "session", "fan_subagent", "in_claude_subagent", "summary", "bg_shell".
std::string_view registry_kind_label(kivo_core::orchestrator::RegistryKind kind);
// "pending", "running", "waiting", "done", "failed".
std::string_view registry_status_label(kivo_core::orchestrator::RegistryStatus status);

// An independent JSON-ready copy of `snapshot` (texts and lists copied). Never fails.
SnapshotDto build_snapshot_dto(const kivo_core::orchestrator::OrchestratorSnapshot& snapshot);

}  // namespace kivo_daemon::dto
