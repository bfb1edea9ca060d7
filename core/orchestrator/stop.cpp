#include "core/orchestrator/stop.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/agent_env/transport_error.h"
#include "core/orchestrator/input.h"
#include "core/orchestrator/session_ops.h"
#include "core/orchestrator/spawn.h"
#include "core/orchestrator/stall.h"
#include "core/util/blocking_pool.h"
#include "core/util/log.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::operator";
constexpr std::string_view kInterruptAuto = "interrupt";
// How long the orchestrator waits for the table reads of a session's left-behind processes.
constexpr std::chrono::seconds kLeftBehindLimit{10};

// The record stops counting as working.
void end_start(Orchestrator& o, SessionRecord& r, SessionState state) {
    r.starting_since.reset();
    r.state = state;
    r.rest_since(o.clock->mono_now());
}

void interrupt_starting(Orchestrator& o, const std::string& key, SessionRecord& r) {
    if (r.resume_born) {
        // Nothing is sent to the process: it rests until its agent starts, and goes on with the
        // conversation. The turn it was started with stays its one turn in flight, so the next
        // input waits for that turn's answer instead of going to the same agent beside it, where
        // one answer could not tell the two apart.
        end_start(o, r, SessionState::idle);
        r.watchdog = kResumableNote;
        record_session_action(o, key, "interrupt-recoverable", kInterruptAuto,
                              "стоп по resume-born Starting — откат в Idle (возобновляемо), не терминал");
        o.build_and_publish_snapshot();
        return;
    }
    if (r.restart_pending) {
        // The watchdog ended its process already and the restart waits: the session ends there,
        // as at a kill, and a rollback under way stops before it resets what comes after.
        end_instead_of_restart(o, key, TurnEvent::killed);
    } else {
        drop_gates(o, key, /*quiet=*/false, gate::closing::killed);
        // Ended here, before its process's exit: its task and the turns sent to it are told now
        // (a later task of the key is no conversation they were sent to).
        r.ending = TurnEvent::killed;
        settle_turns(o, key, r, TurnEvent::killed);
        (void)o.transport->kill(key);
    }
    if (SessionRecord* still = o.find_session(key)) {
        still->watchdog_stopping = true;
        end_start(o, *still, SessionState::failed);
        still->watchdog = "остановлено оператором — сессия не стартовала";
    }
    record_session_action(o, key, "interrupt-kill", kInterruptAuto,
                          "стоп по незапустившейся сессии — принудительный kill");
    o.build_and_publish_snapshot();
}

void soft_stop_sent(Orchestrator& o, const std::string& key) {
    SessionRecord* r = o.find_session(key);
    if (!r) return;
    r->soft_stop_at = o.clock->mono_now();
    r->watchdog = kSoftStopNote;
    o.build_and_publish_snapshot();
}

void interrupt_not_delivered(Orchestrator& o, const std::string& key, const std::string& e) {
    o.warn_repeated(kTarget, "interrupt не доставлен", key, {{"e", e}});
    if (SessionRecord* r = o.find_session(key)) r->watchdog = "стоп не доставлен — процесс завершён";
    o.build_and_publish_snapshot();
}

// What the session's ended agents left running (a server one started and left when it ended on
// its own) goes with the operator's stop, kill or deletion of the session, as what its running
// agent started goes at that agent's exit. The table reads block: they run on the pool, and the
// orchestrator waits for them as for a background shell's kill.
void end_left_behind(Orchestrator& o, const std::string& key) {
    auto ended = util::shared_blocking_pool().run(
        [transport = o.transport, key](std::stop_token) {
            std::vector<platform::PidStamp> signalled;
            (void)transport->end_left_behind(key, &signalled);
            return signalled;
        },
        {}, util::deadline_in(kLeftBehindLimit));
    if (!ended) {
        log::warn(kTarget, "kill оставленного сессией не завершился",
                  {{"key", key}, {"error", util::to_string(ended.error())}});
        return;
    }
    if (ended->empty()) return;
    // Named, so that whoever finds a server of theirs gone knows what ended it.
    std::vector<uint32_t> signalled;
    for (const platform::PidStamp& p : *ended) signalled.push_back(p.pid);
    std::ranges::sort(signalled);
    std::string pids;
    for (auto it = signalled.begin(); it != signalled.end(); ++it) {
        if (it != signalled.begin() && *it == *(it - 1)) continue;
        pids += (pids.empty() ? "" : ",") + std::to_string(*it);
    }
    log::info(kTarget, "процессы, оставленные сессией, завершены",
              {{"key", key}, {"pids", pids}});
}

enum class Denials { none_changed, delivered, failed };

// Denies every pending gate of `key` in list order, going on past failures.
Denials deny_pending_gates(Orchestrator& o, const std::string& key,
                           const std::vector<std::string>& request_ids) {
    bool failed = false;
    bool delivered = false;
    for (const std::string& id : request_ids) {
        auto resolved = resolve_gate(o, id, gate::Deny{std::string(kSoftStopText)});
        if (!resolved) {
            failed = true;
            o.warn_repeated(kTarget, "стоп: резолв гейта Deny не прошёл", key,
                            {{"request_id", id}, {"e", resolved.error().text()}});
        } else if (*resolved) {
            delivered = true;
        }
    }
    if (failed) return Denials::failed;
    return delivered ? Denials::delivered : Denials::none_changed;
}

bool gen_matches(Orchestrator& o, const std::string& key, std::optional<uint64_t> gen) {
    if (!gen) return true;
    const SessionRecord* r = o.find_session(key);
    return r && r->process_gen == *gen;
}

void drop_queued_spawns(Orchestrator& o, const std::string& key) {
    std::erase_if(o.spawn_queue, [&](const SpawnRequest& s) { return s.spec.key == key; });
}

bool asleep(Orchestrator& o, const std::string& key) {
    const SessionRecord* r = o.find_session(key);
    return r && r->state == SessionState::hibernated;
}

// An operator's stop or kill ends a session tied to its checkpoint, whether it sleeps on its
// question or an answer is resuming it: the checkpoint goes, so that neither an answer, a
// continue nor a restart of the daemon wakes it again, and the end of a resume's process is no
// failed resume to put back to sleep. A sleeping session has no process to end: its question
// and any hibernation under way go too (closed as `end` says), and it fails here with the
// note `end.message` and its waiting turns told with `turn_reason`; true when it did.
bool end_checkpointed(Orchestrator& o, const std::string& key, gate::GateClose end,
                      std::string_view turn_reason) {
    const bool sleeping = asleep(o, key);
    (void)o.run_store.delete_hibernated_session(o.run_id_for(key), key);
    if (!sleeping) return false;
    drop_gates(o, key, /*quiet=*/false, end);
    std::erase_if(o.hibernating_requests, [&](const auto& pair) { return pair.first == key; });
    if (SessionRecord* r = o.find_session(key)) {
        end_start(o, *r, SessionState::failed);
        r->needs_human = false;  // the person it waited for has ended it
        r->watchdog = std::string(end.message);
        settle_turns(o, key, *r, TurnEvent::killed, turn_reason);
    }
    o.build_and_publish_snapshot();
    return true;
}

}  // namespace

void interrupt_session(Orchestrator& o, const std::string& key) {
    SessionRecord* r = o.find_session(key);
    if (r && r->state == SessionState::starting) {
        interrupt_starting(o, key, *r);
        return;
    }
    // Asleep on its question, it has no agent to stop, and its note says what it waits for.
    if (r && r->state == SessionState::hibernated) return;
    if (r && !has_process_state(r->state)) {
        // Nothing can hear a stop. A pending question of such a session (a hibernated
        // human-blocker) must stay for the operator's answer, so its gates are not touched.
        interrupt_not_delivered(o, key, transport::TransportError{
                                            transport::TransportError::Kind::NoSuchSession, key}
                                            .text());
        return;
    }

    std::vector<std::string> request_ids;
    for (const auto& p : o.pending) {
        if (p.session_key == key) request_ids.push_back(p.request_id);
    }
    if (!request_ids.empty()) {
        switch (deny_pending_gates(o, key, request_ids)) {
            case Denials::failed:
                if (SessionRecord* still = o.find_session(key)) {
                    still->watchdog = "стоп не доставлен — повторите";
                }
                o.build_and_publish_snapshot();
                return;
            case Denials::delivered:
                soft_stop_sent(o, key);
                return;
            case Denials::none_changed:
                // Every gate had already been decided, so no denial reached the agent: ask
                // it directly instead.
                break;
        }
    }

    // The writer takes the request at once, also while its agent leaves its input unread.
    if (auto sent = o.transport->interrupt(key); !sent) {
        interrupt_not_delivered(o, key, sent.error().text());
        return;
    }
    soft_stop_sent(o, key);
}

void stop_session(Orchestrator& o, const std::string& key) {
    end_left_behind(o, key);
    if (end_checkpointed(o, key, gate::closing::stopped_asleep, kInputStopped)) return;
    // What its agent waits on is closed by the stop, not by the end that follows it.
    drop_gates(o, key, /*quiet=*/false, gate::closing::stopped);
    if (SessionRecord* r = o.find_session(key); r && r->state == SessionState::queued) {
        // Waiting for a slot, it has no process to finish a turn: it ends here.
        drop_queued_spawns(o, key);
        end_start(o, *r, SessionState::failed);
        r->watchdog = "остановлено оператором до старта";
        settle_turns(o, key, *r, TurnEvent::killed, kInputStopped);
        o.build_and_publish_snapshot();
        return;
    }
    if (SessionRecord* r = o.find_session(key); r && r->restart_pending && !r->ending) {
        // The watchdog already ended the process and its restart waits: no process is started
        // again, and the session ends as what the ended one wrote leaves it.
        stop_instead_of_restart(o, key);
        o.build_and_publish_snapshot();
        return;
    }
    if (SessionRecord* r = o.find_session(key); r && has_process_state(r->state) && !r->ending) {
        // Finish this turn and end: the turn in flight is the agent's to answer, and no other
        // is handed to it; the waiting ones are told now.
        r->ending = TurnEvent::stopped;
        const bool waiting = !r->input_queue.empty();
        settle_turns(o, key, *r, TurnEvent::stopped);
        if (waiting) o.build_and_publish_snapshot();
    }
    // An agent that ended on its own meanwhile takes no stop: what it left goes now.
    if (!o.transport->stop(key)) end_left_behind(o, key);
}

void kill_session(Orchestrator& o, const std::string& key, std::optional<uint64_t> gen,
                  bool leave_servers, const std::optional<std::string>& why) {
    if (!gen_matches(o, key, gen)) return;
    if (const SessionRecord* r = o.find_session(key); why && r && has_process_state(r->state)) {
        warn_daemon_kill(kTarget, key, *why);
    }
    if (!leave_servers) end_left_behind(o, key);
    if (end_checkpointed(o, key, gate::closing::killed_asleep, kInputKilled)) return;
    // A rollback going on would reset the worktree under whoever works in it next.
    stop_rollback(o, key);
    drop_queued_spawns(o, key);
    drop_gates(o, key, /*quiet=*/false, gate::closing::killed);
    if (SessionRecord* r = o.find_session(key); r && r->restart_pending) {
        // The watchdog already ended the process and its restart waits: the kill ends the
        // session instead, as the exit of a killed process would.
        end_instead_of_restart(o, key, TurnEvent::killed);
        if (SessionRecord* ended = o.find_session(key)) ended->state = SessionState::failed;
        o.build_and_publish_snapshot();
        return;
    }
    if (SessionRecord* r = o.find_session(key); r && r->state == SessionState::queued) {
        r->state = SessionState::failed;
        r->watchdog = "killed while queued";
        settle_turns(o, key, *r, TurnEvent::killed);
        o.build_and_publish_snapshot();
    }
    if (SessionRecord* r = o.find_session(key); r && has_process_state(r->state)) {
        // Killed, it answers nothing more: its turns are told now.
        r->ending = TurnEvent::killed;
        const bool waiting = !r->input_queue.empty();
        settle_turns(o, key, *r, TurnEvent::killed);
        if (waiting) o.build_and_publish_snapshot();
    }
    if (leave_servers) {
        (void)o.transport->kill(key);
        return;
    }
    // An agent that ended on its own meanwhile takes no end request: what it left goes now.
    if (!o.transport->end(key)) end_left_behind(o, key);
}

void release_session(Orchestrator& o, const std::string& key, std::optional<uint64_t> gen) {
    if (!gen_matches(o, key, gen)) return;
    stop_rollback(o, key);
    if (SessionRecord* r = o.find_session(key)) {
        // Said in the transcript, so that the kill that follows reads as the goal's.
        const bool after_turn = r->ending == TurnEvent::released;
        if (auto seq = o.store_stream_event(
                key, {{"kind", "released"},
                      {"note", after_turn ? kReleasedAfterTurnNote : kReleasedNote}})) {
            r->note_stored(*seq);
        }
        r->released = true;
        r->ending = TurnEvent::released;
        settle_turns(o, key, *r, TurnEvent::released);
        if (r->restart_pending) {
            // No process is left to report its exit, and the watchdog restart is off: the
            // record ends here as at that exit.
            r->restart_pending.reset();
            r->exit_code = r->exit_code.value_or(0);
            r->state = SessionState::done;
            end_of_process_reset(o, *r);
            end_of_turns(o, key, *r);
        } else if (!has_process_state(r->state) && !o.live_processes.contains({key, r->process_gen})) {
            // Its process has ended already (killed while the watchdog's restart waited, say):
            // no exit is left to end the release, which ends here.
            end_of_turns(o, key, *r);
        }
    }
    drop_gates(o, key, /*quiet=*/false, gate::closing::released);
    (void)o.transport->kill(key);
    (void)spawn::admit_queued_spawns(o);
    o.build_and_publish_snapshot();
}

void delete_session(Orchestrator& o, const std::string& key) {
    stop_rollback(o, key);
    drop_queued_spawns(o, key);
    forget_process(o, key);
    (void)o.transport->end(key);
    end_left_behind(o, key);
    if (auto it = o.sessions.find(key); it != o.sessions.end()) {
        // The record goes with the session: its process's own exit will find none to tell it.
        tell_process_ended(o, key, it->second, kInputDeleted);
        o.store_budget_marker(it->second);
        settle_turns(o, key, it->second, TurnEvent::deleted);
        o.work_ends.departed(it->second);
        o.sessions.erase(it);
    }
    o.repeated_warnings->flush(key);
    // A later session of the key is the orchestrator's own unless a goal run claims it again.
    if (auto it = o.session_run_ids.find(key); it != o.session_run_ids.end()) o.session_run_ids.erase(it);
    (void)spawn::admit_queued_spawns(o);
    o.build_and_publish_snapshot();
}

}  // namespace kivo_core::orchestrator
