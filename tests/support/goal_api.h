#pragma once

// Header only: it serves daemon code, so only test programs that link the daemon library
// include it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/store/gate_store.h"
#include "core/util/channel.h"
#include "core/util/task.h"
#include "core/util/wait.h"
#include "daemon/api/routes.h"
#include "daemon/control.h"
#include "daemon/goal/notify.h"
#include "daemon/goal/start.h"
#include "tests/support/db_probe.h"
#include "tests/support/process_group.h"
#include "tests/support/raw_http.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace kivo_test {

// What a driven goal run does next.
struct RunPublish {
    kivo_core::scheduler::GoalProgress progress;
};
struct RunDropApproval {};  // the runner stops listening for the operator's approve
struct RunEnd {};           // the runner returns without an error
using RunStep = std::variant<RunPublish, RunDropApproval, RunEnd>;

// The daemon as start-up builds it over a real database file, served on a loopback port. Goals
// start through the real goal start and goal task; the launcher hands out runs that the test
// drives step by step. The test stands in for the orchestrator: it holds the ops channel's
// receiver and publishes the snapshots. Each notification is written to a file of its own.
class GoalApi : public testing::Test {
  protected:
    void SetUp() override {
        env_.set("KIVO_LINEAR_API_KEY", std::nullopt)
            .set("LINEAR_API_KEY", std::nullopt)
            .set("KIVO_NOTIFY_CMD", "cat > \"$(mktemp '" + (dir_ / "notified") + "/n.XXXXXX')\"");
        std::filesystem::create_directories(dir_ / "notified");
        auto db = kivo_core::store::SqliteGateStore::open(dir_ / "core.db");
        ASSERT_TRUE(db) << db.error().text();
        db_.emplace(*db);
        auto runs = kivo_core::store::RunStore::create(*db_);
        ASSERT_TRUE(runs) << runs.error().text();
        auto control = kivo_daemon::DaemonControl::create(
            *db_, *runs, [](const char*) { return std::optional<std::string>(); });
        ASSERT_TRUE(control) << control.error().text();
        control_.emplace(std::move(*control));
        auto start = control_->take_orchestrator_start();
        ASSERT_TRUE(start);
        ops_rx_.emplace(std::move(start->ops_rx));
        snapshots_.emplace(std::move(start->snapshots));
        control_->set_goal_launcher(launcher());
        server_.emplace(kivo_daemon::routes::build_router(*control_));
    }
    void TearDown() override {
        // Every live run ends here, and its goal task announces that end before the next test
        // sets its own notification command.
        const std::size_t live = slot().with_lock(
            [](kivo_daemon::GoalSlotState& s) { return s.handles.size(); });
        const std::size_t before = notifications().size();
        {
            std::lock_guard lock(mu_);
            drivers_.clear();
        }
        (void)notifications(before + live);
    }

    kivo_test::RawResponse send(std::string_view method, std::string_view target) {
        auto r = kivo_test::raw_request(
            server_->port(), kivo_test::http_request(server_->port(), method, target));
        EXPECT_TRUE(r);
        return r ? *r : kivo_test::RawResponse{};
    }

    kivo_daemon::GoalSlot& slot() { return control_->goal_slot(); }

    // Starts a goal of `target` as POST /goal does, under `run_id`, then has its runner
    // publish `progress` when one is given.
    void start_run(const std::string& run_id, const std::string& target,
                   std::optional<kivo_core::scheduler::GoalProgress> progress = std::nullopt) {
        const kivo_daemon::dto::GoalRequestDto request{
            .target = target,
            .autonomy = kivo_daemon::dto::Autonomy::safe,
            .models = kivo_daemon::dto::GoalModelsDto::from_str(
                          R"({"executor":{"provider":"claude","model":"opus"}})")
                          .value()};
        auto started = kivo_daemon::start_goal(*control_, request, run_id);
        ASSERT_TRUE(started) << started.error().error;
        if (progress) drive(run_id, RunPublish{*progress});
    }

    // Has the runner of `run_id` take `step`; returns once it has.
    void drive(const std::string& run_id, RunStep step) {
        Driver* driver = nullptr;
        {
            std::lock_guard lock(mu_);
            driver = &drivers_.at(run_id);
        }
        ASSERT_TRUE(driver->steps.send(std::move(step), {}));
        ASSERT_TRUE(driver->done.recv({}, kivo_core::util::deadline_in(kReadyLimit)));
    }

    bool live(const std::string& run_id) {
        return slot().with_lock(
            [&](kivo_daemon::GoalSlotState& s) { return s.handles.contains(run_id); });
    }

    // The run's status in the slot once `pred` holds for it (waiting for the goal task), or
    // the last one seen after a generous bound.
    template <class Pred>
    std::optional<kivo_daemon::dto::GoalStatusDto> run_when(const std::string& run_id,
                                                             Pred pred) {
        std::optional<kivo_daemon::dto::GoalStatusDto> status;
        (void)kivo_test::eventually(
            [&] {
                status = slot().get_run(run_id);
                return status && pred(*status);
            });
        return status;
    }

    // Every operation the orchestrator has been sent so far.
    std::vector<kivo_core::orchestrator::OrchestratorOp> drain() {
        std::vector<kivo_core::orchestrator::OrchestratorOp> out;
        while (auto op = ops_rx_->recv({}, kivo_core::util::no_wait)) out.push_back(std::move(*op));
        return out;
    }

    // The notifications sent so far, once they have all ended; first waits (boundedly) for at
    // least `expected` of them to have been started.
    std::vector<nlohmann::json> notifications(std::size_t expected = 0) {
        (void)kivo_test::eventually([&] {
            auto files = std::filesystem::directory_iterator(dir_ / "notified");
            return static_cast<std::size_t>(std::distance(files, {})) >= expected;
        });
        EXPECT_TRUE(kivo_daemon::wait_for_notifications());
        std::vector<nlohmann::json> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_ / "notified")) {
            std::ifstream in(entry.path());
            out.push_back(nlohmann::json::parse(in));
        }
        return out;
    }

    void insert_row(std::string_view run_id, std::int64_t started_at, std::string_view ended_at,
                    std::string_view report_json) {
        exec_sql(*db_, fmt::format("INSERT INTO goal_runs (run_id, started_at, ended_at, "
                                   "report_json) VALUES ('{}', {}, {}, '{}')",
                                   run_id, started_at, ended_at, report_json));
    }
    std::int64_t stored_rows(std::string_view run_id) {
        return query_int(*db_, fmt::format("SELECT count(*) FROM goal_runs WHERE run_id = '{}'",
                                           run_id));
    }

    kivo_test::ScopedEnv env_;
    kivo_test::TempDir dir_;
    std::optional<kivo_core::store::DbHandle> db_;
    std::optional<kivo_daemon::DaemonControl> control_;
    std::optional<kivo_daemon::OpReceiver> ops_rx_;
    std::optional<kivo_core::orchestrator::SnapshotSender> snapshots_;
    std::optional<kivo_test::TestServer> server_;

  private:
    struct Driver {
        kivo_core::util::Sender<RunStep> steps;
        kivo_core::util::Receiver<bool> done;  // one item per step taken
    };

    // A run task that holds the run's status sender and approval receiver and takes the
    // test's steps until it is told to end, its steps end, or it is aborted.
    kivo_daemon::GoalLauncher launcher() {
        return [this](const kivo_daemon::dto::GoalRequestDto&,
                      kivo_daemon::GoalLaunchContext context)
                   -> std::expected<kivo_daemon::GoalRunTask, std::string> {
            auto [steps_tx, steps_rx] = kivo_core::util::channel<RunStep>(16);
            auto [done_tx, done_rx] = kivo_core::util::channel<bool>(16);
            {
                std::lock_guard lock(mu_);
                drivers_.insert_or_assign(context.run_id,
                                          Driver{std::move(steps_tx), std::move(done_rx)});
            }
            return kivo_daemon::GoalRunTask(kivo_core::util::spawn(
                "kivo_daemon::goal_run",
                [steps = std::move(steps_rx), done = std::move(done_tx),
                 status = std::move(context.status),
                 approval = std::optional(std::move(context.approval))](
                    std::stop_token stop) mutable -> kivo_daemon::GoalRunResult {
                    // Owned by the body, so they go when it returns.
                    auto out = std::move(status);
                    auto listen = std::move(approval);
                    for (;;) {
                        auto step = steps.recv(stop);
                        if (!step) return {};
                        const bool end = std::holds_alternative<RunEnd>(*step);
                        if (auto* p = std::get_if<RunPublish>(&*step)) out.send(p->progress);
                        if (std::holds_alternative<RunDropApproval>(*step)) listen.reset();
                        (void)done.send(true, {});
                        if (end) return {};
                    }
                }));
        };
    }

    std::mutex mu_;
    std::map<std::string, Driver> drivers_;
};

}  // namespace kivo_test
