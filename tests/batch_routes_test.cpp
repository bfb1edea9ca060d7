// The regression batch routes of the real executable over its own database: the refusals of a
// registration, an empty data dir, a stored batch this daemon cannot read, and a disarmed start.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/daemon_process.h"
#include "tests/support/db_probe.h"

namespace {

using kivo_test::Daemon;
using kivo_test::Running;

// A reply compared as one value, so a mismatch prints status and body together through PrintTo.
// The default status 0 is no HTTP status, so it marks a request that got no reply.
struct Reply {
    unsigned status = 0;
    std::string body;
    bool operator==(const Reply&) const = default;
};

void PrintTo(const Reply& r, std::ostream* os) {
    *os << r.status << " " << r.body;
}

// Sends one request and hands back what came. A missing reply is recorded as a failure here and
// returned as Reply{}, so the caller goes on and its own comparison fails too.
Reply call(const Daemon& d, std::string_view method, std::string_view target,
           std::string_view body = {}) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (!body.empty()) fields.emplace_back("Content-Type", "application/json");
    auto r = kivo_test::raw_request(d.port,
                                    kivo_test::http_request(d.port, method, target, body, fields));
    EXPECT_TRUE(r);
    return r ? Reply{r->status, r->body} : Reply{};
}

// Key and value are spliced into the SQL unescaped, so neither may hold a single quote; the double
// quotes of JSON are fine. An existing row for the key is replaced.
void store_meta(const Daemon& d, std::string_view key, std::string_view value) {
    kivo_test::exec_sql(kivo_test::open_db(d.data / "core.db"),
                        "INSERT OR REPLACE INTO daemon_meta (key, value) VALUES ('" +
                            std::string(key) + "', '" + std::string(value) + "')");
}

TEST(DaemonBatches, RegistrationRefusalsAndAnEmptyList) {
    Daemon d;
    Running daemon(d);
    ASSERT_TRUE(daemon.up);
    EXPECT_EQ(call(d, "GET", "/batches"), (Reply{200, "[]"}));
    EXPECT_EQ(call(d, "POST", "/batches", R"({"batch_id":"Bad!","run_ids":["g-1"]})"),
              (Reply{422, R"({"error":"batch_id — только [a-z0-9-]"})"}));
    EXPECT_EQ(call(d, "POST", "/batches", R"({"batch_id":"b-1","run_ids":[]})"),
              (Reply{422, R"({"error":"run_ids пуст"})"}));
    // Well-formed, so it passes the two checks above and fails only on looking up g-1, which an
    // empty data dir does not have.
    EXPECT_EQ(call(d, "POST", "/batches", R"({"batch_id":"b-1","run_ids":["g-1"]})"),
              (Reply{409, R"({"error":"g-1: прогон не найден — план не показан"})"}));
    EXPECT_EQ(call(d, "GET", "/batches"), (Reply{200, "[]"}));
    daemon.stop();
}

TEST(DaemonBatches, AStoredBatchOfAnotherVersionIsNone) {
    Daemon d;
    {
        // store_meta creates no table, so a first run sets up the database; it is stopped before
        // the row is written, and the next start finds it.
        Running daemon(d);
        ASSERT_TRUE(daemon.up);
        daemon.stop();
    }
    store_meta(d, "regression_batch",
               R"({"version":2,"batch_id":"b-1","models":null,"members":[]})");
    Running daemon(d);
    ASSERT_TRUE(daemon.up);
    EXPECT_EQ(call(d, "GET", "/batches"), (Reply{200, "[]"}));
    const Reply none{404, R"({"error":"batch не зарегистрирован"})"};
    EXPECT_EQ(call(d, "POST", "/batches/b-1/approve"), none);
    EXPECT_EQ(call(d, "POST", "/batches/b-1/stop"), none);
    EXPECT_EQ(call(d, "DELETE", "/batches/b-1"), none);
    daemon.stop();
}

TEST(DaemonBatches, ADisarmedDaemonRefusesRegistrationAndApproval) {
    Daemon d;
    {
        Running daemon(d);
        ASSERT_TRUE(daemon.up);
        daemon.stop();
    }
    store_meta(d, "armed", "0");
    // Version 1 is readable, so the refusal of approve below comes from the armed state, not from
    // a missing batch. With no members, stop has empty results.
    store_meta(d, "regression_batch",
               R"({"version":1,"batch_id":"b-1","models":null,"members":[]})");
    Running daemon(d);
    ASSERT_TRUE(daemon.up);
    const Reply disarmed{409, R"({"error":"daemon disarmed — re-arm: POST /arm"})"};
    // g-1 does not exist here either, yet the answer is the disarmed one: the armed state is
    // checked before the run is looked up.
    EXPECT_EQ(call(d, "POST", "/batches", R"({"batch_id":"b-1","run_ids":["g-1"]})"), disarmed);
    EXPECT_EQ(call(d, "POST", "/batches/b-1/approve"), disarmed);
    // Listing and stopping do not look at the armed state.
    EXPECT_EQ(call(d, "POST", "/batches/b-1/stop"), (Reply{200, R"({"ok":true,"results":{}})"}));
    daemon.stop();
}

}  // namespace
