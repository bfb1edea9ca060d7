/*
 * Applies three time limits to the sessions of one orchestrator. The hibernation rule walks the
 * pending requests and only queues an operation, while the init and soft-stop rules edit session
 * records and write an action row for what they did. Those two first collect the overdue keys,
 * then act in a second loop that looks the key up again, because the calls made there are handed
 * the whole orchestrator. Human waits are measured in wall-clock Unix seconds, the other two
 * limits in monotonic time.
 */
#include "core/orchestrator/timed_rules.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/orchestrator/session_ops.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::watchdog";

// Time since `since`, zero when it lies after `now`.
std::chrono::nanoseconds elapsed(util::MonoTime now, util::MonoTime since) {
    return now > since ? now - since : std::chrono::nanoseconds::zero();
}

}  // namespace

void request_human_wait_hibernations(Orchestrator& o, int64_t now_unix_secs) {
    const int64_t limit = o.config.human_wait_limit.count();
    for (const store::PendingRequest& p : o.pending) {
        auto session = o.sessions.find(p.session_key);
        if (session == o.sessions.end() || session->second.state != SessionState::waiting_gate)
            continue;
        // The key alone is not enough: a request left by an earlier process of the same key is not
        // what this session waits for.
        if (!session->second.own_requests.contains(p.request_id)) continue;
        if (o.hibernating_requests.contains({p.session_key, p.request_id})) continue;
        if (p.issue.empty() || p.verification.empty()) continue;
        // Without this, a request with time 0 would count as waiting since 1970 and pass the limit
        // at once.
        if (p.requested_at <= 0) continue;
        const int64_t waited = now_unix_secs > p.requested_at ? now_unix_secs - p.requested_at : 0;
        if (waited < limit) continue;
        // The handler ignores a request that is queued twice, so a pass that runs again
        // before it may simply ask again.
        (void)o.internal_ops_sender.offer(
            HibernateBlockedOp{.key = p.session_key, .request_id = p.request_id});
    }
}

bool resume_init_timeouts(Orchestrator& o, util::MonoTime now) {
    // Keys and issues are copied, so nothing below depends on an iterator into the session table,
    // and the action row can be written even when the record is gone.
    std::vector<std::pair<std::string, std::string>> overdue;
    for (const auto& [key, r] : o.sessions) {
        if (r.state != SessionState::starting || r.watchdog_stopping || !r.starting_since) continue;
        // Strictly greater: at exactly the limit the process still has its chance.
        if (elapsed(now, *r.starting_since) > o.config.resume_init_timeout)
            overdue.emplace_back(key, r.issue);
    }

    const auto limit_secs = o.config.resume_init_timeout.count();
    for (const auto& [key, issue] : overdue) {
        const std::string why =
            fmt::format("процесс не выдал init за {} с — принудительный kill", limit_secs);
        warn_daemon_kill(kTarget, key, why);
        drop_gates(o, key, /*quiet=*/false, gate::closing::watchdog);
        // A process that is already gone fails the session all the same.
        (void)o.transport->kill(key);
        if (auto it = o.sessions.find(key); it != o.sessions.end()) {
            SessionRecord& r = it->second;
            // The flag, the cleared start time and the failed state each keep a later pass from
            // picking this session again.
            r.watchdog_stopping = true;
            r.starting_since.reset();
            r.state = SessionState::failed;
            r.needs_human = true;
            r.rest_since(now);
            r.watchdog =
                fmt::format("процесс не выдал init за {} с — kill, к человеку", limit_secs);
        }
        o.record_action(o.run_id, key, issue, "resume-init-timeout", "watchdog", why);
    }
    return !overdue.empty();
}

bool soft_stop_followups(Orchestrator& o, util::MonoTime now) {
    std::vector<std::string> overdue;
    for (const auto& [key, r] : o.sessions) {
        // A hibernated session has no turn to stop, and dropping its gates would take the
        // operator's open question away from it.
        if (r.state == SessionState::done || r.state == SessionState::failed ||
            r.state == SessionState::hibernated) {
            continue;
        }
        if (r.watchdog_stopping || !r.soft_stop_at) continue;
        if (elapsed(now, *r.soft_stop_at) > o.config.soft_stop_timeout) overdue.push_back(key);
    }

    const auto timeout = std::chrono::duration<double>(o.config.soft_stop_timeout).count();
    bool changed = false;
    for (const std::string& key : overdue) {
        auto it = o.sessions.find(key);
        if (it == o.sessions.end()) continue;
        drop_gates(o, key, /*quiet=*/false, gate::closing::watchdog);
        o.transport->set_gate_pending(key, false);
        if (it = o.sessions.find(key); it != o.sessions.end()) {
            // Clearing the time makes the follow-up happen once per soft stop. The state is left
            // alone, since the turn goes on.
            it->second.soft_stop_at.reset();
            it->second.watchdog =
                fmt::format("мягкий стоп не дошёл за {:.0f} с — ⌘X чтобы прервать", timeout);
        }
        // The same limit is shown in two precisions: 5 s reads "5" in the record and "5.0" in this
        // row.
        record_session_action(
            o, key, "soft-stop-undelivered", "interrupt",
            fmt::format("мягкий стоп не доставлен за {:.1f} с — turn оставлен, подсказан ⌘X",
                        timeout));
        changed = true;
    }
    return changed;
}

}  // namespace kivo_core::orchestrator
