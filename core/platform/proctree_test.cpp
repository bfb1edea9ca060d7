#include "core/platform/proctree.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "tests/support/process_group.h"

namespace kivo_core::proctree {

void PrintTo(const KillSubtreeOutcome& o, std::ostream* os) {
    if (std::holds_alternative<KillSubtreeOutcome::NoProcess>(o.value)) *os << "NoProcess";
    if (auto* k = std::get_if<KillSubtreeOutcome::Killed>(&o.value)) *os << "Killed(" << k->count << ")";
    if (auto* r = std::get_if<KillSubtreeOutcome::Refused>(&o.value))
        *os << "Refused(" << r->refusal.text() << ")";
}

namespace {

using platform::PidStamp;
using platform::ProcessInfo;
using platform::ProcessSnapshot;
using platform::ProcessTable;
using platform::RunStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

ProcessInfo proc(uint32_t pid, uint32_t parent, uint64_t start, std::vector<std::string> args = {},
                 RunStatus status = RunStatus::Sleeping) {
    return {.pid = pid, .parent_pid = parent, .status = status, .start_time = start,
            .args = std::move(args), .pgid = pid};
}

ProcessInfo orphan_root(uint32_t pid) {
    ProcessInfo p = proc(pid, 0, 1);
    p.parent_pid.reset();
    return p;
}

// Hands out the given snapshots in turn and records every signal instead of sending it.
struct FakeOs {
    FakeOs(std::deque<ProcessSnapshot> s, std::set<uint32_t> k)
        : snapshots(std::move(s)), killable(std::move(k)) {}

    std::deque<ProcessSnapshot> snapshots;
    std::set<uint32_t> killable;  // pids whose signal succeeds
    std::vector<uint32_t> signalled;

    ProcessOps ops() {
        return {
            .snapshot = [this] {
                ProcessSnapshot s = snapshots.front();
                if (snapshots.size() > 1) snapshots.pop_front();
                return s;
            },
            .kill = [this](uint32_t pid) {
                signalled.push_back(pid);
                return killable.contains(pid);
            },
        };
    }
};

KillSubtreeOutcome refused(KillRefused r) { return {KillSubtreeOutcome::Refused{std::move(r)}}; }

TEST(ProcTree, RefusalTexts) {
    EXPECT_EQ((KillRefused{KillRefused::NotDescendant{4242, 4000}}.text()),
              "pid 4242 is not a descendant of session root 4000 — refused");
    EXPECT_EQ(KillRefused{KillRefused::NothingKilled{4242}}.text(),
              "SIGKILL reached no live process under 4242");
    EXPECT_EQ((KillRefused{KillRefused::PidReused{.pid = 77, .persisted = 1000, .start_time = 2000}}.text()),
              "pid 77 reused since spawn (start_time 2000 ≠ persisted 1000) — refused");
}

TEST(ProcTree, ParentMapHoldsOnlyLiveProcessesWithAParent) {
    ProcessSnapshot snapshot{
        proc(10, 1, 1),
        proc(11, 10, 1, {}, RunStatus::Zombie),
        proc(12, 10, 1, {}, RunStatus::Dead),
        proc(13, 10, 1, {}, RunStatus::DiskSleep),
        proc(14, 11, 1),  // child of the zombie
        orphan_root(1),
    };
    ParentMap parents = children_by_parent(snapshot);
    EXPECT_EQ(parents, (ParentMap{{10, 1}, {13, 10}, {14, 11}}));
    // Nothing under the zombie is reached from the root.
    EXPECT_THAT(collect_descendants(parents, 10), ElementsAre(13));
}

TEST(ProcTree, CollectDescendantsVisitsEachProcessOnce) {
    struct Case {
        const char* name;
        ParentMap parents;
        uint32_t root;
        std::vector<uint32_t> expected;
    };
    for (const Case& c : {
             Case{"no children", {{5, 1}}, 7, {}},
             Case{"chain", {{2, 1}, {3, 2}, {4, 3}, {9, 8}}, 1, {2, 3, 4}},
             Case{"fan", {{2, 1}, {3, 1}, {4, 2}, {5, 3}}, 1, {2, 3, 4, 5}},
             Case{"cycle lists the root", {{1, 2}, {2, 1}}, 1, {2, 1}},
         }) {
        SCOPED_TRACE(c.name);
        auto found = collect_descendants(c.parents, c.root);
        EXPECT_EQ(found.size(), c.expected.size());
        EXPECT_EQ(std::set<uint32_t>(found.begin(), found.end()),
                  std::set<uint32_t>(c.expected.begin(), c.expected.end()));
    }
    // Depth first: a child is discovered after its parent.
    auto chain = collect_descendants({{2, 1}, {3, 2}, {4, 3}}, 1);
    EXPECT_THAT(chain, ElementsAre(2, 3, 4));
}

// The agent 4000 with background shells as its children.
ProcessSnapshot session_table() {
    return {
        proc(4000, 1, 100, {"claude"}),
        proc(4100, 4000, 300, {"npm", "run", "dev"}),       // newer
        proc(4200, 4000, 200, {"npm", "run", "dev:api"}),   // older
        proc(4300, 4000, 250, {"python", "-m", "http.server"}),
        proc(4301, 4300, 260, {"worker"}),
        proc(4302, 4301, 270, {"worker", "child"}),
        proc(5000, 1, 50, {"npm", "run", "dev"}),           // not in the session
    };
}

TEST(ProcTree, KillSubtreeMatchesLongestCommandFirstThenByAge) {
    const std::vector<BackgroundShell> shells{
        {"t-dev", "npm run dev"},
        {"t-api", "npm run dev:api"},
        {"t-none", "cargo watch"},
    };
    struct Case {
        std::string id;
        std::vector<uint32_t> signalled;
    };
    // "npm run dev" also occurs in the older dev:api process, which the longer command
    // claims first; "cargo watch" matches nothing and takes the oldest child left.
    for (const Case& c : {Case{"t-api", {4200}}, Case{"t-dev", {4100}},
                          Case{"t-none", {4302, 4301, 4300}}}) {
        SCOPED_TRACE(c.id);
        FakeOs os({session_table()}, {4100, 4200, 4300, 4301, 4302});
        auto outcome = kill_subtree(shells, c.id, 4000, os.ops());
        EXPECT_EQ(outcome, (KillSubtreeOutcome{KillSubtreeOutcome::Killed{c.signalled.size()}}));
        // The shell's descendants go before the shell itself.
        std::vector<uint32_t> got = os.signalled;
        ASSERT_EQ(got.size(), c.signalled.size());
        EXPECT_EQ(got.back(), c.signalled.back());
        EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()),
                  std::set<uint32_t>(c.signalled.begin(), c.signalled.end()));
    }
}

TEST(ProcTree, KillSubtreeAgeOrderKeepsSnapshotOrderOnTiesAndSkipsEmptyCommands) {
    ProcessSnapshot table{proc(4000, 1, 100), proc(4102, 4000, 300, {"b"}),
                          proc(4101, 4000, 300, {"a"})};
    const std::vector<BackgroundShell> shells{{"first", ""}, {"second", "zzz"}};
    for (auto [id, pid] : {std::pair{"first", 4102u}, std::pair{"second", 4101u}}) {
        FakeOs os({table}, {4101, 4102});
        EXPECT_EQ(kill_subtree(shells, id, 4000, os.ops()),
                  (KillSubtreeOutcome{KillSubtreeOutcome::Killed{1}}));
        EXPECT_THAT(os.signalled, ElementsAre(pid));
    }
}

TEST(ProcTree, KillSubtreeNeverSignalsWhatItCannotTraceToTheRoot) {
    const std::vector<BackgroundShell> shells{{"t-dev", "npm run dev"},
                                              {"t-api", "npm run dev:api"}};
    const auto not_descendant = refused({KillRefused::NotDescendant{4100, 4000}});
    ProcessSnapshot exited = session_table();
    std::erase_if(exited, [](const ProcessInfo& p) { return p.pid == 4100; });
    ProcessSnapshot reused_outside = exited;
    reused_outside.push_back(proc(4100, 1, 900, {"npm", "run", "dev"}));
    ProcessSnapshot reused_inside = exited;
    reused_inside.push_back(proc(4100, 4000, 900, {"npm", "run", "dev"}));
    ProcessSnapshot zombie = exited;
    zombie.push_back(proc(4100, 4000, 300, {}, RunStatus::Zombie));
    ProcessSnapshot gone_agent = session_table();
    std::erase_if(gone_agent, [](const ProcessInfo& p) { return p.pid == 4000; });
    for (auto p : gone_agent) EXPECT_NE(p.pid, 4000u);

    struct Case {
        const char* name;
        ProcessSnapshot second;
    };
    for (const Case& c : {Case{"exited", exited}, Case{"pid reused outside", reused_outside},
                          Case{"pid reused inside", reused_inside}, Case{"zombie", zombie},
                          Case{"empty table", {}}}) {
        SCOPED_TRACE(c.name);
        FakeOs os({session_table(), c.second}, {4100, 4200});
        EXPECT_EQ(kill_subtree(shells, "t-dev", 4000, os.ops()), not_descendant);
        EXPECT_THAT(os.signalled, IsEmpty());
    }
    EXPECT_EQ(not_descendant, refused({KillRefused::NotDescendant{4100, 4000}}));
    EXPECT_EQ(std::get<KillSubtreeOutcome::Refused>(not_descendant.value).refusal.text(),
              "pid 4100 is not a descendant of session root 4000 — refused");

    // A reparented shell whose chain still reaches the root through another process passes.
    ProcessSnapshot under_worker = exited;
    under_worker.push_back(proc(4100, 4301, 300, {"npm", "run", "dev"}));
    FakeOs os({session_table(), under_worker}, {4100});
    EXPECT_EQ(kill_subtree(shells, "t-dev", 4000, os.ops()),
              (KillSubtreeOutcome{KillSubtreeOutcome::Killed{1}}));
}

TEST(ProcTree, KillSubtreeOutcomesWithoutAKill) {
    const std::vector<BackgroundShell> shells{{"t-dev", "npm run dev"},
                                              {"t-api", "npm run dev:api"}};
    // Unknown tool-use id, or an agent without children: nothing matched.
    FakeOs unknown({session_table()}, {4100});
    EXPECT_EQ(kill_subtree(shells, "t-other", 4000, unknown.ops()),
              (KillSubtreeOutcome{KillSubtreeOutcome::NoProcess{}}));
    FakeOs childless({{proc(4000, 1, 100)}}, {});
    EXPECT_EQ(kill_subtree(shells, "t-dev", 4000, childless.ops()),
              (KillSubtreeOutcome{KillSubtreeOutcome::NoProcess{}}));
    EXPECT_THAT(unknown.signalled, IsEmpty());
    EXPECT_THAT(childless.signalled, IsEmpty());

    // Present in the second snapshot, gone by the time of the signal.
    FakeOs gone({session_table()}, {});
    auto outcome = kill_subtree(shells, "t-dev", 4000, gone.ops());
    EXPECT_EQ(outcome, refused({KillRefused::NothingKilled{4100}}));
    EXPECT_EQ(std::get<KillSubtreeOutcome::Refused>(outcome.value).refusal.text(),
              "SIGKILL reached no live process under 4100");
    EXPECT_THAT(gone.signalled, ElementsAre(4100));
}

TEST(ProcTree, KillProcessTreeSignalsDescendantsButNotTheRoot) {
    FakeOs os({session_table()}, {4100, 4300, 4301});
    TreeKill result = kill_process_tree(4000, os.ops());
    EXPECT_THAT(result.found,
                UnorderedElementsAre(PidStamp{4100, 300}, PidStamp{4200, 200}, PidStamp{4300, 250},
                                     PidStamp{4301, 260}, PidStamp{4302, 270}));
    std::vector<uint32_t> order;
    for (auto& s : result.found) order.push_back(s.pid);
    EXPECT_EQ(os.signalled, order);
    EXPECT_EQ(result.killed, 3u);  // failed signals are not counted
}

// What an agent's processes look like once the agent (100) has ended, its marker "a", its output
// pipe 11 and its input pipe 12.
struct MarkedMachine {
    ProcessSnapshot table{
        orphan_root(1),
        proc(100, 1, 10, {}, RunStatus::Zombie),  // the agent, not reaped yet
        proc(200, 1, 20),    // in a session of its own, with the agent's output
        proc(201, 200, 21),  // its child, which inherited the output
        proc(202, 200, 22),  // its child that cleared its environment, the output still held
        proc(203, 200, 23),  // its child that sends its output elsewhere
        proc(300, 1, 30),    // a server: its streams on /dev/null
        proc(301, 300, 31),  // the server's worker, on the server's own pipe
        proc(302, 300, 32),  // the server's child that cleared its environment, the output held
        proc(400, 1, 40),    // what holds the agent's input
        proc(500, 1, 50),    // what holds the output on a descriptor of its own (say 9)
        proc(600, 1, 60, {}, RunStatus::Zombie),  // ended while holding the output
        proc(700, 1, 70),    // another agent's, with this agent's output
        proc(800, 1, 80),    // its descriptors unreadable
    };
    std::map<uint32_t, std::string> markers{{100, "a"}, {200, "a"}, {201, "a"}, {203, "a"},
                                            {300, "a"}, {301, "a"}, {400, "a"}, {500, "a"},
                                            {600, "a"}, {700, "b"}, {800, "a"}};
    std::map<uint32_t, std::vector<uint64_t>> pipes{
        {200, {11}}, {201, {11, 12}}, {202, {11}}, {203, {90}}, {301, {90}}, {302, {11}},
        {400, {12}}, {500, {90, 11}}, {600, {11}}, {700, {11}}};
    std::vector<uint32_t> signalled;
    int descriptor_reads = 0;

    MarkerOps ops() {
        return {
            .process = {.snapshot = [this] { return table; },
                        .kill =
                            [this](uint32_t pid) {
                                signalled.push_back(pid);
                                for (auto& p : table) {
                                    if (p.pid == pid) p.status = RunStatus::Zombie;
                                }
                                return true;
                            }},
            .env_value = [this](uint32_t pid, std::string_view name) -> std::optional<std::string> {
                auto it = markers.find(pid);
                if (name != "M" || it == markers.end()) return std::nullopt;
                return it->second;
            },
            .open_pipes =
                [this](uint32_t pid) {
                    ++descriptor_reads;
                    auto it = pipes.find(pid);
                    return it == pipes.end() ? std::vector<uint64_t>{} : it->second;
                },
        };
    }
};

// Whatever carries the marker goes, with its descendants; asked which pipes to look for, only
// what holds one of them goes, whatever descriptor holds it: marked, or below a marked process.
TEST(ProcTree, KillMarkedTakesEverythingMarkedOrOnlyWhatHoldsTheGivenPipes) {
    struct Case {
        std::string name;
        std::optional<std::vector<uint64_t>> holding;
        std::vector<uint32_t> killed;
    };
    const Case cases[] = {
        {"everything", std::nullopt, {200, 201, 202, 203, 300, 301, 302, 400, 500, 800}},
        {"holders of output and input", std::vector<uint64_t>{11, 12},
         {200, 201, 202, 302, 400, 500}},
        {"holders of the output", std::vector<uint64_t>{11}, {200, 201, 202, 302, 500}},
        {"no pipe known", std::vector<uint64_t>{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarkedMachine machine;
        std::vector<PidStamp> stamps;
        const size_t killed =
            kill_marked({.name = "M", .value = "a", .holding = c.holding}, machine.ops(), &stamps);
        std::vector<uint32_t> sorted = machine.signalled;
        std::ranges::sort(sorted);
        EXPECT_EQ(sorted, c.killed);
        EXPECT_EQ(killed, c.killed.size());
        EXPECT_EQ(stamps.size(), c.killed.size());
        // Only a match that asks for pipes reads descriptor tables.
        if (!c.holding) EXPECT_EQ(machine.descriptor_reads, 0);
    }
    // Without a way to read descriptors nothing counts as holding.
    MarkedMachine blind;
    MarkerOps ops = blind.ops();
    ops.open_pipes = nullptr;
    EXPECT_EQ(kill_marked({.name = "M", .value = "a", .holding = std::vector<uint64_t>{11}}, ops),
              0u);
    EXPECT_THAT(blind.signalled, IsEmpty());
}

// --- real processes -------------------------------------------------------------------------

std::vector<uint32_t> live_descendants(uint32_t root) {
    return collect_descendants(children_by_parent(ProcessTable().snapshot()), root);
}

bool is_gone(const PidStamp& p) { return platform::process_start_time(p.pid) != p.start_time; }

TEST(ProcTreeReal, RootWithoutChildren) {
    auto root = kivo_test::ProcessGroup({"/bin/sleep", "1000"});
    ASSERT_GT(root.pid(), 0);
    TreeKill result = kill_process_tree(static_cast<uint32_t>(root.pid()));
    EXPECT_THAT(result.found, IsEmpty());
    EXPECT_EQ(result.killed, 0u);
    EXPECT_NE(platform::process_start_time(static_cast<uint32_t>(root.pid())), 0u);
}

TEST(ProcTreeReal, ChainIsKilledBelowTheRoot) {
    // root -> p1 -> p2 -> p3; the trailing ":" keeps each shell from exec'ing its command.
    auto root = kivo_test::ProcessGroup::shell(
        "sh -c 'sh -c \"sleep 1000; :\"; :'; exit 7");
    ASSERT_GT(root.pid(), 0);
    auto root_pid = static_cast<uint32_t>(root.pid());
    std::vector<uint32_t> chain;
    ASSERT_TRUE(kivo_test::eventually([&] {
        chain = live_descendants(root_pid);
        if (chain.size() != 3) return false;
        // The last one must have exec'd its sleep, not still be the forked shell.
        auto last = ProcessTable().read(chain[2]);
        return last && last->args == std::vector<std::string>{"sleep", "1000"};
    }));
    ParentMap parents = children_by_parent(ProcessTable().snapshot());
    EXPECT_EQ(parents.at(chain[0]), root_pid);
    EXPECT_EQ(parents.at(chain[1]), chain[0]);
    EXPECT_EQ(parents.at(chain[2]), chain[1]);
    EXPECT_EQ(ProcessTable().read(chain[2])->args, (std::vector<std::string>{"sleep", "1000"}));

    TreeKill result = kill_process_tree(root_pid);
    EXPECT_EQ(result.killed, 3u);
    ASSERT_EQ(result.found.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(result.found[i].pid, chain[i]);
    EXPECT_TRUE(kivo_test::eventually([&] {
        return std::ranges::all_of(result.found, is_gone);
    }));
    // The root was not signalled: it goes on to its own exit.
    int status = root.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ProcTreeReal, AZombieChildAndWhatItLeftAreNotReached) {
    // The first shell exits at once, leaving its sleep behind; the root then becomes a
    // sleep that never reaps it, so the root holds a zombie.
    auto root = kivo_test::ProcessGroup::shell("sh -c 'sleep 1000 & exit 0' & exec sleep 1001");
    ASSERT_GT(root.pid(), 0);
    auto root_pid = static_cast<uint32_t>(root.pid());
    std::optional<ProcessInfo> zombie;
    std::optional<ProcessInfo> orphan;
    ASSERT_TRUE(kivo_test::eventually([&] {
        zombie.reset();
        orphan.reset();
        bool root_is_sleep = false;
        for (auto& p : ProcessTable().snapshot()) {
            if (p.pid == root_pid) root_is_sleep = p.args == std::vector<std::string>{"sleep", "1001"};
            if (p.parent_pid == root_pid && p.status == RunStatus::Zombie) zombie = p;
            if (p.pgid == root_pid && p.args == std::vector<std::string>{"sleep", "1000"}) orphan = p;
        }
        return root_is_sleep && zombie && orphan;
    }));
    TreeKill result = kill_process_tree(root_pid);
    EXPECT_THAT(result.found, IsEmpty());
    EXPECT_EQ(result.killed, 0u);
    EXPECT_EQ(platform::process_start_time(orphan->pid), orphan->start_time);
}

TEST(ProcTreeReal, KillSubtreeKillsTheMatchedShellWithItsChildrenOnly) {
    const std::string idle = std::string(KIVO_FIXTURES_DIR) + "/idle";
    // Children of the root in age order: npm run dev:api, npm run dev, a shell with a sleep.
    auto root = kivo_test::ProcessGroup(
        {"/bin/bash", "-c",
         "exec -a npm \"$0\" run dev:api & sleep 0.05; exec -a npm \"$0\" run dev & "
         "sleep 0.05; sh -c 'sleep 1002; :' & wait",
         idle});
    ASSERT_GT(root.pid(), 0);
    auto root_pid = static_cast<uint32_t>(root.pid());

    std::map<std::string, PidStamp> by_command;
    ASSERT_TRUE(kivo_test::eventually([&] {
        by_command.clear();
        auto snapshot = ProcessTable().snapshot();
        auto under = collect_descendants(children_by_parent(snapshot), root_pid);
        for (auto& p : snapshot) {
            if (std::ranges::find(under, p.pid) == under.end()) continue;
            by_command[fmt::format("{}", fmt::join(p.args, " "))] = {p.pid, p.start_time};
        }
        // Wait for every child to have exec'd: before that a forked child still shows the
        // root's own command line.
        return by_command.contains("npm run dev:api") && by_command.contains("npm run dev") &&
               by_command.contains("sh -c sleep 1002; :") && by_command.contains("sleep 1002");
    }));
    const PidStamp api = by_command.at("npm run dev:api");
    const PidStamp dev = by_command.at("npm run dev");
    const PidStamp sh = by_command.at("sh -c sleep 1002; :");
    const PidStamp sleep = by_command.at("sleep 1002");
    ASSERT_LT(api.start_time, dev.start_time);

    const std::vector<BackgroundShell> shells{
        {"t-dev", "npm run dev"}, {"t-api", "npm run dev:api"}, {"t-sleep", "sleep 1002"}};
    EXPECT_EQ(kill_subtree(shells, "t-dev", root_pid),
              (KillSubtreeOutcome{KillSubtreeOutcome::Killed{1}}));
    EXPECT_TRUE(kivo_test::eventually([&] { return is_gone(dev); }));
    EXPECT_FALSE(is_gone(api));

    // The sleep is signalled first; the shell, seeing its child end, may finish on its own
    // before its own signal, which then reaches nothing and is not counted.
    const auto sleep_kill = kill_subtree(shells, "t-sleep", root_pid);
    const auto* killed = std::get_if<KillSubtreeOutcome::Killed>(&sleep_kill.value);
    ASSERT_TRUE(killed) << ::testing::PrintToString(sleep_kill);
    EXPECT_TRUE(killed->count == 1 || killed->count == 2) << killed->count;
    EXPECT_TRUE(kivo_test::eventually([&] { return is_gone(sh) && is_gone(sleep); }));
    EXPECT_FALSE(is_gone(api));
    EXPECT_EQ(kill_subtree(shells, "t-unknown", root_pid),
              (KillSubtreeOutcome{KillSubtreeOutcome::NoProcess{}}));
}

}  // namespace
}  // namespace kivo_core::proctree
