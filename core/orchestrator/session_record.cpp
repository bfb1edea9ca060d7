#include "core/orchestrator/session_record.h"

namespace kivo_core::orchestrator {

SessionRecord SessionRecord::fresh(std::string key, uint64_t gen) {
    SessionRecord r;
    r.key = std::move(key);
    r.gen = gen;
    r.process_gen = gen;
    return r;
}

bool SessionRecord::is_live() const {
    if (released) return false;
    switch (state) {
        case SessionState::starting:
        case SessionState::running:
        case SessionState::idle:
        case SessionState::waiting_gate:
            return true;
        case SessionState::queued:
        case SessionState::hibernated:
        case SessionState::done:
        case SessionState::failed:
            return false;
    }
    return false;
}

void SessionRecord::clear_deferred() {
    deferred_effort.reset();
    deferred_model.reset();
    deferred_permission_mode.reset();
}

std::string_view debug_name(SessionState state) {
    switch (state) {
        case SessionState::queued:
            return "Queued";
        case SessionState::starting:
            return "Starting";
        case SessionState::running:
            return "Running";
        case SessionState::idle:
            return "Idle";
        case SessionState::waiting_gate:
            return "WaitingGate";
        case SessionState::hibernated:
            return "Hibernated";
        case SessionState::done:
            return "Done";
        case SessionState::failed:
            return "Failed";
    }
    return "Unknown";
}

}  // namespace kivo_core::orchestrator
