#pragma once

// Header only: it serves daemon code, so only test programs that link the daemon library
// include it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/gate_store.h"
#include "core/util/task.h"
#include "daemon/control.h"
#include "daemon/goalstatus/build.h"
#include "daemon/notify.h"
#include "daemon/routes.h"
#include "tests/support/db_probe.h"
#include "tests/support/raw_http.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace kivo_test {

// A goal-run task standing in for the runner: it waits until it is aborted, or ends at once.
inline kivo_daemon::GoalRunTask runner(bool already_ended = false) {
    auto task = kivo_core::util::spawn("kivo_daemon", [already_ended](std::stop_token stop) -> kivo_daemon::GoalRunResult {
        if (already_ended) return {};
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
        return {};
    });
    if (already_ended) (void)task.join({}, kivo_core::util::deadline_in(std::chrono::seconds(30)));
    return kivo_daemon::GoalRunTask(std::move(task));
}

// The daemon as start-up builds it over a real database file, served on a loopback port; the
// test stands in for the orchestrator (it holds the ops channel's receiver) and for the goal
// start (it puts runs into the goal slot). Notifications are appended to a file, one a line.
class GoalApi : public testing::Test {
  protected:
    void SetUp() override {
        env_.set("KIVO_LINEAR_API_KEY", std::nullopt)
            .set("LINEAR_API_KEY", std::nullopt)
            .set("KIVO_NOTIFY_CMD", "{ cat; echo; } >> '" + (dir_ / "notified") + "'");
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
        server_.emplace(kivo_daemon::routes::build_router(*control_));
    }
    void TearDown() override { kivo_daemon::wait_for_notifications(); }

    kivo_test::RawResponse send(std::string_view method, std::string_view target) {
        auto r = kivo_test::raw_request(
            server_->port(), kivo_test::http_request(server_->port(), method, target));
        EXPECT_TRUE(r);
        return r ? *r : kivo_test::RawResponse{};
    }

    kivo_daemon::GoalSlot& slot() { return control_->goal_slot(); }

    // A live run as the goal start leaves it: its handle and its first "running" status.
    void start_run(const std::string& run_id, const std::string& target,
                   kivo_core::scheduler::GoalProgress progress = {}, bool already_ended = false) {
        auto [progress_tx, progress_rx] = kivo_core::util::watch(progress);
        auto [approval_tx, approval_rx] = kivo_core::util::watch(false);
        kivo_daemon::GoalHandle h{.run_id = run_id,
                     .target = target,
                     .autonomy = "safe",
                     .warnings = {"w1"},
                     .models = kivo_daemon::dto::GoalModelsDto::from_str(
                                   R"({"executor":{"provider":"claude","model":"opus"}})")
                                   .value(),
                     .status = std::move(progress_rx),
                     .approval = std::move(approval_tx),
                     .task = runner(already_ended)};
        slot().with_lock([&](kivo_daemon::GoalSlotState& s) { s.handles.emplace(run_id, std::move(h)); });
        slot().put_run(kivo_daemon::build_goal_status(run_id, target, progress, {"w1"}));
        progress_senders_.push_back(std::move(progress_tx));
        approval_receivers_.push_back(std::move(approval_rx));
    }

    bool live(const std::string& run_id) {
        return slot().with_lock([&](kivo_daemon::GoalSlotState& s) { return s.handles.contains(run_id); });
    }

    // Every operation the orchestrator has been sent so far.
    std::vector<kivo_core::orchestrator::OrchestratorOp> drain() {
        std::vector<kivo_core::orchestrator::OrchestratorOp> out;
        while (auto op = ops_rx_->recv({}, kivo_core::util::no_wait)) out.push_back(std::move(*op));
        return out;
    }

    // The notifications sent so far, once they have all ended.
    std::vector<nlohmann::json> notifications() {
        EXPECT_TRUE(kivo_daemon::wait_for_notifications());
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ / "notified");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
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
    std::vector<kivo_core::util::WatchSender<kivo_core::scheduler::GoalProgress>> progress_senders_;
    std::vector<kivo_core::util::WatchReceiver<bool>> approval_receivers_;
};

}  // namespace kivo_test
