/*
 * Creates, classifies and resets the record of one session, touching nothing but the record's own
 * fields; the current time is passed in. The predicates build on one another: has_process_state
 * looks at the state alone, is_live adds the released flag, takes_turns rules out a process being
 * ended or replaced, and is_idle_ready also wants waiting input. A record begins in fresh and is
 * handed to each resumed process by reset_for_respawn.
 */
#include "core/orchestrator/session_record.h"

namespace kivo_core::orchestrator {

SessionRecord SessionRecord::fresh(std::string key, uint64_t gen) {
    SessionRecord r;
    r.key = std::move(key);
    r.gen = gen;
    r.process_gen = gen;
    // All three numbers start equal, but a respawn moves only gen and process_gen, so identity
    // still tells which session this is.
    r.identity = gen;
    return r;
}

bool has_process_state(SessionState state) {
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
    // Reached only for a value outside the enumerators, which counts as having no process.
    return false;
}

bool SessionRecord::is_live() const { return !released && has_process_state(state); }

void SessionRecord::clear_deferred() {
    deferred_effort.reset();
    deferred_model.reset();
    deferred_permission_mode.reset();
}

bool SessionRecord::takes_turns() const {
    return is_live() && !ending && !watchdog_stopping && !restart_pending &&
           !handoff_requested_at;
}

bool SessionRecord::is_idle_ready() const {
    // Idle alone is not enough, since the agent may still owe a turn. A deferred setting also
    // holds the queue back until it is cleared.
    return state == SessionState::idle && !turn_in_flight && !deferred_effort && !deferred_model &&
           !deferred_permission_mode && !input_queue.empty() && takes_turns();
}

void SessionRecord::rest_since(util::MonoTime now) {
    started_at.reset();
    idle_since = now;
    summary_seq = last_stored_seq;
    summary_failures = 0;
}

void SessionRecord::reset_for_respawn(uint64_t new_gen, bool idle, bool ultracode,
                                      std::string watchdog_text, util::MonoTime now) {
    // The input queue, the handed turn and the deferred settings are left as they are, so what the
    // operator sent or asked for outlives the old process.
    process_gen = new_gen;
    gen = new_gen;
    end_told = false;
    watchdog_stopping = false;
    restart_pending.reset();
    restart_cap_exhausted = false;
    auto_compact_seen = false;
    context_from_assistant = false;
    handoff_requested_at.reset();
    handoff_paused_at.reset();
    session_id.reset();
    exit_code.reset();
    started_at.reset();
    soft_stop_at.reset();
    summary_requested_seq.reset();
    context_tokens = 0;
    last_turn_tokens = 0;
    summary_failures = 0;
    ultracode_armed = ultracode;
    watchdog = std::move(watchdog_text);
    bg_shells.clear();
    error_head.clear();
    start_reported = false;
    unheld_first.reset();
    resume_born = true;
    // Exactly one of idle_since and starting_since is set afterwards. The starting branch leaves
    // summary_seq at its old value until the session next rests.
    if (idle) {
        state = SessionState::idle;
        idle_since = now;
        summary_seq = last_stored_seq;
        starting_since.reset();
        idle_on_init = true;
        turn_in_flight = false;
    } else {
        state = SessionState::starting;
        starting_since = now;
        idle_since.reset();
        idle_on_init = false;
        turn_in_flight = true;
    }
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
