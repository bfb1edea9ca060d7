/*
 * Turns the orchestrator's snapshot into the records that are written as JSON. build_snapshot_dto
 * walks the sessions, pending requests and registry entries in their given order and copies each
 * into its DTO, using the label functions to replace enum values with text. It keeps no state
 * between calls, and only pending requests get a derived member, their `kind`.
 */
#include "daemon/dto/snapshot.h"

namespace kivo_daemon::dto {

namespace orch = kivo_core::orchestrator;

namespace {

// Turns the source's "empty means none" into an absent optional, which the pending request record
// then leaves out of its JSON.
std::optional<std::string> unless_empty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

// The labels are string literals, so the returned view stays valid for the whole run. They are
// part of the JSON, and renaming one changes what clients read.
std::string_view session_state_label(orch::SessionState state) {
    switch (state) {
        case orch::SessionState::queued:
            return "queued";
        case orch::SessionState::starting:
            return "starting";
        case orch::SessionState::running:
            return "running";
        case orch::SessionState::idle:
            return "idle";
        case orch::SessionState::waiting_gate:
            return "waiting_gate";
        case orch::SessionState::hibernated:
            return "hibernated";
        case orch::SessionState::done:
            return "done";
        case orch::SessionState::failed:
            return "failed";
    }
    // Reached only for a value that matches no case, such as an integer cast to the enum. With no
    // default in the switch, a compiler that checks enum coverage can point out a newly added
    // state.
    return "unknown";
}

// Works like session_state_label: literal texts, with "unknown" for a value outside the cases.
std::string_view registry_kind_label(orch::RegistryKind kind) {
    switch (kind) {
        case orch::RegistryKind::session:
            return "session";
        case orch::RegistryKind::fan_subagent:
            return "fan_subagent";
        case orch::RegistryKind::in_claude_subagent:
            return "in_claude_subagent";
        case orch::RegistryKind::summary:
            return "summary";
        case orch::RegistryKind::bg_shell:
            return "bg_shell";
    }
    return "unknown";
}

std::string_view registry_status_label(orch::RegistryStatus status) {
    switch (status) {
        case orch::RegistryStatus::pending:
            return "pending";
        case orch::RegistryStatus::running:
            return "running";
        case orch::RegistryStatus::waiting:
            return "waiting";
        case orch::RegistryStatus::done:
            return "done";
        case orch::RegistryStatus::failed:
            return "failed";
    }
    return "unknown";
}

// `schema_version` is not assigned here and keeps the default from its declaration.
SnapshotDto build_snapshot_dto(const orch::OrchestratorSnapshot& snapshot) {
    SnapshotDto dto;
    dto.run_id = snapshot.run_id;
    dto.seq = snapshot.seq;

    dto.sessions.reserve(snapshot.sessions.size());
    for (const auto& s : snapshot.sessions) {
        // The reference stays valid because nothing else is appended to dto.sessions while this
        // element is being filled.
        SessionDto& out = dto.sessions.emplace_back();
        out.key = s.key;
        out.session_id = s.session_id;
        out.repo = s.repo;
        out.issue = s.issue;
        out.state = session_state_label(s.state);
        out.exit_code = s.exit_code;
        out.rate_limited = s.rate_limited;
        out.watchdog = s.watchdog;
        out.started_at = s.started_at;
        out.gen = s.gen;
        out.context_tokens = s.context_tokens;
        out.stream_seq = s.stream_seq;
        out.needs_human = s.needs_human;
        out.needs_input = s.needs_input;
        out.gate_escalation = s.gate_escalation;
        // Without a wait the optional stays empty and is written as null, so the key is present
        // either way.
        if (s.gate_wait) {
            out.gate_wait = GateWaitDto{.class_ = s.gate_wait->class_,
                                        .tool = s.gate_wait->tool,
                                        .requested_at = s.gate_wait->requested_at};
        }
        out.queued_inputs.reserve(s.queued_inputs.size());
        for (const auto& q : s.queued_inputs) {
            out.queued_inputs.push_back(
                QueuedInputDto{.id = q.id,
                               .text = q.text,
                               .image_count = q.image_count,
                               .text_bytes = q.text_bytes});
        }
    }

    dto.pending.reserve(snapshot.pending.size());
    for (const auto& p : snapshot.pending) {
        // A request counts as a human blocker only when it has both an issue and a verification.
        // With the issue "KIV-1" and an empty verification, `kind` stays absent while the issue is
        // still passed on.
        const bool human_blocker = !p.issue.empty() && !p.verification.empty();
        dto.pending.push_back(PendingRequestDto{
            .request_id = p.request_id,
            .session_key = p.session_key,
            .prompt = p.prompt,
            .seq = p.seq,
            .requested_at = p.requested_at,
            .kind = human_blocker ? std::optional<std::string>("human_blocker") : std::nullopt,
            .issue = unless_empty(p.issue),
            .verification = unless_empty(p.verification),
        });
    }

    dto.credit = CreditDto{.used = snapshot.credit.used,
                           .total = snapshot.credit.total,
                           .limited = snapshot.credit.limited,
                           .limited_until = snapshot.credit.limited_until,
                           .reset_hint = snapshot.credit.reset_hint};
    dto.aux = snapshot.aux;

    dto.registry.reserve(snapshot.registry.size());
    for (const auto& e : snapshot.registry) {
        // The labels need an explicit std::string here, since a string_view doesn't convert
        // implicitly. The plain assignment to out.state above works because std::string can be
        // assigned from a view.
        dto.registry.push_back(
            RegistryEntryDto{.id = e.id,
                             .kind = std::string(registry_kind_label(e.kind)),
                             .status = std::string(registry_status_label(e.status)),
                             .repo = e.repo,
                             .issue = e.issue,
                             .label = e.label,
                             .parent = e.parent,
                             .started_at = e.started_at});
    }

    dto.counts = CountsDto{.working = snapshot.counts.working,
                           .service = snapshot.counts.service,
                           .queued = snapshot.counts.queued};
    dto.peak_live = snapshot.peak_live;
    return dto;
}

}  // namespace kivo_daemon::dto
