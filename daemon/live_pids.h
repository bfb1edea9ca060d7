#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/store/db_handle.h"

namespace kivo_daemon {

// Records agent process `pid` (started `start_time` ms after boot `boot_id`, as the process
// table reports both) under session `key` in `daemon_pids`, replacing the key's earlier row,
// so the next daemon can reap it after a crash. A failure is one WARN: the caller is never
// told.
void record_live_pid(const kivo_core::store::DbHandle& db, std::string_view key, uint32_t pid,
                     uint64_t start_time, std::optional<std::string_view> boot_id);

}  // namespace kivo_daemon
