// The real kivo-daemon executable on a temporary data directory and a free loopback port.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/store/db_handle.h"
#include "core/store/run_store.h"
#include "core/store/sqlite.h"
#include "core/util/subprocess.h"
#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"
#include "tests/support/live_daemon.h"
#include "tests/support/process_group.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace util = kivo_core::util;

using kivo_test::Daemon;
using kivo_test::read_text_file;
using kivo_test::Running;

TEST(DaemonStart, ServesHealthzAndStopsCleanlyOnSigterm) {
    Daemon d;
    Running daemon(d);
    ASSERT_TRUE(daemon.up);
    auto health =
        kivo_test::raw_request(d.port, kivo_test::http_request(d.port, "GET", "/healthz"));
    ASSERT_TRUE(health);
    EXPECT_NE(health->body.find("\"ok\":true"), std::string::npos) << health->body;
    const std::string pid = read_text_file(d.data / "daemon.pid");
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;
    EXPECT_TRUE(fs::exists(d.data / "core.db"));

    auto out = daemon.stop();
    EXPECT_EQ(out.status, (util::ExitStatus{0, 0})) << out.out;
    EXPECT_NE(out.out.find("kivo-daemon up"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("shutting down"), std::string::npos) << out.out;
    EXPECT_FALSE(fs::exists(d.data / "daemon.pid"));
    EXPECT_EQ(out.err, "");
}

TEST(DaemonStart, SecondInstanceOnTheSameDataDirIsRefused) {
    Daemon d;
    Running first(d);
    ASSERT_TRUE(first.up);
    const std::string pid = read_text_file(d.data / "daemon.pid");
    ASSERT_FALSE(pid.empty());
    Daemon other_port;
    auto second = d.run({"--addr", other_port.addr, "--data-dir", d.data.string()});
    EXPECT_EQ(second.status.code, 1);
    EXPECT_NE(second.out.find("daemon already running (pid " + pid + ", " +
                              (d.data / "daemon.pid").string() + ")"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(read_text_file(d.data / "daemon.pid"), pid);
    EXPECT_TRUE(d.healthy());
}

TEST(DaemonStart, StartUpRefusalsEndWithTheirTextAndExitOne) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    Daemon d;
    const Case cases[] = {
        {{"--addr", "0.0.0.0:7700"}, "addr 0.0.0.0:7700 is not loopback — refused (ADR-0007)"},
        {{"--addr", "[::1]:7700"}, "addr [::1]:7700 is not loopback — refused (ADR-0007)"},
        {{"--addr", "LOCALHOST:7700"}, "addr LOCALHOST:7700 is not loopback — refused (ADR-0007)"},
        {{"--data-dir", d.data.string(), "--addr", "127.0.0.1"}, "bind 127.0.0.1: "},
        {{"--data-dir", d.data.string(), "--addr", "127.0.0.1:99999"},
         "bind 127.0.0.1:99999: port 99999 out of range 0..65535"},
        {{"--data-dir", d.data.string(), "--addr", "127.0.0.1:65536"},
         "bind 127.0.0.1:65536: port 65536 out of range 0..65535"},
        {{"--data-dir", d.data.string(), "--addr", "127.0.0.1:0000070000"},
         "bind 127.0.0.1:0000070000: port 0000070000 out of range 0..65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto out = d.run(c.args);
        EXPECT_EQ(out.status.code, 1);
        EXPECT_NE(out.out.find(c.text), std::string::npos) << out.out;
        EXPECT_EQ(out.err, "");
    }
}

// The highest port is taken as given, and the start-up line names the address really bound.
TEST(DaemonStart, HighestPortIsBoundAsGiven) {
    Daemon d;
    // Another program may hold the port on this machine.
    if (!kivo_test::loopback_port_bindable(65535)) {
        GTEST_SKIP() << "port 65535 is taken on this machine";
    }
    d.port = 65535;
    d.addr = "127.0.0.1:65535";
    Running daemon(d);
    ASSERT_TRUE(daemon.up);
    auto out = daemon.stop();
    EXPECT_EQ(out.status.code, 0);
    EXPECT_NE(out.out.find("kivo-daemon up addr=127.0.0.1:65535 "), std::string::npos) << out.out;
}

TEST(DaemonStart, StalePidFilesAreOverwritten) {
    for (const char* stale : {"999999999", "abc", "  \n", "-1"}) {
        SCOPED_TRACE(stale);
        Daemon d;
        fs::create_directories(d.data);
        std::ofstream(d.data / "daemon.pid") << stale;
        Running daemon(d);
        ASSERT_TRUE(daemon.up);
        EXPECT_NE(read_text_file(d.data / "daemon.pid"), stale);
        EXPECT_EQ(daemon.stop().status.code, 0);
    }
}

TEST(DaemonStart, APidFileNamingALiveProcessRefusesBeforeTheDatabase) {
    Daemon d;
    fs::create_directories(d.data);
    auto sleeper = kivo_test::ProcessGroup::shell("sleep 60");
    std::ofstream(d.data / "daemon.pid") << sleeper.pid();
    auto out = d.run(d.args());
    EXPECT_EQ(out.status.code, 1);
    EXPECT_NE(out.out.find("daemon already running (pid " + std::to_string(sleeper.pid())),
              std::string::npos)
        << out.out;
    EXPECT_FALSE(fs::exists(d.data / "core.db"));
}

// The permission bits of `path` itself (a link is not followed) as chmod takes them, "0700";
// "missing" when there is no such file.
std::string mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    return fmt::format("{:04o}", st.st_mode & 07777);
}

// Every entry of `dir` with its permission bits.
std::vector<std::pair<std::string, std::string>> modes_in(const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        out.emplace_back(entry.path().filename().string(), mode_of(entry.path()));
    }
    return out;
}

// Starts what follows it with a umask that takes nothing away: only the modes the program sets
// itself are left.
const std::vector<std::string> kNoUmask = {"/bin/sh", "-c", "umask 000 && exec \"$0\" \"$@\""};

// The data directory holds transcripts, prompts, the inputs of permission requests and tracker
// texts: a directory the daemon makes (below parents it makes as mkdir -p does) and every file
// in it, the daemon's and those a reading subcommand adds, are the user's alone, whatever umask
// the daemon was started with.
TEST(DaemonStart, AFreshDataDirectoryAndEveryFileInItAreTheOwnersAlone) {
    Daemon d;
    d.data = fs::path(d.home / "parent") / "data";
    d.launcher = kNoUmask;
    {
        Running daemon(d);
        ASSERT_TRUE(daemon.up);
        EXPECT_EQ(mode_of(d.data), "0700");
        for (const char* name : {"core.db", "core.db-wal", "core.db-shm", "daemon.pid"}) {
            EXPECT_EQ(mode_of(d.data / name), "0600") << name;
        }
        for (const auto& [name, mode] : modes_in(d.data)) EXPECT_EQ(mode, "0600") << name;
        EXPECT_EQ(daemon.stop().status, (util::ExitStatus{0, 0}));
    }
    // A reader opens the stopped daemon's database read-only and may add SQLite's files to it.
    const auto read = d.run({"session-log", "nobody", "--data-dir", d.data.string()});
    EXPECT_EQ(read.status.signal, 0) << read.out << read.err;
    EXPECT_EQ(mode_of(d.data), "0700");
    ASSERT_NE(mode_of(d.data / "core.db"), "missing");
    for (const auto& [name, mode] : modes_in(d.data)) EXPECT_EQ(mode, "0600") << name;
}

// A data directory that an earlier version made with the umask's modes, left by a daemon killed
// outright: the daemon starts on it and keeps what it holds, names the directory and its mode in
// a warning (the directory may be the operator's, whose modes are theirs to choose), and takes
// the files it made itself back to their owner before it opens them.
TEST(DaemonStart, AnOlderDataDirectoryOpenToOthersIsNamedAndItsFilesTightened) {
    Daemon d;
    {
        Running first(d);
        ASSERT_TRUE(first.up);
        auto spawn = d.post("/ops", R"({"type":"spawn_session","key":"app:KIV-9","repo":"app",)"
                                    R"("issue":"KIV-9","dir":"/tmp","prompt":"go"})");
        ASSERT_TRUE(spawn && spawn->status == 202u);
        ASSERT_TRUE(kivo_test::eventually(
            [&] { return !kivo_test::session_in(d.snapshot(), "app:KIV-9").is_null(); }));
        first.kill();
    }
    const char* const files[] = {"core.db", "core.db-wal", "core.db-shm", "daemon.pid"};
    ASSERT_EQ(::chmod(d.data.c_str(), 0755), 0);
    for (const char* name : files) {
        ASSERT_EQ(::chmod((d.data / name).c_str(), 0644), 0) << name;
    }

    Running second(d);
    ASSERT_TRUE(second.up);
    for (const char* name : files) EXPECT_EQ(mode_of(d.data / name), "0600") << name;
    EXPECT_EQ(mode_of(d.data), "0755");
    EXPECT_EQ(kivo_test::query_int(kivo_test::open_db(d.data / "core.db"),
                                   "SELECT count(*) FROM daemon_work WHERE key = 'app:KIV-9'"),
              1);
    const auto out = second.stop();
    EXPECT_EQ(out.status, (util::ExitStatus{0, 0}));
    EXPECT_NE(out.out.find("каталог данных открыт не только владельцу dir=" + d.data.string() +
                           " mode=0755"),
              std::string::npos)
        << out.out;
}

// A data directory named with a trailing "/" or "." (as a shell's completion writes it) is the
// same directory: the daemon makes it its user's alone, not with the umask's modes and then a
// warning about a directory open to others.
TEST(DaemonStart, ADataDirectoryNamedWithATrailingSlashIsMadeTheOwnersAloneToo) {
    for (const char* ending : {"/", "/.", "//"}) {
        SCOPED_TRACE(ending);
        Daemon d;
        const fs::path dir = d.home / "parent/data";
        d.data = dir.string() + ending;
        d.launcher = kNoUmask;
        Running daemon(d);
        ASSERT_TRUE(daemon.up);
        EXPECT_EQ(mode_of(dir), "0700");
        const auto out = daemon.stop();
        EXPECT_EQ(out.status, (util::ExitStatus{0, 0}));
        EXPECT_EQ(out.out.find("каталог данных открыт не только владельцу"), std::string::npos)
            << out.out;
    }
}

// In a data directory others may write to (a directory an operator shares), what they put in
// the place of the daemon's files is refused before anything is written: a link where the pid
// file goes would have the pid written over the file it names, a link where the database goes
// would have the store made where it points (in a directory of theirs), and a file of theirs
// would hold the store for them to read.
TEST(DaemonStart, WhatOthersPutInThePlaceOfItsFilesInAnOpenDataDirectoryIsRefused) {
    struct Case {
        std::string name;
        std::string target;  // the link's, in the other user's directory; none: a file of theirs
        std::string why;
    };
    const Case cases[] = {{"daemon.pid", "victim", "a symbolic link"},
                          {"core.db", "stolen.db", "a symbolic link"},
                          {"core.db-wal", "", "owned by uid 65534"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d;
        kivo_test::TempDir theirs;
        ASSERT_EQ(::mkdir(d.data.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(d.data.c_str(), 0777), 0);
        const fs::path file = d.data / c.name;
        kivo_test::write_file(theirs / "victim", "precious\n");
        if (!c.target.empty()) {
            fs::create_symlink(theirs / c.target, file);
        } else {
            // Only root can make a file another user's.
            if (::geteuid() != 0) continue;
            kivo_test::write_file(file, "", 0666);
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }

        const auto out = d.run(d.args());
        EXPECT_EQ(out.status, (util::ExitStatus{1, 0})) << out.out;
        EXPECT_NE(out.out.find("data file " + file.string() + ": " + c.why + " — refused"),
                  std::string::npos)
            << out.out;
        EXPECT_EQ(read_text_file(theirs / "victim"), "precious\n");
        EXPECT_FALSE(fs::exists(theirs / "stolen.db"));
        if (c.target.empty()) EXPECT_EQ(fs::file_size(file), 0u);
        EXPECT_FALSE(fs::exists(d.data / "core.db"));
    }
}

// The kill switch ends the process by itself, its notification delivered first, and leaves it
// disarmed across a restart, with its open work closed; only an explicit arm lifts that.
TEST(DaemonStart, KillSwitchShutsDownAndTheNextStartStaysDisarmedUntilArmed) {
    Daemon d;
    // The command takes its time: only a daemon that waits for it sees it finish.
    const fs::path notified = d.home / "notified.json";
    d.extra_env = {{"KIVO_NOTIFY_CMD", "cat > '" + notified.string() + ".part' && sleep 1 && mv '" +
                                           notified.string() + ".part' '" + notified.string() +
                                           "'"}};
    auto open_db = [&] { return kivo_test::open_db(d.data / "core.db"); };
    auto post = [&](std::string_view target, std::string_view body = {}) {
        std::vector<std::pair<std::string, std::string>> fields;
        if (!body.empty()) fields.emplace_back("Content-Type", "application/json");
        return kivo_test::raw_request(
            d.port, kivo_test::http_request(d.port, "POST", target, body, fields));
    };
    auto armed = [&] {
        auto r = kivo_test::raw_request(d.port, kivo_test::http_request(d.port, "GET", "/healthz"));
        EXPECT_TRUE(r);
        return r && r->body.find(R"("armed":true)") != std::string::npos;
    };
    {
        Running daemon(d);
        ASSERT_TRUE(daemon.up);
        EXPECT_TRUE(armed());
        // The operation reaches the orchestrator (which fails the session: no agent here).
        auto spawn = post("/ops", R"({"type":"spawn_session","key":"app:KIV-2","repo":"app",)"
                                  R"("issue":"KIV-2","dir":"/tmp","prompt":"go"})");
        ASSERT_TRUE(spawn);
        EXPECT_EQ(spawn->status, 202u) << spawn->body;
        // Open work of an earlier run, which the kill switch must close.
        kivo_test::exec_sql(open_db(),
                            "INSERT INTO daemon_work (key, status) VALUES ('app:KIV-1', 'open')");
        auto kill = post("/killswitch");
        ASSERT_TRUE(kill);
        EXPECT_EQ(kill->status, 200u);
        EXPECT_EQ(kill->body, R"({"armed":false,"ok":true})");
        daemon.thread.join();  // no signal: the process ends on its own
        EXPECT_EQ(daemon.out.status, (util::ExitStatus{0, 0})) << daemon.out.out;
        const auto payload =
            nlohmann::json::parse(kivo_test::read_text_file(notified), nullptr, false);
        EXPECT_EQ(payload.is_object() ? payload.value("event", "") : "", "killswitch");
    }
    EXPECT_EQ(
        kivo_test::query_text(open_db(), "SELECT status FROM daemon_work WHERE key = 'app:KIV-1'"),
        "killed");
    Running again(d);
    ASSERT_TRUE(again.up);
    EXPECT_FALSE(armed());
    auto arm = post("/arm");
    ASSERT_TRUE(arm);
    EXPECT_EQ(arm->status, 200u);
    EXPECT_EQ(arm->body, R"({"armed":true,"ok":true})");
    EXPECT_TRUE(armed());
    EXPECT_EQ(again.stop().status, (util::ExitStatus{0, 0}));
}

// The operator inbox over the daemon's own database: ledger rows journalled before the start
// are listed, resolved and cleared through the control API.
// A daemon whose orchestrator task dies does not go on answering without running anything: it
// kills what the task supervised and exits with a failure, so that a supervisor starts it again.
// (The test build makes the start of one key fail inside the task.)
TEST(DaemonStart, TheOrchestratorsDeathEndsTheDaemonWithAFailure) {
#if !defined(KIVO_TEST_BUILD)
    GTEST_SKIP() << "the orchestrator's fault is injected only in a test build";
#endif
    kivo_test::LiveDaemon t;
    t.d.extra_env.emplace_back("KIVO_TEST_ORCHESTRATOR_FAULT_KEY", "app:BOOM");
    Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    const fs::path other = t.spawn("app:OK", "init s-ok\nhang\n");
    const int other_pid = kivo_test::agent_pid(t, other);
    ASSERT_TRUE(kivo_test::eventually([&] { return t.in_state("app:OK", "running"); }));

    // The orchestrator dies applying this spawn, so the answer may be that it stopped; either
    // way the daemon ends by itself, without a signal.
    const fs::path boom = t.d.home / "app:BOOM";
    fs::create_directories(boom);
    std::ofstream(boom / "agent.script") << "init s-boom\nhang\n";
    t.d.hand_over(boom);
    const auto answered = t.d.post("/ops", nlohmann::json({{"type", "spawn_session"}, {"key", "app:BOOM"},
                                                 {"repo", "app"}, {"issue", "app:BOOM"},
                                                 {"dir", boom.string()}, {"prompt", "go"}})
                                               .dump());
    EXPECT_TRUE(!answered || answered->status == 202 ||
                answered->body.find("orchestrator stopped") != std::string::npos)
        << answered->body;
    daemon.thread.join();
    const util::RunOutput& out = daemon.out;
    EXPECT_EQ(out.status, (util::ExitStatus{1, 0})) << out.out;
    EXPECT_NE(out.out.find("оркестратор умер — демон завершается, чтобы его перезапустили"),
              std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("orchestrator died: thread start: Resource temporarily unavailable"),
              std::string::npos)
        << out.out;
    EXPECT_FALSE(kivo_test::alive(other_pid));
    EXPECT_FALSE(fs::exists(t.d.data / "daemon.pid"));
}

TEST(DaemonInbox, LedgerRowsAreListedResolvedAndCleared) {
    Daemon d;
    fs::create_directories(d.data);
    {
        kivo_core::store::DbHandle db = kivo_test::open_db(d.data / "core.db");
        auto runs = kivo_core::store::RunStore::create(db);
        ASSERT_TRUE(runs) << runs.error().text();
        auto row = [](std::string decision, std::string issue, std::string why, std::string at) {
            return kivo_core::store::ActionRow{.at = std::move(at),
                                               .repo = "app",
                                               .issue = std::move(issue),
                                               .request_id = "",
                                               .decision = std::move(decision),
                                               .why = std::move(why),
                                               .auto_ = "orchestrator"};
        };
        ASSERT_TRUE(runs->insert_action("r1", row("merge-conflict", "KIV-1", "conflict", "100")));
        ASSERT_TRUE(runs->insert_action("r1", row("verify-pass", "KIV-1", "green", "101")));
        ASSERT_TRUE(runs->insert_action("r2", row("gate-timeout-park", "", "parked", "102")));
    }
    Running daemon(d);
    ASSERT_TRUE(daemon.up);
    auto call = [&](std::string_view method, std::string_view target, std::string_view body = {}) {
        std::vector<std::pair<std::string, std::string>> fields;
        if (!body.empty()) fields.emplace_back("Content-Type", "application/json");
        auto r = kivo_test::raw_request(
            d.port, kivo_test::http_request(d.port, method, target, body, fields));
        EXPECT_TRUE(r);
        EXPECT_EQ(r ? r->status : 0u, 200u);
        return r ? r->body : std::string();
    };
    EXPECT_EQ(call("GET", "/inbox"),
              R"([{"actions":["open-log","park"],"at":"102","id":"r2:3","kind":"approval",)"
              R"("run_id":"r2","source":"app","summary":"parked"},)"
              R"({"actions":["open-worktree","open-log","park"],"at":"100","id":"r1:1",)"
              R"("kind":"merge_conflict","run_id":"r1","source":"KIV-1","summary":"conflict"}])");
    EXPECT_EQ(call("POST", "/inbox/r1:1/resolve", R"({"action":"open-worktree"})"),
              R"({"ok":true})");
    const std::string listed = call("GET", "/inbox");
    EXPECT_NE(listed.find(R"("id":"r1:1","kind":"merge_conflict","resolution":{"action":)"
                          R"("open-worktree","at":")"),
              std::string::npos)
        << listed;
    EXPECT_EQ(call("POST", "/inbox/clear-resolved"), R"({"cleared":1,"ok":true})");
    const std::string after = call("GET", "/inbox");
    EXPECT_EQ(after.find("r1:1"), std::string::npos) << after;
    EXPECT_NE(after.find(R"("id":"r2:3")"), std::string::npos) << after;
    EXPECT_EQ(daemon.stop().status, (util::ExitStatus{0, 0}));
}

}  // namespace
