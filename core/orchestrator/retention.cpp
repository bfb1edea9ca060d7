#include "core/orchestrator/retention.h"

#include "core/util/log.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::watchdog";

// Whether at least `interval` has passed from `since` to `now` (never when the clock is
// earlier than `since`).
bool due(util::MonoTime now, util::MonoTime since, std::chrono::seconds interval) {
    return now >= since && now - since >= interval;
}

void prune(Orchestrator& o) {
    auto pruned = o.run_store.prune_history(o.run_id);
    if (!pruned) {
        log::warn(kTarget, "sqlite prune failed", {{"error", pruned.error().text()}});
        return;
    }
    if (pruned->before_seq >= 1 || pruned->actions_deleted != 0) {
        log::info(kTarget, "sqlite retention prune",
                  {{"stream_deleted", pruned->stream_deleted},
                   {"actions_deleted", pruned->actions_deleted},
                   {"before_seq", pruned->before_seq}});
    }
}

void checkpoint(Orchestrator& o) {
    // The checkpoint holds the process-wide database mutex while it waits (up to the busy
    // timeout) for readers such as a goal-status command; every database user stalls meanwhile.
    // The duration is logged so such stalls can be told apart from others.
    const auto started = std::chrono::steady_clock::now();
    auto done = o.run_store.checkpoint_wal();
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
    if (!done) {
        log::warn(kTarget, "wal_checkpoint(TRUNCATE) failed",
                  {{"error", done.error().text()}, {"elapsed_ms", elapsed_ms}});
        return;
    }
    log::debug(kTarget, "wal_checkpoint(TRUNCATE)", {{"elapsed_ms", elapsed_ms}});
}

}  // namespace

void database_maintenance(Orchestrator& o, util::MonoTime now) {
    if (!due(now, o.last_retention_at, kRetentionInterval)) return;
    o.last_retention_at = now;
    prune(o);
    checkpoint(o);
    if (o.sessions.empty() && due(now, o.last_vacuum_at, kVacuumInterval)) {
        // Advanced before the attempt: a failing VACUUM is retried an hour later, not every
        // retention.
        o.last_vacuum_at = now;
        if (auto r = o.run_store.vacuum(); !r) {
            log::warn(kTarget, "sqlite VACUUM failed", {{"error", r.error().text()}});
        }
    }
}

}  // namespace kivo_core::orchestrator
