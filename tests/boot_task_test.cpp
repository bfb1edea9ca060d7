// A restarted daemon repairs what its predecessor left: the real binary on a core.db and a
// repositories' directory prepared as a crashed daemon would have left them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/platform/process_table.h"
#include "core/platform/proctree.h"
#include "core/store/gate_store.h"
#include "daemon/boot/live_pids.h"
#include "daemon/store/daemon_schema.h"
#include "daemon/store/daemon_tables.h"
#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fake_graphql.h"
#include "tests/support/git_repos.h"
#include "tests/support/process_group.h"

namespace {

namespace fs = std::filesystem;
namespace platform = kivo_core::platform;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// Works on one snapshot of the process table, taken anew on each call, so a caller that waits for
// children has to call it again. The root itself is not in the result: an agent with two children
// gives 2.
std::vector<uint32_t> descendants(uint32_t root) {
    return kivo_core::proctree::collect_descendants(
        kivo_core::proctree::children_by_parent(platform::ProcessTable().snapshot()), root);
}

// A start time of 0 means that no process has this pid. A pid taken over by another process would
// count as not gone.
bool gone(uint32_t pid) { return platform::process_start_time(pid) == 0; }

TEST(BootTask, ARestartedDaemonReapsSweepsAndResumes) {
    kivo_test::Daemon d;
    kivo_test::GitRepos repos;
    fs::create_directories(d.data);

    // The tracker: ABC-1 and ABC-2 are done.
    kivo_test::FakeGraphql tracker;
    // Whatever issue is asked for comes back under its own identifier as completed, so the
    // tracker's answer does not tell ABC-1 from ABC-2.
    tracker.set_handler([](const kivo_test::RecordedRequest& r) {
        auto body = json::parse(r.body, nullptr, false);
        json issue = {{"identifier", body["variables"].value("id", "")},
                      {"state", {{"name", "Done"}, {"type", "completed"}}}};
        return kivo_test::FakeReply::json(json{{"data", {{"issue", issue}}}}.dump());
    });
    repos.add_worktree("ABC-1", "kivo/ABC-1");
    const std::string dirty = repos.add_worktree("ABC-2", "kivo/ABC-2");
    // The uncommitted file is the one difference between the two worktrees, and so the reason why
    // ABC-2 must survive.
    repos.write(dirty, "draft.txt", "unsaved");

    // An agent tree the previous daemon left running, and a stale row whose pid now belongs to
    // an unrelated process.
    auto orphan = kivo_test::ProcessGroup::shell("FAKE_AGENT_STEPS=\"$(printf 'child\\nchild\\nhang')\" exec " +
                                                 kivo_test::fake_agent_path());
    // Started apart from the orphan's tree, so that only its row in the database could lead the
    // daemon to it.
    auto bystander = kivo_test::ProcessGroup({"/bin/sleep", "1000"});
    const auto root = static_cast<uint32_t>(orphan.pid());
    std::vector<uint32_t> children;
    // The rows may be written only once both children run, or the killed=3 expected below (root
    // plus two) would not hold. The lambda keeps the pids it counted for the check after the
    // restart.
    ASSERT_TRUE(kivo_test::eventually([&] { return (children = descendants(root)).size() == 2; }));
    const auto other = static_cast<uint32_t>(bystander.pid());

    // The open work item the previous daemon was running.
    const fs::path work_dir = d.home / "w-1";
    fs::create_directories(work_dir);
    std::ofstream(work_dir / "agent.script") << "init s-r\nread\nresult ok\nhang\n";
    {
        // The block closes the test's own handle on core.db before the daemon starts on the same
        // file.
        auto db = kivo_core::store::SqliteGateStore::open((d.data / "core.db").string());
        ASSERT_TRUE(db) << db.error().text();
        {
            // The guard has a scope of its own, so the lock is released before the calls below
            // that are given the database itself.
            auto guard = db->lock(kivo_core::store::kDaemonDbLock);
            ASSERT_TRUE(kivo_daemon::store::create_daemon_tables(guard.conn()));
        }
        const auto boot = platform::machine_boot_id();
        // Pid, start time and boot id together name one process. All three are the live root's, so
        // the daemon may take this row for its predecessor's agent.
        kivo_daemon::record_live_pid(*db, "app:ABC-9", root, platform::process_start_time(root),
                                     boot);
        // A start time 10 off the real one makes the row describe an earlier holder of the pid:
        // killing by pid alone would hit the bystander.
        kivo_daemon::record_live_pid(*db, "app:ABC-8", other,
                                     platform::process_start_time(other) + 10, boot);
        // A finished run whose report attempt the crash cut off.
        kivo_daemon::dto::GoalStatusDto run;
        run.goal_id = "g-1";
        run.target = "ABC-1";
        run.phase = "done";
        run.final_report.emplace();
        // The goal is done but its report is still "preparing", with attempt 1 of generation 1
        // "running": no process is left that could ever finish that attempt.
        run.final_report->state = "preparing";
        run.final_report->provider = "claude";
        run.final_report->model = "haiku";
        run.final_report->generation = 1;
        run.final_report->attempts = {{.generation = 1, .attempt = 1, .state = "running",
                                       .provider = "claude", .model = "haiku", .tokens = 0,
                                       .error = std::nullopt}};
        kivo_daemon::store::DaemonTables(*db).upsert_goal_run(run);
        // The row alone has to bring the work back, as the test never asks the daemon to start
        // w-1.
        kivo_test::exec_sql(*db, "INSERT INTO daemon_work (key, repo, issue, dir, prompt, status) "
                                 "VALUES ('w-1', 'app', 'ABC-3', '" + work_dir.string() +
                                     "', 'resume me', 'open')");
    }

    // The script and record names are relative, so each agent looks for them in its own working
    // directory: the one for w-1 finds the agent.script written above.
    d.extra_env = {{"KIVO_CLAUDE_BIN", kivo_test::fake_agent_path()},
                   {"FAKE_AGENT_SCRIPT", "agent.script"},
                   {"FAKE_AGENT_RECORD", "agent.jsonl"},
                   {"KIVO_REPO_BASE", repos.dir().path()},
                   {"KIVO_LINEAR_API_KEY", "lin_test"},
                   {"LINEAR_BASE_URL", tracker.url()},
                   {"SPDLOG_LEVEL", "debug"}};
    // The report writer's agent runs in the daemon's directory and records there.
    d.cwd = d.home.path();
    // The start sets off the repairs, so the rows, worktrees and scripts must all be in place by
    // now.
    kivo_test::Running daemon(d);
    ASSERT_TRUE(daemon.up);

    // The orphaned tree is dead, the unrelated process lives.
    int status = orphan.wait();
    // The orphan is the test's own child, so its wait status tells how it ended. Its script ends
    // in a hang, so it would not have exited by itself.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // The children were started by the agent, not by the test, which can therefore only watch them
    // leave the process table.
    EXPECT_TRUE(kivo_test::eventually([&] { return std::ranges::all_of(children, gone); }));
    EXPECT_FALSE(gone(other));

    // The clean finished worktree is removed, the dirty one kept.
    const fs::path worktrees = repos.repo() + ".worktrees";
    EXPECT_TRUE(kivo_test::eventually([&] { return !fs::exists(worktrees / "ABC-1"); }));
    // Looked at once ABC-1 is gone, when the sweep has begun. The pruned=1 in the log below also
    // rules out a later removal.
    EXPECT_TRUE(fs::exists(worktrees / "ABC-2" / "draft.txt"));

    // The work item runs again, in its directory, with its prompt.
    kivo_test::FakeAgentRecord record;
    // Waits for a line of input and not just for the record, since the checks below read its first
    // line.
    ASSERT_TRUE(kivo_test::eventually([&] {
        record = kivo_test::read_fake_agent_record((work_dir / "agent.jsonl").string());
        return !record.stdin_lines.empty();
    }));
    EXPECT_EQ(fs::path(record.cwd), work_dir);
    EXPECT_THAT(record.stdin_lines.front(), HasSubstr("resume me"));

    // The interrupted report attempt is closed and the reporter runs again.
    auto db = kivo_test::open_db((d.data / "core.db").string());
    // Reads the row afresh on each call. Text that does not parse and a run without a report both
    // give nullopt, so the wait below goes on.
    auto report = [&] {
        auto s = kivo_daemon::store::goal_report_from_str(
            kivo_test::query_text(db, "SELECT report_json FROM goal_runs WHERE run_id = 'g-1'"));
        return s ? s->final_report : std::nullopt;
    };
    // Any state but "preparing" ends the wait, so the test does not depend on whether the new
    // report succeeds.
    ASSERT_TRUE(kivo_test::eventually([&] {
        auto r = report();
        return r && r->state != "preparing";
    }, 60s));
    const auto recovered = report();
    // At least two: the one cut off and its successor. Further attempts would do no harm here.
    ASSERT_GE(recovered->attempts.size(), 2u);
    EXPECT_EQ(recovered->attempts[0].state, "failed");
    EXPECT_EQ(recovered->attempts[0].error, "демон перезапущен во время попытки reporter");
    // The new attempt goes on in the interrupted generation, from 1/1 to 1/2, and does not open a
    // new one.
    EXPECT_EQ(recovered->attempts[1].generation, 1u);
    EXPECT_EQ(recovered->attempts[1].attempt, 2u);

    // The log is checked after the stop, from the output that the stop returns.
    auto out = daemon.stop();
    // Both prepared rows must be gone, that of the killed tree and that of the reused pid, or a
    // later start would meet them again.
    EXPECT_EQ(kivo_test::query_int(db, "SELECT count(*) FROM daemon_pids WHERE key LIKE 'app:ABC-%'"), 0);
    const std::string log = out.out;
    EXPECT_THAT(log, HasSubstr("boot-reap: убито осиротевшее claude-дерево прошлого демона "
                               "key=app:ABC-9 pid=" + std::to_string(root) + " killed=3"));
    EXPECT_THAT(log, HasSubstr("key=app:ABC-8 pid=" + std::to_string(other) +
                               " e=\"pid " + std::to_string(other) + " reused since spawn"));
    // The total counts processes, not rows: three from ABC-9 and none from ABC-8.
    EXPECT_THAT(log, HasSubstr("boot-reap: убиты осиротевшие деревья ДО resume reaped=3"));
    EXPECT_THAT(log, HasSubstr("worktree-GC: снесено терминальное чистое дерево wt_id=ABC-1"));
    EXPECT_THAT(log, HasSubstr("worktree-GC: убраны терминальные чистые per-issue деревья на "
                               "старте pruned=1"));
    EXPECT_THAT(log, HasSubstr("resuming work-item key=w-1 issue=ABC-3"));
}

}  // namespace
