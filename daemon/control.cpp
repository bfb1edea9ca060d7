#include "daemon/control.h"

#include <utility>

namespace kivo_daemon {

namespace orch = kivo_core::orchestrator;

DaemonControl::DaemonControl(orch::SnapshotReceiver snapshots,
                             std::shared_ptr<store::DaemonTables> tables)
    : snapshots_(std::move(snapshots)), tables_(std::move(tables)) {}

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
