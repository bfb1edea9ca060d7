/*
 * Checks the daemon's HTTP routes from the outside, by sending requests over a loopback socket and
 * comparing status, headers and body text. The fixture builds the router on a control object fed
 * by a snapshot channel and a SQLite file, and runs it on a test server. A test changes state
 * behind the server's back, with SQL, the disarm flag or a new snapshot, and then looks at what
 * the next reply says. Each test builds its own fixture, so nothing carries over between tests.
 */
#include "daemon/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/store/sqlite.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace kivo_daemon::routes {
namespace {

namespace orch = kivo_core::orchestrator;
using kivo_test::http_request;
using kivo_test::raw_request;
using kivo_test::TestServer;

// Throws instead of asserting because it runs in a member initializer, where a gtest ASSERT cannot
// return; gtest reports the exception as a failure of the test.
kivo_core::store::DbHandle open_db(const std::string& path) {
    auto conn =
        kivo_core::store::Connection::open(path, kivo_core::store::OpenMode::read_write_create);
    if (!conn) throw std::runtime_error(conn.error().text());
    return kivo_core::store::DbHandle(std::move(*conn));
}

// The daemon's side of the handlers: a snapshot publisher standing in for the orchestrator,
// a real database file and the disarm flag, served on a real loopback server.
struct Api {
    // The channel starts with a default snapshot and the database with no tables, so a test that
    // does nothing more sees an empty orchestrator and a disarmed daemon.
    Api()
        : channel(kivo_core::util::watch<orch::SnapshotPtr>(
              std::make_shared<const orch::OrchestratorSnapshot>())),
          db(open_db(dir / "core.db")),
          tables(std::make_shared<kivo_daemon::store::DaemonTables>(db)),
          control(channel.second, tables),
          server(build_router(control)) {}

    // A failed ASSERT here leaves only this helper, and the test goes on. The lock is held until
    // the helper returns, so requests come after it, not during it.
    void sql(std::string_view text) {
        auto guard = db.lock(kivo_core::store::kDaemonDbLock);
        ASSERT_TRUE(guard.conn().execute_batch(text));
    }

    std::optional<kivo_test::RawResponse> send(
        std::string_view method, std::string_view target, std::string_view body = {},
        std::vector<std::pair<std::string, std::string>> fields = {}) {
        // The last argument tells the reader that this is a HEAD request: the reply may announce a
        // Content-Length with no body after it, and waiting for those bytes would not end well.
        return raw_request(server.port(), http_request(server.port(), method, target, body, fields),
                           method == "HEAD");
    }

    // Members are built in this order and destroyed in reverse. The directory must exist before
    // the database is opened in it and outlive it; the server comes last, so it stops before the
    // control, tables and channel its handlers use.
    kivo_test::TempDir dir;
    std::pair<orch::SnapshotSender, orch::SnapshotReceiver> channel;
    kivo_core::store::DbHandle db;
    std::shared_ptr<kivo_daemon::store::DaemonTables> tables;
    DaemonControl control;
    TestServer server;
};

TEST(Routes, EveryRowIsRoutedInTableOrder) {
    Api api;
    struct Row {
        const char* method;
        const char* pattern;
        const char* target;  // the pattern with its parameters filled in
    };
    const Row rows[] = {
        {"GET", "/healthz", "/healthz"},
        {"GET", "/snapshot", "/snapshot"},
        {"GET", "/events", "/events"},
        {"GET", "/feed", "/feed"},
        {"POST", "/ops", "/ops"},
        {"POST", "/killswitch", "/killswitch"},
        {"POST", "/arm", "/arm"},
        {"POST", "/goal", "/goal"},
        {"GET", "/goal", "/goal"},
        {"DELETE", "/goal", "/goal"},
        {"GET", "/goal/last-models", "/goal/last-models"},
        {"POST", "/goal/stop", "/goal/stop"},
        {"GET", "/goals", "/goals"},
        {"POST", "/goals/{run_id}/stop", "/goals/g-1/stop"},
        {"DELETE", "/goals/{run_id}", "/goals/g-1"},
        {"GET", "/inbox", "/inbox"},
        {"POST", "/inbox/clear-resolved", "/inbox/clear-resolved"},
        {"POST", "/inbox/{id}/resolve", "/inbox/q1/resolve"},
        {"POST", "/goals/{run_id}/approve", "/goals/g-1/approve"},
        {"POST", "/batches", "/batches"},
        {"GET", "/batches", "/batches"},
        {"POST", "/batches/{batch_id}/approve", "/batches/b-1/approve"},
        {"POST", "/batches/{batch_id}/stop", "/batches/b-1/stop"},
        {"DELETE", "/batches/{batch_id}", "/batches/b-1"},
        {"POST", "/goals/{run_id}/continue", "/goals/g-1/continue"},
        {"POST", "/goals/{run_id}/report", "/goals/g-1/report"},
        {"GET", "/issue/{id}/labels", "/issue/KIV-1/labels"},
    };
    // A second router on the same control, built just to read its rows; the requests below go to
    // the one inside the server.
    const auto registered = build_router(api.control).rows();
    // Must stop the test on a mismatch, since the loop uses one index for both tables. A route
    // added, dropped or moved needs the same change in the list above.
    ASSERT_EQ(registered.size(), std::size(rows));
    for (size_t i = 0; i < registered.size(); ++i) {
        SCOPED_TRACE(rows[i].target);
        EXPECT_EQ(boost::beast::http::to_string(registered[i].method), rows[i].method);
        EXPECT_EQ(registered[i].pattern, rows[i].pattern);
        // Every row reaches its handler: the finished ones answer, the others say so.
        auto r =
            api.send(rows[i].method, rows[i].target, "{}", {{"Content-Type", "application/json"}});
        // The JSON body and type go with GET rows too, so that one call fits the whole table:
        // without them the rows that read a body would answer 415 or 400 before their handler.
        ASSERT_TRUE(r);
        // Indexes 0 and 1 are /healthz and /snapshot, the two rows that answer for real; the bound
        // depends on their place in the table.
        if (i < 2) {
            EXPECT_EQ(r->status, 200u);
        } else {
            EXPECT_EQ(r->status, 501u);
            EXPECT_EQ(r->body, R"({"error":"not implemented"})");
            EXPECT_EQ(r->header("content-type"), "application/json");
        }
    }
}

TEST(Routes, RefusalsBeforeAnyHandler) {
    Api api;
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        const char* type;  // Content-Type, "" for none
        unsigned status;
        const char* reply;
        const char* allow;
    };
    // Allow lists the methods in table order with HEAD added after GET, hence POST,GET,HEAD,DELETE
    // for /goal. A trailing slash makes a different path. Error columns count from 1:
    // `{"target":"KIV-1"}` fills columns 1 to 18, so the garbage starts at 19. In %C3%28 the first
    // byte opens a two-byte UTF-8 sequence that the second cannot continue.
    const Case cases[] = {
        {"GET", "/goals/abc", "", "", 405, "", "DELETE"},
        {"GET", "/goal/stop", "", "", 405, "", "POST"},
        {"PUT", "/goal", "", "", 405, "", "POST,GET,HEAD,DELETE"},
        {"GET", "/healthz/", "", "", 404, "", ""},
        {"GET", "/nothing", "", "", 404, "", ""},
        {"POST", "/ops", R"({"type":"shutdown"})", "text/plain; charset=utf-8", 415,
         "Expected request with `Content-Type: application/json`", ""},
        {"POST", "/ops", "{", "application/json", 400,
         "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1",
         ""},
        {"POST", "/goal", R"({"target":"KIV-1"}garbage)", "application/json", 400,
         "Failed to parse the request body as JSON: trailing characters at line 1 column 19", ""},
        {"GET", "/feed?cursor=abc", "", "", 400,
         "Failed to deserialize query string: cursor: invalid value `abc`, expected a signed "
         "64-bit integer",
         ""},
        {"GET", "/events?cursor=1&cursor=2", "", "", 400,
         "Failed to deserialize query string: duplicate field `cursor`", ""},
        {"DELETE", "/goals/%C3%28", "", "", 400,
         "Invalid URL: path parameter `run_id` is not valid percent-encoded UTF-8", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        std::vector<std::pair<std::string, std::string>> fields;
        if (*c.type) fields.emplace_back("Content-Type", c.type);
        auto r = api.send(c.method, c.target, c.body, fields);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.reply);
        EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
        // A missing Allow header and an empty one count as the same here.
        EXPECT_EQ(r->header("allow").value_or(""), c.allow);
    }
}

TEST(Routes, BodyLimitAdmitsLargeOperations) {
    Api api;
    // An operation carrying a few megabytes of base64 images passes the limit.
    const std::string big =
        R"({"type":"input","key":"a","text":"t","images":[{"media_type":"image/png","data":")" +
        std::string(20 * 1024 * 1024, 'A') + R"("}]})";
    // 501 comes from the handler, so it proves that the 20 MiB body was read and accepted.
    auto ok = api.send("POST", "/ops", big, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 501u);
    // Past 32 MiB the head alone is refused.
    kivo_test::RawHttpClient client(api.server.port());
    // 32 MiB is 33554432 bytes, and this announces one more. No body follows, so the reply has to
    // be decided on Content-Length.
    auto over = client.request(
        "POST /ops HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 33554433\r\n\r\n");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413u);
    EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");
}

TEST(Routes, HealthReportsTheArmedState) {
    Api api;
    auto health = [&api] {
        auto r = api.send("GET", "/healthz");
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->header("content-type"), "application/json");
        return r->body;
    };
    // Compared as whole text, so key order, spacing and version are fixed as well; a new version
    // string must be changed in both.
    const std::string armed =
        R"({"armed":true,"ok":true,"run_id":"daemon","schema_version":"1","version":"0.28.0"})";
    const std::string disarmed =
        R"({"armed":false,"ok":true,"run_id":"daemon","schema_version":"1","version":"0.28.0"})";
    // No settings table at all: a read that fails falls back to the safe side.
    EXPECT_EQ(health(), disarmed);
    // With the table there but no `armed` row, the daemon counts as armed, unlike the failed read
    // above.
    api.sql("CREATE TABLE daemon_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    EXPECT_EQ(health(), armed);
    api.sql("INSERT INTO daemon_meta VALUES ('armed', '0')");
    EXPECT_EQ(health(), disarmed);
    api.sql("UPDATE daemon_meta SET value = '1' WHERE key = 'armed'");
    EXPECT_EQ(health(), armed);
    // The in-memory flag wins over the stored setting.
    api.tables->disarm_in_memory();
    // The stored value is still '1', so the change can come only from the flag.
    EXPECT_EQ(health(), disarmed);

    // The table has no HEAD row: the GET row answers, with the length its body would have had.
    auto head = api.send("HEAD", "/healthz");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->header("content-type"), "application/json");
    EXPECT_EQ(head->header("content-length"), std::to_string(disarmed.size()));
    EXPECT_EQ(head->body, "");
}

TEST(Routes, SnapshotAnswersTheLatestPublication) {
    Api api;
    auto initial = api.send("GET", "/snapshot");
    ASSERT_TRUE(initial);
    EXPECT_EQ(initial->status, 200u);
    EXPECT_EQ(initial->header("content-type"), "application/json");
    EXPECT_TRUE(
        initial->body.starts_with(R"({"schema_version":"1","run_id":"","seq":0,"sessions":[])"))
        << initial->body;

    // Both snapshots are sent before the next request, so the first, with k1, must be replaced
    // rather than queued.
    for (uint64_t seq : {1u, 2u}) {
        auto s = std::make_shared<orch::OrchestratorSnapshot>();
        s->run_id = "daemon";
        s->seq = seq;
        orch::SessionSnapshot session;
        session.key = "k" + std::to_string(seq);
        session.state = orch::SessionState::done;
        s->sessions.push_back(session);
        api.channel.first.send(std::move(s));
    }
    auto latest = api.send("GET", "/snapshot");
    ASSERT_TRUE(latest);
    // A prefix is enough to fix the leading fields and their order without tying the test to the
    // rest of the session.
    EXPECT_TRUE(latest->body.starts_with(
        R"({"schema_version":"1","run_id":"daemon","seq":2,"sessions":[{"key":"k2","session_id":null,)"))
        << latest->body;
    EXPECT_NE(latest->body.find(R"("state":"done")"), std::string::npos);

    // The last value stays readable once the publisher is gone.
    api.channel.first = orch::SnapshotSender();
    // The sender was replaced by an empty one, yet the reply must match the earlier one byte for
    // byte.
    auto after = api.send("GET", "/snapshot");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, latest->body);
}

}  // namespace
}  // namespace kivo_daemon::routes
