/*
 * Checks the daemon's router end to end on a loopback port: which routes exist, what is refused
 * before a handler runs, and what the health, snapshot, event stream and feed handlers answer. One
 * struct joins a database file, a snapshot channel, an event broadcast and the control, and serves
 * them. Tests feed it by publishing snapshots, sending events or writing rows, then compare raw
 * replies, often byte for byte. In the stream tests a client has to read its first frame, the
 * snapshot, before an event is sent, because only then is its subscription sure to exist.
 */
#include "daemon/api/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/store/sqlite.h"
#include "daemon/dto/sse.h"
#include "tests/support/db_probe.h"
#include "tests/support/process_group.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace kivo_daemon::routes {
namespace {

namespace orch = kivo_core::orchestrator;
using kivo_test::open_db;
using kivo_test::http_request;
using kivo_test::raw_request;
using kivo_test::TestServer;

// Throws on failure instead of asserting, because it is called from a constructor's initializer
// list, where a test assertion cannot return and no store would be left to build the control on.
kivo_core::store::RunStore open_runs(const kivo_core::store::DbHandle& db) {
    auto runs = kivo_core::store::RunStore::create(db);
    if (!runs) throw std::runtime_error(runs.error().text());
    return std::move(*runs);
}

// The daemon's side of the handlers: a snapshot publisher standing in for the orchestrator,
// a real database file with the run store, the disarm flag and the event stream, served on a
// real loopback server.
struct Api {
    // The channel starts with a blank snapshot, so requests for one can be answered before
    // anything has been published.
    explicit Api(EventStreamOptions options = {})
        : channel(kivo_core::util::watch<orch::SnapshotPtr>(
              std::make_shared<const orch::OrchestratorSnapshot>())),
          db(open_db(dir / "core.db")),
          tables(std::make_shared<kivo_daemon::store::DaemonTables>(db)),
          events(kEventStreamCapacity),
          runs(open_runs(db)),
          control(channel.second, tables, runs, events),
          server(build_router(control, options)) {}

    // The database lock is held until this returns, so the statement is complete before the next
    // request reads. A failed statement marks the test as failed but does not stop the caller.
    void sql(std::string_view text) {
        auto guard = db.lock(kivo_core::store::kDaemonDbLock);
        ASSERT_TRUE(guard.conn().execute_batch(text));
    }

    std::optional<kivo_test::RawResponse> send(
        std::string_view method, std::string_view target, std::string_view body = {},
        std::vector<std::pair<std::string, std::string>> fields = {}) {
        // A HEAD reply announces the length of a body it does not carry, so the reader has to be
        // told not to wait for one.
        return raw_request(server.port(), http_request(server.port(), method, target, body, fields),
                           method == "HEAD");
    }

    // Stores `n` events of session `key`; answers their seqs.
    std::vector<int64_t> store_events(int n, std::string_view key = "app:KIV-1",
                                      std::string_view event = R"({"type":"assistant"})") {
        std::vector<int64_t> seqs;
        for (int i = 0; i < n; ++i) {
            auto seq = runs.insert_stream_event("daemon", key, event);
            EXPECT_TRUE(seq);
            // A failed insert is reported above and stored as 0, which keeps the result at `n`
            // entries.
            seqs.push_back(seq.value_or(0));
        }
        return seqs;
    }

    // Members are built in this order: the database file needs the directory, the tables and run
    // store need the database, and the control needs the receiver, tables, runs and events. The
    // server comes last and is therefore destroyed first, before anything its handlers use.
    kivo_test::TempDir dir;
    std::pair<orch::SnapshotSender, orch::SnapshotReceiver> channel;
    kivo_core::store::DbHandle db;
    std::shared_ptr<kivo_daemon::store::DaemonTables> tables;
    EventBroadcast events;
    kivo_core::store::RunStore runs;
    DaemonControl control;
    TestServer server;
};

// Goal and batch routes whose handlers are built; their answers are checked by their own tests.
bool built_goal_route(std::string_view method, std::string_view pattern) {
    // POST /goal and the report route are left out because the caller sorts them out itself.
    const std::pair<std::string_view, std::string_view> built[] = {
        {"GET", "/goal"},
        {"DELETE", "/goal"},
        {"GET", "/goal/last-models"},
        {"POST", "/goal/stop"},
        {"GET", "/goals"},
        {"POST", "/goals/{run_id}/stop"},
        {"DELETE", "/goals/{run_id}"},
        {"POST", "/goals/{run_id}/approve"},
        {"POST", "/goals/{run_id}/continue"},
        {"POST", "/batches"},
        {"GET", "/batches"},
        {"POST", "/batches/{batch_id}/approve"},
        {"POST", "/batches/{batch_id}/stop"},
        {"DELETE", "/batches/{batch_id}"},
    };
    // Method and pattern must both match, since one path can serve several methods.
    return std::ranges::find(built, std::pair(method, pattern)) != std::end(built);
}

TEST(Routes, EveryRowIsRoutedInTableOrder) {
    Api api;
    struct Row {
        const char* method;
        const char* pattern;
        const char* target;  // the pattern with its parameters filled in
    };
    // The rows must stand in registration order, because they are compared by index. The index
    // ranges used below depend on it too: 0 to 3 are the plain reads and 4 to 7 are /ops,
    // /killswitch, /arm and POST /goal. A row inserted near the top shifts both ranges.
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
    // A second router is built just to list its rows; the requests below go to the one the server
    // already runs.
    const auto registered = build_router(api.control).rows();
    ASSERT_EQ(registered.size(), std::size(rows));
    for (size_t i = 0; i < registered.size(); ++i) {
        SCOPED_TRACE(rows[i].target);
        EXPECT_EQ(boost::beast::http::to_string(registered[i].method), rows[i].method);
        EXPECT_EQ(registered[i].pattern, rows[i].pattern);
        // Every row reaches its handler: the finished ones answer, the others say so. The event
        // stream is asked for its head only: its body never ends by itself.
        const bool stream = std::string_view(rows[i].pattern) == "/events";
        // The same small JSON body goes to all routes, so those that require JSON are not turned
        // away for their content type.
        auto r = api.send(stream ? "HEAD" : rows[i].method, rows[i].target, "{}",
                          {{"Content-Type", "application/json"}});
        ASSERT_TRUE(r);
        const std::string_view pattern = rows[i].pattern;
        const bool inbox = pattern.starts_with("/inbox");
        // Answered in their own tests: POST /ops, /killswitch, /arm, /goal, the report and the
        // labels.
        const bool own_tests = (i >= 4 && i < 8) || pattern == "/goals/{run_id}/report" ||
                               pattern == "/issue/{id}/labels";
        // The inbox rows answer 200 even though this database has no daemon tables.
        if (i < 4 || inbox) {
            EXPECT_EQ(r->status, 200u);
        } else if (own_tests || built_goal_route(rows[i].method, rows[i].pattern)) {
            // Any status but 501 will do here: the ids in the targets belong to no stored run or
            // batch, so a refusal also proves that the handler was reached.
            EXPECT_NE(r->status, 501u);  // their own tests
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
    // The Allow values follow the registration order, with HEAD added after GET, as the /goal row
    // shows. A trailing slash makes a different path, hence 404 for "/healthz/". In the garbage
    // case the object fills columns 1 to 18, so the error points at column 19. In the last case
    // %C3 opens a two-byte UTF-8 sequence that %28 cannot continue.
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
        // No header is sent for an empty type, which is different from sending an empty one.
        if (*c.type) fields.emplace_back("Content-Type", c.type);
        auto r = api.send(c.method, c.target, c.body, fields);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.reply);
        // Refusals made before a handler are plain text, even with an empty body, while the
        // handlers' own errors are JSON.
        EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
        // A missing Allow header reads as "", so rows with an empty `allow` also check that none
        // is sent.
        EXPECT_EQ(r->header("allow").value_or(""), c.allow);
    }
}

TEST(Routes, BodyLimitAdmitsLargeOperations) {
    Api api;
    // An operation carrying a few megabytes of base64 images passes the limit.
    const std::string big =
        R"({"type":"input","key":"a","text":"t","images":[{"media_type":"image/png","data":")" +
        std::string(20 * 1024 * 1024, 'A') + R"("}]})";
    // About 20 MiB, well above a small default limit but below the 32 MiB allowed here.
    auto ok = api.send("POST", "/ops", big, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(ok);
    // Read whole and handed to the handler, which refuses it: this database has no daemon
    // tables, so the daemon counts as disarmed.
    EXPECT_EQ(ok->status, 409u);
    // Past 32 MiB the head alone is refused.
    kivo_test::RawHttpClient client(api.server.port());
    // The announced length is 32 * 1024 * 1024 + 1 = 33554433, one byte too many. No body follows,
    // so the reply proves that the length alone is enough for the refusal.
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
    // The whole body is compared, so key order and the version string count as well; a version
    // change has to be made here and in the other expected health bodies.
    const std::string armed =
        R"({"armed":true,"ok":true,"run_id":"daemon","schema_version":"1","version":"0.28.0"})";
    const std::string disarmed =
        R"({"armed":false,"ok":true,"run_id":"daemon","schema_version":"1","version":"0.28.0"})";
    // No settings table at all: a read that fails falls back to the safe side.
    EXPECT_EQ(health(), disarmed);
    // An empty settings table reads as armed, because a missing value is not a failed read. Only
    // the latter falls back to disarmed.
    api.sql("CREATE TABLE daemon_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    EXPECT_EQ(health(), armed);
    api.sql("INSERT INTO daemon_meta VALUES ('armed', '0')");
    EXPECT_EQ(health(), disarmed);
    api.sql("UPDATE daemon_meta SET value = '1' WHERE key = 'armed'");
    EXPECT_EQ(health(), armed);
    // The in-memory flag wins over the stored setting.
    api.tables->disarm_in_memory();
    EXPECT_EQ(health(), disarmed);

    auto head = api.send("HEAD", "/healthz");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->header("content-type"), "application/json");
    // HEAD has to announce the length GET would send, while the body stays empty.
    EXPECT_EQ(head->header("content-length"), std::to_string(disarmed.size()));
    EXPECT_EQ(head->body, "");
}

TEST(Routes, HealthSaysWhenTheOrchestratorDied) {
    Api api;
    // With the table in place the daemon counts as armed, so the reply shows that a dead
    // orchestrator turns `ok` false and the status to 503 without touching `armed`.
    api.sql("CREATE TABLE daemon_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    api.control.orchestrator_died("thread start: Resource temporarily unavailable");
    // The first reason is kept; a later report must not hide the cause.
    api.control.orchestrator_died("a later death is not the cause");
    auto r = api.send("GET", "/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503u);
    EXPECT_EQ(r->body,
              R"({"armed":true,"error":"orchestrator died: thread start: Resource temporarily unavailable",)"
              R"("ok":false,"run_id":"daemon","schema_version":"1","version":"0.28.0"})");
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

    // Both snapshots are published with no read between them, so a reader that queued publications
    // would answer seq 1 instead of 2.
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
    EXPECT_TRUE(latest->body.starts_with(
        R"({"schema_version":"1","run_id":"daemon","seq":2,"sessions":[{"key":"k2","session_id":null,)"))
        << latest->body;
    EXPECT_NE(latest->body.find(R"("state":"done")"), std::string::npos);

    // The last value stays readable once the publisher is gone.
    api.channel.first = orch::SnapshotSender();
    auto after = api.send("GET", "/snapshot");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, latest->body);
}

// The frames of an event stream up to and including the first that contains `marker`.
std::vector<std::string> frames_until(kivo_test::StreamClient& client, std::string_view marker) {
    std::vector<std::string> frames;
    // A blank line ends an event stream frame, so each read yields one whole frame. If the stream
    // ends first, the frames read so far are still returned, along with a failure.
    while (auto frame = client.read_until("\n\n")) {
        frames.push_back(*frame);
        if (frame->find(marker) != std::string::npos) return frames;
    }
    ADD_FAILURE() << "stream ended before " << marker;
    return frames;
}

// An event sent live after the snapshot to mark where a replay ends. It lets a test prove that
// nothing was replayed without waiting for a timeout.
dto::SseFrame marker_frame() {
    return dto::sse_frame(
        dto::SseEscalationDto{.escalation = "marker", .issue = "", .message = "", .at = "0"});
}

TEST(Routes, EventsStartWithTheSnapshotThenForwardLiveEvents) {
    Api api;
    // These rows exist before the client connects without a cursor, so a replay would show up
    // ahead of the live event below.
    api.store_events(3);
    auto s = std::make_shared<orch::OrchestratorSnapshot>();
    s->run_id = "daemon";
    s->seq = 9;
    api.channel.first.send(std::move(s));

    kivo_test::StreamClient client(api.server.port(),
                                   http_request(api.server.port(), "GET", "/events"));
    auto head = client.head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->header("content-type"), "text/event-stream");
    EXPECT_EQ(head->header("cache-control"), "no-cache");
    auto first = client.read_until("\n\n");
    ASSERT_TRUE(first);
    EXPECT_TRUE(
        first->starts_with("event: snapshot\ndata: {\"kind\":\"snapshot\","
                           "\"schema_version\":\"1\",\"run_id\":\"daemon\",\"seq\":9,"))
        << *first;
    // The subscription exists once the snapshot is out; nothing stored is replayed.
    const dto::SseFrame live =
        dto::sse_frame(dto::SseStreamDto{.session_key = "a", .seq = 99, .event = {{"b", 1}}});
    // The result counts the subscribers reached, so 1 confirms that this client is subscribed.
    EXPECT_EQ(api.events.send(live), 1u);
    // The live event is the very next frame, which rules out replayed rows in between. Its seq
    // also becomes the `id` line, the value a client sends back as Last-Event-ID when it
    // reconnects.
    EXPECT_EQ(client.read_until("\n\n"),
              "event: stream\nid: 99\ndata: {\"kind\":\"stream\",\"session_key\":\"a\","
              "\"seq\":99,\"event\":{\"b\":1}}\n\n");

    // A client that hangs up releases its subscription.
    client.close();
    // The server notices the closed connection in its own time, so the count is polled.
    EXPECT_TRUE(kivo_test::eventually([&] { return api.events.subscribers() == 0; }));

    // HEAD sends the head and ends.
    auto h = api.send("HEAD", "/events");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200u);
    EXPECT_EQ(h->header("content-type"), "text/event-stream");
    EXPECT_EQ(h->header("cache-control"), "no-cache");
    EXPECT_TRUE(kivo_test::eventually([&] { return api.events.subscribers() == 0; }));
}

TEST(Routes, EventsReplayFromTheHeaderElseTheQueryCursor) {
    Api api;
    const auto seqs = api.store_events(50);
    ASSERT_EQ(seqs.front(), 1);
    ASSERT_EQ(seqs.back(), 50);
    {
        // The inner block releases the database lock before any request needs it. The row becomes
        // seq 51, belongs to another run and session, and holds text that is not JSON.
        auto guard = api.db.lock(kivo_core::store::kRunDbLock);
        ASSERT_TRUE(
            guard.conn().execute_batch("INSERT INTO stream_events (run_id, session_key, event) "
                                       "VALUES ('g', 'x', 'not json')"));
    }
    struct Case {
        const char* header;  // last-event-id, "" for none
        const char* target;
        int64_t first;  // first replayed seq, 0 for no replay
    };
    // A readable header beats the query: 41 against 7 starts at 42. An unreadable header falls
    // back to the query, so 7 starts at 8, and with no query there is no replay. "+49" reads as
    // 49, leaving 50 and 51. Cursors 0 and -5 lie before the first row and replay everything,
    // unlike a missing cursor.
    const Case cases[] = {
        {"41", "/events?cursor=7", 42},
        {"abc", "/events?cursor=7", 8},
        {"abc", "/events", 0},
        {"", "/events", 0},
        {"+49", "/events", 50},
        {"", "/events?cursor=0", 1},
        {"", "/events?other=1&cursor=-5", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + " " + c.target);
        std::vector<std::pair<std::string, std::string>> fields;
        if (*c.header) fields.emplace_back("Last-Event-ID", c.header);
        kivo_test::StreamClient client(
            api.server.port(), http_request(api.server.port(), "GET", c.target, {}, fields));
        ASSERT_TRUE(client.read_until("\n\n"));  // the snapshot
        // Sent only after the snapshot has been read, since an event sent before the subscription
        // exists would be lost and the loop below would wait in vain.
        api.events.send(marker_frame());
        const auto frames = frames_until(client, "\"marker\"");
        ASSERT_FALSE(frames.empty());
        // The last frame is the marker itself and is dropped, leaving just the replay.
        std::vector<std::string> replay(frames.begin(), frames.end() - 1);
        if (c.first == 0) {
            EXPECT_TRUE(replay.empty());
            continue;
        }
        // Every stored event after the cursor, of every run, the unreadable one as null.
        ASSERT_EQ(replay.size(), static_cast<size_t>(51 - c.first + 1));
        EXPECT_EQ(replay.front(),
                  "event: stream\nid: " + std::to_string(c.first) +
                      "\ndata: {\"kind\":\"stream\",\"session_key\":\"app:KIV-1\",\"seq\":" +
                      std::to_string(c.first) + ",\"event\":{\"type\":\"assistant\"}}\n\n");
        EXPECT_EQ(replay.back(),
                  "event: stream\nid: 51\ndata: {\"kind\":\"stream\",\"session_key\":\"x\","
                  "\"seq\":51,\"event\":null}\n\n");
    }
}

TEST(Routes, QuietStreamSendsKeepAlives) {
    // The short interval makes the keep-alive arrive quickly enough for a test.
    Api api(EventStreamOptions{.keep_alive = std::chrono::milliseconds(20)});
    kivo_test::StreamClient client(api.server.port(),
                                   http_request(api.server.port(), "GET", "/events"));
    ASSERT_TRUE(client.read_until("\n\n"));
    // A line that starts with a colon is a comment in the event stream format, so clients ignore
    // it while the connection stays in use.
    EXPECT_EQ(client.read_until("\n\n"), ":\n\n");
    api.events.send(marker_frame());
    // Whatever keep-alives came meanwhile, the next event follows them.
    auto rest = client.read_until("\"marker\"");
    ASSERT_TRUE(rest);
    // Only the end is compared, because an unknown number of keep-alives may come first. Reading
    // stopped right at the marker, so the expected text stops there too.
    EXPECT_TRUE(
        rest->ends_with("event: escalation\ndata: {\"kind\":\"escalation\","
                        "\"escalation\":\"marker\""))
        << *rest;
}

TEST(Routes, FeedAnswersStoredEventsAfterTheCursorOrTheNewest) {
    Api api;
    {
        auto guard = api.db.lock(kivo_core::store::kRunDbLock);
        // Writes 5003 rows, three more than one answer holds, so that the limit shows. The last
        // one is not JSON, and the others store "z" before "a" to make a change of key order
        // visible.
        ASSERT_TRUE(guard.conn().execute_batch(
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5003) "
            "INSERT INTO stream_events (run_id, session_key, event) "
            "SELECT 'daemon', 'k', CASE WHEN x = 5003 THEN 'oops' ELSE '{\"z\":1,\"a\":' || x || "
            "'}' END FROM c"));
    }
    struct Case {
        const char* target;
        size_t count;
        int64_t first;
    };
    // One answer holds at most 5000 events. Without a cursor, or with 0, it gives the newest ones:
    // 5003 - 5000 + 1 = 4 is the first seq. Any other cursor counts forward from itself, so -5
    // gives 1 to 5000, and 10 gives 11 to 5003, which is 4993 events. A cursor at the last row
    // gives none.
    const Case cases[] = {
        {"/feed", 5000, 4},           {"/feed?cursor=0", 5000, 4},
        {"/feed?cursor=-5", 5000, 1}, {"/feed?cursor=10", 4993, 11},
        {"/feed?cursor=5003", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = api.send("GET", c.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->header("content-type"), "application/json");
        auto feed = dto::read_feed(r->body);
        ASSERT_TRUE(feed) << feed.error().text();
        ASSERT_EQ(feed->size(), c.count);
        if (c.count == 0) {
            EXPECT_EQ(r->body, "[]");
            continue;
        }
        EXPECT_EQ(feed->front().seq, c.first);
        // Events come in ascending order without gaps, even when the newest ones were selected.
        for (size_t i = 1; i < feed->size(); ++i) ASSERT_EQ((*feed)[i].seq, (*feed)[i - 1].seq + 1);
    }
    auto r = api.send("GET", "/feed?cursor=5001");
    ASSERT_TRUE(r);
    // Keys come back sorted, "a" before "z", so the event is parsed and written anew rather than
    // copied from the row. The text that does not parse becomes null and keeps its seq, which lets
    // a client move its cursor past it.
    EXPECT_EQ(r->body, R"([{"seq":5002,"session_key":"k","event":{"a":5002,"z":1}},)"
                       R"({"seq":5003,"session_key":"k","event":null}])");

    // A store that cannot be read answers an empty list.
    api.sql("DROP TABLE stream_events");
    auto broken = api.send("GET", "/feed");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 200u);
    EXPECT_EQ(broken->body, "[]");
}

}  // namespace
}  // namespace kivo_daemon::routes
