#pragma once

// Header only: it builds the daemon library's control object, which the shared test code does
// not link; only daemon test programs include this.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/store/gate_store.h"
#include "core/store/run_store.h"
#include "daemon/control.h"
#include "daemon/store/daemon_tables.h"
#include "tests/support/db_probe.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_test {

// A daemon control as start-up builds it, over a real core.db in a temporary directory, with
// no tracker key and no keychain. The test holds the orchestrator's inputs, so the ops channel
// stays open and the test reads what is sent on it.
struct ControlRig {
    ControlRig() {
        env.set("KIVO_LINEAR_API_KEY", std::nullopt)
            .set("LINEAR_API_KEY", std::nullopt)
            .set("KIVO_SKIP_KEYCHAIN", "1");
        auto opened = kivo_core::store::SqliteGateStore::open(dir / "core.db");
        if (!opened) throw std::runtime_error(opened.error().text());
        db.emplace(*opened);
        auto runs = kivo_core::store::RunStore::create(*db);
        if (!runs) throw std::runtime_error(runs.error().text());
        auto built = kivo_daemon::DaemonControl::create(
            *db, *runs, [](const char*) -> std::optional<std::string> { return std::nullopt; });
        if (!built) throw std::runtime_error(built.error().text());
        control.emplace(std::move(*built));
        orchestrator = control->take_orchestrator_start();
    }

    // The run's status as stored in goal_runs; none without a row or when it does not read.
    std::optional<kivo_daemon::dto::GoalStatusDto> stored(std::string_view run_id) const {
        if (query_int(*db, "SELECT count(*) FROM goal_runs WHERE run_id = '" +
                               std::string(run_id) + "'") == 0) {
            return std::nullopt;
        }
        auto status = kivo_daemon::store::goal_report_from_str(query_text(
            *db, "SELECT report_json FROM goal_runs WHERE run_id = '" + std::string(run_id) + "'"));
        EXPECT_TRUE(status);
        if (!status) return std::nullopt;
        return std::move(*status);
    }

    // True while a reporter is writing the run's final report.
    bool reporting(std::string_view run_id) const {
        return control->goal_slot().with_lock([&](kivo_daemon::GoalSlotState& s) {
            return s.reporting.contains(std::string(run_id));
        });
    }

    ScopedEnv env;
    TempDir dir;
    std::optional<kivo_core::store::DbHandle> db;
    std::optional<kivo_daemon::DaemonControl> control;
    std::optional<kivo_daemon::OrchestratorStart> orchestrator;
};

}  // namespace kivo_test
