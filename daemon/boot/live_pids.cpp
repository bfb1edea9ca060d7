/*
 * Keeps the daemon_pids rows by which a later start finds processes left running, and kills this
 * process's own leftovers at shutdown. Agent sessions and the daemon's own start share one table
 * and one write path, and only a key prefix tells them apart. A failed write travels up as an
 * error value and ends as a logged warning.
 */
#include "daemon/boot/live_pids.h"

#include <cstdint>
#include <expected>
#include <limits>

#include <fmt/format.h>
#include <unistd.h>

#include "core/platform/process_table.h"
#include "core/platform/proctree.h"
#include "core/store/sqlite.h"
#include "core/util/log.h"
#include "core/util/subprocess.h"

namespace kivo_daemon {

namespace log = kivo_core::log;
namespace store = kivo_core::store;

namespace {

std::expected<void, store::Error> upsert(const store::DbHandle& db, std::string_view key,
                                         uint32_t pid, uint64_t start_time,
                                         std::optional<std::string_view> boot_id) {
    // SQLite integers are signed 64-bit: 2^63 would turn negative in the cast below, so it is
    // refused before the database is touched.
    if (start_time > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::unexpected(store::Error::to_sql(
            fmt::format("start_time {} is outside the signed 64-bit range", start_time)));
    }
    // Declared before the statement, so the statement is destroyed first, while the lock is still
    // held.
    auto guard = db.lock(store::kDaemonDbLock);
    auto stmt = store::prepare_bound(
        guard.conn(),
        "INSERT INTO daemon_pids (key, pid, start_time, boot_id) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(key) DO UPDATE SET pid = excluded.pid, start_time = excluded.start_time, "
        "boot_id = excluded.boot_id",
        key, static_cast<int64_t>(pid), static_cast<int64_t>(start_time));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // Bound apart from the other three because an absent boot id is stored as NULL, which the reap
    // never matches to the running boot.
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

namespace {
// Not a session key: those are "<repo>:<issue>" or an operator's key, never with this head.
constexpr std::string_view kInstancePrefix = "daemon-instance:";
}  // namespace

std::string instance_key(std::string_view instance) {
    return fmt::format("{}{}", kInstancePrefix, instance);
}

std::optional<std::string_view> instance_of_key(std::string_view key) {
    // "daemon-instance:old" gives "old" and "s1" gives none; the bare prefix gives an empty
    // marker, not none. The result points into `key`, which must outlive it.
    if (!key.starts_with(kInstancePrefix)) return std::nullopt;
    return key.substr(kInstancePrefix.size());
}

void record_daemon_instance(const store::DbHandle& db, std::string_view instance) {
    const auto self = static_cast<uint32_t>(::getpid());
    const std::optional<std::string> boot = kivo_core::platform::machine_boot_id();
    // The optional view borrows from `boot`, which stays alive until the call returns.
    record_live_pid(db, instance_key(instance), self, kivo_core::platform::process_start_time(self),
                    boot ? std::optional<std::string_view>(*boot) : std::nullopt);
}

void kill_instance_children(kivo_core::util::Deadline deadline) {
    namespace util = kivo_core::util;
    // Children still left at the deadline are only logged; the marker sweep below runs either way.
    if (const size_t left = util::kill_all_children(deadline); left > 0) {
        log::warn("kivo_daemon", "дочерние процессы не дождались reap до конца shutdown",
                  {{"left", left}});
    }
    namespace proctree = kivo_core::proctree;
    const auto self = static_cast<uint32_t>(::getpid());
    // The lower bound of the sweep: a process older than this one cannot be its child.
    const uint64_t started = kivo_core::platform::process_start_time(self);
    // A daemon started from one of ours carries our marker: it, and this process, are spared,
    // which takes the command lines.
    proctree::kill_marked({.name = std::string(util::kInstanceMarkerVar),
                           .value = util::child_instance(),
                           .not_before = started,
                           .sparing = proctree::sparing_of(self)},
                          proctree::system_marker_ops_with_args());
}

}  // namespace kivo_daemon
