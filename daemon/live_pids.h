#pragma once

#include <cstdint>
#include <string_view>

#include "core/store/db_handle.h"

namespace kivo_daemon {

// Records agent process `pid` (started at `start_time`, epoch ms) under session `key` in
// `daemon_pids`, replacing the key's earlier row, so the next daemon can reap it after a crash.
// A failure is one WARN: the caller is never told.
void record_live_pid(const kivo_core::store::DbHandle& db, std::string_view key, uint32_t pid,
                     uint64_t start_time);

}  // namespace kivo_daemon
