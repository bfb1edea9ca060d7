/*
 * Picks processes out of process-table snapshots by parent links, command line or environment
 * marker, and sends them SIGKILL. A snapshot is first reduced to a child-to-parent map of its live
 * processes. Tree kills turn that map round and walk down it, while guards climb it towards a
 * root. Targets are gathered before the first signal goes out, so the dying processes cannot
 * change the walk. Reading and signalling both go through the callbacks in the ops structs, and no
 * state passes from one kill to the next.
 */
#include "core/platform/proctree.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <unordered_set>

namespace kivo_core::proctree {
namespace {

using platform::PidStamp;
using platform::ProcessInfo;
using platform::ProcessSnapshot;

// Cap for the loops that climb parent links without a visited set: on a cycle such as 5 -> 6 -> 5
// they give up after this many steps instead of hanging.
constexpr size_t kMaxParentSteps = 100000;

// Merges several lambdas into one callable, so that std::visit selects the branch by the
// alternative's type. An alternative without a matching lambda fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// The pointers lead into `snapshot`, which must outlive the index and stay unmodified. If a pid is
// listed twice, the first entry wins.
std::unordered_map<uint32_t, const ProcessInfo*> index_by_pid(const ProcessSnapshot& snapshot) {
    std::unordered_map<uint32_t, const ProcessInfo*> index;
    index.reserve(snapshot.size());
    for (const auto& p : snapshot) index.emplace(p.pid, &p);
    return index;
}

// Owns its text and stamp, so it stays valid after the snapshot it was built from is gone;
// kill_subtree passes that snapshot as a temporary.
struct Candidate {
    std::string joined_args;
    PidStamp stamp;
    uint32_t parent;  // 0 when the process has none
};

// The direct children of `root`, oldest first (ties in snapshot order).
std::vector<Candidate> direct_children(const ProcessSnapshot& snapshot, uint32_t root) {
    // The parent map holds live processes only, so a zombie child never becomes a candidate for a
    // shell.
    auto descendants = collect_descendants(children_by_parent(snapshot), root);
    std::unordered_set<uint32_t> under_root(descendants.begin(), descendants.end());
    std::vector<Candidate> all;
    for (const auto& p : snapshot) {
        if (!under_root.contains(p.pid)) continue;
        // Arguments are joined by single spaces, so {"npm", "run", "dev"} becomes "npm run dev"
        // and can be searched for a shell's command.
        all.push_back({fmt::format("{}", fmt::join(p.args, " ")), {p.pid, p.start_time},
                       p.parent_pid.value_or(0)});
    }
    std::vector<size_t> order(all.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Index as the tie-breaker keeps the snapshot's order among equal start times
    // (std::stable_sort trips a deprecation in this standard library).
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        // Start times 50, 40, 50 at indices 0, 1, 2 give the order 1, 0, 2.
        return std::pair{all[a].stamp.start_time, a} < std::pair{all[b].stamp.start_time, b};
    });
    std::vector<Candidate> children;
    for (size_t i : order) {
        // Each index occurs once in `order`, so no entry is read again after it was moved from.
        if (all[i].parent == root) children.push_back(std::move(all[i]));
    }
    return children;
}

// Pairs shells with the agent's children: by command first (longest command first, so that
// "npm run dev" cannot take the process of "npm run dev:api"), then the rest by age.
std::unordered_map<std::string, PidStamp> match_shells(std::span<const BackgroundShell> shells,
                                                       const std::vector<Candidate>& candidates) {
    std::unordered_map<std::string, PidStamp> matches;
    std::vector<bool> taken(candidates.size(), false);

    // Longest command first; equal lengths keep the list's order.
    std::vector<size_t> by_length(shells.size());
    for (size_t i = 0; i < by_length.size(); ++i) by_length[i] = i;
    std::sort(by_length.begin(), by_length.end(), [&](size_t a, size_t b) {
        // "npm run dev:api" (15 characters) chooses before "npm run dev" (11), whose text also
        // occurs in the longer command line.
        size_t la = shells[a].command.size();
        size_t lb = shells[b].command.size();
        return la != lb ? la > lb : a < b;
    });
    for (size_t s : by_length) {
        const BackgroundShell* shell = &shells[s];
        // An empty string is found in every command line and would claim the first free process;
        // such a shell waits for the pass by age.
        if (shell->command.empty()) continue;
        // Candidates come oldest first, so of several that contain the command the oldest free one
        // is taken.
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (taken[i] || candidates[i].joined_args.find(shell->command) == std::string::npos)
                continue;
            taken[i] = true;
            matches.insert_or_assign(shell->tool_use_id, candidates[i].stamp);
            break;
        }
    }

    // Leftover candidates go, oldest first, to the unmatched shells in list order. With shells A,
    // B, C and candidates 0, 1, 2, where B took 0 by command, A gets 1 and C gets 2. Once
    // candidates run out, the remaining shells get no entry.
    size_t next = 0;
    for (const auto& shell : shells) {
        if (matches.contains(shell.tool_use_id)) continue;
        while (next < candidates.size() && taken[next]) ++next;
        if (next == candidates.size()) break;
        taken[next] = true;
        matches.emplace(shell.tool_use_id, candidates[next].stamp);
    }
    return matches;
}

// Whether the parent links of `parents` lead from `pid` up to `root`; `pid` itself is never
// taken for the root.
bool descends_from(const ParentMap& parents, uint32_t pid, uint32_t root) {
    if (parents.empty()) return false;
    // Compares the parent of `current` with `root`, so `root` itself needs no entry in the map.
    // For links 30 -> 20 -> 10 and root 10, the first step sees 20 and the second sees 10. A
    // process that is not live has no entry, which ends the climb with false.
    uint32_t current = pid;
    for (size_t step = 0; step < kMaxParentSteps; ++step) {
        auto it = parents.find(current);
        if (it == parents.end()) return false;
        if (it->second == root) return true;
        current = it->second;
    }
    return false;
}

bool send_sigkill(uint32_t pid) {
    // kill(2) reads 0 as "my group" and negative values as groups or "every process".
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
    // The range check above keeps this cast from changing the value. Success means that the signal
    // was accepted, not that the process is already gone.
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

}  // namespace

std::string KillRefused::text() const {
    return std::visit(
        Overloaded{
            [](const NotDescendant& r) {
                return fmt::format("pid {} is not a descendant of session root {} — refused",
                                   r.pid, r.root);
            },
            [](const NothingKilled& r) {
                return fmt::format("SIGKILL reached no live process under {}", r.pid);
            },
            [](const PidReused& r) {
                return fmt::format("pid {} reused since spawn (start_time {} ≠ persisted {}) — refused",
                                   r.pid, r.start_time, r.persisted);
            },
        },
        reason);
}

// Built once on first use and valid for the rest of the program. The table object is created anew
// in each call, so every snapshot is a fresh read.
const ProcessOps& system_ops() {
    static const ProcessOps ops{
        .snapshot = [] { return platform::ProcessTable().snapshot(); },
        .kill = send_sigkill,
    };
    return ops;
}

// With `args` empty, commands cannot be matched and sparing_for cannot recognise processes of the
// same program; callers that need either must use system_ops.
const ProcessOps& system_link_ops() {
    static const ProcessOps ops{
        .snapshot = [] { return platform::ProcessTable().snapshot(platform::ProcessTable::Args::skip); },
        .kill = send_sigkill,
    };
    return ops;
}

const MarkerOps& system_marker_ops() {
    static const MarkerOps ops{
        .process = system_link_ops(),
        .env_value = [](uint32_t pid, std::string_view name) {
            return platform::ProcessTable().environ_value(pid, name);
        },
        .open_pipes = [](uint32_t pid) { return platform::ProcessTable().open_pipes(pid); },
    };
    return ops;
}

// Borrows the two readers from system_marker_ops, so both tables differ only in whether snapshots
// carry command lines.
const MarkerOps& system_marker_ops_with_args() {
    static const MarkerOps ops{
        .process = system_ops(),
        .env_value = system_marker_ops().env_value,
        .open_pipes = system_marker_ops().open_pipes,
    };
    return ops;
}

// Captures `self` by value, so the returned function may outlive this call.
std::function<Sparing(const ProcessSnapshot&)> sparing_of(uint32_t self) {
    return [self](const ProcessSnapshot& snapshot) { return sparing_for(snapshot, self); };
}

Sparing sparing_for(const ProcessSnapshot& snapshot, uint32_t self) {
    Sparing sparing;
    // Entered before the lookup, so `self` is spared even when the snapshot does not list it.
    sparing.spared.insert(self);
    sparing.fenced.insert(self);
    const auto index = index_by_pid(snapshot);
    // File name of the first argument: "/usr/bin/foo" and "foo" both give "foo". The view points
    // into the snapshot's strings.
    const auto program = [](const ProcessInfo& p) -> std::string_view {
        if (p.args.empty()) return {};
        std::string_view arg0 = p.args.front();
        const size_t slash = arg0.rfind('/');
        return slash == std::string_view::npos ? arg0 : arg0.substr(slash + 1);
    };
    const auto me = index.find(self);
    if (me == index.end()) return sparing;
    const std::string_view own = program(*me->second);
    // Without this test an unknown own name would equal that of every process without arguments,
    // and all of those would be spared.
    if (!own.empty()) {
        for (const auto& p : snapshot) {
            if (p.live() && program(p) == own) {
                sparing.spared.insert(p.pid);
                sparing.fenced.insert(p.pid);
            }
        }
    }
    // Bounded: parent links can form a cycle in a table read while pids were reused.
    const ProcessInfo* current = me->second;
    for (size_t step = 0; step < kMaxParentSteps && current->parent_pid; ++step) {
        const auto parent = index.find(*current->parent_pid);
        if (parent == index.end()) break;
        // Ancestors are spared but not fenced, so the walk still passes through them. If marked 10
        // started ancestor 20, which started `self` 30 and 40, then 20 and 30 are left alone while
        // 40 can still be reached.
        sparing.spared.insert(parent->first);
        current = parent->second;
    }
    return sparing;
}

size_t kill_marked(const MarkerMatch& match, const MarkerOps& ops,
                   std::vector<platform::PidStamp>* signalled) {
    // Each round kills all it finds, so only what was forked during a round is left for the
    // next; a bound keeps a fork bomb from holding the caller forever.
    constexpr int kRounds = 8;
    const auto in_span = [&](const ProcessInfo& p) {
        return p.live() && p.start_time >= match.not_before && p.start_time <= match.not_after;
    };
    // Asked only of processes that the other tests let through: reading a descriptor table
    // costs a link read per descriptor.
    const auto holds = [&](uint32_t pid) {
        // No `holding` means no pipe condition, whereas an empty list matches no process.
        if (!match.holding) return true;
        // Without a reader the condition cannot be shown to hold, so nothing is signalled.
        if (!ops.open_pipes) return false;
        for (uint64_t pipe : ops.open_pipes(pid)) {
            if (std::find(match.holding->begin(), match.holding->end(), pipe) !=
                match.holding->end()) {
                return true;
            }
        }
        return false;
    };
    size_t killed = 0;
    for (int round = 0; round < kRounds; ++round) {
        ProcessSnapshot snapshot = ops.process.snapshot();
        const Sparing sparing = match.sparing ? match.sparing(snapshot) : Sparing{};
        std::vector<uint32_t> marked;
        for (const auto& p : snapshot) {
            // The cheap tests come first, because env_value is a separate lookup for each process
            // that passes them.
            if (p.pid == 0 || !in_span(p) || sparing.spared.contains(p.pid)) continue;
            // An absent or unreadable variable yields none, which differs from every string, even
            // an empty `match.value`.
            if (ops.env_value(p.pid, match.name) == match.value) marked.push_back(p.pid);
        }
        if (marked.empty()) break;
        auto index = index_by_pid(snapshot);
        const ParentMap parents = children_by_parent(snapshot);
        std::unordered_set<uint32_t> targets;
        // Also remembers processes that `holds` turned down, so one reached from several marked
        // processes has its pipes read once per round.
        std::unordered_set<uint32_t> looked_at;
        const auto take = [&](uint32_t pid) {
            if (looked_at.insert(pid).second && holds(pid)) targets.insert(pid);
        };
        for (uint32_t pid : marked) take(pid);
        // Walks down from every marked process, including those that `holds` rejected: a child may
        // hold the pipe that its parent let go. Descendants need not carry the marker themselves,
        // and one outside the time span is skipped while its own children are still visited.
        for (uint32_t pid : marked) {
            for (uint32_t d : collect_descendants(parents, pid, sparing.fenced)) {
                auto it = index.find(d);
                if (it != index.end() && in_span(*it->second) && !sparing.spared.contains(d)) {
                    take(d);
                }
            }
        }
        size_t sent = 0;
        for (uint32_t pid : targets) {
            if (!ops.process.kill(pid)) continue;
            ++sent;
            // `at` cannot throw here: marked pids come from this snapshot, and descendants were
            // looked up in the index before being taken.
            if (signalled) signalled->push_back({pid, index.at(pid)->start_time});
        }
        // Counts signals rather than distinct processes: one that is still live in the next
        // snapshot is signalled and counted again.
        killed += sent;
        // When every kill failed, another round would most likely meet the same processes and fail
        // again.
        if (sent == 0) break;
    }
    return killed;
}

ParentMap children_by_parent(const ProcessSnapshot& snapshot) {
    ParentMap parents;
    parents.reserve(snapshot.size());
    for (const auto& p : snapshot) {
        if (p.live() && p.parent_pid) parents.emplace(p.pid, *p.parent_pid);
    }
    return parents;
}

// Turns the links round into child lists, then walks them with an explicit stack. A process is
// listed when its parent is expanded, so siblings appear together and parents come before their
// children: with 2 and 3 under root 1 and 4 under 3, one possible result is 2, 3, 4. Sibling order
// follows the hash map and is not fixed.
std::vector<uint32_t> collect_descendants(const ParentMap& parents, uint32_t root,
                                          const std::unordered_set<uint32_t>& fenced) {
    std::unordered_map<uint32_t, std::vector<uint32_t>> children;
    for (const auto& [pid, parent] : parents) children[parent].push_back(pid);

    std::vector<uint32_t> found;
    std::unordered_set<uint32_t> visited;
    std::vector<uint32_t> stack{root};
    while (!stack.empty()) {
        uint32_t pid = stack.back();
        stack.pop_back();
        auto it = children.find(pid);
        if (it == children.end()) continue;
        for (uint32_t child : it->second) {
            // The visited set makes the walk end even when the links form a cycle.
            if (fenced.contains(child) || !visited.insert(child).second) continue;
            found.push_back(child);
            stack.push_back(child);
        }
    }
    return found;
}

// `found` is complete before the first signal and keeps processes whose kill failed, so `killed`
// may be smaller than its size.
TreeKill kill_process_tree(uint32_t root, const ProcessOps& ops) {
    ProcessSnapshot snapshot = ops.snapshot();
    auto index = index_by_pid(snapshot);
    TreeKill result;
    for (uint32_t pid : collect_descendants(children_by_parent(snapshot), root)) {
        auto it = index.find(pid);
        if (it != index.end()) result.found.push_back({pid, it->second->start_time});
    }
    for (const auto& stamp : result.found) {
        if (ops.kill(stamp.pid)) ++result.killed;
    }
    return result;
}

KillSubtreeOutcome kill_subtree(std::span<const BackgroundShell> shells,
                                const std::string& tool_use_id, uint32_t root,
                                const ProcessOps& ops) {
    // The first snapshot only decides which process belongs to the shell. All shells are matched,
    // not just the requested one, so that each can claim its own process first.
    auto matches = match_shells(shells, direct_children(ops.snapshot(), root));
    auto match = matches.find(tool_use_id);
    if (match == matches.end()) return {KillSubtreeOutcome::NoProcess{}};
    const PidStamp matched = match->second;
    const uint32_t pid = matched.pid;
    auto refuse_not_descendant = [&] {
        return KillSubtreeOutcome{
            KillSubtreeOutcome::Refused{{KillRefused::NotDescendant{pid, root}}}};
    };

    // The second snapshot checks that choice again and supplies the targets, so children forked
    // since the first one are included.
    ProcessSnapshot second = ops.snapshot();
    ParentMap parents = children_by_parent(second);
    // Also refuses when the process has exited meanwhile, since it then has no entry in the map.
    if (!descends_from(parents, pid, root)) return refuse_not_descendant();
    auto index = index_by_pid(second);
    // The pid may have been freed and handed to another process of the same session between
    // the two snapshots; that process is not the shell that was asked for.
    if (auto it = index.find(pid); it == index.end() || it->second->start_time != matched.start_time)
        return refuse_not_descendant();

    std::vector<uint32_t> targets = collect_descendants(parents, pid);
    // The shell's own process comes last, after its descendants.
    targets.push_back(pid);
    size_t killed = 0;
    for (uint32_t target : targets) {
        if (index.contains(target) && ops.kill(target)) ++killed;
    }
    // Reached when no signal could be sent, for example because the processes ended after the
    // second snapshot; `Killed` therefore carries a count of at least one.
    if (killed == 0)
        return {KillSubtreeOutcome::Refused{{KillRefused::NothingKilled{pid}}}};
    return {KillSubtreeOutcome::Killed{killed}};
}

}  // namespace kivo_core::proctree
