#include "core/orchestrator/ops.h"

#include <algorithm>
#include <optional>

#include "core/hooks/hook_payload.h"
#include "core/orchestrator/bg_shell.h"
#include "core/orchestrator/delivery.h"
#include "core/orchestrator/hibernation.h"
#include "core/orchestrator/input.h"
#include "core/orchestrator/respawn.h"
#include "core/orchestrator/restart_cut_off.h"
#include "core/orchestrator/session_ops.h"
#include "core/orchestrator/spawn.h"
#include "core/orchestrator/stall.h"
#include "core/orchestrator/stop.h"
#include "core/util/log.h"

namespace kivo_core::orchestrator {

namespace {

// Summaries give up on a sequence number after this many failures.
constexpr uint32_t kSummaryFailureLimit = 2;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

void spawn_op(Orchestrator& o, SpawnOp op) {
    // The boot relaunches what a previous daemon left open, as it read it before serving: a key
    // that has a record by now was started since (an operator's spawn while the boot was on its
    // way) and is newer work than the relaunch, which must not replace it.
    if (op.after_restart && o.find_session(op.spec.key)) {
        log::info("kivo_core::orchestrator",
                  "relaunch после рестарта пропущен: ключ уже запущен заново",
                  {{"key", op.spec.key}});
        return;
    }
    // A task ended by the operator right before the previous daemon died is told as such by
    // this start (its held mark); its work item may have stayed open, and is closed instead.
    if (op.after_restart) {
        auto ended = o.tasks_ended_before_restart.find(op.spec.key);
        if (ended != o.tasks_ended_before_restart.end() &&
            ended->second == op.task.value_or(op.spec.prompt)) {
            log::info("kivo_core::orchestrator",
                      "relaunch после рестарта пропущен: задача завершена до рестарта",
                      {{"key", op.spec.key}});
            o.work_ends.ended_unserved(op.spec.key, "killed");
            o.tasks_ended_before_restart.erase(ended);
            return;
        }
    }
    const std::string key = op.spec.key;
    o.gate_registry->set_scope(key, op.spec.dir.string());
    // The new session replaces the record: nothing the earlier process left may act on it, and
    // a new task starts a journal budget of its own, so what the earlier one dropped is marked
    // first (its exit, if still to come, is of an old generation).
    if (SessionRecord* r = o.find_session(key)) {
        // A rollback of the old task's worktree would reset the new task's work under it.
        stop_rollback(o, key);
        tell_process_ended(o, key, *r, kInputNewTask);
        o.store_budget_marker(*r);
        forget_process(o, key, gate::closing::replaced);
        // The old task's turns are told: the new task is no conversation they were sent to.
        // Turns sent to a session that had ended wait for this one, as the operator was told;
        // one that shows ended while its process is still being ended holds turns sent before.
        if ((r->state != SessionState::done && r->state != SessionState::failed) || r->ending) {
            settle_turns(o, key, *r, TurnEvent::new_task);
        }
    }
    spawn::prepare_session_spawn(o, spawn_request(o, std::move(op)));
    o.build_and_publish_snapshot();
}

// Why a setting change of `key` can change nothing: its session has ended, or is being ended
// (the operator's stop, a kill, a release) and takes no new process. None for a key with no
// session: there is nothing to tell.
std::optional<std::string> setting_not_applied(Orchestrator& o, const std::string& key) {
    const SessionRecord* r = o.find_session(key);
    if (!r) return std::nullopt;
    if (r->ending) return fmt::format("is being ended ({})", turn_fate(*r->ending).reason);
    if (r->state == SessionState::done || r->state == SessionState::failed) return "has ended";
    return std::nullopt;
}

// Runs `change`, an operator's setting change of session `key`, and tells its sender which of
// the permission requests the session waited on it closed (a respawn with the new setting
// denies them, which the sender must hear of), or why it changed nothing.
// `key` and `outcome` are copies: `change` moves the operation they come from.
template <class Change>
void setting_change(Orchestrator& o, const std::string key, const OpReply<SettingOutcome> outcome,
                    Change change) {
    if (auto why = setting_not_applied(o, key)) {
        outcome.send({.not_applied = std::move(why)});
        return;
    }
    std::vector<std::string> waiting;
    for (const store::PendingRequest& p : o.pending) {
        if (p.session_key == key) waiting.push_back(p.request_id);
    }
    change();
    std::erase_if(waiting, [&](const std::string& id) {
        return std::ranges::any_of(o.pending,
                                   [&](const store::PendingRequest& p) { return p.request_id == id; });
    });
    outcome.send({.denied = std::move(waiting)});
}

void hook_signal(Orchestrator& o, HookSignalOp op) {
    hooks::HookClassification c = hooks::classify_hook_payload(op.env);
    if (auto it = o.sessions.find(op.key); it != o.sessions.end()) {
        // A signal of an earlier process of the key must not touch the current one; a hook that
        // did not say which process it reports for speaks for the current one.
        if (op.gen && it->second.process_gen != *op.gen) return;
        if (c.needs_input) it->second.needs_input = *c.needs_input;
    }
    // What the agent's hooks report is its own doing, held to its journal budget like its lines.
    o.store_agent_output(op.key, c.signal);
    o.build_and_publish_snapshot();
}

void summary_failed(Orchestrator& o, const SummaryFailedOp& op) {
    auto it = o.sessions.find(op.key);
    if (it == o.sessions.end()) return;
    SessionRecord& r = it->second;
    if (r.summary_seq < 0 || static_cast<uint64_t>(r.summary_seq) != op.for_seq) return;
    ++r.summary_failures;
    if (r.summary_failures > kSummaryFailureLimit) {
        // summary_requested_seq stays set, so the trigger does not ask for this seq again.
        o.store_stream_event(op.key, summary_failure_event(op.for_seq));
    } else {
        r.summary_requested_seq.reset();
    }
}

void record_tokens(Orchestrator& o, uint64_t tokens) {
    o.credit.record(o.now_ms(), tokens);
    o.build_and_publish_snapshot();
}

}  // namespace

nlohmann::json summary_failure_event(uint64_t for_seq) {
    return {{"failed", true}, {"for_seq", for_seq}, {"kind", "summary"}};
}

LoopControl apply_operator_op(Orchestrator& o, OrchestratorOp op) {
    using enum LoopControl;
    // Taken before the operation is moved into what applies it, and told once it has been.
    const std::optional<AppliedReply> applied = std::visit(
        [](const auto& v) -> std::optional<AppliedReply> {
            if constexpr (requires { v.settled; }) return v.settled;
            return std::nullopt;
        },
        op);
    const LoopControl next = std::visit(
        Overloaded{
            [&](SpawnOp& v) { spawn_op(o, std::move(v)); return proceed; },
            [&](ResolveGateOp& v) {
                // Its Resolved gate event moves the session.
                auto decided = resolve_gate(o, v.tool_use_id, std::move(v.decision));
                v.decided.send(decided && *decided);
                return proceed;
            },
            [&](HasSessionOp& v) { v.has.send(o.find_session(v.key) != nullptr); return proceed; },
            [&](SetModeOp& v) { o.gate_registry->set_mode(v.key, v.mode); return proceed; },
            [&](MarkAutoOp& v) {
                o.gate_registry->mark_auto(v.key);
                if (v.run_id) claim_session(o, v.key, *v.run_id);
                return proceed;
            },
            [&](SetPresenceOp& v) {
                if (auto it = o.sessions.find(v.key); it != o.sessions.end()) {
                    it->second.operator_seen_at = o.clock->mono_now();
                }
                return proceed;
            },
            [&](RecordEventOp& v) {
                o.store_stream_event(v.key, v.event, v.run_id);
                return proceed;
            },
            [&](HookSignalOp& v) { hook_signal(o, std::move(v)); return proceed; },
            [&](SummaryFailedOp& v) { summary_failed(o, v); return proceed; },
            [&](RecordSummaryTokensOp& v) { record_tokens(o, v.tokens); return proceed; },
            [&](RecordReportTokensOp& v) { record_tokens(o, v.tokens); return proceed; },
            [&](HibernateBlockedOp& v) { hibernate_blocked(o, v); return proceed; },
            [&](ResumeBlockedOp& v) {
                resume_human_blocked(o, v.run_id, v.key, v.answer);
                return proceed;
            },
            [&](ShutdownOp&) { return stop; },
            [&](DeliveryOutcomeOp& v) { on_delivery_outcome(o, std::move(v)); return proceed; },
            [&](RollbackOutcomeOp& v) { on_rollback_outcome(o, std::move(v)); return proceed; },
            [&](InputOp& v) { send_or_queue_input(o, std::move(v)); return proceed; },
            [&](DequeueInputOp& v) { dequeue_input(o, v); return proceed; },
            [&](DeliverQueuedOp& v) { deliver_queued(o, v.key); return proceed; },
            [&](InterruptOp& v) { interrupt_session(o, v.key); return proceed; },
            [&](StopSessionOp& v) { stop_session(o, v.key); return proceed; },
            [&](KillSessionOp& v) {
                kill_session(o, v.key, v.gen, v.leave_servers, v.why);
                return proceed;
            },
            [&](ReleaseSessionOp& v) { release_session(o, v.key, v.gen); return proceed; },
            [&](DeleteSessionOp& v) { delete_session(o, v.key); return proceed; },
            [&](KillBgShellOp& v) { v.found.send(kill_background_shell(o, v)); return proceed; },
            [&](SetModelOp& v) {
                setting_change(o, v.key, v.outcome, [&] { respawn::set_model(o, std::move(v)); });
                return proceed;
            },
            [&](SetEffortOp& v) {
                setting_change(o, v.key, v.outcome, [&] { respawn::set_effort(o, std::move(v)); });
                return proceed;
            },
            [&](SetPermissionModeOp& v) {
                setting_change(o, v.key, v.outcome,
                               [&] { respawn::set_permission_mode(o, std::move(v)); });
                return proceed;
            },
            // Each applies the setting that waits when it is served (its value is what the
            // turn's end asked for).
            [&](RespawnModelOp& v) { respawn::respawn_with_model(o, v.key); return proceed; },
            [&](RespawnEffortOp& v) { respawn::respawn_with_effort(o, v.key); return proceed; },
            [&](RespawnPermissionModeOp& v) {
                respawn::respawn_with_permission_mode(o, v.key);
                return proceed;
            },
        },
        op);
    if (applied) applied->send(true);
    return next;
}

}  // namespace kivo_core::orchestrator
