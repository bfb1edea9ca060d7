/*
 * Turns the orchestrator's sessions, pending requests and summary tasks into one snapshot that
 * shares no memory with them. The registry is gathered in three passes (sessions, summaries,
 * background shells), then sorted by id, and tallied last because the counts are read off the
 * gathered entries. live_count and slot_wait_note both ask is_live, so for a limit above zero the
 * waiting note appears exactly when admission finds no free slot.
 */
#include "core/orchestrator/snapshot_build.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <numeric>

namespace kivo_core::orchestrator {

namespace {

// Folds the eight session states into five. Idle, gate-waiting and hibernated sessions all become
// waiting, which count still tallies as working.
RegistryStatus status_of(SessionState state) {
    switch (state) {
        case SessionState::queued:
            return RegistryStatus::pending;
        case SessionState::starting:
        case SessionState::running:
            return RegistryStatus::running;
        case SessionState::idle:
        case SessionState::waiting_gate:
        case SessionState::hibernated:
            return RegistryStatus::waiting;
        case SessionState::done:
            return RegistryStatus::done;
        case SessionState::failed:
            return RegistryStatus::failed;
    }
    // The switch has no default, so a compiler can warn about a state added without a case; this
    // line takes values outside the enum.
    return RegistryStatus::failed;
}

// Unsigned byte order, a prefix first; ties keep their collection order.
template <class T, class Key>
void sort_by_bytes(std::vector<T>& items, Key key) {
    // Mostly in order already (the session map keeps its keys in this very order): then the
    // stable sort would move nothing, and the copy it builds is skipped.
    const bool in_order = std::is_sorted(items.begin(), items.end(), [&](const T& a, const T& b) {
        // Equal neighbours count as in order, so ties alone do not force the copy below.
        return std::string_view(key(a)).compare(key(b)) < 0;
    });
    if (in_order) return;
    std::vector<size_t> order(items.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Sorts positions, not items, and the position breaks ties, which makes the unstable std::sort
    // stable: keys b, a, b give the order 1, 0, 2.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const int c = std::string_view(key(items[a])).compare(key(items[b]));
        return c != 0 ? c < 0 : a < b;
    });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    // Moves only after the sort is over, since its comparisons read the keys out of `items`.
    for (size_t i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

RegistryCounts count(const std::vector<RegistryEntry>& registry) {
    RegistryCounts c;
    for (const auto& e : registry) {
        switch (e.status) {
            case RegistryStatus::running:
            case RegistryStatus::waiting:
                // Summaries and shells run on behalf of a session, so they are kept out of the
                // working figure.
                if (e.kind == RegistryKind::summary || e.kind == RegistryKind::bg_shell) {
                    ++c.service;
                } else {
                    ++c.working;
                }
                break;
            case RegistryStatus::pending:
                ++c.queued;
                break;
            // Ended entries stay in the registry but enter no tally, so the three counts may add
            // up to less than its size.
            case RegistryStatus::done:
            case RegistryStatus::failed:
                break;
        }
    }
    return c;
}

}  // namespace

OrchestratorSnapshot build_snapshot(const SnapshotParts& parts) {
    OrchestratorSnapshot snap;
    snap.credit = parts.credit;
    snap.run_id = parts.run_id;
    snap.seq = parts.seq;
    snap.peak_live = parts.peak_live;
    snap.pending = parts.pending;

    // A queued session says why it does not start while no slot is free: a queue that does not
    // move looked like a hang.
    const std::optional<std::string> slot_wait = slot_wait_note(parts.sessions, parts.max_live);
    snap.sessions.reserve(parts.sessions.size());
    for (const auto& [key, record] : parts.sessions) {
        // Copies just the SessionSnapshot part of the record; its other fields, such as bg_shells,
        // stay behind.
        SessionSnapshot& shown = snap.sessions.emplace_back(static_cast<const SessionSnapshot&>(record));
        // Written to the copy: the record keeps its own watchdog text, which shows again once a
        // slot is free.
        if (slot_wait && shown.state == SessionState::queued) shown.watchdog = *slot_wait;
    }
    // The spelled-out reference return matters: a deduced one would copy the string at every
    // comparison.
    sort_by_bytes(snap.sessions, [](const SessionSnapshot& s) -> const std::string& { return s.key; });

    auto& reg = snap.registry;
    for (const auto& [key, record] : parts.sessions) {
        RegistryEntry& e = reg.emplace_back();
        e.id = key;
        e.repo = record.repo;
        e.issue = record.issue;
        e.label = record.issue;
        // The first colon splits the key: "a:b:c" has parent "a", while the id stays the whole
        // key.
        if (const auto colon = key.find(':'); colon != std::string::npos) {
            e.parent = key.substr(0, colon);
            e.kind = RegistryKind::fan_subagent;
        } else {
            e.kind = RegistryKind::session;
        }
        e.status = status_of(record.state);
    }
    for (const auto& task : parts.summaries) {
        RegistryEntry& e = reg.emplace_back();
        // The prefix keeps the summary of session "a" apart from the entry "a" itself.
        e.id = "summary:" + task.key;
        // A summary may outlast its session; repo and issue then stay empty, and label and parent
        // still carry the key.
        if (auto it = parts.sessions.find(task.key); it != parts.sessions.end()) {
            e.repo = it->second.repo;
            e.issue = it->second.issue;
        }
        e.label = "сводка " + task.key;
        e.parent = task.key;
        e.kind = RegistryKind::summary;
        e.status = task.finished ? RegistryStatus::done : RegistryStatus::running;
    }
    for (const auto& [key, record] : parts.sessions) {
        for (const auto& shell : record.bg_shells) {
            RegistryEntry& e = reg.emplace_back();
            e.id = "bg_shell:" + shell.tool_use_id;
            e.repo = record.repo;
            e.issue = record.issue;
            e.label = shell.command;
            e.parent = key;
            e.kind = RegistryKind::bg_shell;
            // A shell is shown as running for as long as its record lists it.
            e.status = RegistryStatus::running;
            e.started_at = shell.started_at;
        }
    }
    sort_by_bytes(reg, [](const RegistryEntry& e) -> const std::string& { return e.id; });

    snap.counts = count(reg);
    snap.aux = snap.counts.service;
    return snap;
}

uint64_t live_count(const SessionMap& sessions) {
    return static_cast<uint64_t>(std::count_if(sessions.begin(), sessions.end(),
                                               [](const auto& kv) { return kv.second.is_live(); }));
}

std::optional<std::string> slot_wait_note(const SessionMap& sessions, uint64_t max_live) {
    // Without this a limit of 0 would pass the check below and give a note even with no live
    // session.
    if (max_live == 0) return std::nullopt;
    // The views point at the map's keys, which stay put while the note is formatted.
    std::vector<std::string_view> live;
    for (const auto& [key, record] : sessions) {
        if (record.is_live()) live.push_back(key);
    }
    // With a limit of 5, four live sessions give no note; five or more do.
    if (live.size() < max_live) return std::nullopt;
    return fmt::format("ждёт слот: живых сессий {} из {} ({}) — остановите одну", live.size(),
                       max_live, fmt::join(live, ", "));
}

}  // namespace kivo_core::orchestrator
