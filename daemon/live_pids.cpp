/*
 * Writes one `daemon_pids` row per key as an upsert under the daemon database lock, and turns a
 * failure at any step into a single warning.
 */
#include "daemon/live_pids.h"

#include <cstdint>
#include <expected>
#include <limits>

#include <fmt/format.h>

#include "core/store/sqlite.h"
#include "core/util/log.h"

namespace kivo_daemon {

namespace log = kivo_core::log;
namespace store = kivo_core::store;

namespace {

std::expected<void, store::Error> upsert(const store::DbHandle& db, std::string_view key,
                                         uint32_t pid, uint64_t start_time,
                                         std::optional<std::string_view> boot_id) {
    // SQLite integers are signed 64-bit, so a larger value would wrap in the cast below: 2^63
    // would be stored as -2^63. It is refused before the lock is taken.
    if (start_time > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::unexpected(store::Error::to_sql(
            fmt::format("start_time {} is outside the signed 64-bit range", start_time)));
    }
    // Held until return; `stmt` is declared later, so it is destroyed before the lock is released.
    auto guard = db.lock(store::kDaemonDbLock);
    auto stmt = store::prepare_bound(
        guard.conn(),
        "INSERT INTO daemon_pids (key, pid, start_time, boot_id) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(key) DO UPDATE SET pid = excluded.pid, start_time = excluded.start_time, "
        "boot_id = excluded.boot_id",
        key, static_cast<int64_t>(pid), static_cast<int64_t>(start_time));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // The call above binds only ?1 to ?3. Without a boot id, ?4 becomes NULL, which on conflict
    // also replaces the boot id stored earlier.
    if (auto bound = boot_id ? stmt->bind(4, *boot_id) : stmt->bind_null(4); !bound)
        return std::unexpected(std::move(bound.error()));
    if (auto changed = stmt->execute(); !changed) return std::unexpected(std::move(changed.error()));
    return {};
}

}  // namespace

void record_live_pid(const store::DbHandle& db, std::string_view key, uint32_t pid,
                     uint64_t start_time, std::optional<std::string_view> boot_id) {
    if (auto r = upsert(db, key, pid, start_time, boot_id); !r) {
        log::warn("kivo_daemon", "record live pid для boot-reap провалился",
                  {{"key", key}, {"pid", pid}, {"e", r.error().text()}});
    }
}

}  // namespace kivo_daemon
