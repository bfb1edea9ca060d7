#include "core/orchestrator/stall.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

void restart_in_place(Orchestrator& o, const std::string& key, const std::string& why,
                      const std::string& issue, uint32_t restarts, util::MonoTime now) {
    std::string rollback_text;
    if (o.services.rollback_provider) {
        if (auto dir = o.transport->dir_of(key)) {
            auto rolled = o.services.rollback_provider->rollback(dir->string(), issue);
            // A failed rollback does not hold the restart back: the ledger says what happened.
            rollback_text = rolled ? std::move(*rolled) : fmt::format("rollback failed: {}", rolled.error());
        }
    }

    auto started = o.transport->restart(key);
    if (!started) {
        const std::string e = started.error().text();
        escalate_stop(o, key, fmt::format("respawn failed: {}", e), fmt::format("{}; respawn failed: {}", why, e));
        return;
    }

    const uint64_t gen = o.next_gen();
    spawn::spawn_session_reader_task(o.session_events_sender, key, gen, std::move(started->events));
    spawn::record_live_process(o, key);
    std::optional<std::string> rekick;
    if (auto it = o.sessions.find(key); it != o.sessions.end()) {
        SessionRecord& r = it->second;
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

// The stop verdict on `key`, whose record the caller found supervised.
void stop_process(Orchestrator& o, const std::string& key, const std::string& why, util::MonoTime now) {
    o.sessions.at(key).watchdog_stopping = true;
    drop_gates(o, key);
    const bool confirmed = kill_confirmed(o, key);
    const auto stats = o.transport->stats_of(key);
    const uint32_t restarts = stats ? stats->restarts : 0;
    const uint32_t cap = o.config.restart_cap;
    auto it = o.sessions.find(key);
    const std::string issue = it != o.sessions.end() ? it->second.issue : std::string();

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
    restart_in_place(o, key, why, issue, restarts, now);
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

void watchdog_rekick(const std::shared_ptr<transport::Transport>& transport, const std::string& key,
                     std::string text) {
    send_turn(transport, key, std::move(text), kTarget, "watchdog re-kick не доставлен");
}

}  // namespace kivo_core::orchestrator
