#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/db_handle.h"
#include "core/util/wait.h"

namespace kivo_daemon {

// Records agent process `pid` (started `start_time` ms after boot `boot_id`, as the process
// table reports both) under session `key` in `daemon_pids`, replacing the key's earlier row,
// so the next daemon can reap it after a crash. A failure is one WARN: the caller is never
// told.
void record_live_pid(const kivo_core::store::DbHandle& db, std::string_view key, uint32_t pid,
                     uint64_t start_time, std::optional<std::string_view> boot_id);

// The daemon_pids key of a daemon start whose children carry the instance marker `instance`.
std::string instance_key(std::string_view instance);
// The instance marker an instance key names; none for the key of an agent session.
std::optional<std::string_view> instance_of_key(std::string_view key);

// Records this daemon's start (its pid, start time and boot) under the instance key of
// `instance`, the marker every child it starts carries, so that the next start can find what
// they left behind after a crash. A failure is one WARN, as for an agent.
void record_daemon_instance(const kivo_core::store::DbHandle& db, std::string_view instance);

// The last step of a shutdown: every child this process still has is killed with its group,
// then whatever carries this start's instance marker (what left its group), never this
// process, its ancestors or another daemon; waits for the children's owners to reap them until
// `deadline`.
void kill_instance_children(kivo_core::util::Deadline deadline);

}  // namespace kivo_daemon
