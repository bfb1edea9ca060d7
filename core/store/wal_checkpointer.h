#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <thread>

#include "core/store/db_handle.h"
#include "core/store/sqlite.h"

// Checkpoints of the write-ahead log off the writer's thread. SQLite would otherwise run one
// inside whichever commit pushes the log past its limit, with that writer (and everyone
// queued on the connection's mutex) waiting for the database file's syncs.
namespace kivo_core::store {

// What the background connection has done so far.
struct CheckpointStats {
    uint64_t passes = 0;      // PASSIVE checkpoints run
    uint64_t failures = 0;    // of them, those SQLite refused
    int peak_frames = 0;      // the largest log a commit reported
};

class WalCheckpointer {
  public:
    // Frames in the log past which a checkpoint runs: SQLite's own default limit.
    static constexpr int kDefaultThreshold = 1000;

    // Turns the automatic checkpoints of `writer` off and starts a thread that, with a
    // connection of its own to `path`, runs a PASSIVE checkpoint whenever a commit leaves
    // more than `threshold` frames in the log.
    static std::expected<std::unique_ptr<WalCheckpointer>, Error> start(
        std::string_view path, DbHandle writer, int threshold = kDefaultThreshold);
    // Stops the thread and gives the writer SQLite's automatic checkpoints back.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    CheckpointStats stats() const;

    struct Shared;

  private:
    WalCheckpointer(DbHandle writer, std::shared_ptr<Shared> shared);

    DbHandle writer_;
    std::shared_ptr<Shared> shared_;
    std::jthread thread_;
};

}  // namespace kivo_core::store
