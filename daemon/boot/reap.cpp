#include "daemon/boot/reap.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/platform/process_table.h"
#include "core/store/sqlite.h"
#include "core/util/log.h"
#include "core/util/subprocess.h"
#include "daemon/boot/live_pids.h"

namespace kivo_daemon {

namespace log = kivo_core::log;
namespace platform = kivo_core::platform;
namespace proctree = kivo_core::proctree;
namespace store = kivo_core::store;

namespace {

constexpr std::string_view kTarget = "kivo_daemon";

bool send_sigstop(uint32_t pid) {
    // kill(2) reads 0 as "my group" and negative values as groups or "every process".
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), SIGSTOP) == 0;
}

const platform::ProcessInfo* find(const platform::ProcessSnapshot& snapshot, uint32_t pid) {
    for (const auto& p : snapshot) {
        if (p.pid == pid) return &p;
    }
    return nullptr;
}

std::expected<std::vector<DaemonPidRow>, store::Error> read_rows(const store::DbHandle& db) {
    auto guard = db.lock(store::kDaemonDbLock);
    return store::query_rows<DaemonPidRow>(
        guard.conn(), "SELECT key, pid, start_time, boot_id FROM daemon_pids",
        [](const store::Statement& row) -> std::expected<DaemonPidRow, store::Error> {
            auto key = row.column_text(0);
            if (!key) return std::unexpected(std::move(key.error()));
            auto pid = row.column_int64(1);
            if (!pid) return std::unexpected(std::move(pid.error()));
            auto start = row.column_int64(2);
            if (!start) return std::unexpected(std::move(start.error()));
            auto boot = row.column_optional_text(3);
            if (!boot) return std::unexpected(std::move(boot.error()));
            return DaemonPidRow{std::move(*key), *pid, *start, std::move(*boot)};
        });
}

// Deletes exactly the row that was read: a session started meanwhile may record a row under a
// reused key that must survive until the next start.
std::expected<void, store::Error> delete_row(const store::DbHandle& db, const DaemonPidRow& row) {
    auto guard = db.lock(store::kDaemonDbLock);
    auto deleted = store::execute(
        guard.conn(), "DELETE FROM daemon_pids WHERE key = ?1 AND pid = ?2 AND start_time = ?3",
        std::string_view(row.key), row.pid, row.start_time);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
}

}  // namespace

const ReapOps& system_reap_ops() {
    static const ReapOps ops{
        .process = proctree::system_ops(),
        .pause = send_sigstop,
        .boot_id = platform::machine_boot_id,
        .env_value = proctree::system_marker_ops().env_value,
    };
    return ops;
}

ReapSelf ReapSelf::current() {
    const auto pid = static_cast<uint32_t>(::getpid());
    return {.instance = kivo_core::util::child_instance(),
            .start_time = platform::process_start_time(pid),
            .pid = pid};
}

std::expected<size_t, proctree::KillRefused> reap_instance(const DaemonPidRow& row,
                                                            std::string_view instance,
                                                            const ReapSelf& self,
                                                            const ReapOps& ops) {
    const auto nothing_killed = [&row] {
        return std::unexpected(proctree::KillRefused{proctree::KillRefused::NothingKilled{row.pid}});
    };
    // A marker read in another boot's start-time scale would prove nothing.
    const std::optional<std::string> boot = ops.boot_id();
    if (!boot || row.boot_id != boot || row.start_time < 0) return nothing_killed();
    if (instance.empty() || instance == self.instance) return nothing_killed();
    const auto started = static_cast<uint64_t>(row.start_time);
    // A predecessor still running owns its children (two daemons on one data directory are
    // refused at the pid file, but nothing of a live daemon is ever taken from it).
    if (row.pid > 0 && row.pid <= INT32_MAX) {
        const platform::ProcessSnapshot snapshot = ops.process.snapshot();
        const platform::ProcessInfo* daemon = find(snapshot, static_cast<uint32_t>(row.pid));
        if (daemon != nullptr && daemon->live() && daemon->start_time == started) {
            return nothing_killed();
        }
    }
    const size_t killed =
        proctree::kill_marked({.name = std::string(kivo_core::util::kInstanceMarkerVar),
                               .value = std::string(instance),
                               .not_before = started,
                               .not_after = self.start_time,
                               .sparing = proctree::sparing_of(self.pid)},
                              {.process = ops.process, .env_value = ops.env_value});
    if (killed == 0) return nothing_killed();
    return killed;
}

std::expected<size_t, proctree::KillRefused> reap_tree(const DaemonPidRow& row,
                                                       const ReapSelf& self, const ReapOps& ops) {
    const auto nothing_killed = [&row] {
        return std::unexpected(proctree::KillRefused{proctree::KillRefused::NothingKilled{row.pid}});
    };
    // Never handed to kill(2): 0 and negative values name process groups or every process.
    if (row.pid <= 0 || row.pid > INT32_MAX) return nothing_killed();
    const auto pid = static_cast<uint32_t>(row.pid);

    platform::ProcessSnapshot snapshot = ops.process.snapshot();
    const platform::ProcessInfo* root = find(snapshot, pid);
    if (root == nullptr || !root->live()) return nothing_killed();
    // Start times count from the boot: a row of an earlier boot names a process that is gone.
    const std::optional<std::string> boot = ops.boot_id();
    if (!boot || row.boot_id != boot) return nothing_killed();
    if (row.start_time < 0 || root->start_time != static_cast<uint64_t>(row.start_time)) {
        return std::unexpected(proctree::KillRefused{proctree::KillRefused::PidReused{
            .pid = pid,
            .persisted = static_cast<uint64_t>(row.start_time),
            .start_time = root->start_time}});
    }
    if (proctree::sparing_for(snapshot, self.pid).spared.contains(pid)) return nothing_killed();

    // A stopped root cannot fork a child that the kill list would miss.
    ops.pause(pid);
    snapshot = ops.process.snapshot();
    root = find(snapshot, pid);
    if (root == nullptr || !root->live() ||
        root->start_time != static_cast<uint64_t>(row.start_time)) {
        return nothing_killed();
    }
    const proctree::Sparing sparing = proctree::sparing_for(snapshot, self.pid);
    std::vector<uint32_t> targets =
        proctree::collect_descendants(proctree::children_by_parent(snapshot), pid, sparing.fenced);
    targets.push_back(pid);
    size_t killed = 0;
    for (uint32_t target : targets) {
        if (sparing.spared.contains(target)) continue;
        if (find(snapshot, target) != nullptr && ops.process.kill(target)) ++killed;
    }
    if (killed == 0) return nothing_killed();
    return killed;
}

void boot_reap(const store::DbHandle& db, const ReapOps& ops, const ReapSelf& self) {
    auto rows = read_rows(db);
    if (!rows) {
        log::error(kTarget, "boot-reap: чтение daemon_pids провалилось — пропуск reap",
                   {{"e", rows.error().text()}});
        return;
    }
    // This start's own row must outlive the reap: it is what the next start reaps by. So must
    // the row of an agent this start began itself (the server is up while the reap runs): a
    // process of this boot that started after this daemon is no predecessor's leftover. An
    // unread start of its own (0) proves nothing and spares nothing.
    const std::optional<std::string> boot = ops.boot_id();
    std::erase_if(*rows, [&](const DaemonPidRow& row) {
        const std::optional<std::string_view> instance = instance_of_key(row.key);
        if (instance) return *instance == self.instance;
        return boot && row.boot_id == boot && self.start_time > 0 && row.start_time >= 0 &&
               static_cast<uint64_t>(row.start_time) > self.start_time;
    });
    size_t reaped = 0;
    for (const auto& row : *rows) {
        const std::optional<std::string_view> instance = instance_of_key(row.key);
        auto killed =
            instance ? reap_instance(row, *instance, self, ops) : reap_tree(row, self, ops);
        // Gone at once: a start that does not get past its boot must not leave the next one
        // the same rows to reap.
        if (auto deleted = delete_row(db, row); !deleted) {
            log::error(kTarget, "boot-reap: очистка daemon_pids после reap провалилась",
                       {{"e", deleted.error().text()}});
        }
        if (!killed) {
            log::debug(kTarget, "boot-reap: pid не реапнут (мёртв/переиспользован)",
                       {{"key", row.key}, {"pid", row.pid}, {"e", killed.error().text()}});
            continue;
        }
        log::warn(kTarget, "boot-reap: убито осиротевшее claude-дерево прошлого демона",
                  {{"key", row.key}, {"pid", row.pid}, {"killed", *killed}});
        reaped += *killed;
    }
    if (reaped > 0) {
        log::warn(kTarget, "boot-reap: убиты осиротевшие деревья ДО resume", {{"reaped", reaped}});
    }
}

}  // namespace kivo_daemon
