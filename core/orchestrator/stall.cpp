#include "core/orchestrator/stall.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

// Only a process that is starting or working can stall. An Idle or gate-waiting one is waiting
// on purpose; a Queued record has no process of its own yet (the registry's statistics would
// be those of an earlier, ended process of the key).
bool supervised(const SessionRecord& r) {
    return !r.released && (r.state == SessionState::starting || r.state == SessionState::running);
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

// The record of a session whose process the watchdog has just replaced.
void reset_after_restart(SessionRecord& r, uint64_t gen, std::string note, bool rekick, util::MonoTime now) {
    const std::optional<util::MonoTime> starting_since = r.starting_since;
    r.reset_for_respawn(gen, /*idle=*/false, r.ultracode_armed, std::move(note), now);
    // A restart starts the stored launch record afresh, not as a resume, so it neither arms the
    // resume-init timeout nor keeps settings deferred for the old process.
    r.resume_born = false;
    r.starting_since = starting_since;
    r.clear_deferred();
    // The new process has a turn only when the re-kick gives it one; otherwise operator input
    // must not wait for the end of a turn that never comes.
    r.turn_in_flight = rekick;
}

// The new process of `key` (generation `gen`, reserved by the stop) after a confirmed stop, the
// rollback's outcome (if any) in `rollback_text`.
void restart_in_place(Orchestrator& o, const std::string& key, const std::string& why, uint32_t restarts,
                      uint64_t gen, const std::string& rollback_text, util::MonoTime now) {
    auto started = o.transport->restart(key, spawn::session_event_sink(o, key, gen));
    if (!started) {
        const std::string e = started.error().text();
        escalate_stop(o, key, fmt::format("respawn failed: {}", e), fmt::format("{}; respawn failed: {}", why, e));
        return;
    }

    spawn::record_live_process(o, key);
    std::optional<std::string> rekick;
    if (auto it = o.sessions.find(key); it != o.sessions.end()) {
        SessionRecord& r = it->second;
        // Marked already when a rollback came first.
        o.store_budget_marker(r);
        rekick = r.rekick_prompt;
        reset_after_restart(r, gen, fmt::format("respawn {}/{} ({})", restarts + 1, o.config.restart_cap, why),
                            rekick.has_value(), now);
    }
    record_session_action(o, key, "watchdog-respawn", "watchdog",
                          rollback_text.empty() ? why : fmt::format("{}; {}", why, rollback_text));
    if (rekick) {
        util::spawn("watchdog re-kick", [transport = o.transport, key, text = std::move(*rekick)](std::stop_token) mutable {
            watchdog_rekick(transport, key, std::move(text));
        }).detach();
    }
}

// Starts the rollback of the stopped session's worktree on a thread of its own: git may take
// long on a large repository, and the loop must go on serving everyone else meanwhile. The
// restart follows the RollbackOutcome operation the thread sends.
void start_rollback(Orchestrator& o, const std::string& key, SessionRecord& r, const std::string& why,
                    uint32_t restarts, std::string dir) {
    const uint64_t gen = o.next_gen();
    // The killed process's late events (its exit first) must not end the session the restart
    // continues: from here on they belong to an earlier generation. A goal runner that kills
    // or releases the session meanwhile does so under the new one, and the restart is off.
    // What its journal budget dropped is marked now, its exit being of no generation served.
    o.store_budget_marker(r);
    r.process_gen = gen;
    r.gen = gen;
    r.rollback_pending = true;
    RollbackRequest request{.dir = std::move(dir), .issue = r.issue, .start_commit = r.start_commit};
    std::erase_if(o.rollbacks, [](const auto& entry) { return entry.second.finished(); });
    o.rollbacks.insert_or_assign(
        key, util::spawn(kTarget, [provider = o.services.rollback_provider,
                                   report = o.internal_ops_sender, request = std::move(request),
                                   key, gen, why, restarts,
                                   deadline = util::deadline_in(o.config.rollback_timeout)](
                                      std::stop_token stop) mutable {
            auto rolled = provider->rollback(request, stop, deadline);
            if (stop.stop_requested()) return;  // torn down: nobody restarts the session
            std::string text = rolled ? std::move(*rolled) : fmt::format("rollback failed: {}", rolled.error());
            // The internal queue is unbounded: this never waits.
            (void)report.send(RollbackOutcomeOp{.key = std::move(key),
                                                .gen = gen,
                                                .why = std::move(why),
                                                .restarts = restarts,
                                                .text = std::move(text)},
                              stop);
        }));
}

// The stop verdict on `key`, whose record the caller found supervised.
void stop_process(Orchestrator& o, const std::string& key, const std::string& why, util::MonoTime now) {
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
    if (o.services.rollback_provider && found != o.sessions.end()) {
        if (auto dir = o.transport->dir_of(key)) {
            start_rollback(o, key, found->second, why, restarts, dir->string());
            return;
        }
    }
    restart_in_place(o, key, why, restarts, o.next_gen(), "", now);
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
        const auto stats = o.transport->stats_of(key);
        if (!stats) continue;
        StallVerdict verdict = stall_verdict(*stats, now, o.config);
        auto it = o.sessions.find(key);
        if (it == o.sessions.end() || !supervised(it->second)) continue;
        SessionRecord& r = it->second;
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
                stop_process(o, key, verdict.why, now);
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
    if (it == o.sessions.end() || it->second.process_gen != op.gen || !it->second.rollback_pending ||
        !supervised(it->second)) {
        log::info(kTarget, "рестарт после отката отменён — сессия завершена или заменена",
                  {{"key", op.key}, {"rollback", op.text}});
        return;
    }
    it->second.rollback_pending = false;
    restart_in_place(o, op.key, op.why, op.restarts, op.gen, op.text, o.clock->mono_now());
    o.build_and_publish_snapshot();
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

void watchdog_rekick(const std::shared_ptr<transport::Transport>& transport, const std::string& key,
                     std::string text) {
    send_turn(transport, key, std::move(text), kTarget, "watchdog re-kick не доставлен");
}

}  // namespace kivo_core::orchestrator
