#include "core/orchestrator/respawn.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/orchestrator/hibernation.h"
#include "core/orchestrator/input.h"
#include "core/orchestrator/next_process.h"
#include "core/orchestrator/session_ops.h"
#include "core/orchestrator/spawn.h"
#include "core/transport/args.h"
#include "core/util/log.h"
#include "core/util/task.h"

namespace kivo_core::orchestrator::respawn {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::respawn";

using OptText = std::optional<std::string>;
using RespawnCall = std::expected<transport::SpawnedSession, transport::TransportError> (
    transport::Transport::*)(const std::string&, std::string, std::optional<transport::EventSink>);

// One setting of the family: where it lives and what its ledger rows and notes say. The
// templates take the new value first and the error text second.
struct Member {
    OptText SessionRecord::*requested;
    OptText SessionRecord::*deferred;
    OptText SessionRecord::*in_effect;
    OptText store::SessionSpec::*spec_field;
    RespawnCall respawn;
    // Its name in the launch record the daemon keeps for the next boot.
    std::string_view setting;
    // The error text of a value the agent would refuse; none for a valid one.
    OptText (*refusal)(std::string_view value);
    bool is_effort;
    std::string_view change;  // what a notice of a turn the change cut off names
    std::string_view note;
    // The note when there was no conversation to resume: the agent never named one.
    std::string_view fresh_note;
    std::string_view decision;
    std::string_view failed_decision;
    std::string_view auto_;
    std::string_view why;
    std::string_view failed_note;
    std::string_view failed_why;
    std::string_view rekick_warning;
};

OptText model_refusal(std::string_view value) {
    if (auto wire = transport::resolve_model_alias(value); !wire) return wire.error().text();
    return std::nullopt;
}

OptText effort_refusal(std::string_view value) {
    if (auto passed = transport::map_effort(value); !passed) return passed.error().text();
    return std::nullopt;
}

// The transport drops an unknown mode with a warning and starts the agent in its default mode;
// for an operator's explicit request that would be a silent wrong result, so it is refused.
OptText mode_refusal(std::string_view value) {
    if (transport::parse_permission_mode(value)) return std::nullopt;
    return fmt::format(
        "respawn: unknown permission mode {} (allowed: default|acceptEdits|bypassPermissions|plan)",
        value);
}

constexpr Member kModel{
    .requested = &SessionRecord::requested_model,
    .deferred = &SessionRecord::deferred_model,
    .in_effect = &SessionRecord::model,
    .spec_field = &store::SessionSpec::model,
    .respawn = &transport::Transport::respawn_with_model,
    .setting = "model",
    .refusal = model_refusal,
    .is_effort = false,
    .change = "model → {}",
    .note = "model → {} (resume)",
    .fresh_note = "model → {} (новый разговор: агент не назвал свой)",
    .decision = "model-respawn",
    .failed_decision = "model-respawn-failed",
    .auto_ = "model",
    .why = "model → {}: resume-respawn на границе turn'а",
    .failed_note = "model-respawn failed: {1}",
    .failed_why = "model → {}: respawn failed: {}",
    .rekick_warning = "model re-kick not delivered",
};

constexpr Member kEffort{
    .requested = &SessionRecord::requested_effort,
    .deferred = &SessionRecord::deferred_effort,
    .in_effect = &SessionRecord::effort,
    .spec_field = &store::SessionSpec::effort,
    .respawn = &transport::Transport::respawn_with_effort,
    .setting = "effort",
    .refusal = effort_refusal,
    .is_effort = true,
    .change = "effort → {}",
    .note = "effort → {} (resume)",
    .fresh_note = "effort → {} (новый разговор: агент не назвал свой)",
    .decision = "effort-respawn",
    .failed_decision = "effort-respawn-failed",
    .auto_ = "effort",
    .why = "effort → {}: resume-respawn на границе turn'а",
    .failed_note = "effort-respawn failed: {1}",
    .failed_why = "effort → {}: respawn failed: {}",
    .rekick_warning = "effort re-kick not delivered",
};

constexpr Member kPermissionMode{
    .requested = &SessionRecord::requested_permission_mode,
    .deferred = &SessionRecord::deferred_permission_mode,
    .in_effect = &SessionRecord::permission_mode,
    .spec_field = &store::SessionSpec::permission_mode,
    .respawn = &transport::Transport::respawn_with_permission_mode,
    .setting = "permission_mode",
    .refusal = mode_refusal,
    .is_effort = false,
    .change = "режим → {}",
    .note = "режим → {} (resume)",
    .fresh_note = "режим → {} (новый разговор: агент не назвал свой)",
    .decision = "permode-respawn",
    .failed_decision = "permode-respawn-failed",
    .auto_ = "permission_mode",
    .why = "режим → {}: resume-respawn на границе turn'а",
    .failed_note = "permode-respawn failed: {1}",
    .failed_why = "режим → {}: respawn failed: {}",
    .rekick_warning = "permission-mode re-kick not delivered",
};

std::string fill(std::string_view templ, std::string_view value, std::string_view error = {}) {
    return fmt::format(fmt::runtime(templ), value, error);
}

// A failed or refused respawn leaves the setting in effect as it was.
void revert(SessionRecord& r, const Member& m) {
    (r.*m.deferred).reset();
    r.*m.requested = r.*m.in_effect;
}

void record_failure(Orchestrator& o, const Member& m, const std::string& key,
                    std::string_view value, std::string_view error) {
    if (auto it = o.sessions.find(key); it != o.sessions.end()) {
        it->second.watchdog = fill(m.failed_note, value, error);
    }
    record_session_action(o, key, m.failed_decision, m.auto_, fill(m.failed_why, value, error));
}

// A setting in effect, set for the start or waiting for the turn's end is kept with the key's
// open work, so that the next boot's relaunch does not go back to the spawn's; none takes it
// back to what the spawn said.
void record_setting(Orchestrator& o, const Member& m, const std::string& key,
                    std::optional<std::string_view> value) {
    if (o.services.setting_recorder) o.services.setting_recorder(key, m.setting, value);
}

// A change that did not take effect: the value in effect is what the open work keeps.
void take_back(Orchestrator& o, const Member& m, const std::string& key) {
    auto it = o.sessions.find(key);
    if (it == o.sessions.end()) return;
    const OptText& in_effect = it->second.*m.in_effect;
    record_setting(o, m, key, in_effect ? std::optional<std::string_view>(*in_effect) : std::nullopt);
}

void respawn_with(Orchestrator& o, const Member& m, const std::string& key, std::string value) {
    auto it = o.sessions.find(key);
    if (it == o.sessions.end()) return;
    // A session being ended (the operator's stop, a kill, a release) takes no new process: the
    // change asked for dies with it, rather than undo the end.
    if (it->second.ending) return;
    const std::string issue = it->second.issue;

    // Checked before the kill: a value the transport would refuse must not cost a working
    // process its life, nor reach the stored launch record.
    if (const OptText refused = m.refusal(value)) {
        revert(it->second, m);
        take_back(o, m, key);
        record_failure(o, m, key, value, *refused);
        o.build_and_publish_snapshot();
        return;
    }

    // Read before the kill: where the session stood decides what the new process is told.
    const NextStartFacts facts = facts_of(o, key, it->second, NextStartCause::setting);
    const NextStartPlan plan = plan_next_start(facts);
    const std::string change = fill(m.change, value);
    NextFirstTurn first = next_first_turn(it->second, plan, NextStartCause::setting, change);

    if (!confirm_kill_before_respawn(o, key, issue, m.auto_)) {
        if (auto again = o.sessions.find(key); again != o.sessions.end()) revert(again->second, m);
        take_back(o, m, key);
        o.build_and_publish_snapshot();
        return;
    }

    const uint64_t gen = o.next_gen();
    auto started =
        (o.transport.get()->*m.respawn)(key, value, spawn::session_event_sink(o, key, gen));
    if (!started) {
        const std::string error = started.error().text();
        if (auto again = o.sessions.find(key); again != o.sessions.end()) revert(again->second, m);
        take_back(o, m, key);
        record_failure(o, m, key, value, error);
        o.build_and_publish_snapshot();
        return;
    }

    const auto launched = o.transport->spec_of(key);
    const bool resumed = launched && launched->session_id;
    if (auto again = o.sessions.find(key); again != o.sessions.end()) {
        SessionRecord& r = again->second;
        (r.*m.deferred).reset();
        r.*m.requested = value;
        r.*m.in_effect = value;
    }
    record_setting(o, m, key, value);
    begin_next_process(o, key, gen, facts, {.resume = resumed, .first = plan.first, .turns = plan.turns},
                       std::move(first), fill(resumed ? m.note : m.fresh_note, value), m.rekick_warning);
    record_session_action(o, key, m.decision, m.auto_, fill(m.why, value));
    o.build_and_publish_snapshot();
}

void set_setting(Orchestrator& o, const Member& m, const std::string& key, std::string value) {
    auto it = o.sessions.find(key);
    if (it == o.sessions.end()) return;
    if (const OptText refused = m.refusal(value)) {
        record_failure(o, m, key, value, *refused);
        o.build_and_publish_snapshot();
        return;
    }
    SessionRecord& r = it->second;
    if (m.is_effort) r.ultracode_armed = value == "ultracode";
    r.*m.requested = value;
    // No process to respawn: the checkpoint takes the value, so the resume starts with it.
    if (r.state == SessionState::hibernated) {
        record_setting(o, m, key, value);
        keep_for_resume(o, key, m.spec_field, std::move(value));
        return;
    }
    if (r.*m.in_effect == value) {
        // A change back to the value in effect: nothing waits any more, and the open work keeps
        // what it had before the one that waited.
        if ((r.*m.deferred).has_value()) {
            (r.*m.deferred).reset();
            take_back(o, m, key);
        }
        return;
    }
    if (r.restart_pending) {
        // The watchdog ended its process and the restart waits (for what the process wrote, for
        // the worktree's rollback): the change waits for the restarted process's turn's end.
        record_setting(o, m, key, value);
        r.*m.deferred = std::move(value);
        return;
    }
    switch (r.state) {
        case SessionState::queued:
            for (SpawnRequest& queued : o.spawn_queue) {
                if (queued.spec.key == key) queued.spec.*m.spec_field = value;
            }
            record_setting(o, m, key, value);
            return;
        case SessionState::starting:
        case SessionState::running:
            // Kept with the open work at once: a restart before the turn's end starts with it.
            record_setting(o, m, key, value);
            r.*m.deferred = std::move(value);
            return;
        case SessionState::idle:
            // Resting while its agent still owes the turn in flight (a denied request, an
            // interrupt before its start): the change waits for that turn's end, as it does
            // for a working session.
            if (r.owes_turn_at_rest()) {
                record_setting(o, m, key, value);
                r.*m.deferred = std::move(value);
                return;
            }
            // A resumed effort change without a turn to send would leave the agent idle with
            // nothing to do; it waits for the next turn's end instead.
            if (m.is_effort && !r.rekick_prompt) {
                record_setting(o, m, key, value);
                r.*m.deferred = std::move(value);
                return;
            }
            respawn_with(o, m, key, std::move(value));
            return;
        case SessionState::waiting_gate:
            respawn_with(o, m, key, std::move(value));
            return;
        case SessionState::hibernated:  // kept for the resume above
        case SessionState::done:
        case SessionState::failed:
            return;
    }
}

}  // namespace

void set_model(Orchestrator& o, SetModelOp op) {
    set_setting(o, kModel, op.key, std::move(op.model));
}

void set_effort(Orchestrator& o, SetEffortOp op) {
    set_setting(o, kEffort, op.key, std::move(op.level));
}

void set_permission_mode(Orchestrator& o, SetPermissionModeOp op) {
    set_setting(o, kPermissionMode, op.key, std::move(op.mode));
}

namespace {

// A deferred setting asked for at a turn's end: a turn handed over since (the session was idle
// and took one) is not cut for it; the setting waits for that turn's end instead. What waits
// now is applied: a change the operator made after the turn's end asked (another value, or back
// to the one in effect) is the last word.
void respawn_at_turn_end(Orchestrator& o, const Member& m, const std::string& key) {
    const SessionRecord* r = o.find_session(key);
    if (!r || in_a_turn(*r)) return;
    const OptText waiting = r->*m.deferred;
    if (!waiting) {
        // Taken back meanwhile: the turn's end held the queue for this respawn, which is not
        // coming; the next turn goes out (or the other setting that waits is applied first).
        ask_for_next_turn(o, key, *r);
        return;
    }
    respawn_with(o, m, key, *waiting);
}

}  // namespace

void respawn_with_model(Orchestrator& o, const std::string& key) {
    respawn_at_turn_end(o, kModel, key);
}

void respawn_with_effort(Orchestrator& o, const std::string& key) {
    respawn_at_turn_end(o, kEffort, key);
}

void respawn_with_permission_mode(Orchestrator& o, const std::string& key) {
    respawn_at_turn_end(o, kPermissionMode, key);
}

bool confirm_kill_before_respawn(Orchestrator& o, const std::string& key, std::string_view issue,
                                 std::string_view auto_, gate::GateClose why) {
    drop_gates(o, key, /*quiet=*/false, why);
    if (kill_confirmed(o, key)) return true;
    if (auto it = o.sessions.find(key); it != o.sessions.end()) {
        it->second.needs_human = true;
        it->second.watchdog = "kill не подтверждён за таймаут — respawn отменён, к человеку";
    }
    o.record_action(o.run_id, key, issue, "respawn-kill-unconfirmed", auto_,
                    "kill не подтверждён за таймаут — respawn поверх живого дерева отменён");
    return false;
}

void rekick_after_respawn(const std::shared_ptr<transport::Transport>& transport,
                          const std::string& key, std::string text, std::string_view warning) {
    send_turn(transport, key, std::move(text), kTarget, warning);
}

}  // namespace kivo_core::orchestrator::respawn
