#pragma once

#include <atomic>
#include <memory>

#include "core/orchestrator/snapshot.h"

// The daemon's shared state, handed to every HTTP handler, the boot task and the goal
// machinery. Every member is a shared handle, so a copy is cheap and shares everything.
namespace kivo_daemon {

class DaemonControl {
  public:
    // `snapshots` reads the orchestrator's snapshot watch; `disarm` is the in-memory disarm
    // flag that the kill switches set before they persist the disarmed state.
    DaemonControl(kivo_core::orchestrator::SnapshotReceiver snapshots,
                  std::shared_ptr<std::atomic<bool>> disarm);

    // False while the in-memory disarm flag is set. Never fails.
    bool is_armed() const;

    // The latest published snapshot (never null: an empty one before the first publication).
    // Only the pointer is copied under the watch's lock.
    kivo_core::orchestrator::SnapshotPtr snapshot() const;

    // The shared in-memory disarm flag.
    const std::shared_ptr<std::atomic<bool>>& disarm_flag() const { return disarm_; }

  private:
    kivo_core::orchestrator::SnapshotReceiver snapshots_;
    std::shared_ptr<std::atomic<bool>> disarm_;
};

}  // namespace kivo_daemon
