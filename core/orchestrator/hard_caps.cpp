#include "core/orchestrator/hard_caps.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/orchestrator/session_ops.h"
#include "core/util/log.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::watchdog";
constexpr int64_t kMsPerMinute = 60'000;

void fire_hard_cap_kill_switch(Orchestrator& o, std::string_view reason) {
    log::error(kTarget, "HARD budget kill-switch — Shutdown + disarm", {{"why", reason}});
    o.record_action(o.run_id, "", "", "hard-cap-killswitch", "watchdog", reason);

    // Every failure below is ignored on purpose: nothing may keep the switch from firing.
    for (const std::string& key : o.transport->session_keys()) {
        warn_daemon_kill(kTarget, key, reason);
        drop_gates(o, key, /*quiet=*/false, gate::closing::hard_cap);
        (void)o.transport->kill(key);  // the exits are awaited by the teardown
    }
    for (auto& [key, r] : o.sessions) {
        if (r.state != SessionState::done && r.state != SessionState::failed) {
            r.watchdog = std::string(reason);
        }
    }
    if (o.services.hard_cap_kill_switch) o.services.hard_cap_kill_switch(reason);
    o.build_and_publish_snapshot();
}

}  // namespace

void mark_run_wall_clock(Orchestrator& o) {
    // A session asleep on a person's answer runs nothing and spends nothing: a map of such
    // sessions alone holds no run, whatever time the answer takes.
    const bool awake = std::ranges::any_of(o.sessions, [](const auto& entry) {
        return entry.second.state != SessionState::hibernated;
    });
    if (!awake) {
        o.credit.run_started_ms.reset();
    } else if (!o.credit.run_started_ms) {
        o.credit.run_started_ms = o.now_ms();
    }
}

std::optional<std::string> hard_cap_exceeded(TokenWindow& credit, int64_t now_ms) {
    credit.prune(now_ms);
    if (credit.hard_cap_tokens && credit.sum > *credit.hard_cap_tokens) {
        return fmt::format("HARD cap токенов превышен: {} > {} за 5h-окно", credit.sum,
                           *credit.hard_cap_tokens);
    }
    // Both instants are Unix ms at or after the epoch, so the difference cannot overflow; a
    // wall clock set back makes it negative and the cap simply waits.
    if (credit.hard_cap_wall_ms && credit.run_started_ms &&
        now_ms - *credit.run_started_ms > *credit.hard_cap_wall_ms) {
        return fmt::format("HARD wall-clock cap прогона превышен: {} мин",
                           *credit.hard_cap_wall_ms / kMsPerMinute);
    }
    return std::nullopt;
}

bool enforce_hard_caps(Orchestrator& o) {
    const auto reason = hard_cap_exceeded(o.credit, o.now_ms());
    if (!reason) return false;
    fire_hard_cap_kill_switch(o, *reason);
    return true;
}

}  // namespace kivo_core::orchestrator
