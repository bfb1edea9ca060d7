/*
 * Drives resume_open_work against a real DaemonControl and reads back what it sends and logs. Each
 * test writes rows into daemon_work with SQL, calls the function, then drains the operation queue
 * through the receiver the fixture took from the control. Launch settings travel from the
 * spec_json column into the SpawnOp, and the log lines are checked alongside. The fixture must
 * take the orchestrator's start before a test runs, because that object holds the receiving end.
 */
#include "daemon/boot_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/store/gate_store.h"
#include "daemon/store/daemon_schema.h"
#include "tests/support/db_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon {
namespace {

namespace orch = kivo_core::orchestrator;
using kivo_core::store::DbHandle;
using kivo_core::store::RunStore;
using kivo_core::store::SessionSpec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A spec with only the prompt tool among the launch settings.
SessionSpec plain(std::string key, std::string dir, std::string prompt) {
    // Also the expected result for a row whose spec_json is NULL or does not parse: key, directory
    // and prompt come from their own columns, and the prompt tool is "stdio".
    SessionSpec s;
    s.key = std::move(key);
    s.dir = std::move(dir);
    s.prompt = std::move(prompt);
    s.permission_prompt_tool = "stdio";
    return s;
}

// A control over a fresh core.db whose orchestrator side the test plays.
class BootTaskTest : public testing::Test {
protected:
    // The steps build on each other: the run store needs the open database, and the control needs
    // both. A failed ASSERT here keeps the test body from running, so tests may dereference the
    // optionals unchecked.
    void SetUp() override {
        // Both key variables are unset so that the environment of whoever runs the tests cannot
        // change the outcome.
        env_.set("KIVO_LINEAR_API_KEY", std::nullopt).set("LINEAR_API_KEY", std::nullopt);
        auto db = kivo_core::store::SqliteGateStore::open(dir_ / "core.db");
        ASSERT_TRUE(db) << db.error().text();
        db_.emplace(*db);
        auto runs = RunStore::create(*db_);
        ASSERT_TRUE(runs) << runs.error().text();
        auto control = DaemonControl::create(*db_, *runs, [](const char*) { return std::nullopt; });
        ASSERT_TRUE(control) << control.error().text();
        control_.emplace(std::move(*control));
        start_ = control_->take_orchestrator_start();
        ASSERT_TRUE(start_);
    }

    // Every operation sent so far.
    std::vector<orch::OrchestratorOp> sent() {
        // Receiving takes operations off the queue, so a second call returns only what arrived
        // since the first. With no_wait the loop ends at an empty queue instead of blocking.
        std::vector<orch::OrchestratorOp> ops;
        while (auto op = start_->ops_rx.recv({}, kivo_core::util::no_wait)) ops.push_back(*op);
        return ops;
    }

    // Members are destroyed in reverse order, so the control and the database handle go before the
    // directory holding core.db.
    kivo_test::ScopedEnv env_;
    kivo_test::TempDir dir_;
    std::optional<DbHandle> db_;
    std::optional<DaemonControl> control_;
    std::optional<OrchestratorStart> start_;
};

TEST_F(BootTaskTest, OpenWorkIsRelaunchedInKeyOrderWithItsStoredSettings) {
    // Rows go in out of key order, so insertion order would fail the test. w-0 would sort first
    // but is done, and w-3 has broken JSON, which costs it its stored settings but not its
    // relaunch.
    kivo_test::exec_sql(
        *db_,
        "INSERT INTO daemon_work (key, repo, issue, dir, prompt, status, spec_json) VALUES "
        "('w-2', 'site', 'ENG-2', '/src/b', 'fix it', 'open', NULL),"
        "('w-1', 'app', 'ENG-1', '/src/a', 'build it', 'open', '{\"permission_mode\":\"plan\","
        "\"effort\":\"high\",\"model\":\"opus\",\"fallback_model\":\"sonnet\","
        "\"resume_session_id\":\"sess-9\",\"extra_args\":[\"--verbose\"],"
        "\"permission_prompt_tool\":\"mcp__gate\",\"mcp_config\":\"/m.json\"}'),"
        "('w-3', 'app', 'ENG-3', '/src/c', 'p', 'open', '{\"model\": broken'),"
        "('w-0', 'app', 'ENG-0', '/src/z', 'p', 'done', NULL)");
    kivo_test::LogCapture log;
    resume_open_work(*control_);

    const std::vector<orch::OrchestratorOp> expected = {
        orch::SpawnOp{.spec = {.key = "w-1",
                               .dir = "/src/a",
                               .prompt = "build it",
                               .permission_prompt_tool = "mcp__gate",
                               .mcp_config = "/m.json",
                               .permission_mode = "plan",
                               .effort = "high",
                               .model = "opus",
                               .fallback_model = "sonnet",
                               .resume_session_id = "sess-9",
                               .extra_args = {"--verbose"}},
                      .repo = "app",
                      .issue = "ENG-1"},
        orch::SpawnOp{.spec = plain("w-2", "/src/b", "fix it"),
                      .repo = "site",
                      .issue = "ENG-2"},
        orch::SpawnOp{.spec = plain("w-3", "/src/c", "p"),
                      .repo = "app",
                      .issue = "ENG-3"},
    };
    // Vector equality checks order and count too, so a spawn for w-0 would fail here.
    EXPECT_EQ(sent(), expected);
    EXPECT_THAT(log.lines_with("resuming"),
                ElementsAre(HasSubstr("INFO kivo_daemon: resuming work-item key=w-1 issue=ENG-1"),
                            HasSubstr("key=w-2 issue=ENG-2"), HasSubstr("key=w-3 issue=ENG-3")));
    // The rows stay open: the event task marks them as their sessions end.
    EXPECT_EQ(kivo_test::query_int(*db_, "SELECT count(*) FROM daemon_work WHERE status = 'open'"),
              3);
}

TEST_F(BootTaskTest, NothingIsResumedWhileDisarmedOrWhenTheOrchestratorIsGone) {
    kivo_test::exec_sql(*db_, "INSERT INTO daemon_work (key, status) VALUES ('w-1', 'open')");
    control_->tables().disarm_in_memory();
    {
        // Scoped so that this capture ends before the second one starts.
        kivo_test::LogCapture log;
        resume_open_work(*control_);
        EXPECT_THAT(log.lines_with("kivo_daemon"),
                    ElementsAre(HasSubstr(
                        "INFO kivo_daemon: daemon disarmed — observation only, no resume")));
        EXPECT_THAT(sent(), IsEmpty());
    }
    // Without re-arming, the second call would stop at the disarmed check and never try to send.
    ASSERT_TRUE(control_->tables().set_armed(true));
    start_.reset();  // the orchestrator's receiver is gone: the spawn is dropped silently
    kivo_test::LogCapture log;
    resume_open_work(*control_);
    // Exactly one line is expected: the resume is announced although its spawn reaches nobody.
    EXPECT_THAT(log.lines_with("kivo_daemon"), ElementsAre(HasSubstr("resuming work-item key=w-1")));
}

}  // namespace
}  // namespace kivo_daemon
