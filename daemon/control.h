#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/orchestrator/snapshot.h"
#include "daemon/store/daemon_tables.h"

// The daemon's shared state, handed to every HTTP handler, the boot task and the goal
// machinery. Every member is a shared handle, so a copy is cheap and shares everything.
namespace kivo_daemon {

class DaemonControl {
  public:
    // `snapshots` reads the orchestrator's snapshot watch; `tables` is the daemon's store
    // (the database handle and the in-memory disarm flag).
    DaemonControl(kivo_core::orchestrator::SnapshotReceiver snapshots,
                  std::shared_ptr<store::DaemonTables> tables);

    // False while disarmed in memory, when the stored 'armed' setting is "0", or when it cannot
    // be read; true otherwise. Never fails.
    bool is_armed() const { return tables_->is_armed(); }

    // The daemon's store: armed flag, settings, work items, goal runs.
    store::DaemonTables& tables() const { return *tables_; }

    // The latest published snapshot (never null: an empty one before the first publication).
    // Only the pointer is copied under the watch's lock.
    kivo_core::orchestrator::SnapshotPtr snapshot() const;

  private:
    kivo_core::orchestrator::SnapshotReceiver snapshots_;
    std::shared_ptr<store::DaemonTables> tables_;
};

}  // namespace kivo_daemon
