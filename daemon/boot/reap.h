#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/proctree.h"
#include "core/store/db_handle.h"

// The first thing a starting daemon does: kill the agent process trees its predecessor
// recorded in daemon_pids and left behind (a crash, a SIGKILL), where the recorded pid still
// names the same process, and every process that still carries the instance marker of a
// predecessor's start (whatever its parent, its group or its session), and clear the rows it
// read.
namespace kivo_daemon {

// One daemon_pids row as stored.
struct DaemonPidRow {
    std::string key;
    int64_t pid = 0;
    int64_t start_time = 0;              // ms after the boot `boot_id`
    std::optional<std::string> boot_id;  // none in rows of older daemons
    bool operator==(const DaemonPidRow&) const = default;
};

// The operating system as the reap sees it; tests substitute every part.
struct ReapOps {
    // The process table (snapshot) and SIGKILL.
    kivo_core::proctree::ProcessOps process;
    // SIGSTOP; true when the signal was sent.
    std::function<bool(uint32_t pid)> pause;
    // The running boot's id; none when it cannot be read.
    std::function<std::optional<std::string>()> boot_id;
    // The value of one environment variable of a process; none when absent or unreadable.
    std::function<std::optional<std::string>(uint32_t pid, std::string_view name)> env_value;
};

// The starting daemon itself: its own instance row is never reaped, a process started after it
// cannot be a predecessor's, and neither it, its ancestors nor another daemon is ever signalled
// (started from a predecessor's tree, it carries that start's marker itself).
struct ReapSelf {
    std::string instance;     // the instance marker its children carry
    uint64_t start_time = 0;  // its own start, as the process table reports it
    uint32_t pid = 0;

    // This process.
    static ReapSelf current();
};

// The machine's process table and signals.
const ReapOps& system_reap_ops();

// Kills the tree of one recorded agent: each descendant in depth-first discovery order, then
// the agent itself, after stopping it so that it cannot fork meanwhile; what `self` spares
// (proctree::sparing_for) is left out. The number of kills delivered, or the refusal:
// NothingKilled when the pid is out of range, absent, a zombie, of another boot, spared or
// nothing could be signalled; PidReused when another process holds it now.
std::expected<size_t, kivo_core::proctree::KillRefused> reap_tree(const DaemonPidRow& row,
                                                                  const ReapSelf& self,
                                                                  const ReapOps& ops);

// Kills what the start of a previous daemon recorded in `row` (an instance row, see
// live_pids.h) left running: each live process whose instance marker is `instance`, started
// after that daemon and before `self`, with its descendants of that span. Refused with
// NothingKilled when the row is of another boot, the recorded daemon still lives, or nothing
// was found.
std::expected<size_t, kivo_core::proctree::KillRefused> reap_instance(const DaemonPidRow& row,
                                                                       std::string_view instance,
                                                                       const ReapSelf& self,
                                                                       const ReapOps& ops);

// Reads every daemon_pids row but `self`'s instance row and the rows of agents `self` started
// itself (of this boot, started after it), reaps each tree or instance and
// deletes each row it read once its reap has run, whatever that found (only those: a row
// recorded meanwhile stays for the next start).
// Logs what it did; never fails.
void boot_reap(const kivo_core::store::DbHandle& db, const ReapOps& ops = system_reap_ops(),
               const ReapSelf& self = ReapSelf::current());

}  // namespace kivo_daemon
