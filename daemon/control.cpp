#include "daemon/control.h"

#include <utility>
#include <vector>

#include "core/store/sqlite.h"

namespace kivo_daemon {

namespace orch = kivo_core::orchestrator;

DaemonControl::DaemonControl(orch::SnapshotReceiver snapshots, kivo_core::store::DbHandle db,
                             std::shared_ptr<std::atomic<bool>> disarm, EventBroadcast events,
                             std::optional<kivo_core::store::RunStore> runs)
    : snapshots_(std::move(snapshots)),
      db_(std::move(db)),
      disarm_(disarm ? std::move(disarm) : std::make_shared<std::atomic<bool>>(false)),
      events_(std::move(events)),
      runs_(std::move(runs)) {}

bool DaemonControl::is_armed() const {
    if (disarm_->load()) return false;
    return meta_get("armed") != "0";
}

std::optional<std::string> DaemonControl::meta_get(std::string_view key) const {
    auto db = db_.lock(kivo_core::store::kDaemonDbLock);
    auto rows = kivo_core::store::query_rows<std::string>(
        db.conn(), "SELECT value FROM daemon_meta WHERE key = ?1",
        [](const kivo_core::store::Statement& row) { return row.column_text(0); }, key);
    if (!rows || rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

EventSubscription DaemonControl::subscribe_events() const {
    // Subscribing changes the broadcast, not this object: go through a handle of its own.
    EventBroadcast events = events_;
    return events.subscribe();
}

orch::SnapshotPtr DaemonControl::snapshot() const {
    // A receiver remembers what it has seen: read through a copy so that concurrent handlers
    // sharing this object never write to it.
    auto reader = snapshots_;
    orch::SnapshotPtr latest = reader.get();
    if (latest) return latest;
    static const orch::SnapshotPtr empty = std::make_shared<const orch::OrchestratorSnapshot>();
    return empty;
}

}  // namespace kivo_daemon
