#include "daemon/boot/task.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/store/gate_store.h"
#include "daemon/api/routes_goal.h"
#include "daemon/boot/live_pids.h"
#include "daemon/goal/launcher.h"
#include "daemon/goal/restart.h"
#include "daemon/goal/settings.h"
#include "daemon/store/daemon_schema.h"
#include "daemon/store/daemon_tables.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_report_generator.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_group.h"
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
    void SetUp() override {
        env_.set("KIVO_LINEAR_API_KEY", std::nullopt)
            .set("LINEAR_API_KEY", std::nullopt)
            .set("KIVO_GOAL_AUTONOMY", std::nullopt)
            .set("KIVO_SKIP_KEYCHAIN", "1");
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
        std::vector<orch::OrchestratorOp> ops;
        while (auto op = start_->ops_rx.recv({}, kivo_core::util::no_wait)) ops.push_back(*op);
        return ops;
    }

    kivo_test::ScopedEnv env_;
    kivo_test::TempDir dir_;
    std::optional<DbHandle> db_;
    std::optional<DaemonControl> control_;
    std::optional<OrchestratorStart> start_;
};

TEST_F(BootTaskTest, OpenWorkIsRelaunchedInKeyOrderWithItsStoredSettings) {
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
    resume_open_work(*control_, open_work_at_start(*control_));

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
                      .issue = "ENG-1",
                      .after_restart = true},
        orch::SpawnOp{.spec = plain("w-2", "/src/b", "fix it"),
                      .repo = "site",
                      .issue = "ENG-2",
                      .after_restart = true},
        orch::SpawnOp{.spec = plain("w-3", "/src/c", "p"),
                      .repo = "app",
                      .issue = "ENG-3",
                      .after_restart = true},
    };
    EXPECT_EQ(sent(), expected);
    EXPECT_THAT(log.lines_with("resuming"),
                ElementsAre(HasSubstr("INFO kivo_daemon: resuming work-item key=w-1 issue=ENG-1"),
                            HasSubstr("key=w-2 issue=ENG-2"), HasSubstr("key=w-3 issue=ENG-3")));
    // The rows stay open: the event task marks them as their sessions end.
    EXPECT_EQ(kivo_test::query_int(*db_, "SELECT count(*) FROM daemon_work WHERE status = 'open'"),
              3);
}

// An agent that reported its session id has had its prompt: its work item goes on with that
// conversation and is not given the prompt again (it goes along only for a fresh start, should the
// agent not take the resume). Only an id of the agent's own shape is taken.
TEST_F(BootTaskTest, AWorkItemWhoseAgentReportedItsIdResumesThatConversationWithoutItsPrompt) {
    kivo_test::exec_sql(
        *db_,
        "INSERT INTO daemon_work (key, repo, issue, dir, prompt, status, spec_json) VALUES "
        "('w-1', 'app', 'ENG-1', '/src/a', 'build it', 'open', NULL),"
        "('w-2', 'app', 'ENG-2', '/src/b', 'fix it', 'open', "
        "'{\"resume_session_id\":\"asked-1\",\"model\":\"opus\"}'),"
        "('w-3', 'app', 'ENG-3', '/src/c', 'p', 'open', NULL),"
        "('w-4', 'app', 'ENG-4', '/src/d', 'q', 'open', NULL)");
    ASSERT_TRUE(control_->tables().set_agent_session_id("w-1", "sess-1"));
    ASSERT_TRUE(control_->tables().set_agent_session_id("w-2", "sess-2"));
    ASSERT_TRUE(control_->tables().set_agent_session_id("w-3", "--output /etc/x"));
    resume_open_work(*control_, open_work_at_start(*control_));

    SessionSpec first = plain("w-1", "/src/a", "");
    first.resume_session_id = "sess-1";
    SessionSpec second = plain("w-2", "/src/b", "");
    second.model = "opus";
    second.resume_session_id = "sess-2";
    const std::vector<orch::OrchestratorOp> expected = {
        orch::SpawnOp{.spec = first,
                      .repo = "app",
                      .issue = "ENG-1",
                      .after_restart = true,
                      .task = "build it"},
        orch::SpawnOp{.spec = second,
                      .repo = "app",
                      .issue = "ENG-2",
                      .after_restart = true,
                      .task = "fix it"},
        orch::SpawnOp{.spec = plain("w-3", "/src/c", "p"),
                      .repo = "app", .issue = "ENG-3", .after_restart = true},
        orch::SpawnOp{.spec = plain("w-4", "/src/d", "q"),
                      .repo = "app", .issue = "ENG-4", .after_restart = true},
    };
    EXPECT_EQ(sent(), expected);
}

// The boot task may run well after the daemon began to serve: work opened since then is the
// operator's own live session, not work the last start left.
TEST_F(BootTaskTest, WorkOpenedSinceTheStartIsNotStartedASecondTime) {
    kivo_test::exec_sql(*db_, "INSERT INTO daemon_work (key, repo, issue, dir, prompt, status) "
                              "VALUES ('w-1', 'app', 'ENG-1', '/src/a', 'p', 'open')");
    const std::vector<store::DaemonWorkRow> left = open_work_at_start(*control_);
    kivo_test::exec_sql(*db_, "INSERT INTO daemon_work (key, repo, issue, dir, prompt, status) "
                              "VALUES ('w-2', 'app', 'ENG-2', '/src/b', 'p', 'open')");
    resume_open_work(*control_, left);
    const std::vector<orch::OrchestratorOp> expected = {
        orch::SpawnOp{.spec = plain("w-1", "/src/a", "p"),
                      .repo = "app", .issue = "ENG-1", .after_restart = true},
    };
    EXPECT_EQ(sent(), expected);
}

TEST_F(BootTaskTest, NothingIsResumedWhileDisarmedOrWhenTheOrchestratorIsGone) {
    kivo_test::exec_sql(*db_, "INSERT INTO daemon_work (key, status) VALUES ('w-1', 'open')");
    control_->tables().disarm_in_memory();
    {
        kivo_test::LogCapture log;
        resume_open_work(*control_, open_work_at_start(*control_));
        EXPECT_THAT(log.lines_with("kivo_daemon"),
                    ElementsAre(HasSubstr(
                        "INFO kivo_daemon: daemon disarmed — observation only, no resume")));
        EXPECT_THAT(sent(), IsEmpty());
    }
    ASSERT_TRUE(control_->tables().set_armed(true));
    start_.reset();  // the orchestrator's receiver is gone: the spawn is dropped silently
    kivo_test::LogCapture log;
    resume_open_work(*control_, open_work_at_start(*control_));
    EXPECT_THAT(log.lines_with("kivo_daemon"), ElementsAre(HasSubstr("resuming work-item key=w-1")));
}

dto::FinalReportAttemptDto attempt(uint64_t generation, uint32_t n, std::string state) {
    return {.generation = generation, .attempt = n, .state = std::move(state), .provider = "claude",
            .model = "haiku", .tokens = 0, .error = std::nullopt};
}

// A finished run whose report is in `state`, in its second generation.
dto::GoalStatusDto finished_run(std::string id, std::string state, bool refreshing) {
    dto::GoalStatusDto s;
    s.goal_id = std::move(id);
    s.target = "ENG-1";
    s.phase = "done";
    s.final_report.emplace();
    s.final_report->state = std::move(state);
    s.final_report->provider = "claude";
    s.final_report->model = "haiku";
    s.final_report->generation = 2;
    s.final_report->refreshing = refreshing;
    s.final_report->attempts = {attempt(1, 1, "running"), attempt(2, 1, "running")};
    return s;
}

TEST_F(BootTaskTest, InterruptedReportAttemptsOfTheCurrentGenerationFailAndTheReporterRestarts) {
    auto generator = std::make_shared<kivo_test::FakeReportGenerator>();
    generator->hold();
    control_->set_report_generator(generator);
    for (auto s : {finished_run("g-prep", "preparing", false), finished_run("g-refresh", "ready", true),
                   finished_run("g-ready", "ready", false)}) {
        control_->tables().upsert_goal_run(s);
        control_->goal_slot().put_run(s);
    }

    recover_interrupted_reports(*control_);
    // One reporter per report being prepared or refreshed.
    ASSERT_TRUE(generator->wait_calls(2, kivo_core::util::deadline_in(kivo_test::kReadyLimit)));

    const std::string restart(kReporterRestartError);
    for (const char* id : {"g-prep", "g-refresh"}) {
        SCOPED_TRACE(id);
        auto stored = store::goal_report_from_str(kivo_test::query_text(
            *db_, "SELECT report_json FROM goal_runs WHERE run_id = '" + std::string(id) + "'"));
        ASSERT_TRUE(stored);
        for (const auto& status : {*stored, *control_->goal_slot().get_run(id)}) {
            const auto& attempts = status.final_report->attempts;
            ASSERT_GE(attempts.size(), 2u);
            // Only the current generation's attempt was cut off by the restart.
            EXPECT_EQ(attempts[0], attempt(1, 1, "running"));
            auto failed = attempt(2, 1, "failed");
            failed.error = restart;
            EXPECT_EQ(attempts[1], failed);
            EXPECT_EQ(status.final_report->error, restart);
        }
    }
    auto ready = control_->goal_slot().get_run("g-ready");
    EXPECT_EQ(ready->final_report->attempts[1], attempt(2, 1, "running"));
    EXPECT_EQ(ready->final_report->error, std::nullopt);
    generator->release();
}

// A daemon told to stop while its boot task runs starts no later step: it would restart work
// and take the report attempts it cut off itself for ones a predecessor left.
TEST_F(BootTaskTest, AStoppedBootStartsNoFurtherStep) {
    control_->set_report_generator(std::make_shared<kivo_test::FakeReportGenerator>());
    kivo_test::exec_sql(*db_, "INSERT INTO daemon_work (key, status) VALUES ('w-1', 'open')");
    auto cut = finished_run("g-prep", "preparing", false);
    control_->tables().upsert_goal_run(cut);
    control_->goal_slot().put_run(cut);
    std::stop_source stopping;
    stopping.request_stop();

    boot_task(*control_, open_work_at_start(*control_), stopping.get_token());

    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_EQ(control_->goal_slot().get_run("g-prep")->final_report->attempts,
              cut.final_report->attempts);
}

// A report this daemon is already writing (its reporting entry held, as a report asked for
// since the daemon started serving holds it) keeps its live attempt.
TEST_F(BootTaskTest, AReportThisDaemonIsAlreadyWritingIsLeftAlone) {
    control_->set_report_generator(std::make_shared<kivo_test::FakeReportGenerator>());
    auto live = finished_run("g-live", "preparing", false);
    control_->tables().upsert_goal_run(live);
    control_->goal_slot().put_run(live);
    control_->goal_slot().with_lock([](GoalSlotState& s) { s.reporting.insert("g-live"); });

    recover_interrupted_reports(*control_);

    EXPECT_EQ(control_->goal_slot().get_run("g-live")->final_report->attempts,
              live.final_report->attempts);
    EXPECT_EQ(control_->goal_slot().get_run("g-live")->final_report->error, std::nullopt);
    control_->goal_slot().end_reporting("g-live");
}

// A launcher whose runs last until they are stopped; it refuses the target "ENG-bad".
struct RecordingLauncher {
    std::mutex mu;
    std::vector<std::pair<std::string, dto::GoalRequestDto>> launched;  // run id, request
    // Called at each launch, before the run's task starts: what happens meanwhile.
    std::function<void(const dto::GoalRequestDto&)> on_launch{};

    GoalLauncher launcher() {
        return [this](const dto::GoalRequestDto& request,
                      GoalLaunchContext context) -> std::expected<GoalRunTask, std::string> {
            {
                std::lock_guard lock(mu);
                launched.emplace_back(context.run_id, request);
            }
            if (on_launch) on_launch(request);
            if (request.target == "ENG-bad") return std::unexpected("launcher says no");
            return GoalRunTask(kivo_core::util::spawn(
                "goal_run", [status = std::move(context.status)](std::stop_token stop) -> GoalRunResult {
                    std::mutex m;
                    std::condition_variable_any cv;
                    std::unique_lock lock(m);
                    cv.wait(lock, stop, [] { return false; });
                    return std::unexpected("stopped");
                }));
        };
    }
};

void queue_goals(GoalSlot& slot, std::vector<dto::ResumeTarget> targets) {
    slot.with_lock([&](GoalSlotState& s) { s.resume_queue = std::move(targets); });
}

bool queue_empty(GoalSlot& slot) {
    return slot.with_lock([](GoalSlotState& s) { return s.resume_queue.empty(); });
}

TEST_F(BootTaskTest, QueuedGoalsRestartUnderTheirRunIdWithTheirModelsAndApproval) {
    RecordingLauncher launcher;
    control_->set_goal_launcher(launcher.launcher());
    dto::GoalModelsDto models;
    models.executor = dto::ModelSlotDto{.provider = "claude", .model = "opus"};
    queue_goals(control_->goal_slot(),
                {{.run_id = "g-old", .target = "ENG-1", .approved = true, .models = models},
                 {.run_id = std::nullopt, .target = "ENG-bad", .approved = false, .models = {}},
                 {.run_id = std::nullopt,
                  .target = "ENG-2",
                  .approved = false,
                  .models = {},
                  .resumed_from = "g-gone"}});
    kivo_test::LogCapture log;
    auto_resume_goals(*control_);

    EXPECT_TRUE(queue_empty(control_->goal_slot()));
    std::vector<std::pair<std::string, dto::GoalRequestDto>> launched;
    {
        std::lock_guard lock(launcher.mu);
        launched = launcher.launched;
    }
    ASSERT_EQ(launched.size(), 3u);
    // The launcher gets the autonomy the run goes with, here the variable's default.
    dto::GoalRequestDto first;
    first.target = "ENG-1";
    first.autonomy = dto::Autonomy::all;
    first.models = models;
    first.approved = true;
    EXPECT_EQ(launched[0], std::pair(std::string("g-old"), first));
    EXPECT_EQ(launched[1].second.target, "ENG-bad");
    // A new run hears which interrupted run it resumes.
    dto::GoalRequestDto third;
    third.target = "ENG-2";
    third.autonomy = dto::Autonomy::all;
    third.resumed_from = "g-gone";
    EXPECT_EQ(launched[2].second, third);
    const std::string new_id = launched[2].first;
    EXPECT_TRUE(new_id.starts_with("goal-")) << new_id;
    EXPECT_THAT(log.lines_with("goal auto-resume"),
                ElementsAre(HasSubstr("WARN kivo_daemon: goal auto-resume: LOOP продолжен с "
                                      "persisted human-blocker goal_id=g-old target=ENG-1"),
                            HasSubstr("WARN kivo_daemon: goal auto-resume не удался — отчёт "
                                      "остаётся failed target=ENG-bad err=\"503 launcher says no\""),
                            HasSubstr("WARN kivo_daemon: goal auto-resume: цель перезапущена "
                                      "после рестарта демона goal_id=" + new_id + " target=ENG-2")));

    // The runs end with the test, as with the daemon.
    control_->goal_slot().close_for_shutdown();
    EXPECT_TRUE(control_->goal_slot().wait_unwound(
        kivo_core::util::deadline_in(kivo_test::kReadyLimit)));
}

// A run the previous daemon left running, stored and loaded into the slot.
void plant_running(DaemonControl& control, const std::string& run_id, const std::string& target) {
    dto::GoalStatusDto status;
    status.goal_id = run_id;
    status.target = target;
    status.phase = "running";
    control.tables().upsert_goal_run(status);
    control.goal_slot().put_run(status);
}

TEST_F(BootTaskTest, AnInterruptedRunIsClosedOnlyOnceItsRestartIsStoredOrRefusedForGood) {
    RecordingLauncher launcher;
    control_->set_goal_launcher(launcher.launcher());
    plant_running(*control_, "g-a", "ENG-1");
    plant_running(*control_, "g-b", "ENG-bad");
    plant_running(*control_, "g-c", "ENG-1");
    queue_goals(control_->goal_slot(), {{.target = "ENG-1", .resumed_from = "g-a"},
                                        {.target = "ENG-bad", .resumed_from = "g-b"},
                                        {.target = "ENG-1", .resumed_from = "g-c"}});
    auto_resume_goals(*control_);

    auto row = [&](const std::string& run_id) {
        return kivo_test::query_text(*db_,
                                     "SELECT phase || '|' || ifnull(end_reason, '-') || '|' || "
                                     "(ended_at IS NOT NULL) FROM goal_runs WHERE run_id = '" +
                                         run_id + "'");
    };
    const std::string closed = "failed|" + std::string(kRestartAutoRestart) + "|1";
    // Restarted: closed, its new run stored open beside it.
    EXPECT_EQ(row("g-a"), closed);
    ASSERT_EQ(launcher.launched.size(), 2u);
    EXPECT_EQ(row(launcher.launched[0].first), "running|-|0");
    // The launcher could not start it: the next start tries again.
    EXPECT_EQ(row("g-b"), "running|-|0");
    EXPECT_EQ(control_->goal_slot().get_run("g-b")->phase, "running");
    // Its target already runs again: nothing is left to restart.
    EXPECT_EQ(row("g-c"), closed);
    EXPECT_EQ(control_->goal_slot().get_run("g-c")->phase, "failed");

    control_->goal_slot().close_for_shutdown();
    EXPECT_TRUE(
        control_->goal_slot().wait_unwound(kivo_core::util::deadline_in(kivo_test::kReadyLimit)));
}

// The row of `run_id`: phase, end reason ("-" for none) and whether it has ended.
std::string run_row(const DbHandle& db, const std::string& run_id) {
    return kivo_test::query_text(db,
                                 "SELECT phase || '|' || ifnull(end_reason, '-') || '|' || "
                                 "(ended_at IS NOT NULL) FROM goal_runs WHERE run_id = '" +
                                     run_id + "'");
}

// A daemon told to stop while its boot restarts the queued goals starts no further one: the runs
// still queued stay open, for the next start to restart.
TEST_F(BootTaskTest, AStopWhileGoalsRestartStartsNoFurtherGoal) {
    RecordingLauncher launcher;
    std::stop_source stopping;
    launcher.on_launch = [&](const dto::GoalRequestDto&) { stopping.request_stop(); };
    control_->set_goal_launcher(launcher.launcher());
    for (const char* id : {"g-a", "g-b", "g-c"}) {
        plant_running(*control_, id, std::string("ENG-") + id);
    }
    queue_goals(control_->goal_slot(), {{.target = "ENG-g-a", .resumed_from = "g-a"},
                                        {.target = "ENG-g-b", .resumed_from = "g-b"},
                                        {.target = "ENG-g-c", .resumed_from = "g-c"}});

    boot_task(*control_, open_work_at_start(*control_), stopping.get_token());

    EXPECT_EQ(launcher.launched.size(), 1u);
    for (const char* id : {"g-b", "g-c"}) {
        EXPECT_EQ(run_row(*db_, id), "running|-|0") << id;
        EXPECT_EQ(control_->goal_slot().get_run(id)->phase, "running") << id;
    }
    control_->goal_slot().close_for_shutdown();
    EXPECT_TRUE(
        control_->goal_slot().wait_unwound(kivo_core::util::deadline_in(kivo_test::kReadyLimit)));
}

// A run the boot has queued for its restart shows as running; a stop of it is taken: it leaves
// the queue, is closed as stopped and is never started, also when the stop comes while its
// restart is being launched.
TEST_F(BootTaskTest, AStopOfARunQueuedForItsRestartIsTakenAndItIsNeverStarted) {
    RecordingLauncher launcher;
    control_->set_goal_launcher(launcher.launcher());
    plant_running(*control_, "g-a", "ENG-1");
    plant_running(*control_, "g-b", "ENG-2");
    queue_goals(control_->goal_slot(), {{.target = "ENG-1", .resumed_from = "g-a"},
                                        {.target = "ENG-2", .resumed_from = "g-b"}});
    const std::string stopped_row = "stopped|-|1";

    const http::Response answer = routes::stop_goal(*control_, "g-a");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"ok":true,"phase":"stopped"})");
    EXPECT_EQ(run_row(*db_, "g-a"), stopped_row);
    const auto stopped = control_->goal_slot().get_run("g-a");
    EXPECT_EQ(stopped->phase, "stopped");
    ASSERT_TRUE(stopped->final_report.has_value());
    EXPECT_EQ(stopped->final_report->state, "preparing");
    // Asked again, the run is neither live nor queued.
    EXPECT_EQ(routes::stop_goal(*control_, "g-a").status, 409u);

    // The second is stopped while its restart is launched, after the boot has read it.
    std::optional<http::Response> during;
    launcher.on_launch = [&](const dto::GoalRequestDto&) {
        during = routes::stop_goal(*control_, "g-b");
    };
    kivo_test::LogCapture log;
    auto_resume_goals(*control_);

    ASSERT_EQ(launcher.launched.size(), 1u);
    EXPECT_EQ(launcher.launched[0].second.target, "ENG-2");
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(during->status, 200u);
    EXPECT_EQ(run_row(*db_, "g-b"), stopped_row);
    EXPECT_TRUE(queue_empty(control_->goal_slot()));
    EXPECT_TRUE(control_->goal_slot().with_lock(
        [](GoalSlotState& s) { return s.handles.empty() && s.starting.empty(); }));
    EXPECT_THAT(log.lines_with("goal auto-resume"),
                ElementsAre(HasSubstr("INFO kivo_daemon: goal auto-resume: прогон остановлен "
                                      "оператором до перезапуска target=ENG-2")));
    EXPECT_TRUE(
        control_->goal_slot().wait_unwound(kivo_core::util::deadline_in(kivo_test::kReadyLimit)));
}

// POST /goal/stop without a run id takes the current run when it waits for its restart.
TEST_F(BootTaskTest, AStopOfTheGoalTakesTheCurrentRunWaitingForItsRestart) {
    plant_running(*control_, "g-a", "ENG-1");
    queue_goals(control_->goal_slot(), {{.target = "ENG-1", .resumed_from = "g-a"}});
    EXPECT_EQ(routes::post_goal_stop(*control_).status, 200u);
    EXPECT_EQ(run_row(*db_, "g-a"), "stopped|-|1");
    EXPECT_TRUE(queue_empty(control_->goal_slot()));
    EXPECT_EQ(routes::post_goal_stop(*control_).status, 409u);
}

// Disarmed, an interrupted run is closed for good, saying that nothing restarts it and how to
// start its goal again: an arm later restarts nothing either.
TEST_F(BootTaskTest, ADisarmedStartClosesAnInterruptedRunSayingItWillNotRestartByItself) {
    RecordingLauncher launcher;
    control_->set_goal_launcher(launcher.launcher());
    plant_running(*control_, "g-a", "ENG-1");
    queue_goals(control_->goal_slot(), {{.target = "ENG-1", .resumed_from = "g-a"}});
    control_->tables().disarm_in_memory();
    auto_resume_goals(*control_);

    EXPECT_EQ(kivo_test::query_text(*db_,
                                    "SELECT phase || '|' || ifnull(end_reason, '-') || '|' || "
                                    "(ended_at IS NOT NULL) FROM goal_runs WHERE run_id = 'g-a'"),
              "failed|" + std::string(kRestartDisarmed) + "|1");
    EXPECT_EQ(control_->goal_slot().get_run("g-a")->error, std::string(kRestartDisarmed));
    EXPECT_EQ(kRestartDisarmed,
              "демон запущен disarmed — прогон оборван и сам не перезапустится: POST /arm, "
              "затем POST /goal с той же целью");
    EXPECT_TRUE(queue_empty(control_->goal_slot()));
    EXPECT_TRUE(launcher.launched.empty());
}

// A restart the goal start refuses for good closes the run with the refusal, not as restarted;
// one refused because its target runs again is closed as restarted.
TEST_F(BootTaskTest, ARefusedRestartClosesTheRunWithTheRefusal) {
    RecordingLauncher launcher;
    control_->set_goal_launcher(launcher.launcher());
    plant_running(*control_, "g-a", "ENG-1");
    queue_goals(control_->goal_slot(), {{.target = "ENG-1", .resumed_from = "g-a"}});
    env_.set("KIVO_GOAL_AUTONOMY", "always");
    auto_resume_goals(*control_);

    const auto closed = control_->goal_slot().get_run("g-a");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->phase, "failed");
    EXPECT_EQ(closed->error,
              fmt::format("демон перезапущен — прогон оборван, перезапуск цели отказан: {}",
                          autonomy_refusal_text("always")));
    EXPECT_TRUE(launcher.launched.empty());
}

// Disarmed, the task still reaps, sweeps (here: no tracker) and recovers reports; it resumes
// nothing and drops the queued goals after one line.
TEST_F(BootTaskTest, ADisarmedBootRepairsButRestartsNothing) {
    RecordingLauncher launcher;
    control_->set_goal_launcher(launcher.launcher());
    control_->tables().disarm_in_memory();
    record_live_pid(*db_, "gone", 999'999'999, 5, "boot");
    kivo_test::exec_sql(*db_, "INSERT INTO daemon_work (key, status) VALUES ('w-1', 'open')");
    queue_goals(control_->goal_slot(),
                {{.run_id = "g-old", .target = "ENG-1", .approved = true, .models = {}},
                 {.run_id = std::nullopt, .target = "ENG-2", .approved = false, .models = {}}});
    auto report = finished_run("g-prep", "preparing", false);
    control_->tables().upsert_goal_run(report);
    control_->goal_slot().put_run(report);

    kivo_test::LogCapture log;
    boot_task(*control_, open_work_at_start(*control_), {});

    EXPECT_EQ(kivo_test::query_int(*db_, "SELECT count(*) FROM daemon_pids"), 0);
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_TRUE(launcher.launched.empty());
    EXPECT_TRUE(queue_empty(control_->goal_slot()));
    EXPECT_EQ(control_->goal_slot().get_run("g-prep")->final_report->attempts[1].error,
              std::string(kReporterRestartError));
    EXPECT_THAT(
        log.lines_with("kivo_daemon:"),
        ElementsAre(
            HasSubstr("DEBUG kivo_daemon: boot-reap: pid не реапнут (мёртв/переиспользован) "
                      "key=gone pid=999999999"),
            HasSubstr("WARN kivo_daemon: worktree-GC: linear недоступен — свип пропущен "
                      "(деревья сохранены) e="),
            HasSubstr("INFO kivo_daemon: daemon disarmed — observation only, no resume"),
            HasSubstr("INFO kivo_daemon: goal auto-resume пропущен: daemon disarmed (ADR-0007) "
                      "targets=\"[ResumeTarget { run_id: Some(\\\"g-old\\\"), target: "
                      "\\\"ENG-1\\\", approved: true, models: None, resumed_from: None, "
                      "autonomy: None }, ResumeTarget { run_id: None, target: \\\"ENG-2\\\", "
                      "approved: false, models: None, resumed_from: None, autonomy: None }]\"")));
}

}  // namespace
}  // namespace kivo_daemon
