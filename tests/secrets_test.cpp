// The daemon's tracker key stays its own: a tracker (or a proxy before it) that echoes the
// request's Authorization header into its error gets the key into no database row and no log
// line, and no agent the daemon starts finds it in its environment. The real binary, a loopback
// tracker and the fake agent recording its environment.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fake_graphql.h"
#include "tests/support/live_daemon.h"

namespace {

namespace fs = std::filesystem;
using kivo_test::FakeReply;
using nlohmann::json;

constexpr std::string_view kDaemonKey = "lin_api_daemon_5ecret_0f_kivo";
constexpr std::string_view kUserKey = "lin_api_users_own_tool_key";

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Secrets, TheTrackerKeyReachesNoRowLogLineOrAgentEnvironment) {
    kivo_test::FakeGraphql tracker;
    // The answer quotes the header it was sent, as a proxy's error page may.
    tracker.set_handler([](const kivo_test::RecordedRequest& request) {
        const std::string sent = request.header("Authorization").value_or("");
        return FakeReply::json(
            json{{"errors", json::array({json{{"message", "key " + sent + " is not valid here"}}})}}
                .dump(),
            400);
    });
    kivo_test::Daemon d;
    const fs::path agent_record = d.home / "agent.jsonl";
    d.extra_env = {{"KIVO_LINEAR_API_KEY", std::string(kDaemonKey)},
                   {"LINEAR_API_KEY", std::string(kUserKey)},
                   {"LINEAR_BASE_URL", tracker.url()},
                   {"KIVO_REPO_BASE", d.home / "repos"},
                   {"KIVO_PRODUCT_REPOS", "web=site"},
                   {"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                   {"FAKE_AGENT_STEPS", "init 0b7a0c1e-5d2f-4c3a-9e11-2f6d8a4b7c90\nread\nhang"},
                   {"FAKE_AGENT_RECORD", agent_record.string()}};
    fs::create_directories(d.home / "repos/site");
    const fs::path work = d.home / "work";
    fs::create_directories(work);

    kivo_core::util::RunOutput out;
    std::string run_id;
    {
        kivo_test::Running daemon(d);
        ASSERT_TRUE(daemon.up);
        const auto started = d.post("/goal", R"({"target":"ENG-1"})");
        ASSERT_TRUE(started);
        ASSERT_EQ(started->status, 202u) << started->body;
        run_id = json::parse(started->body).value("goal_id", "");

        const auto spawned =
            d.post("/ops", json{{"type", "spawn_session"}, {"key", "env"}, {"repo", "env"},
                                {"issue", ""}, {"dir", work.string()}, {"prompt", "go"}}
                               .dump());
        ASSERT_TRUE(spawned && spawned->status == 202) << (spawned ? spawned->body : "no answer");

        const auto db = kivo_test::open_db(d.data / "core.db");
        ASSERT_TRUE(kivo_test::eventually(
            [&] {
                return kivo_test::query_text(
                           db, "SELECT ifnull((SELECT phase FROM goal_runs WHERE run_id = '" +
                                   run_id + "'), '')") == "failed" &&
                       kivo_test::query_int(db, "SELECT count(*) FROM goal_report_dossiers "
                                                "WHERE run_id = '" + run_id + "'") == 1 &&
                       kivo_test::read_fake_agent_record(agent_record).pid.has_value();
            },
            std::chrono::seconds(60)));
        const auto report = json::parse(kivo_test::query_text(
            db, "SELECT report_json FROM goal_runs WHERE run_id = '" + run_id + "'"));
        // The tracker's own words stay readable; only the key is masked.
        EXPECT_NE(report.value("error", "").find("(значение скрыто) is not valid here"),
                  std::string::npos)
            << report.dump();
        out = daemon.stop();
    }

    const std::string log = out.out + out.err;
    EXPECT_NE(log.find("прогон цели упал"), std::string::npos) << log;
    EXPECT_EQ(log.find(kDaemonKey), std::string::npos) << log;
    for (const char* file : {"core.db", "core.db-wal"}) {
        EXPECT_EQ(file_bytes(d.data / file).find(kDaemonKey), std::string::npos) << file;
    }

    const auto agent = kivo_test::read_fake_agent_record(agent_record);
    EXPECT_EQ(agent.env_value("KIVO_LINEAR_API_KEY"), std::nullopt);
    // The user's own key is theirs to give their tools.
    EXPECT_EQ(agent.env_value("LINEAR_API_KEY"), std::string(kUserKey));
}

// The owner of `path` itself; none when it cannot be read.
std::optional<uid_t> owner_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

// The daemon's own process is closed to the processes it starts: an agent (and so any tool or
// suite such a process runs as the same user) reads neither its environment nor its memory. The
// tracker key's bytes are also gone from the environment the daemon was started with (what
// /proc/<pid>/environ and `ps e` show), which root still reads; the user's own LINEAR_API_KEY
// still reaches the agent. Run as root (CI), the daemon runs as an unprivileged user instead:
// root reads any process's files, so only another user shows what a process may not read.
TEST(Secrets, TheDaemonsChildrenReadNeitherItsEnvironmentNorItsMemory) {
    kivo_test::LiveDaemon t;
    const bool unprivileged = t.d.run_unprivileged();
    if (::geteuid() == 0 && !unprivileged) GTEST_SKIP() << kivo_test::kNoUnprivilegedUser;
    t.d.extra_env.insert(t.d.extra_env.end(), {{"KIVO_LINEAR_API_KEY", std::string(kDaemonKey)},
                                               {"LINEAR_API_KEY", std::string(kUserKey)},
                                               {"LINEAR_BASE_URL", "http://127.0.0.1:9/graphql"},
                                               {"KIVO_SKIP_KEYCHAIN", "1"}});
    kivo_test::Running daemon(t.d);
    ASSERT_TRUE(daemon.up);
    const std::string pid = std::to_string(daemon.pid());
    ASSERT_NE(pid, "0");

    const fs::path dir = t.spawn(
        "probe", "init s-probe\n"
                 "shell-wait cat /proc/" + pid + "/environ > environ.out 2>/dev/null; "
                 "echo $? > environ.rc; (: < /proc/" + pid + "/mem) 2>/dev/null; "
                 "echo $? > mem.rc\n"
                 "hang\n");
    ASSERT_TRUE(kivo_test::eventually([&] { return fs::exists(dir / "mem.rc"); }));
    EXPECT_NE(file_bytes(dir / "environ.rc"), "0\n");
    EXPECT_EQ(file_bytes(dir / "environ.out"), "");
    EXPECT_NE(file_bytes(dir / "mem.rc"), "0\n");

    const fs::path environ = "/proc/" + pid + "/environ";
    if (::geteuid() == 0) {
        const std::string seen = file_bytes(environ);
        EXPECT_NE(seen.find("HOME="), std::string::npos);  // read as root
        EXPECT_EQ(seen.find(kDaemonKey), std::string::npos);
        EXPECT_EQ(seen.find(kUserKey), std::string::npos);
        // The files of a process that its user may not inspect belong to root.
        EXPECT_EQ(owner_of(environ), std::optional<uid_t>(0));
    } else {
        EXPECT_EQ(file_bytes(environ), "");
    }

    const auto agent = t.record(dir);
    EXPECT_EQ(agent.env_value("KIVO_LINEAR_API_KEY"), std::nullopt);
    EXPECT_EQ(agent.env_value("LINEAR_API_KEY"), std::string(kUserKey));
    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));
}

}  // namespace
