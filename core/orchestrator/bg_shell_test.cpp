/*
 * Checks what stopping a background shell does to the process, the session's list, the log and the
 * published snapshots. The first test kills a real child of a real agent process; the second keeps
 * the agent but feeds the kill a scripted process table, to reach the refusal and the failed call;
 * the last has no agent process at all. In each of them the entry goes and a snapshot is
 * published, whatever became of the process.
 */
#include "core/orchestrator/bg_shell.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/orchestrator/ops.h"
#include "core/orchestrator/spawn.h"
#include "core/platform/process_table.h"
#include "tests/support/fake_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/orchestrator_rig.h"
#include "tests/support/process_group.h"

namespace kivo_core::orchestrator {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// An orchestrator whose agents follow the script in `steps`. The init is moved out of the rig, so
// one rig serves one orchestrator.
struct BgRig {
    explicit BgRig(std::string steps) {
        rig.agent_steps = std::move(steps);
        o.emplace(std::move(*rig.init));
    }
    // Ends the agents still running, so that a script ending in "hang" does not outlive its test.
    // The members are still alive while this body runs.
    ~BgRig() { (void)o->transport->kill_all(10s); }

    // A real agent for `key` listing `shells` as its background shells.
    SessionRecord& start(const std::string& key, std::vector<std::pair<std::string, std::string>> shells) {
        SessionRecord& r = kivo_test::start_agent(*o, rig, key, "ABC-7");
        r.state = SessionState::running;
        for (auto& [id, command] : shells) {
            // The entries are written straight into the record, so a test may list a shell that
            // has no process.
            r.bg_shells.push_back({.tool_use_id = id, .command = command, .shell_id = std::nullopt, .started_at = 1});
        }
        return r;
    }

    std::vector<std::string> shell_ids(const std::string& key) {
        std::vector<std::string> ids;
        for (const auto& s : o->sessions.at(key).bg_shells) ids.push_back(s.tool_use_id);
        return ids;
    }

    // Declared before `o`, so the orchestrator is destroyed first and the rig outlasts it.
    kivo_test::OrchestratorRig rig;
    std::optional<Orchestrator> o;
};

// True once the child has become sleep; before its exec it still shows the command line of the
// shell that starts it.
bool is_sleep(uint32_t pid) {
    auto info = platform::ProcessTable().read(pid);
    return info && !info->args.empty() && info->args[0] == "sleep";
}

// A process that is still in the table but no longer live counts as gone.
bool alive(uint32_t pid) {
    auto info = platform::ProcessTable().read(pid);
    return info && info->live();
}

TEST(KillBgShell, KillsTheNamedShellOfARealAgentAndNothingElse) {
    // Two children with different durations, so their command lines can be told apart. The list
    // below also names "sleep 3003", which is never started.
    BgRig t("init s-1\nshell exec sleep 3001\nshell exec sleep 3002\nhang");
    kivo_test::LogCapture logs;
    t.start("k", {{"t-a", "sleep 3001"}, {"t-b", "sleep 3002"}, {"t-c", "sleep 3003"}});
    std::vector<int> children;
    // Waits until both children have become sleep, since the kill is given the recorded commands
    // and should not run before they show in the process table.
    ASSERT_TRUE(kivo_test::eventually([&] {
        children = kivo_test::read_fake_agent_record(t.rig.agent_record).children;
        return children.size() == 2 && is_sleep(children[0]) && is_sleep(children[1]);
    }));
    const auto first = static_cast<uint32_t>(children[0]);
    const auto second = static_cast<uint32_t>(children[1]);

    // The sender hears whether the session had the shell.
    auto kill = [&](std::string id) {
        auto [tx, rx] = util::oneshot<bool>();
        apply_operator_op(*t.o, KillBgShellOp{
                                    .key = "k", .tool_use_id = std::move(id), .found = OpReply<bool>(std::move(tx))});
        // Does not wait: the answer must already be there when apply_operator_op returns.
        auto found = rx.recv({}, util::no_wait);
        EXPECT_TRUE(found.has_value());
        return found.value_or(false);
    };
    EXPECT_TRUE(kill("t-a"));
    // Polled, because a signalled process may take a moment to disappear; the list and the
    // snapshot below are checked at once.
    EXPECT_TRUE(kivo_test::eventually([&] { return !alive(first); }));
    EXPECT_TRUE(alive(second));
    EXPECT_THAT(t.shell_ids("k"), ElementsAre("t-b", "t-c"));
    EXPECT_EQ(t.rig.latest()->seq, 1u);

    // No process for these: nothing signalled, nothing logged, still published.
    EXPECT_FALSE(kill("t-unknown"));
    // The answer is about the list, not the process: "t-c" has no process but is found once, and
    // the second time its entry is gone.
    EXPECT_TRUE(kill("t-c"));
    EXPECT_FALSE(kill("t-c"));
    EXPECT_TRUE(alive(second));
    EXPECT_THAT(t.shell_ids("k"), ElementsAre("t-b"));
    // Four operations, four snapshots, including the two that found nothing.
    EXPECT_EQ(t.rig.latest()->seq, 4u);
    EXPECT_THAT(logs.lines_with("kill_bg_shell"), IsEmpty());
}

// The process table as the fake gives it, and the signals it was asked to send.
struct FakeOs {
    std::vector<platform::ProcessSnapshot> tables;
    size_t reads = 0;
    std::vector<uint32_t> signalled;
    bool fail = false;

    // The functions hold `this`, so the FakeOs must outlive them.
    proctree::ProcessOps ops() {
        return {.snapshot =
                    [this] {
                        if (fail) throw std::runtime_error("process table unreadable");
                        // The first read gives the first table, the second the next, and later
                        // reads repeat the last one. At least one table is needed, as size() - 1
                        // would wrap around on none.
                        const size_t i = std::min(reads++, tables.size() - 1);
                        return tables[i];
                    },
                .kill =
                    [this](uint32_t pid) {
                        // Only records the pid and reports success; no real process gets a signal.
                        signalled.push_back(pid);
                        return true;
                    }};
    }
};

platform::ProcessInfo proc(uint32_t pid, uint32_t parent, std::vector<std::string> args) {
    return {.pid = pid, .parent_pid = parent, .status = platform::RunStatus::Sleeping, .start_time = 100,
            .args = std::move(args), .pgid = parent};
}

TEST(KillBgShell, RefusedOrFailedKillsAreLoggedAndTheEntryStillGoes) {
    const struct {
        const char* name;
        bool fail;
        const char* message;
        const char* error;
    } cases[] = {
        // The shell's process left the agent between the two reads of the table.
        {"refused", false, "kill_bg_shell: kill_subtree отказал", "is not a descendant of session root"},
        {"call failed", true, "kill_bg_shell join", "error=closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so the snapshot count starts again and is 1 in both.
        BgRig t("init s-1\nhang");
        kivo_test::LogCapture logs;
        t.start("k", {{"t-a", "npm run dev"}, {"t-b", "cargo watch"}});
        // The agent is real, and its pid is what the kill takes as the root, so the scripted
        // tables have to be built around it.
        const uint32_t root = *t.o->transport->pid_of("k");
        // Process 900001 is a child of the agent in the first table and absent from the second.
        // With `fail` set the snapshot throws first, and the tables are not used.
        FakeOs os{.tables = {{proc(root, 1, {"claude"}), proc(900001, root, {"npm", "run", "dev"})},
                             {proc(root, 1, {"claude"})}},
                  .reads = 0,
                  .signalled = {},
                  .fail = c.fail};
        // Called directly rather than through the operator op, to hand in the scripted functions.
        kill_background_shell(*t.o, {.key = "k", .tool_use_id = "t-a"}, os.ops());
        EXPECT_THAT(os.signalled, IsEmpty());
        EXPECT_THAT(t.shell_ids("k"), ElementsAre("t-b"));
        EXPECT_EQ(t.rig.latest()->seq, 1u);
        const auto warns = logs.lines_with(c.message);
        // One warning per failed kill; as an ASSERT it also guards the index below.
        ASSERT_THAT(warns, SizeIs(1));
        EXPECT_THAT(warns[0], HasSubstr("kivo_core::orchestrator::operator"));
        EXPECT_THAT(warns[0], HasSubstr("key=k"));
        EXPECT_THAT(warns[0], HasSubstr("tool_use_id=t-a"));
        EXPECT_THAT(warns[0], HasSubstr(c.error));
    }
}

TEST(KillBgShell, WithoutAnAgentProcessOnlyTheEntryGoes) {
    BgRig t("init s-1\nhang");
    kivo_test::LogCapture logs;
    SessionRecord r = SessionRecord::fresh("k", 1);
    r.state = SessionState::done;
    // One entry has a shell id and one has none; removal goes by `tool_use_id` alone.
    r.bg_shells = {{"t-a", "npm run dev", std::nullopt, 1}, {"t-b", "cargo watch", "s1", 2}};
    t.o->sessions.insert_or_assign("k", std::move(r));
    // No tables are given, so this test relies on the process table never being read, which the
    // count below confirms.
    FakeOs os;
    kill_background_shell(*t.o, {.key = "k", .tool_use_id = "t-a"}, os.ops());
    // A key without a session changes no list but still publishes, which makes the second
    // snapshot.
    kill_background_shell(*t.o, {.key = "ghost", .tool_use_id = "t-a"}, os.ops());
    EXPECT_EQ(os.reads, 0u);
    EXPECT_THAT(t.shell_ids("k"), ElementsAre("t-b"));
    EXPECT_EQ(t.rig.latest()->seq, 2u);
    EXPECT_THAT(logs.lines_with("kill_bg_shell"), IsEmpty());
}

}  // namespace
}  // namespace kivo_core::orchestrator
