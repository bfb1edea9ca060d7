#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The machine's process table, read from /proc.
//
// Start times are absolute: milliseconds since the Unix epoch (the kernel's boot time plus
// the process's start offset in clock ticks, so the resolution is one tick, 10 ms). Unlike
// the raw tick count, such a value cannot repeat after a reboot, which is what lets a pid
// recorded by an earlier daemon be told apart from an unrelated process holding it now.
// The boot time is read once per daemon process, so every reader in it sees the same value
// for the same process for as long as that process lives.
namespace kivo_core::platform {

enum class RunStatus { Running, Sleeping, DiskSleep, Stopped, Idle, Zombie, Dead, Other };

// One process as the table shows it at the moment of reading.
struct ProcessInfo {
    uint32_t pid = 0;
    std::optional<uint32_t> parent_pid;  // none for the roots of the table (pid 1, kthreadd)
    RunStatus status = RunStatus::Other;
    uint64_t start_time = 0;             // Unix milliseconds, see above
    std::vector<std::string> args;       // command line, bytes that are not UTF-8 replaced
    uint32_t pgid = 0;

    // Neither zombie nor dead; a process in uninterruptible wait is alive.
    bool live() const { return status != RunStatus::Zombie && status != RunStatus::Dead; }
};

using ProcessSnapshot = std::vector<ProcessInfo>;

// A pid together with the start time of the process that held it: names one process even
// after the pid has been reused.
struct PidStamp {
    uint32_t pid = 0;
    uint64_t start_time = 0;
    bool operator==(const PidStamp&) const = default;
};

// Reader of a proc file system; the real one at /proc unless a test points it elsewhere.
class ProcessTable {
public:
    explicit ProcessTable(std::filesystem::path root = "/proc");

    // Every process of the machine, read afresh; processes that vanish while being read are
    // left out. Empty when the table itself cannot be read (logged).
    ProcessSnapshot snapshot() const;
    // One process, or nothing when it does not exist (or vanished while being read).
    std::optional<ProcessInfo> read(uint32_t pid) const;
    // Start time of a live process; 0 when it does not exist, is a zombie or dead, or cannot
    // be read.
    uint64_t start_time(uint32_t pid) const;

private:
    std::optional<ProcessInfo> read_entry(uint32_t pid, uint64_t boot_ms, bool with_args) const;
    std::optional<uint64_t> boot_time_ms() const;

    std::filesystem::path root_;
};

// Start time of a live process in the machine's table; 0 when unreadable, zombie or dead.
uint64_t process_start_time(uint32_t pid);

}  // namespace kivo_core::platform
