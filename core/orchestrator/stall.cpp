#include "core/orchestrator/stall.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/orchestrator/input.h"
#include "core/orchestrator/next_process.h"
#include "core/orchestrator/rollback.h"
#include "core/orchestrator/session_ops.h"
#include "core/orchestrator/spawn.h"
#include "core/util/log.h"
#include "core/util/task.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::watchdog";

// How long ago `t` was; zero when it lies ahead of `now`.
util::MonoTime::duration elapsed_since(util::MonoTime t, util::MonoTime now) {
    return now > t ? now - t : util::MonoTime::duration::zero();
}

bool over(util::MonoTime::duration elapsed, std::chrono::seconds limit) {
    return limit != std::chrono::seconds::zero() && elapsed > limit;
}

// Only a process that is starting or working can stall: one with a turn in flight, though it
// shows Idle (a denied request, an interrupt before its agent's start), owes that turn's answer.
// An Idle one between turns or a gate-waiting one is waiting on purpose; a Queued record has no
// process of its own yet (the registry's statistics would be those of an earlier, ended process
// of the key).
bool supervised(const SessionRecord& r) {
    if (r.released) return false;
    return r.state == SessionState::starting || r.state == SessionState::running ||
           r.owes_turn_at_rest();
}

// Hands a stopped process to a person. watchdog_stopping stays set, so later stop verdicts on
// the key are ignored until a new process replaces it.
void escalate_stop(Orchestrator& o, const std::string& key, std::string note, std::string_view why) {
    if (auto it = o.sessions.find(key); it != o.sessions.end()) {
        it->second.watchdog = std::move(note);
        it->second.needs_human = true;
    }
    record_session_action(o, key, "watchdog-escalate", "watchdog", why);
}

// The new process of `key` (generation `gen`, reserved by the stop) after a confirmed stop, the
// rollback's outcome (if any) in `rollback_text`; `facts` are where the session stood before
// the stop. The conversation goes on (told its turn was cut, the operator's turn it was cut in
// quoted) when the agent named one; otherwise the task starts afresh, as plan_next_start says.
void restart_in_place(Orchestrator& o, const std::string& key, const std::string& why, uint32_t restarts,
                      uint64_t gen, const std::string& rollback_text, const NextStartFacts& facts) {
    const NextStartPlan plan = plan_next_start(facts);
    auto started = o.transport->restart(key, spawn::session_event_sink(o, key, gen), plan.resume);
    if (!started) {
        const std::string e = started.error().text();
        escalate_stop(o, key, fmt::format("respawn failed: {}", e), fmt::format("{}; respawn failed: {}", why, e));
        // Nothing runs the session any more: it ends as at its process's exit, and so do its
        // turns; its start slot is free.
        if (auto it = o.sessions.find(key); it != o.sessions.end()) {
            SessionRecord& r = it->second;
            r.state = SessionState::failed;
            end_of_process_reset(o, r);
            end_of_turns(o, key, r);
        }
        (void)spawn::admit_queued_spawns(o);
        return;
    }
    auto it = o.sessions.find(key);
    if (it == o.sessions.end()) return;
    begin_next_process(o, key, gen, facts, plan,
                       next_first_turn(it->second, plan, NextStartCause::watchdog, why),
                       fmt::format("respawn {}/{} ({})", restarts + 1, o.config.restart_cap, why),
                       "watchdog re-kick не доставлен");
    record_session_action(o, key, "watchdog-respawn", "watchdog",
                          rollback_text.empty() ? why : fmt::format("{}; {}", why, rollback_text));
}

// Starts the rollback of the stopped session's worktree on a thread of its own: git may take
// long on a large repository, and the loop must go on serving everyone else meanwhile. The
// restart follows the RollbackOutcome operation the thread sends.
void start_rollback(Orchestrator& o, const std::string& key, SessionRecord& r, std::string dir) {
    RollbackRequest request{.dir = std::move(dir), .issue = r.issue, .start_commit = r.start_commit};
    std::erase_if(o.rollbacks, [](const auto& entry) { return entry.second.finished(); });
    o.rollbacks.insert_or_assign(
        key, util::spawn(kTarget, [provider = o.services.rollback_provider,
                                   report = o.internal_ops_sender, request = std::move(request),
                                   key, gen = r.process_gen,
                                   deadline = util::deadline_in(o.config.rollback_timeout)](
                                      std::stop_token stop) mutable {
            auto rolled = provider->rollback(request, stop, deadline);
            if (stop.stop_requested()) return;  // torn down: nobody restarts the session
            std::string text = rolled ? std::move(*rolled) : fmt::format("rollback failed: {}", rolled.error());
            // The internal queue is unbounded: this never waits.
            (void)report.send(RollbackOutcomeOp{.key = std::move(key), .gen = gen, .text = std::move(text)},
                              stop);
        }));
}

// The rollback discards what the agent left uncommitted: only in a worktree the daemon made for
// a goal's work item (the goal owns the session, which it started at a recorded commit). A
// directory the operator named, a main checkout or a worktree of their own, keeps its files.
bool may_roll_back(const Orchestrator& o, const std::string& key, const SessionRecord& r) {
    return o.services.rollback_provider && r.start_commit && goal_owned(o, key);
}

// The restart of a process the watchdog ended, once what the process wrote has been read and,
// its turn not answered there, the worktree's rollback (if one runs) has reported. A session the
// operator or a goal began to end meanwhile is not started again: it ends, as the exit of its
// process would have ended it.
void restart_when_ready(Orchestrator& o, const std::string& key) {
    auto it = o.sessions.find(key);
    if (it == o.sessions.end() || !it->second.restart_pending) return;
    SessionRecord& r = it->second;
    PendingRestart& pending = *r.restart_pending;
    if (!pending.output_ended && o.live_processes.contains({key, pending.ended_gen})) return;
    if (r.ending) {
        end_instead_of_restart(o, key, *r.ending);
        return;
    }
    if (pending.answered && !pending.answer_failed && goal_owned(o, key)) {
        // A goal is done with its session at its result, read in time or after the stop: the
        // release ends the record, and the work the answer tells of stays in the worktree. An
        // error result is no result the goal takes, there as here.
        r.ending = TurnEvent::released;
        (void)o.internal_ops_sender.offer(ReleaseSessionOp{key, r.process_gen});
        return;
    }
    if (!pending.rollback) {
        // Only a turn cut for good is rolled back: what an answered one did is kept.
        if (!pending.answered && may_roll_back(o, key, r)) {
            if (auto dir = o.transport->dir_of(key)) {
                if (!pending.rolling_back) start_rollback(o, key, r, dir->string());
                pending.rolling_back = true;
                return;
            }
        }
        pending.rollback =
            o.services.rollback_provider
                ? "rollback пропущен — каталог не worktree цели, файлы оставлены как есть"
                : "";
    }
    PendingRestart ready = std::move(pending);
    r.restart_pending.reset();
    NextStartFacts facts = ready.facts;
    if (ready.answered) {
        // Answered: nothing was cut, and the task (answered too, or answered before) is not
        // given again.
        facts.cut = TurnCut::none;
        facts.operator_turn_cut = false;
        facts.first_turn_unheld = false;
        facts.has_task = false;
        facts.turns_waiting = !r.input_queue.empty();
    }
    restart_in_place(o, key, ready.why, ready.restarts, r.process_gen, *ready.rollback, facts);
}

// The stop verdict on `key`, whose record the caller found supervised.
void stop_process(Orchestrator& o, const std::string& key, const std::string& why) {
    // Read before the kill: where the session stood decides what the new process is told.
    const NextStartFacts facts =
        facts_of(o, key, o.sessions.at(key), NextStartCause::watchdog);
    o.sessions.at(key).watchdog_stopping = true;
    warn_daemon_kill(kTarget, key, why);
    drop_gates(o, key, /*quiet=*/false, gate::closing::watchdog);
    const bool confirmed = kill_confirmed(o, key);
    const auto stats = o.transport->stats_of(key);
    const uint32_t restarts = stats ? stats->restarts : 0;
    const uint32_t cap = o.config.restart_cap;

    if (!confirmed) {
        // The old process may still be writing in the worktree: neither roll back nor start a
        // second process beside it.
        escalate_stop(o, key, fmt::format("kill не подтверждён — откат отменён, к человеку ({})", why),
                      fmt::format("{}; kill не подтверждён за таймаут — откат/respawn отменён", why));
        return;
    }
    if (auto ending = o.sessions.find(key); ending != o.sessions.end() && ending->second.ending) {
        // A session the operator (or a kill, a release) is ending is not started again: the
        // kill ends it, and its end tells its turns why.
        return;
    }
    if (restarts >= cap) {
        escalate_stop(o, key, fmt::format("restart-cap {} исчерпан — к человеку ({})", cap, why),
                      fmt::format("restart-cap {} исчерпан после {} попыток: {}", cap, restarts, why));
        // Goal runners read this instead of the note's wording.
        if (auto found = o.sessions.find(key); found != o.sessions.end()) {
            found->second.restart_cap_exhausted = true;
        }
        return;
    }
    auto found = o.sessions.find(key);
    if (found == o.sessions.end()) return;
    SessionRecord& r = found->second;
    // The killed process's late events (its exit first) must not end the session the restart
    // continues: from here on they belong to an earlier generation, and only what answers its
    // turn is still read. A goal runner that kills or releases the session meanwhile does so
    // under the new one, and the restart is off. Its end and what its journal budget dropped
    // are told now, its exit being of no generation served.
    const uint64_t ended_gen = r.process_gen;
    tell_process_ended(o, key, r, why);
    o.store_budget_marker(r);
    r.process_gen = o.next_gen();
    r.gen = r.process_gen;
    r.restart_pending = PendingRestart{.ended_gen = ended_gen,
                                       .why = why,
                                       .restarts = restarts,
                                       .facts = facts,
                                       .rolling_back = false,
                                       .rollback = std::nullopt};
    restart_when_ready(o, key);
}

}  // namespace

StallVerdict stall_verdict(const transport::SessionStats& stats, util::MonoTime now,
                           const OrchestratorConfig& config) {
    if (config.restart_cap != 0 && stats.restarts > config.restart_cap) {
        return {StallVerdict::Kind::escalate,
                fmt::format("restart-cap {} превышен ({} рестартов) — к человеку", config.restart_cap, stats.restarts)};
    }
    if (over(elapsed_since(stats.started_at, now), config.wall_clock_limit)) {
        return {StallVerdict::Kind::stop,
                fmt::format("wall-clock {}s превышен — авто-стоп + отчёт", config.wall_clock_limit.count())};
    }
    if (!stats.gate_pending && over(elapsed_since(stats.last_output_at, now), config.no_progress_limit)) {
        return {StallVerdict::Kind::stop,
                fmt::format("нет прогресса > {}s — авто-стоп + отчёт", config.no_progress_limit.count())};
    }
    return {};
}

bool stall_step(Orchestrator& o, util::MonoTime now) {
    std::vector<std::string> keys;
    keys.reserve(o.sessions.size());
    for (const auto& [key, record] : o.sessions) keys.push_back(key);

    bool changed = false;
    for (const std::string& key : keys) {
        auto stats = o.transport->stats_of(key);
        if (!stats) continue;
        auto it = o.sessions.find(key);
        if (it == o.sessions.end() || !supervised(it->second)) continue;
        SessionRecord& r = it->second;
        // An agent is silent since its last line or since it was last given work, whichever
        // came later: a wait for the operator (an idle session, a request for a person) is no
        // silence of its turn.
        if (r.given_work_at && *r.given_work_at > stats->last_output_at) {
            stats->last_output_at = *r.given_work_at;
        }
        StallVerdict verdict = stall_verdict(*stats, now, o.config);
        switch (verdict.kind) {
            case StallVerdict::Kind::ok:
                break;
            case StallVerdict::Kind::escalate:
                // Once per text: the note is the marker that a person was already told.
                if (r.watchdog != verdict.why) {
                    r.watchdog = std::move(verdict.why);
                    r.needs_human = true;
                    changed = true;
                }
                break;
            case StallVerdict::Kind::stop:
                if (r.watchdog_stopping) break;  // a stop of this process is under way or failed
                stop_process(o, key, verdict.why);
                changed = true;
                break;
        }
    }
    return changed;
}

void on_rollback_outcome(Orchestrator& o, RollbackOutcomeOp op) {
    auto it = o.sessions.find(op.key);
    // Deleted, replaced by a new process, released or killed while the worktree was rolled
    // back: the session stays as that left it.
    if (it == o.sessions.end() || it->second.process_gen != op.gen || !it->second.restart_pending) {
        log::info(kTarget, "рестарт после отката отменён — сессия завершена или заменена",
                  {{"key", op.key}, {"rollback", op.text}});
        return;
    }
    it->second.restart_pending->rollback = std::move(op.text);
    restart_when_ready(o, op.key);
    o.build_and_publish_snapshot();
}

void end_instead_of_restart(Orchestrator& o, const std::string& key, TurnEvent why) {
    stop_rollback(o, key);
    SessionRecord* r = o.find_session(key);
    if (!r || !r->restart_pending) return;
    // Ended in its turn, the process did not do its work; its answer read after the stop, it did.
    r->state = r->restart_pending->answered ? SessionState::done : SessionState::failed;
    if (r->state == SessionState::failed) {
        // As at an exit: a note already there says why the process was ended; how it ended
        // (the watchdog's stop) follows it.
        const std::string& how = r->restart_pending->why;
        r->watchdog = r->watchdog.empty() ? how : fmt::format("{} · {}", r->watchdog, how);
    }
    r->restart_pending.reset();
    r->ending = why;
    settle_turns(o, key, *r, why);
    // The session ends as at its process's exit: nothing of that process stays on the record,
    // and a turn the end leaves in flight (the operator's stop leaves it to the agent, which is
    // ended already) is answered by what the ended process still has to say or marked with the
    // end's reason. Later turns wait for the key's next task, as at any end.
    end_of_process_reset(o, *r);
    end_of_turns(o, key, *r);
    // Its start slot is free: a spawn waiting for one goes now, not at the watchdog's next pass.
    (void)spawn::admit_queued_spawns(o);
}

void stop_instead_of_restart(Orchestrator& o, const std::string& key) {
    SessionRecord* r = o.find_session(key);
    if (!r || !r->restart_pending || r->ending) return;
    r->ending = TurnEvent::stopped;
    settle_turns(o, key, *r, TurnEvent::stopped);
    restart_when_ready(o, key);
}

bool line_of_stopped_process(Orchestrator& o, const SessionEvent& ev) {
    SessionRecord* r = o.find_session(ev.key);
    if (!r || !r->restart_pending || r->restart_pending->ended_gen != ev.gen) return false;
    if (std::holds_alternative<transport::StreamEvent::Exit>(ev.event.value)) {
        r->restart_pending->output_ended = true;
        restart_when_ready(o, ev.key);
        o.build_and_publish_snapshot();
        return true;
    }
    if (store_late_answer_line(o, *r, ev)) {
        // Answered after all: the restart goes on between turns, and the turn is not given again.
        r->restart_pending->answered = true;
        const auto* result = std::get_if<transport::StreamEvent::Result>(&ev.event.value);
        r->restart_pending->answer_failed = result && result->is_error;
        r->turn_in_flight = false;
    }
    return true;
}

void abort_rollbacks(Orchestrator& o) {
    for (auto& [key, task] : o.rollbacks) task.abort();
    o.rollbacks.clear();  // joins: git is killed when its stop token is signalled
}

void stop_rollback(Orchestrator& o, const std::string& key) {
    auto it = o.rollbacks.find(key);
    if (it == o.rollbacks.end()) return;
    it->second.abort();
    o.rollbacks.erase(it);  // joins, as above
}


}  // namespace kivo_core::orchestrator
