#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/platform/process_table.h"

// Killing process trees by walking a fresh snapshot of the process table: the descendants
// of an agent die with it, and one background shell of a session can be killed without
// ever signalling a process that cannot be traced back to the session's agent.
namespace kivo_core::proctree {

// pid -> parent pid of every live process that has a parent.
using ParentMap = std::unordered_map<uint32_t, uint32_t>;

// Why a guarded kill signalled nothing.
struct KillRefused {
    struct NotDescendant {
        uint32_t pid = 0;
        uint32_t root = 0;
        bool operator==(const NotDescendant&) const = default;
    };
    struct NothingKilled {
        // As recorded: a stored pid may lie outside the range of process ids.
        int64_t pid = 0;
        bool operator==(const NothingKilled&) const = default;
    };
    struct PidReused {
        uint32_t pid = 0;
        uint64_t persisted = 0;
        uint64_t start_time = 0;
        bool operator==(const PidReused&) const = default;
    };

    std::variant<NotDescendant, NothingKilled, PidReused> reason;

    // The operator-facing text of the refusal.
    std::string text() const;
    bool operator==(const KillRefused&) const = default;
};

// The result of killing one background shell.
struct KillSubtreeOutcome {
    struct NoProcess {
        bool operator==(const NoProcess&) const = default;
    };
    struct Killed {
        size_t count = 0;  // at least one
        bool operator==(const Killed&) const = default;
    };
    struct Refused {
        KillRefused refusal;
        bool operator==(const Refused&) const = default;
    };

    std::variant<NoProcess, Killed, Refused> value;
    bool operator==(const KillSubtreeOutcome&) const = default;
};

// One background shell of a session, as the session record lists it.
struct BackgroundShell {
    std::string tool_use_id;
    std::string command;
};

// What became of a tree kill: every descendant found, in kill order, and how many
// SIGKILLs succeeded.
struct TreeKill {
    std::vector<platform::PidStamp> found;
    size_t killed = 0;
};

// The operating system as these operations see it; tests substitute both halves.
struct ProcessOps {
    std::function<platform::ProcessSnapshot()> snapshot;
    std::function<bool(uint32_t pid)> kill;  // SIGKILL; true when the signal was sent
};

// The machine's process table and the real SIGKILL (which never targets pid 0 or values that
// kill(2) would read as a group or "every process").
const ProcessOps& system_ops();
// The same without the command lines, for what follows parent links only.
const ProcessOps& system_link_ops();

// What a kill by environment marker sees of the machine; tests substitute every part.
struct MarkerOps {
    ProcessOps process;
    // The value of one environment variable of a process; none when absent or unreadable.
    std::function<std::optional<std::string>(uint32_t pid, std::string_view name)> env_value;
    // The pipes a process holds open (ProcessTable::open_pipes); only a match that asks which
    // processes hold its pipes reads them.
    std::function<std::vector<uint64_t>(uint32_t pid)> open_pipes{};
};

// The machine's process table, environments and the real SIGKILL.
const MarkerOps& system_marker_ops();
// The same with the command lines, which a kill that spares other daemons reads (sparing_of).
const MarkerOps& system_marker_ops_with_args();

// Processes a kill must leave alone although a marker or a tree names them: `spared` are never
// signalled, and what lies under a `fenced` one (which is also spared) belongs to it and is not
// walked into.
struct Sparing {
    std::unordered_set<uint32_t> spared;
    std::unordered_set<uint32_t> fenced;
};

// What a daemon's kills spare in `snapshot`: the process `self` and every other live process
// running the same program (another daemon, which owns what it started, or a subcommand of
// one), fenced, and the
// ancestors of `self`, which started it and may carry a marker that they passed on to it.
Sparing sparing_for(const platform::ProcessSnapshot& snapshot, uint32_t self);

// sparing_for `self` in each snapshot it is given, for MarkerMatch::sparing.
std::function<Sparing(const platform::ProcessSnapshot&)> sparing_of(uint32_t self);

// Which processes a marker kill may signal: those whose variable `name` is `value` and which
// started within [not_before, not_after] (start times as the table reports them), with their
// descendants started within the same span, less what `sparing` (when set) spares in each
// round's snapshot. With `holding`, only those of them that hold one of those pipes open, marked
// or below a marked one: a process that let go of them (a server that took /dev/null, a file or
// a socket for its streams) is no longer theirs, and neither is what it started that never had
// them.
struct MarkerMatch {
    std::string name;
    std::string value;
    uint64_t not_before = 0;
    uint64_t not_after = UINT64_MAX;
    std::function<Sparing(const platform::ProcessSnapshot&)> sparing{};
    std::optional<std::vector<uint64_t>> holding{};
};

// SIGKILLs every live process `match` names, on fresh snapshots round after round until a
// round finds none (a process forking meanwhile leaves a child that the next round finds), at
// most a few rounds. The number of kills delivered; each process signalled is added to
// `signalled` when given, so that the caller can wait for it to be gone. Blocking.
size_t kill_marked(const MarkerMatch& match, const MarkerOps& ops = system_marker_ops(),
                   std::vector<platform::PidStamp>* signalled = nullptr);

// Parent links of every live process in the snapshot that has a parent.
ParentMap children_by_parent(const platform::ProcessSnapshot& snapshot);
// Every process reachable from `root` through parent links, each once, in depth-first
// discovery order; `root` itself only when the map lists it under a reached process. A process
// in `fenced` is neither listed nor walked through.
std::vector<uint32_t> collect_descendants(const ParentMap& parents, uint32_t root,
                                          const std::unordered_set<uint32_t>& fenced = {});
// SIGKILLs every descendant of `root` (not `root` itself) found in one fresh snapshot.
TreeKill kill_process_tree(uint32_t root, const ProcessOps& ops = system_link_ops());
// Kills the process of one background shell with its descendants, refusing any process that
// is not under `root` in a second snapshot. Blocking.
KillSubtreeOutcome kill_subtree(std::span<const BackgroundShell> shells,
                                const std::string& tool_use_id, uint32_t root,
                                const ProcessOps& ops = system_ops());

}  // namespace kivo_core::proctree
