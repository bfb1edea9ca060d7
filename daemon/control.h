#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/orchestrator/snapshot.h"
#include "core/store/db_handle.h"
#include "core/store/run_store.h"
#include "core/util/broadcast.h"
#include "daemon/dto/sse.h"

// The daemon's shared state, handed to every HTTP handler, the boot task and the goal
// machinery. Every member is a shared handle, so a copy is cheap and shares everything.
namespace kivo_daemon {

// The event stream behind GET /events: the daemon event task is its only sender.
using EventBroadcast = kivo_core::util::Broadcast<dto::SseFrame>;
using EventSubscription = kivo_core::util::Subscription<dto::SseFrame>;
// Items a subscriber may hold unread before it counts as lagging.
inline constexpr std::size_t kEventStreamCapacity = 1024;

class DaemonControl {
  public:
    // `snapshots` reads the orchestrator's snapshot watch; `db` is the process's database;
    // `disarm` is the in-memory disarm flag that the kill switches set before they persist the
    // disarmed state; `events` is the event stream (the event task holds the same broadcast);
    // `runs` is the run store on `db` (none only where no handler reads stored events).
    DaemonControl(kivo_core::orchestrator::SnapshotReceiver snapshots,
                  kivo_core::store::DbHandle db, std::shared_ptr<std::atomic<bool>> disarm,
                  EventBroadcast events = EventBroadcast(kEventStreamCapacity),
                  std::optional<kivo_core::store::RunStore> runs = std::nullopt);

    // False while the in-memory disarm flag is set, otherwise false only when the stored
    // 'armed' setting is "0" (no row or a store error count as armed). Never fails.
    bool is_armed() const;

    // The value of the `daemon_meta` row `key`; none when there is no row or on any store error.
    std::optional<std::string> meta_get(std::string_view key) const;

    // The latest published snapshot (never null: an empty one before the first publication).
    // Only the pointer is copied under the watch's lock.
    kivo_core::orchestrator::SnapshotPtr snapshot() const;

    // The shared in-memory disarm flag.
    const std::shared_ptr<std::atomic<bool>>& disarm_flag() const { return disarm_; }

    // A new subscriber of the event stream, receiving what is broadcast from now on.
    EventSubscription subscribe_events() const;

    // The run store; none when this control was built without one.
    const std::optional<kivo_core::store::RunStore>& run_store() const { return runs_; }

  private:
    kivo_core::orchestrator::SnapshotReceiver snapshots_;
    kivo_core::store::DbHandle db_;
    std::shared_ptr<std::atomic<bool>> disarm_;
    EventBroadcast events_;
    std::optional<kivo_core::store::RunStore> runs_;
};

}  // namespace kivo_daemon
