#include "daemon/goal/task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "core/util/channel.h"
#include "core/util/task.h"
#include "daemon/goal/notify.h"
#include "tests/support/control_rig.h"
#include "tests/support/db_probe.h"
#include "tests/support/fake_report_generator.h"

namespace kivo_daemon {
namespace {

namespace util = kivo_core::util;
using kivo_core::scheduler::GoalProgress;
using kivo_core::scheduler::RunEnd;

constexpr std::string_view kRun = "g-1";

// The goal task of one run, driven on the test's own thread: the test publishes the runner's
// progress, closes the watch as the runner's end does, and the task returns once it has
// settled (or left) the run. Notifications are written to files of their own.
class GoalTaskTest : public testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(notified_);
        rig_.env.set("KIVO_NOTIFY_CMD",
                     "cat > \"$(mktemp '" + notified_.string() + "/n.XXXXXX')\"");
        control().set_report_generator(generator_);
    }

    DaemonControl& control() { return *rig_.control; }
    GoalSlot& slot() { return control().goal_slot(); }

    // A goal-run task that runs until it is aborted.
    GoalRunTask waiting_run() {
        return GoalRunTask(util::spawn(
            "kivo_daemon::test",
            [rx = std::move(never_.second)](std::stop_token stop) mutable -> GoalRunResult {
                (void)rx.recv(stop);
                return {};
            }));
    }

    // Runs the goal task to its end over the watch's receiver and `run`.
    void run_goal_task(GoalRunTask& run) {
        status_.first = {};  // the runner is gone: its last value is all there is
        goal_task(control(), GoalTaskStart{.run_id = std::string(kRun),
                                           .target = "ENG-1",
                                           .status = status_.second,
                                           .run = run.share()});
    }

    std::size_t notifications() {
        EXPECT_TRUE(wait_for_notifications());
        auto files = std::filesystem::directory_iterator(notified_);
        return static_cast<std::size_t>(std::distance(files, {}));
    }

    std::int64_t rows(std::string_view table) {
        return kivo_test::query_int(*rig_.db, "SELECT count(*) FROM " + std::string(table));
    }

    kivo_test::ControlRig rig_;
    std::filesystem::path notified_ = rig_.dir / "notified";
    std::shared_ptr<kivo_test::FakeReportGenerator> generator_ =
        std::make_shared<kivo_test::FakeReportGenerator>();
    std::pair<util::WatchSender<GoalProgress>, util::WatchReceiver<GoalProgress>> status_ =
        util::watch(GoalProgress{});
    std::pair<util::Sender<int>, util::Receiver<int>> never_ = util::channel<int>(1);
};

TEST_F(GoalTaskTest, ARunTheKillSwitchCutOffKeepsItsStoredStatusAndIsNeitherSettledNorReported) {
    GoalRunTask run = waiting_run();
    dto::GoalStatusDto running;
    running.goal_id = std::string(kRun);
    running.target = "ENG-1";
    running.phase = "running";
    slot().with_lock([&](GoalSlotState& s) {
        control().tables().upsert_goal_run(running);
        s.put_run(running);
        s.handles.emplace(std::string(kRun),
                          GoalHandle{.run_id = std::string(kRun), .task = run.share()});
    });
    const dto::GoalStatusDto stored_before = rig_.stored(kRun).value();

    // The runner published once more just before the abort took effect.
    GoalProgress last;
    last.wave = {"ENG-2"};
    status_.first.send(last);
    control().tables().disarm_in_memory();
    EXPECT_TRUE(slot().take_pending_on_killswitch());
    run_goal_task(run);

    EXPECT_EQ(rig_.stored(kRun), stored_before);
    EXPECT_EQ(slot().get_run(kRun)->phase, "running");
    EXPECT_FALSE(rig_.reporting(kRun));
    EXPECT_TRUE(generator_->slots().empty());
    EXPECT_EQ(rows("goal_report_dossiers"), 0);
    EXPECT_EQ(notifications(), 0U);
}

TEST_F(GoalTaskTest, ARunForgottenBeforeItsLastPassStaysForgotten) {
    // The run ended (its progress carries the end) and was forgotten before its goal task
    // got to that last value.
    GoalRunTask run = waiting_run();
    run.abort();
    GoalProgress ended;
    ended.end = RunEnd::Converged;
    status_.first.send(ended);
    run_goal_task(run);

    EXPECT_FALSE(slot().get_run(kRun));
    EXPECT_EQ(rows("goal_runs"), 0);
    EXPECT_EQ(rows("goal_report_dossiers"), 0);
    EXPECT_TRUE(generator_->slots().empty());
    EXPECT_EQ(notifications(), 0U);
}

}  // namespace
}  // namespace kivo_daemon
