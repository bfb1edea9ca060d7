#include "core/orchestrator/watchdog.h"

#include "core/orchestrator/handoff.h"
#include "core/orchestrator/hard_caps.h"
#include "core/orchestrator/retention.h"
#include "core/orchestrator/spawn.h"
#include "core/orchestrator/stall.h"
#include "core/orchestrator/summary.h"
#include "core/orchestrator/timed_rules.h"
#include "core/util/clock.h"

namespace kivo_core::orchestrator {

LoopControl watchdog_pass(Orchestrator& o) {
    // Whole Unix seconds, read once at the start: the human-wait hibernation requests, which
    // come first, measure against them.
    const int64_t now_unix_secs = static_cast<int64_t>(util::now_unix(*o.clock));
    // The counts of repeated warnings whose interval is over go out, the process's own too
    // (nothing else ticks for them).
    o.repeated_warnings->flush_due();
    log::process_repeated_warnings().flush_due();
    request_human_wait_hibernations(o, now_unix_secs);
    mark_run_wall_clock(o);
    // A fired kill switch ends the pass, and the loop, before anything else runs.
    if (enforce_hard_caps(o)) return LoopControl::stop;

    // One monotonic reading, taken just before the database maintenance, is "now" for every
    // later rule of the pass, so they all judge the same instant.
    const util::MonoTime now = o.clock->mono_now();
    database_maintenance(o, now);

    bool changed = o.credit.expire(o.now_ms());
    // Admission after the expiry, so that a credit pause that just ended frees the queue now.
    if (spawn::admit_queued_spawns(o)) changed = true;
    // New figures (a count aged out, a pause ended) must reach readers even when nothing
    // else moved.
    if (o.credit.status(o.now_ms()) != o.published_credit) changed = true;

    if (resume_init_timeouts(o, now)) changed = true;
    if (soft_stop_followups(o, now)) changed = true;
    if (stall_step(o, now)) changed = true;
    if (context_handoff_step(o, now)) changed = true;
    // Summaries change only bookkeeping the snapshot leaves out, except how many are running.
    if (summary_step(o, now)) changed = true;

    if (changed) o.build_and_publish_snapshot();
    return LoopControl::proceed;
}

}  // namespace kivo_core::orchestrator
