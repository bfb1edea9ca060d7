/*
 * Checks the step from environment settings to a running orchestrator task. The first two tests
 * stop at `orchestrator_init` and inspect the values and services it passes on; the last one
 * starts the task, sees its first snapshot and shuts it down. `build` makes the control object
 * over a fresh database, and `transport` points at the fake agent program, so no real agent is
 * needed.
 */
#include "daemon/tasks/orchestrator_task.h"

#include <gtest/gtest.h>

#include "core/store/gate_store.h"
#include "core/transport/embedded.h"
#include "tests/support/fake_agent.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_daemon {
namespace {

using namespace std::chrono_literals;
namespace orch = kivo_core::orchestrator;
namespace util = kivo_core::util;

// Clears both API key variables before anything is built, so that the result does not depend on
// the environment of the machine running the tests.
class OrchestratorTask : public testing::Test {
  protected:
    void SetUp() override {
        env_.set("KIVO_LINEAR_API_KEY", std::nullopt).set("LINEAR_API_KEY", std::nullopt);
        auto db = kivo_core::store::SqliteGateStore::open(dir_ / "core.db");
        ASSERT_TRUE(db) << db.error().text();
        db_.emplace(*db);
        auto runs = kivo_core::store::RunStore::create(*db_);
        ASSERT_TRUE(runs) << runs.error().text();
        runs_.emplace(*runs);
    }

    // Settings come from `vars` instead of the process environment; a name not in the map reads as
    // unset. The lookup holds its own copy of the map, so it may be called after `build` returns.
    DaemonControl build(std::map<std::string, std::string> vars = {}) {
        auto control = DaemonControl::create(*db_, *runs_, [vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_TRUE(control) << control.error().text();
        return std::move(*control);
    }

    std::shared_ptr<kivo_core::transport::Transport> transport() const {
        return std::make_shared<kivo_core::transport::Transport>(
            std::make_unique<kivo_core::transport::EmbeddedClaude>(kivo_test::fake_agent_path()));
    }

    // Declared first and so destroyed last, after the stores and the directory.
    kivo_test::ScopedEnv env_;
    kivo_test::TempDir dir_;
    std::optional<kivo_core::store::DbHandle> db_;
    std::optional<kivo_core::store::RunStore> runs_;
};

// Sets only three variables, so the durations checked below are the ones used when nothing is
// configured. The soft cap of 5 comes out as 10,000: a value that small is raised, not taken as
// given.
TEST_F(OrchestratorTask, TakesTheFixedDurationsAndTheCreditSettings) {
    auto control = build({{"KIVO_CREDIT_BUDGET_TOKENS", "250000"},
                          {"KIVO_CREDIT_HARD_CAP_TOKENS", "9000000"},
                          {"KIVO_CONTEXT_SOFT_CAP_TOKENS", "5"}});
    auto start = control.take_orchestrator_start();
    ASSERT_TRUE(start);
    const orch::OrchestratorInit init = orchestrator_init(std::move(*start), transport());
    const orch::OrchestratorConfig& c = init.config;
    EXPECT_EQ(c.wall_clock_limit, 1800s);
    EXPECT_EQ(c.no_progress_limit, 300s);
    EXPECT_EQ(c.restart_cap, 1u);
    EXPECT_EQ(c.tick, 1s);
    EXPECT_EQ(c.human_wait_limit, 1800s);
    EXPECT_EQ(c.handoff_commit_timeout, 600s);
    EXPECT_EQ(c.summary_quiet, 60s);
    EXPECT_EQ(c.resume_init_timeout, 90s);
    EXPECT_EQ(c.soft_stop_timeout, 5s);
    EXPECT_EQ(c.kill_confirm_timeout, 10s);
    EXPECT_EQ(init.credit.budget, 250'000u);
    EXPECT_EQ(init.credit.cooldown_ms, 1'800'000);
    EXPECT_EQ(init.credit.hard_cap_tokens, 9'000'000u);
    EXPECT_EQ(init.context_soft_cap, 10'000u);
    EXPECT_EQ(init.run_id, "daemon");
    EXPECT_TRUE(init.services.live_pid_recorder);
    EXPECT_TRUE(init.services.hard_cap_kill_switch);
    EXPECT_TRUE(init.services.rollback_provider);
}

TEST_F(OrchestratorTask, HasASummarizerOnlyWhenClaudeIsFound) {
    // Set in the process environment rather than through `vars`, because the claude program is
    // looked up there.
    env_.set("KIVO_CLAUDE_BIN", kivo_test::fake_agent_path());
    auto start = build().take_orchestrator_start();
    ASSERT_TRUE(start);
    const orch::OrchestratorInit init = orchestrator_init(std::move(*start), transport());
    // The cast gives null for a missing summarizer as well as for one of another type, so the next
    // check covers both.
    auto summarizer = std::dynamic_pointer_cast<orch::ClaudeSummarizer>(init.services.summarizer);
    ASSERT_TRUE(summarizer);
    EXPECT_EQ(summarizer->claude_bin(), kivo_test::fake_agent_path());
    EXPECT_EQ(summarizer->model(), "claude-haiku-4-5-20251001");

    kivo_test::TempDir nowhere;
    // Points PATH and HOME at an empty directory to hide an installed claude program. One may
    // still be found elsewhere, and then the second half proves nothing and is skipped.
    env_.set("KIVO_CLAUDE_BIN", std::nullopt).set("PATH", nowhere.path()).set("HOME", nowhere.path());
    if (kivo_core::spawn::resolve_claude_bin()) GTEST_SKIP() << "this machine has a claude program";
    auto without = build().take_orchestrator_start();
    ASSERT_TRUE(without);
    EXPECT_EQ(orchestrator_init(std::move(*without), transport()).services.summarizer, nullptr);
}

TEST_F(OrchestratorTask, StartsOncePublishesAndEndsOnShutdown) {
    auto control = build();
    ASSERT_TRUE(start_orchestrator_task(control, transport()));
    EXPECT_FALSE(start_orchestrator_task(control, transport()));

    // The first snapshot comes from the task's start-up, before any input.
    EXPECT_TRUE(kivo_test::eventually([&] { return control.snapshot()->seq >= 1; }));
    // The wait above accepts 1 or more; this pins that start-up alone published exactly one
    // snapshot.
    EXPECT_EQ(control.snapshot()->seq, 1u);

    ASSERT_TRUE(control.ops().send(orch::ShutdownOp{}, {}));
    auto handle = control.take_orchestrator_handle();
    ASSERT_TRUE(handle);
    // The deadline turns a task that ignores the shutdown into a failed test instead of a hang.
    // The ops channel is checked only after the join, once the task has ended.
    EXPECT_TRUE(handle->join({}, util::deadline_in(kivo_test::kReadyLimit)));
    EXPECT_TRUE(control.ops().closed());
}

}  // namespace
}  // namespace kivo_daemon
