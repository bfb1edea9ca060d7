#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The machine's process table, read from /proc.
//
// Start times are milliseconds since the machine's boot (the kernel's start offset in clock
// ticks, so the resolution is one tick, 10 ms). They never move with the wall clock, so every
// reader, in this daemon or the next one, sees the same value for the same process. Such a
// value repeats after a reboot: a pid stamp kept across daemon processes is only meaningful
// together with the boot id of the boot it was taken in.
namespace kivo_core::platform {

enum class RunStatus { Running, Sleeping, DiskSleep, Stopped, Idle, Zombie, Dead, Other };

// One process as the table shows it at the moment of reading.
struct ProcessInfo {
    uint32_t pid = 0;
    std::optional<uint32_t> parent_pid;  // none for the roots of the table (pid 1, kthreadd)
    RunStatus status = RunStatus::Other;
    uint64_t start_time = 0;             // milliseconds since boot, see above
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

    // Whether a snapshot reads each process's command line too (a second file per process).
    enum class Args : bool { skip, read };

    // Every process of the machine, read afresh; processes that vanish while being read are
    // left out. Empty when the table itself cannot be read (logged). Without the command
    // lines, `args` stays empty and the whole takes about half the time.
    ProcessSnapshot snapshot(Args args = Args::read) const;
    // One process, or nothing when it does not exist (or vanished while being read).
    std::optional<ProcessInfo> read(uint32_t pid) const;
    // Start time of a live process; 0 when it does not exist, is a zombie or dead, or cannot
    // be read.
    uint64_t start_time(uint32_t pid) const;
    // The value of environment variable `name` in the environment process `pid` started with;
    // none when it has none, or the environment cannot be read (gone, or another user's).
    std::optional<std::string> environ_value(uint32_t pid, std::string_view name) const;
    // The pipes process `pid` holds open through any of its descriptors, as the inode numbers
    // its descriptor links name ("pipe:[N]"), each once; empty when it holds none or its
    // descriptor table cannot be read (gone, a zombie, or another user's).
    std::vector<uint64_t> open_pipes(uint32_t pid) const;
    // The id of the running boot (sys/kernel/random/boot_id, trimmed); none when unreadable or
    // blank. It differs between any two boots.
    std::optional<std::string> boot_id() const;

private:
    std::optional<ProcessInfo> read_entry(uint32_t pid, bool with_args) const;

    std::filesystem::path root_;
};

// The inode number of the pipe that `fd` is an end of: the number ProcessTable::open_pipes
// reports for every process holding either end. None when `fd` is no pipe.
std::optional<uint64_t> pipe_inode(int fd);
// Start time of a live process in the machine's table; 0 when unreadable, zombie or dead.
uint64_t process_start_time(uint32_t pid);
// The machine's boot id (read once per process: it cannot change while the process lives).
std::optional<std::string> machine_boot_id();

}  // namespace kivo_core::platform
