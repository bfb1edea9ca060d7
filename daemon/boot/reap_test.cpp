#include "daemon/boot/reap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/platform/process_table.h"
#include "core/store/sqlite.h"
#include "core/util/subprocess.h"
#include "daemon/boot/live_pids.h"
#include "daemon/store/daemon_schema.h"
#include "tests/support/db_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon {
namespace {

namespace platform = kivo_core::platform;
using kivo_core::proctree::KillRefused;
using kivo_core::store::DbHandle;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kBoot = "boot-now";

platform::ProcessInfo proc(uint32_t pid, uint32_t parent, uint64_t start,
                           platform::RunStatus status = platform::RunStatus::Sleeping) {
    return {.pid = pid, .parent_pid = parent, .status = status, .start_time = start, .args = {},
            .pgid = pid};
}

// An agent 500 (started at 1000) with children 510 and 520, and 511 under 510; 600 is an
// unrelated process and 700 a zombie.
platform::ProcessSnapshot machine() {
    return {proc(1, 0, 1),          proc(500, 1, 1000),  proc(510, 500, 1010),
            proc(511, 510, 1020),   proc(520, 500, 1030), proc(600, 1, 2000),
            proc(700, 1, 3000, platform::RunStatus::Zombie)};
}

// Records every signal instead of sending it; `on_snapshot` runs at each snapshot.
struct FakeOs {
    platform::ProcessSnapshot table = machine();
    std::optional<std::string> boot = kBoot;
    bool kills_succeed = true;
    std::vector<std::string> signals;  // "STOP 500", "KILL 510", ...
    int snapshots = 0;
    std::function<void()> on_snapshot = [] {};
    std::map<uint32_t, std::string> markers;  // instance marker by pid; none for the rest

    ReapOps ops() {
        return {
            .process = {.snapshot =
                            [this] {
                                ++snapshots;
                                on_snapshot();
                                return table;
                            },
                        .kill =
                            [this](uint32_t pid) {
                                signals.push_back("KILL " + std::to_string(pid));
                                // A killed process shows as a zombie from then on.
                                for (auto& p : table) {
                                    if (p.pid == pid && kills_succeed) {
                                        p.status = platform::RunStatus::Zombie;
                                    }
                                }
                                return kills_succeed;
                            }},
            .pause =
                [this](uint32_t pid) {
                    signals.push_back("STOP " + std::to_string(pid));
                    return true;
                },
            .boot_id = [this] { return boot; },
            .env_value =
                [this](uint32_t pid, std::string_view name) -> std::optional<std::string> {
                    auto it = markers.find(pid);
                    if (name != kivo_core::util::kInstanceMarkerVar || it == markers.end()) {
                        return std::nullopt;
                    }
                    return it->second;
                },
        };
    }
};

DaemonPidRow row(int64_t pid, int64_t start, std::optional<std::string> boot = kBoot) {
    return {.key = "s", .pid = pid, .start_time = start, .boot_id = std::move(boot)};
}

// This daemon (pid 900, started at 5000 with marker "cur"), absent from machine().
const ReapSelf kSelf{.instance = "cur", .start_time = 5000, .pid = 900};

platform::ProcessInfo running(platform::ProcessInfo p, std::string program) {
    p.args = {std::move(program), "--data-dir", "d"};
    return p;
}

TEST(ReapTree, KillsTheDescendantsDepthFirstThenTheStoppedRoot) {
    FakeOs os;
    auto killed = reap_tree(row(500, 1000), kSelf, os.ops());
    ASSERT_TRUE(killed) << killed.error().text();
    EXPECT_EQ(*killed, 4u);
    ASSERT_EQ(os.signals.size(), 5u);
    EXPECT_EQ(os.signals.front(), "STOP 500");
    EXPECT_EQ(os.signals.back(), "KILL 500");
    // A child is signalled before its own children.
    auto at = [&](const std::string& s) { return std::ranges::find(os.signals, s) - os.signals.begin(); };
    EXPECT_LT(at("KILL 510"), at("KILL 511"));
    EXPECT_LT(at("KILL 520"), at("KILL 500"));
    // The kill list comes from a snapshot taken after the stop.
    EXPECT_EQ(os.snapshots, 2);
}

TEST(ReapTree, RefusesWhatIsNotTheRecordedProcess) {
    struct Case {
        const char* name;
        DaemonPidRow row;
        std::optional<std::string> boot;
        std::string text;
        int snapshots;
    };
    const Case cases[] = {
        {"absent", row(999, 1000), kBoot, "SIGKILL reached no live process under 999", 1},
        {"zombie", row(700, 3000), kBoot, "SIGKILL reached no live process under 700", 1},
        {"reused", row(600, 1500), kBoot,
         "pid 600 reused since spawn (start_time 2000 ≠ persisted 1500) — refused", 1},
        {"earlier boot", row(500, 1000, "boot-old"), kBoot,
         "SIGKILL reached no live process under 500", 1},
        {"row without boot", row(500, 1000, std::nullopt), kBoot,
         "SIGKILL reached no live process under 500", 1},
        {"boot unreadable", row(500, 1000), std::nullopt,
         "SIGKILL reached no live process under 500", 1},
        {"zero", row(0, 1000), kBoot, "SIGKILL reached no live process under 0", 0},
        {"negative", row(-1, 1000), kBoot, "SIGKILL reached no live process under -1", 0},
        {"above pid range", row(int64_t{1} << 32 | 500, 1000), kBoot,
         "SIGKILL reached no live process under 4294967796", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOs os;
        os.boot = c.boot;
        auto killed = reap_tree(c.row, kSelf, os.ops());
        ASSERT_FALSE(killed);
        EXPECT_EQ(killed.error().text(), c.text);
        EXPECT_THAT(os.signals, IsEmpty());
        EXPECT_EQ(os.snapshots, c.snapshots);
    }

    FakeOs refused;
    refused.kills_succeed = false;
    auto killed = reap_tree(row(500, 1000), kSelf, refused.ops());
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), (KillRefused{KillRefused::NothingKilled{500}}));
}

// A previous daemon (pid 400, started at 900, gone) with instance marker "old"; this daemon
// started at 5000 with marker "cur". Only what provably belongs to "old" may be signalled.
FakeOs previous_instance_machine() {
    FakeOs os;
    os.table = {proc(1, 0, 1),
                proc(800, 1, 1000),   // its child, orphaned
                proc(810, 800, 1100),  // that child's own child, which cleared its environment
                proc(820, 1, 1200),   // a setsid escapee
                proc(830, 1, 1300),   // another daemon's child
                proc(840, 1, 1400),   // unmarked
                proc(850, 1, 1500),   // this daemon's child
                proc(860, 1, 800),    // started before the previous daemon: not its child
                proc(870, 1, 6000),   // started after this daemon: not the previous one's
                proc(880, 1, 1600, platform::RunStatus::Zombie)};
    os.markers = {{800, "old"}, {820, "old"}, {830, "other"}, {850, "cur"},
                  {860, "old"}, {870, "old"}, {880, "old"}};
    return os;
}

TEST(ReapInstance, KillsOnlyWhatCarriesThePreviousMarkerWithinItsLife) {
    FakeOs os = previous_instance_machine();
    auto killed = reap_instance(row(400, 900), "old", kSelf, os.ops());
    ASSERT_TRUE(killed) << killed.error().text();
    EXPECT_EQ(*killed, 3u);
    std::vector<std::string> sorted = os.signals;
    std::ranges::sort(sorted);
    EXPECT_THAT(sorted, ElementsAre("KILL 800", "KILL 810", "KILL 820"));
}

// A daemon started from a predecessor's tree (a shell its agent opened, a tool that restarts the
// daemon) carries that start's marker itself, and so may another daemon the agent started.
TEST(ReapInstance, NeverSignalsItselfItsAncestorsOrAnotherDaemon) {
    FakeOs os;
    os.table = {proc(1, 0, 1),
                proc(800, 1, 1000),                                   // the old agent
                proc(890, 1, 1700),                                   // its shell, our parent
                running(proc(900, 890, 5000), "/opt/kivo-daemon"),    // this daemon
                proc(940, 890, 1800),                                 // the shell's other job
                running(proc(920, 800, 2000), "/tmp/b/kivo-daemon"),  // a daemon the agent ran
                proc(930, 920, 2100)};                                // that daemon's agent
    os.markers = {{800, "old"}, {890, "old"}, {900, "old"},
                  {940, "old"}, {920, "old"}, {930, "other"}};
    auto killed = reap_instance(row(400, 900), "old", kSelf, os.ops());
    ASSERT_TRUE(killed) << killed.error().text();
    std::vector<std::string> sorted = os.signals;
    std::ranges::sort(sorted);
    EXPECT_THAT(sorted, ElementsAre("KILL 800", "KILL 940"));
}

TEST(ReapTree, LeavesThisDaemonItsAncestorsAndAnotherDaemonUnderTheAgent) {
    // The agent 500 started another daemon 530, whose own agent is 531.
    FakeOs os;
    os.table = {proc(1, 0, 1),        proc(500, 1, 1000),
                proc(510, 500, 1010), running(proc(530, 500, 1040), "kivo-daemon"),
                proc(531, 530, 1050), running(proc(900, 1, 5000), "kivo-daemon")};
    auto killed = reap_tree(row(500, 1000), kSelf, os.ops());
    ASSERT_TRUE(killed) << killed.error().text();
    EXPECT_THAT(os.signals, ElementsAre("STOP 500", "KILL 510", "KILL 500"));

    // This daemon runs under the recorded agent: the agent is its ancestor, not even stopped.
    FakeOs under;
    under.table = {proc(1, 0, 1), proc(500, 1, 1000), proc(510, 500, 1010),
                   running(proc(900, 510, 5000), "kivo-daemon")};
    EXPECT_FALSE(reap_tree(row(500, 1000), kSelf, under.ops()));
    EXPECT_THAT(under.signals, IsEmpty());
}

TEST(ReapInstance, RefusesWhatCannotBeProvenAPredecessorsLeftovers) {
    struct Case {
        const char* name;
        DaemonPidRow row;
        std::string instance;
        std::optional<std::string> boot;
    };
    const Case cases[] = {
        {"earlier boot", row(400, 900, "boot-old"), "old", kBoot},
        {"boot unreadable", row(400, 900), "old", std::nullopt},
        {"own instance", row(400, 900), "cur", kBoot},
        {"empty marker", row(400, 900), "", kBoot},
        // The recorded daemon still runs: its children are its own.
        {"daemon alive", row(800, 1000), "old", kBoot},
        {"nothing carries it", row(400, 900), "gone", kBoot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOs os = previous_instance_machine();
        os.boot = c.boot;
        auto killed = reap_instance(c.row, c.instance, kSelf, os.ops());
        ASSERT_FALSE(killed);
        EXPECT_EQ(killed.error().text(),
                  "SIGKILL reached no live process under " + std::to_string(c.row.pid));
        EXPECT_THAT(os.signals, IsEmpty());
    }
}

class BootReap : public testing::Test {
protected:
    void SetUp() override {
        db_.emplace(kivo_test::open_db(dir_ / "core.db"));
        auto guard = db_->lock(kivo_core::store::kDaemonDbLock);
        ASSERT_TRUE(store::create_daemon_tables(guard.conn()));
    }
    std::string rows() const {
        return kivo_test::query_text(
            *db_, "SELECT coalesce(group_concat(key || ':' || pid, ' '), '') "
                  "FROM (SELECT * FROM daemon_pids ORDER BY key)");
    }

    kivo_test::TempDir dir_;
    std::optional<DbHandle> db_;
};

TEST_F(BootReap, ReapsLogsAndDeletesOnlyTheRowsItRead) {
    record_live_pid(*db_, "a-agent", 500, 1000, kBoot);
    record_live_pid(*db_, "b-reused", 600, 1500, kBoot);
    FakeOs os;
    // A session started over HTTP while the reap runs: its row must outlive the reap.
    bool inserted = false;
    os.on_snapshot = [&] {
        if (inserted) return;
        inserted = true;
        record_live_pid(*db_, "c-new", 520, 1030, kBoot);
    };
    kivo_test::LogCapture log;
    boot_reap(*db_, os.ops());
    EXPECT_EQ(rows(), "c-new:520");
    EXPECT_THAT(log.lines_with("boot-reap"),
                ElementsAre(HasSubstr("WARN kivo_daemon: boot-reap: убито осиротевшее "
                                      "claude-дерево прошлого демона key=a-agent pid=500 killed=4"),
                            HasSubstr("DEBUG kivo_daemon: boot-reap: pid не реапнут "
                                      "(мёртв/переиспользован) key=b-reused pid=600 e=\"pid 600 "
                                      "reused since spawn (start_time 2000 ≠ persisted 1500) — "
                                      "refused\""),
                            HasSubstr("WARN kivo_daemon: boot-reap: убиты осиротевшие деревья "
                                      "ДО resume reaped=4")));
}

// The reap runs beside the server: an agent this daemon started before the reap read the table
// (an operator's spawn just after the start) is no previous daemon's leftover. It is neither
// signalled nor taken off the table, which the next start reaps it by.
TEST_F(BootReap, SparesTheAgentsThisDaemonStartedBeforeItsReap) {
    record_live_pid(*db_, "a-agent", 500, 1000, kBoot);
    record_live_pid(*db_, "b-mine", 800, 6000, kBoot);
    // A row of an earlier boot counts in that boot's scale: it proves nothing and goes.
    record_live_pid(*db_, "c-old-boot", 810, 7000, "boot-before");
    FakeOs os;
    os.table.push_back(proc(800, kSelf.pid, 6000));
    os.table.push_back(proc(801, 800, 6010));
    os.table.push_back(proc(810, 1, 7000));
    kivo_test::LogCapture log;
    boot_reap(*db_, os.ops(), kSelf);
    EXPECT_EQ(rows(), "b-mine:800");
    for (const std::string& signal : os.signals) {
        EXPECT_THAT(signal, ::testing::Not(::testing::AnyOf(HasSubstr(" 80"), HasSubstr(" 81"))));
    }
    EXPECT_THAT(log.lines_with("boot-reap: убиты"), ElementsAre(HasSubstr("reaped=4")));
}

TEST_F(BootReap, ReapsAPreviousInstanceAndKeepsItsOwnRow) {
    record_live_pid(*db_, instance_key("old"), 400, 900, kBoot);
    record_live_pid(*db_, instance_key("cur"), 450, 5000, kBoot);
    FakeOs os = previous_instance_machine();
    kivo_test::LogCapture log;
    boot_reap(*db_, os.ops(), kSelf);
    EXPECT_EQ(rows(), "daemon-instance:cur:450");
    EXPECT_EQ(os.signals.size(), 3u);
    EXPECT_THAT(log.lines_with("boot-reap: убиты"), ElementsAre(HasSubstr("reaped=3")));
}

TEST_F(BootReap, AnEmptyTableOrOnlyRefusalsLogNoSummary) {
    FakeOs os;
    {
        kivo_test::LogCapture log;
        boot_reap(*db_, os.ops());
        EXPECT_THAT(log.text(), IsEmpty());
        EXPECT_EQ(os.snapshots, 0);
    }
    record_live_pid(*db_, "gone", 999, 5, kBoot);
    kivo_test::LogCapture log;
    boot_reap(*db_, os.ops());
    EXPECT_EQ(rows(), "");
    EXPECT_THAT(log.lines_with("boot-reap"), ElementsAre(HasSubstr("key=gone pid=999 e=\"SIGKILL "
                                                                   "reached no live process "
                                                                   "under 999\"")));
    EXPECT_THAT(os.signals, IsEmpty());
}

TEST_F(BootReap, AnUnreadableRowLeavesTheTableUntouched) {
    record_live_pid(*db_, "a", 500, 1000, kBoot);
    kivo_test::exec_sql(*db_, "INSERT INTO daemon_pids (key, pid, start_time) VALUES ('b', 'x', 1)");
    FakeOs os;
    kivo_test::LogCapture log;
    boot_reap(*db_, os.ops());
    EXPECT_THAT(log.lines_with("boot-reap"),
                ElementsAre(HasSubstr("ERROR kivo_daemon: boot-reap: чтение daemon_pids "
                                      "провалилось — пропуск reap e=")));
    EXPECT_THAT(os.signals, IsEmpty());
    EXPECT_EQ(rows(), "a:500 b:x");
}

// The real table and real signals: a recorded tree dies, an unrelated live process whose pid
// a stale row names survives.
TEST_F(BootReap, KillsARealOrphanedTreeAndSparesAReusedPid) {
    auto agent = kivo_test::ProcessGroup::shell("sleep 1000 & sleep 1000 & wait");
    ASSERT_GT(agent.pid(), 0);
    const auto root = static_cast<uint32_t>(agent.pid());
    std::vector<uint32_t> children;
    ASSERT_TRUE(kivo_test::eventually([&] {
        children = kivo_core::proctree::collect_descendants(
            kivo_core::proctree::children_by_parent(platform::ProcessTable().snapshot()), root);
        return children.size() == 2;
    }));
    const auto boot = platform::machine_boot_id();
    ASSERT_TRUE(boot);
    record_live_pid(*db_, "agent", root, platform::process_start_time(root), *boot);
    const auto self = static_cast<uint32_t>(::getpid());
    record_live_pid(*db_, "stale", self, platform::process_start_time(self) + 1, *boot);

    // The reaping daemon starts after what it reaps (this test's own process is older).
    ReapSelf reaper = ReapSelf::current();
    reaper.start_time = std::max(platform::process_start_time(root), reaper.start_time + 1) + 1;

    kivo_test::LogCapture log;
    boot_reap(*db_, system_reap_ops(), reaper);
    EXPECT_THAT(log.lines_with("killed=3"), ElementsAre(HasSubstr("key=agent")));
    EXPECT_THAT(log.lines_with("key=stale"), ElementsAre(HasSubstr("reused since spawn")));
    EXPECT_EQ(rows(), "");
    int status = agent.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(kivo_test::eventually([&] {
        return std::ranges::all_of(children, [](uint32_t c) {
            return platform::process_start_time(c) == 0;
        });
    }));
}

}  // namespace
}  // namespace kivo_daemon
