// The goal routes of the real executable over its own database: status, history, last models,
// stop, forget, approval and continue.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"

namespace {

using kivo_test::Daemon;
using kivo_test::Running;

// Status and body travel together so one EXPECT_EQ can check a whole answer. The default status 0
// is no HTTP status, so a request that failed never equals an expected reply.
struct Reply {
    unsigned status = 0;
    std::string body;
    // Bodies are compared as exact text, so the key order and spacing of the expected JSON matter.
    bool operator==(const Reply&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Reply;
// without it a mismatch would be printed as raw bytes.
void PrintTo(const Reply& r, std::ostream* os) {
    *os << r.status << " " << r.body;
}

// A request without an answer is recorded by EXPECT_TRUE and yields an empty Reply. ASSERT_TRUE
// would not compile here, since it returns void from a function that returns a value.
Reply call(const Daemon& d, std::string_view method, std::string_view target) {
    auto r = kivo_test::raw_request(d.port, kivo_test::http_request(d.port, method, target));
    EXPECT_TRUE(r);
    return r ? Reply{r->status, r->body} : Reply{};
}

TEST(DaemonGoals, AnEmptyHistoryThenAStoredRunListedAndForgotten) {
    // Declared outside the block so that both daemon processes share one data directory.
    Daemon d;
    {
        Running daemon(d);
        ASSERT_TRUE(daemon.up);
        EXPECT_EQ(call(d, "GET", "/goal"), (Reply{404, R"({"error":"цель не запускалась"})"}));
        EXPECT_EQ(call(d, "GET", "/goals"), (Reply{200, "[]"}));
        EXPECT_EQ(call(d, "GET", "/goal/last-models"), (Reply{200, R"({"models":null})"}));
        EXPECT_EQ(call(d, "POST", "/goal/stop"), (Reply{409, R"({"error":"нет активной цели"})"}));
        EXPECT_EQ(call(d, "DELETE", "/goals/g-1"), (Reply{404, R"({"error":"прогон не найден"})"}));
        // The row below goes in between two daemons, into a table this test never creates itself,
        // so the first daemon has to have run.
        daemon.stop();
    }
    // A run an earlier daemon finished.
    kivo_test::exec_sql(kivo_test::open_db(d.data / "core.db"),
                        "INSERT INTO goal_runs (run_id, target, started_at, ended_at, phase, "
                        "report_json) VALUES ('g-1', 'ENG-1', 100, 200, 'done', "
                        "'{\"goal_id\":\"g-1\",\"phase\":\"done\",\"armed\":false}')");
    Running daemon(d);
    ASSERT_TRUE(daemon.up);
    // The listing says armed is true although the stored report says false, and it leaves the
    // target out.
    EXPECT_EQ(call(d, "GET", "/goals"),
              (Reply{200, R"([{"armed":true,"ended_at":200,"goal_id":"g-1","phase":"done",)"
                          R"("started_at":100}])"}));
    EXPECT_EQ(call(d, "DELETE", "/goals/g-1"), (Reply{200, R"({"ok":true})"}));
    // Counts through a separate connection while the daemon still runs, which shows that the row
    // itself is gone and not just hidden from the listing.
    EXPECT_EQ(kivo_test::query_int(kivo_test::open_db(d.data / "core.db"),
                                   "SELECT count(*) FROM goal_runs"),
              0);
    EXPECT_EQ(call(d, "GET", "/goals"), (Reply{200, "[]"}));
    daemon.stop();
}

// A run the daemon does not know is 404 (no run is active to name here); one it knows that is
// not live is 409; while disarmed neither acts.
TEST(DaemonGoals, ApprovalAndContinueNeedALiveRunAndAnArmedDaemon) {
    Daemon d;
    {
        Running daemon(d);
        ASSERT_TRUE(daemon.up);
        for (const char* target : {"/goals/g-1/approve", "/goals/g-1/continue", "/goals/g-1/stop"}) {
            SCOPED_TRACE(target);
            EXPECT_EQ(call(d, "POST", target),
                      (Reply{404, R"({"active_run":null,"error":"прогон g-1 не найден — )"
                                  R"(активной цели нет"})"}));
        }
        daemon.stop();
    }
    // Now g-1 is known but finished, which turns the 404 above into a 409 for the same three
    // targets.
    kivo_test::exec_sql(kivo_test::open_db(d.data / "core.db"),
                        "INSERT INTO goal_runs (run_id, target, started_at, ended_at, phase, "
                        "report_json) VALUES ('g-1', 'ENG-1', 100, 200, 'done', "
                        "'{\"goal_id\":\"g-1\",\"phase\":\"done\",\"armed\":false}')");
    {
        Running daemon(d);
        ASSERT_TRUE(daemon.up);
        for (const char* target : {"/goals/g-1/approve", "/goals/g-1/continue", "/goals/g-1/stop"}) {
            SCOPED_TRACE(target);
            EXPECT_EQ(call(d, "POST", target), (Reply{409, R"({"error":"нет активной цели"})"}));
        }
        daemon.stop();
    }
    // Written while no daemon runs, for the next one to find at start. OR REPLACE covers a key
    // that is already there.
    kivo_test::exec_sql(kivo_test::open_db(d.data / "core.db"),
                        "INSERT OR REPLACE INTO daemon_meta (key, value) VALUES ('armed', '0')");
    Running daemon(d);
    ASSERT_TRUE(daemon.up);
    // g-1 is still stored and still not live, so both refusals could apply; the body shows that
    // being disarmed is the one reported.
    for (const char* target : {"/goals/g-1/approve", "/goals/g-1/continue"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(call(d, "POST", target),
                  (Reply{409, R"({"error":"daemon disarmed — re-arm: POST /arm"})"}));
    }
    daemon.stop();
}

}  // namespace
