#include "core/scheduler/slot_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/scheduler/journal.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/status_publish.h"
#include "core/scheduler/wave_events.h"

namespace kivo_core::scheduler {

namespace {

using orchestrator::SessionState;

// The snapshot's session `key`, or null.
const orchestrator::SessionSnapshot* find_session(
    const orchestrator::OrchestratorSnapshot& snapshot, std::string_view key) {
    for (const orchestrator::SessionSnapshot& s : snapshot.sessions) {
        if (s.key == key) return &s;
    }
    return nullptr;
}

bool is_run_queued(const RunnerContext& context, const orchestrator::SessionSnapshot& s) {
    return s.state == SessionState::queued && is_run_session_key(context, s.key);
}

std::uint64_t whole_millis(util::MonoTime from, util::MonoTime to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

void escalate(RunnerContext& context, const std::string& key) {
    std::string text = fmt::format(texts::kSlotStarvationText, key, kSlotStarvationAfter.count());
    record_journal(context, texts::kSlotStarvation, text);
    post_wave_note(context, key, texts::kSlotStarvationNote);
    context.pending_escalations.push_back(std::move(text));
}

}  // namespace

std::string slot_wait_issue(const RunnerContext& context, std::string_view key) {
    if (context.key_prefix && is_run_session_key(context, key)) {
        return std::string(key.substr(context.key_prefix->size() + 1));
    }
    return std::string(key);
}

void watch_slot_starvation(RunnerContext& context) {
    std::vector<std::string> starving;
    std::vector<std::string> waiting;
    {
        // Held only while reading: the escalations below send and may wait. Read through a
        // copy of the run's reader: its callers read the snapshot, run this watch, then wait for
        // a change on the run's reader, and a snapshot published in between must still wake
        // that wait (reading it here on the run's reader would mark it seen).
        orchestrator::SnapshotReceiver reader = context.snapshots;
        const orchestrator::SnapshotPtr snapshot = reader.get();
        const orchestrator::OrchestratorSnapshot empty;
        const orchestrator::OrchestratorSnapshot& view = snapshot ? *snapshot : empty;

        const util::MonoTime t1 = context.clock->mono_now();
        for (auto it = context.queued_since.begin(); it != context.queued_since.end();) {
            const orchestrator::SessionSnapshot* s = find_session(view, it->first);
            if (s && is_run_queued(context, *s)) {
                ++it;
                continue;
            }
            // Out of the queue and still there: it got its slot. Gone altogether: nothing to
            // tell.
            if (s) {
                std::uint64_t& longest = context.slot_waits[slot_wait_issue(context, it->first)];
                longest = std::max(longest, whole_millis(it->second.since, t1));
            }
            it = context.queued_since.erase(it);
        }

        const util::MonoTime t2 = context.clock->mono_now();
        for (const orchestrator::SessionSnapshot& s : view.sessions) {
            if (!is_run_queued(context, s)) continue;
            auto [entry, inserted] =
                context.queued_since.try_emplace(s.key, QueuedSince{s.gen, t2});
            // A respawn while queued is a new spawn: its wait starts over.
            if (!inserted && entry->second.gen != s.gen) entry->second = QueuedSince{s.gen, t2};
            const auto waited =
                std::chrono::duration_cast<std::chrono::seconds>(t2 - entry->second.since);
            if (waited >= kSlotWaitWarningAfter) {
                waiting.push_back(fmt::format(
                    texts::kSlotWaitWarning, s.key, kSlotWaitWarningAfter.count(),
                    s.watchdog.empty() ? texts::kStartWaitNoNote : std::string_view(s.watchdog)));
            }
            if (waited < kSlotStarvationAfter) continue;
            if (!context.starvation_escalated.insert(s.key).second) continue;
            starving.push_back(s.key);
        }
    }
    if (waiting != context.slot_waiting) {
        context.slot_waiting = std::move(waiting);
        republish_goal_status(context);
    }
    for (const std::string& key : starving) escalate(context, key);
}

}  // namespace kivo_core::scheduler
