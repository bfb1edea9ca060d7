#include "core/platform/process_table.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/util/clock.h"
#include "tests/support/process_group.h"

extern char** environ;

namespace kivo_core::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kivo-proc-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The boot clock the kernel counts process start times on.
int64_t since_boot_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A stat line with the given comm, state, ppid, pgrp and starttime (field 22).
std::string stat_line(int pid, const std::string& comm, char state, int ppid, int pgrp,
                      unsigned long long start) {
    return std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid) + " " +
           std::to_string(pgrp) + " 7 0 -1 4194560 100 0 0 0 3 1 0 0 20 0 1 0 " +
           std::to_string(start) + " 2252800 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3"
                                   " 0 0 0 0 0\n";
}

TEST(ProcessTable, ReadsAProcFileSystemAndSkipsWhatCannotBeRead) {
    TempDir dir;
    const fs::path& proc = dir.path();
    write(proc / "stat", "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n");
    // comm may hold spaces and ")"; the fields count from the last ")".
    write(proc / "100/stat", stat_line(100, "a) b (c)", 'S', 1, 100, 250));
    write(proc / "100/cmdline", std::string("npm\0run\0dev\0", 12));
    write(proc / "101/stat", stat_line(101, "zomb", 'Z', 100, 100, 300));
    write(proc / "101/cmdline", "");
    write(proc / "102/stat", stat_line(102, "disk", 'D', 100, 102, 301));
    // A command line is not bound to UTF-8.
    write(proc / "102/cmdline", std::string("cp\0-r\0a\xff\xc3\0", 10));
    write(proc / "103/stat", stat_line(103, "dead", 'X', 100, 100, 302));
    write(proc / "103/cmdline", "");
    write(proc / "1/stat", stat_line(1, "init", 'S', 0, 1, 1));
    write(proc / "1/cmdline", std::string("/sbin/init\0", 11));
    // Gone between listing and reading: no stat, or no command line any more.
    fs::create_directories(proc / "200");
    write(proc / "201/stat", stat_line(201, "gone", 'R', 1, 201, 400));
    // Not processes, or not a stat line.
    fs::create_directories(proc / "sys");
    write(proc / "self/stat", stat_line(5, "self", 'R', 1, 5, 1));
    write(proc / "202/stat", "202 (trunc) S 1 202\n");
    write(proc / "202/cmdline", "");

    ProcessTable table(proc);
    ProcessSnapshot snapshot = table.snapshot();
    std::map<uint32_t, ProcessInfo> by_pid;
    for (auto& p : snapshot) by_pid.emplace(p.pid, p);
    std::vector<uint32_t> pids;
    for (auto& [pid, _] : by_pid) pids.push_back(pid);
    EXPECT_THAT(pids, ElementsAre(1, 100, 101, 102, 103));

    const ProcessInfo& npm = by_pid.at(100);
    EXPECT_EQ(npm.parent_pid, 1u);
    EXPECT_EQ(npm.status, RunStatus::Sleeping);
    EXPECT_EQ(npm.pgid, 100u);
    EXPECT_THAT(npm.args, ElementsAre("npm", "run", "dev"));
    // 250 ticks of 10 ms after boot.
    EXPECT_EQ(npm.start_time, 2'500u);
    EXPECT_TRUE(npm.live());

    EXPECT_EQ(by_pid.at(1).parent_pid, std::nullopt);

    struct Case {
        uint32_t pid;
        RunStatus status;
        bool live;
        uint64_t start_time;
    };
    for (const Case& c : {Case{101, RunStatus::Zombie, false, 0},
                          Case{102, RunStatus::DiskSleep, true, 3'010u},
                          Case{103, RunStatus::Dead, false, 0}}) {
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(by_pid.at(c.pid).status, c.status);
        EXPECT_EQ(by_pid.at(c.pid).live(), c.live);
        EXPECT_EQ(table.start_time(c.pid), c.start_time);
    }
    EXPECT_THAT(by_pid.at(101).args, IsEmpty());

    // Without the command lines: the same links, groups and states, and no arguments; a
    // process whose command line is gone is still listed by its stat.
    std::map<uint32_t, ProcessInfo> linked;
    for (auto& p : table.snapshot(ProcessTable::Args::skip)) linked.emplace(p.pid, p);
    std::vector<uint32_t> linked_pids;
    for (auto& [pid, _] : linked) linked_pids.push_back(pid);
    EXPECT_THAT(linked_pids, ElementsAre(1, 100, 101, 102, 103, 201));
    for (const auto& [pid, full] : by_pid) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(linked.at(pid).parent_pid, full.parent_pid);
        EXPECT_EQ(linked.at(pid).pgid, full.pgid);
        EXPECT_EQ(linked.at(pid).status, full.status);
        EXPECT_EQ(linked.at(pid).start_time, full.start_time);
        EXPECT_THAT(linked.at(pid).args, IsEmpty());
    }

    ASSERT_TRUE(table.read(102).has_value());
    EXPECT_THAT(table.read(102)->args, ElementsAre("cp", "-r", "a\uFFFD\uFFFD"));
    EXPECT_FALSE(table.read(200).has_value());
    EXPECT_FALSE(table.read(201).has_value());
    EXPECT_EQ(table.start_time(999), 0u);
}

// A daemon that starts after the wall clock was stepped must see the same start time for a
// process as the daemon that recorded it; only another boot may tell it apart.
TEST(ProcessTable, StartTimesIgnoreTheWallClockAndTheBootIdNamesTheBoot) {
    TempDir dir;
    write(dir.path() / "stat", "cpu  1 2 3\nbtime 1700000000\n");
    write(dir.path() / "100/stat", stat_line(100, "x", 'S', 1, 100, 250));
    write(dir.path() / "100/cmdline", "");
    EXPECT_EQ(ProcessTable(dir.path()).boot_id(), std::nullopt);
    write(dir.path() / "sys/kernel/random/boot_id", "  \n");
    EXPECT_EQ(ProcessTable(dir.path()).boot_id(), std::nullopt);

    write(dir.path() / "sys/kernel/random/boot_id", "6f1c1a2e-0000-4000-8000-000000000001\n");
    const uint64_t recorded = ProcessTable(dir.path()).start_time(100);
    EXPECT_EQ(recorded, 2'500u);
    // The clock is stepped back an hour: the kernel's boot time moves, the process does not.
    write(dir.path() / "stat", "cpu  1 2 3\nbtime 1699996400\n");
    ProcessTable later(dir.path());
    EXPECT_EQ(later.start_time(100), recorded);
    EXPECT_EQ(later.snapshot().at(0).start_time, recorded);
    EXPECT_EQ(later.boot_id(), "6f1c1a2e-0000-4000-8000-000000000001");
    // Without a boot time at all the table still reads.
    write(dir.path() / "stat", "cpu  1 2 3\n");
    EXPECT_EQ(ProcessTable(dir.path()).start_time(100), recorded);
}

TEST(ProcessTable, SeesARealChildWithAnAwkwardNameTheSameWayFromEveryReader) {
    TempDir dir;
    // comm is taken from the name the program was started under.
    fs::path link = dir.path() / "x) y (z";
    fs::create_symlink("/bin/sleep", link);
    int64_t before = since_boot_ms();
    kivo_test::ProcessGroup child({link.string(), "1000"});
    ASSERT_GT(child.pid(), 0);
    auto pid = static_cast<uint32_t>(child.pid());

    std::optional<ProcessInfo> found;
    ASSERT_TRUE(kivo_test::eventually([&] {
        for (auto& p : ProcessTable().snapshot()) {
            if (p.pid == pid && p.args.size() == 2 && p.args[1] == "1000") found = p;
        }
        return found.has_value();
    }));
    int64_t after = since_boot_ms();
    EXPECT_EQ(found->args[0], link.string());
    EXPECT_EQ(found->parent_pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(found->pgid, pid);
    EXPECT_TRUE(found->live());
    // Milliseconds since boot, at the resolution of one clock tick.
    EXPECT_GE(found->start_time + 20, static_cast<uint64_t>(before));
    EXPECT_LE(found->start_time, static_cast<uint64_t>(after) + 20);
    EXPECT_EQ(machine_boot_id(), ProcessTable().boot_id());
    EXPECT_TRUE(machine_boot_id().has_value());

    EXPECT_EQ(process_start_time(pid), found->start_time);
    EXPECT_EQ(ProcessTable().read(pid)->start_time, found->start_time);
}

// What an agent's end asks of a process: which pipes it holds, through any descriptor.
TEST(ProcessTable, OpenPipesAreThePipeLinksAmongAProcessesDescriptors) {
    TempDir dir;
    const fs::path fd = dir.path() / "300/fd";
    fs::create_directories(fd);
    fs::create_symlink("pipe:[111]", fd / "0");
    fs::create_symlink("/dev/null", fd / "1");
    fs::create_symlink("pipe:[111]", fd / "2");  // listed once
    fs::create_symlink("pipe:[222]", fd / "7");
    fs::create_symlink("socket:[333]", fd / "8");
    fs::create_symlink("anon_inode:[eventfd]", fd / "9");
    fs::create_symlink("pipe:[44x]", fd / "10");
    fs::create_symlink("pipe:[555]", fd / "cwd");  // no descriptor
    fs::create_directories(dir.path() / "301");    // no descriptor table to read
    ProcessTable table(dir.path());
    std::vector<uint64_t> held = table.open_pipes(300);
    std::sort(held.begin(), held.end());
    EXPECT_THAT(held, ElementsAre(111u, 222u));
    EXPECT_THAT(table.open_pipes(301), IsEmpty());
    EXPECT_THAT(table.open_pipes(302), IsEmpty());
    EXPECT_THAT(table.open_pipes(0), IsEmpty());

    // The machine's table: a child that holds one end on a descriptor above the standard ones.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const std::optional<uint64_t> inode = pipe_inode(ends[0]);
    ASSERT_TRUE(inode.has_value());
    EXPECT_EQ(pipe_inode(ends[1]), inode);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 7);
    pid_t pid = 0;
    char arg0[] = "/bin/sleep";
    char arg1[] = "1000";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(posix_spawn(&pid, "/bin/sleep", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_TRUE(kivo_test::eventually([&] {
        const std::vector<uint64_t> pipes = ProcessTable().open_pipes(static_cast<uint32_t>(pid));
        return std::find(pipes.begin(), pipes.end(), *inode) != pipes.end();
    }));
    // Once it has ended (a zombie until reaped) it holds nothing.
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(kivo_test::eventually(
        [&] { return ProcessTable().open_pipes(static_cast<uint32_t>(pid)).empty(); }));
    ::waitpid(pid, nullptr, 0);

    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(pipe_inode(null), std::nullopt);
    ::close(null);
    EXPECT_EQ(pipe_inode(-1), std::nullopt);
}

TEST(ProcessTable, AnUnreapedChildIsAZombieWithoutStartTime) {
    pid_t pid = 0;
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ), 0);
    std::optional<ProcessInfo> info;
    bool zombie = kivo_test::eventually([&] {
        info = ProcessTable().read(static_cast<uint32_t>(pid));
        return info && info->status == RunStatus::Zombie;
    });
    EXPECT_TRUE(zombie);
    if (zombie) {
        EXPECT_FALSE(info->live());
        EXPECT_EQ(process_start_time(static_cast<uint32_t>(pid)), 0u);
    }
    ::waitpid(pid, nullptr, 0);
    EXPECT_FALSE(ProcessTable().read(static_cast<uint32_t>(pid)).has_value());
}

}  // namespace
}  // namespace kivo_core::platform
