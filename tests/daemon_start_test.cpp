// The real kivo-daemon executable on a temporary data directory and a free loopback port.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/store/db_handle.h"
#include "core/store/sqlite.h"
#include "core/util/subprocess.h"
#include "tests/support/db_probe.h"
#include "tests/support/process_group.h"
#include "tests/support/raw_http.h"
#include "tests/support/real_daemon.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace util = kivo_core::util;

using kivo_test::Daemon;
using kivo_test::Running;

std::string read_file(const fs::path& p) { return kivo_test::read_whole_file(p); }

TEST(DaemonStart, ServesHealthzAndStopsCleanlyOnSigterm) {
    Daemon d;
    Running daemon(d);
    ASSERT_TRUE(daemon.up);
    auto health = kivo_test::raw_request(d.port, kivo_test::http_request(d.port, "GET", "/healthz"));
    ASSERT_TRUE(health);
    EXPECT_NE(health->body.find("\"ok\":true"), std::string::npos) << health->body;
    const std::string pid = read_file(d.data / "daemon.pid");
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
    const std::string pid = read_file(d.data / "daemon.pid");
    ASSERT_FALSE(pid.empty());
    Daemon other_port;
    auto second = d.run({"--addr", other_port.addr, "--data-dir", d.data.string()});
    EXPECT_EQ(second.status.code, 1);
    EXPECT_NE(second.out.find("daemon already running (pid " + pid + ", " +
                              (d.data / "daemon.pid").string() + ")"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(read_file(d.data / "daemon.pid"), pid);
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
        {{"--bogus", "--addr", "0.0.0.0:1"}, "unknown arg --bogus (known: --data-dir, --addr)"},
        {{"hooks"}, "unknown arg hooks (known: --data-dir, --addr)"},
        {{"--data-dir", d.data.string(), "--addr"}, "--addr needs a value"},
        {{"--data-dir", d.data.string(), "--addr", "127.0.0.1"}, "bind 127.0.0.1: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto out = d.run(c.args);
        EXPECT_EQ(out.status.code, 1);
        EXPECT_NE(out.out.find(c.text), std::string::npos) << out.out;
        EXPECT_EQ(out.err, "");
    }
}

TEST(DaemonStart, StalePidFilesAreOverwritten) {
    for (const char* stale : {"999999999", "abc", "  \n", "-1"}) {
        SCOPED_TRACE(stale);
        Daemon d;
        fs::create_directories(d.data);
        std::ofstream(d.data / "daemon.pid") << stale;
        Running daemon(d);
        ASSERT_TRUE(daemon.up);
        EXPECT_NE(read_file(d.data / "daemon.pid"), stale);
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

// The kill switch ends the process by itself and leaves it disarmed across a restart, with its
// open work closed; only an explicit arm lifts that.
TEST(DaemonStart, KillSwitchShutsDownAndTheNextStartStaysDisarmedUntilArmed) {
    Daemon d;
    auto open_db = [&] {
        auto conn = kivo_core::store::Connection::open(
            (d.data / "core.db").string(), kivo_core::store::OpenMode::read_write_create);
        if (!conn) throw std::runtime_error(conn.error().text());
        return kivo_core::store::DbHandle(std::move(*conn));
    };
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

}  // namespace
