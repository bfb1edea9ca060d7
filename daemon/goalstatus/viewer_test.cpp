/*
 * Tests the goal status viewer at three levels: the client against a scripted HTTP daemon or a
 * database on disk, the JSON output on fixed values, and the whole subcommand through its exit
 * status and streams. FakeDaemon gives canned answers and logs each request target, so a test can
 * check both what came back and which addresses were asked. The store fixture writes through
 * writer_ and reads through a separate read-only store opened after the rows are in place. A URL
 * without a listener forces the offline path.
 */
#include "daemon/goalstatus/viewer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/store/gate_store.h"
#include "core/util/json_write.h"
#include "daemon/goalstatus/text_view.h"
#include "daemon/http/reply.h"
#include "daemon/store/daemon_schema.h"
#include "tests/support/db_probe.h"
#include "tests/support/raw_http.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace kivo_daemon {
namespace {

using namespace std::chrono_literals;
using kivo_core::store::PendingRequest;
using kivo_core::store::RunStore;
namespace http = kivo_daemon::http;

// A goal report as the daemon stores it, with a member this program does not know.
nlohmann::json report(std::string_view goal_id) {
    // The braces around "ENG-2" hold a single string and no key-value pair, so nlohmann::json
    // makes an array of it. The members of zz_later are given as b, a to make the sorting of
    // nested keys visible in the output.
    return {{"goal_id", goal_id},
            {"target", "ENG-1"},
            {"phase", "running"},
            {"sweep", 1},
            {"wave", {"ENG-2"}},
            {"outcomes", nlohmann::json::object()},
            {"escalations", nlohmann::json::array()},
            {"parked", nlohmann::json::array()},
            {"end", nullptr},
            {"armed", true},
            {"zz_later", {{"b", 1}, {"a", 2}}}};
}

// A pending question with a prompt and a verification named after its request.
PendingRequest question(std::string request_id, std::string session_key, std::string issue,
                        int64_t seq) {
    // request_id is copied, not moved, because the prompt and the verification are still built
    // from it: "q" gives "p-q" and "v-q".
    return PendingRequest{.request_id = request_id,
                          .session_key = std::move(session_key),
                          .issue = std::move(issue),
                          .prompt = "p-" + request_id,
                          .verification = "v-" + request_id,
                          .seq = seq,
                          .requested_at = 0};
}

// A base URL nobody answers on.
std::string dead_url() {
    // Listening first yields a real port number; once the socket is closed, a connection to that
    // port finds no listener and the health check fails.
    const auto l = kivo_test::listen_loopback();
    ::close(l.fd);
    return "http://127.0.0.1:" + std::to_string(l.port);
}

// A stand-in daemon: fixed answers for the three addresses the viewer asks, every request
// target recorded.
class FakeDaemon {
  public:
    // The member order lets a case be written as {status, body, delay}. The handler sleeps for the
    // delay before it answers, which plays a slow or stalled daemon.
    struct Answer {
        unsigned status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
    };
    // The defaults describe a healthy daemon that has run no goal and has an empty feed. A test
    // names only the answers it wants to differ.
    struct Answers {
        Answer health{200, R"({"armed":true,"ok":true,"run_id":"daemon"})"};
        Answer goal{404, "no goal"};
        Answer feed{200, "[]"};
    };

    explicit FakeDaemon(Answers answers)
        : state_(std::make_shared<State>()), server_(router(answers)) {}

    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    // Returns a copy made under the lock, since handlers may append to the list from the server's
    // side while the test reads it.
    std::vector<std::string> targets() const {
        std::lock_guard lock(state_->mu);
        return state_->targets;
    }

  private:
    struct State {
        mutable std::mutex mu;
        std::vector<std::string> targets;
    };

    http::Router router(const Answers& answers) {
        http::Router r;
        // Handlers capture the shared state and a copy of their answer, not the FakeDaemon itself,
        // so the log stays alive as long as any handler does.
        auto serve = [state = state_](Answer a) {
            return [state, a](const http::Request& req) {
                {
                    // The inner block frees the lock before the sleep, so a delayed answer does
                    // not hold up targets() or other requests. Recording comes before the delay,
                    // so a request the client gave up on is still in the list.
                    std::lock_guard lock(state->mu);
                    // The "?" is added only with a query, giving "/goal" but "/feed?cursor=0".
                    state->targets.push_back(req.query.empty() ? req.path
                                                               : req.path + "?" + req.query);
                }
                std::this_thread::sleep_for(a.delay);
                return http::Response{.status = a.status,
                                      .content_type = "application/json",
                                      .body = a.body,
                                      .headers = {}};
            };
        };
        r.add(http::Verb::get, "/healthz", serve(answers.health));
        r.add(http::Verb::get, "/goal", serve(answers.goal));
        r.add(http::Verb::get, "/feed", serve(answers.feed));
        return r;
    }

    // Must stay declared before server_: members are initialised in this order, and building the
    // router for server_ copies state_ into the handlers.
    std::shared_ptr<State> state_;
    kivo_test::TestServer server_;
};

// A daemon database on disk (engine and daemon tables), written through its own connection
// and read the way the viewer reads it: read-only.
class GoalStatusStoreTest : public testing::Test {
  protected:
    // The steps build on each other: the run store is created on the opened database, and its
    // handle is then locked to add the daemon tables. A failed ASSERT here makes GoogleTest skip
    // the test body, so tests may use writer_ without checking it.
    void SetUp() override {
        auto db = kivo_core::store::SqliteGateStore::open(db_path());
        ASSERT_TRUE(db) << db.error().text();
        auto runs = RunStore::create(*db);
        ASSERT_TRUE(runs) << runs.error().text();
        writer_.emplace(std::move(*runs));
        auto guard = writer_->handle().lock(kivo_core::store::kDaemonDbLock);
        ASSERT_TRUE(store::create_daemon_tables(guard.conn()));
    }

    std::string db_path() const { return dir_ / "core.db"; }

    void sql(std::string_view text) { kivo_test::exec_sql(writer_->handle(), text); }

    // Takes the report as plain text rather than JSON, so a test can store a broken one. The lock
    // is released on return, before the test opens its reader.
    void goal_run(std::string_view run_id, int64_t started_at, std::string_view report_json) {
        auto guard = writer_->handle().lock(kivo_core::store::kDaemonDbLock);
        auto done = kivo_core::store::execute(
            guard.conn(),
            "INSERT INTO goal_runs (run_id, started_at, report_json) VALUES (?1, ?2, ?3)", run_id,
            started_at, report_json);
        ASSERT_TRUE(done) << done.error().text();
    }

    // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
    // that returns a store.
    RunStore reader() const {
        auto rs = RunStore::open_read_only(db_path());
        EXPECT_TRUE(rs) << rs.error().text();
        return std::move(*rs);
    }

    // Declared before writer_ and so destroyed after it: the connection closes while the directory
    // object still exists.
    kivo_test::TempDir dir_;
    std::optional<RunStore> writer_;
};

using GoalStatusClient = GoalStatusStoreTest;

// Sorting by started_at puts the two rows at 200 ahead of 100 and -1, and the larger rowid then
// selects "second". The oldest time is inserted last, so picking simply the last row would fail.
TEST_F(GoalStatusClient, OfflineReadsTheNewestStoredReportWithTheLargerRowidOnTies) {
    goal_run("old", 100, report("old").dump());
    goal_run("first-at-200", 200, report("first").dump());
    goal_run("second-at-200", 200, report("second").dump());
    goal_run("never-started", -1, report("none").dump());
    const RunStore rs = reader();
    auto got = goal_status_client(dead_url(), false, &rs);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->report);
    EXPECT_EQ(*got->report, report("second"));
    EXPECT_FALSE(got->feed);
}

// Separates the ways of finding nothing: without a store the feed is unset although it was asked
// for, while a store without the goal_runs table still gives a feed that is set and empty.
TEST_F(GoalStatusClient, OfflineWithoutAReportIsNoReport) {
    // No store at all.
    auto none = goal_status_client(dead_url(), true, nullptr);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->report);
    EXPECT_FALSE(none->feed);
    // An empty table; then no table at all.
    {
        // The inner scope closes this reader before the table is dropped below; a fresh one is
        // opened afterwards.
        const RunStore rs = reader();
        auto empty = goal_status_client(dead_url(), false, &rs);
        ASSERT_TRUE(empty) << empty.error();
        EXPECT_FALSE(empty->report);
    }
    sql("DROP TABLE goal_runs");
    const RunStore rs = reader();
    auto dropped = goal_status_client(dead_url(), true, &rs);
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_FALSE(dropped->report);
    ASSERT_TRUE(dropped->feed);
    EXPECT_TRUE(dropped->feed->empty());
}

// A stored report that cannot be parsed must not pass for a missing one. The text breaks off after
// its 11th character, the colon, which is the column the error names.
TEST_F(GoalStatusClient, OfflineReportThatIsNotJsonIsAnError) {
    goal_run("broken", 1, "{\"goal_id\":");
    const RunStore rs = reader();
    auto got = goal_status_client(dead_url(), false, &rs);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "goal_report повреждён: EOF while parsing a value at line 1 column 11");
}

TEST_F(GoalStatusClient, OfflineFeedIsTheNewestEventsOldestFirst) {
    goal_run("g", 1, report("g").dump());
    // 5002 events of two runs; the oldest two fall off, one text is not JSON.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO stream_events (seq, run_id, session_key, event) "
        "SELECT i, 'goal-1', 'app:ENG-1', '{\"kind\":\"assistant\",\"n\":' || i || '}' FROM n");
    sql("INSERT INTO stream_events (seq, run_id, session_key, event) VALUES "
        "(5001, 'daemon', 'api:ENG-2', 'not json {'), "
        "(5002, 'daemon', 'api:ENG-2', '{\"kind\":\"result\"}')");
    const RunStore rs = reader();
    auto got = goal_status_client(dead_url(), true, &rs);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->feed);
    const auto& feed = *got->feed;
    ASSERT_EQ(feed.size(), 5000u);
    // Of seq 1 to 5002 the newest 5000 are 3 to 5002, so the first entry has seq 3.
    EXPECT_EQ(feed.front(), (dto::FeedEventDto{.seq = 3,
                                               .session_key = "app:ENG-1",
                                               .event = {{"kind", "assistant"}, {"n", 3}}}));
    // Index i holds seq i + 3, so 4998 is seq 5001, the text that is not JSON. The event becomes
    // null and the row is kept, which leaves the count at 5000.
    EXPECT_EQ(feed[4998],
              (dto::FeedEventDto{.seq = 5001, .session_key = "api:ENG-2", .event = nullptr}));
    EXPECT_EQ(feed.back().seq, 5002);
}

// The store and the daemon hold different reports, so the goal_id in the result shows which source
// was used.
TEST_F(GoalStatusClient, OnlineAsksTheDaemonInsteadOfTheStore) {
    goal_run("stored", 1, report("stored").dump());
    const RunStore rs = reader();
    // The second event carries a member "more" that FeedEventDto does not keep, and a null event;
    // neither makes the feed unreadable.
    FakeDaemon daemon({.goal = {200, report("live").dump()},
                       .feed = {200, R"([{"seq":3,"session_key":"k","event":{"kind":"x"}},)"
                                     R"({"seq":4,"session_key":"k","event":null,"more":1}])"}});
    auto got = goal_status_client(daemon.url() + "//", true, &rs);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->report, report("live"));
    EXPECT_EQ(got->feed, (std::vector<dto::FeedEventDto>{
                             {.seq = 3, .session_key = "k", .event = {{"kind", "x"}}},
                             {.seq = 4, .session_key = "k", .event = nullptr}}));
    // The trailing slashes are gone from every address asked.
    EXPECT_EQ(daemon.targets(), (std::vector<std::string>{"/healthz", "/goal", "/feed?cursor=0"}));

    // Without --feed nothing more than the report is fetched.
    FakeDaemon quiet({.goal = {200, report("live").dump()}});
    auto no_feed = goal_status_client(quiet.url() + "/", false, &rs);
    ASSERT_TRUE(no_feed) << no_feed.error();
    EXPECT_FALSE(no_feed->feed);
    EXPECT_EQ(quiet.targets(), (std::vector<std::string>{"/healthz", "/goal"}));

    // 404: the daemon has run no goal, whatever the store holds.
    FakeDaemon fresh({});
    // The stored report must not be used here: a 404 from a healthy daemon is an answer, not a
    // reason to read the store.
    auto none = goal_status_client(fresh.url(), false, &rs);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->report);
}

TEST_F(GoalStatusClient, AnUnhealthyOrForeignDaemonFallsBackToTheStore) {
    goal_run("stored", 1, report("stored").dump());
    const RunStore rs = reader();
    const std::string live = report("live").dump();
    // Each answer breaks one condition of daemon_is_up: a foreign run_id, "true" as a string, a
    // missing member, an array around the object, text that is not JSON, and a status outside 200
    // to 299 with an otherwise good body. The last one waits 1500 ms against the default health
    // limit of 500 ms.
    const FakeDaemon::Answer cases[] = {
        {200, R"({"ok":true,"run_id":"other"})"},
        {200, R"({"ok":"true","run_id":"daemon"})"},
        {200, R"({"run_id":"daemon"})"},
        {200, R"({"ok":true})"},
        {200, R"([{"ok":true,"run_id":"daemon"}])"},
        {200, "not json"},
        {503, R"({"ok":true,"run_id":"daemon"})"},
        // A healthy answer that comes too late.
        {200, R"({"ok":true,"run_id":"daemon"})", 1500ms},
    };
    for (const auto& health : cases) {
        SCOPED_TRACE(health.body + " " + std::to_string(health.status));
        // A live report is ready at /goal, so wrongly accepting the health answer would show up as
        // "live" instead of "stored".
        FakeDaemon daemon({.health = health, .goal = {200, live}});
        auto got = goal_status_client(daemon.url(), false, &rs);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->report, report("stored"));
        // Nothing beyond the health check may be asked. This holds for the late answer too,
        // because its target is recorded before the delay.
        EXPECT_EQ(daemon.targets(), (std::vector<std::string>{"/healthz"}));
    }
}

// Passes no store, so each error must come from the daemon path. The health answer keeps its
// default and succeeds in every case, which takes the client on to /goal.
TEST(GoalStatusClientOnline, FailuresOfGoalAndFeedAreReported) {
    const std::string live = report("live").dump();
    struct Case {
        FakeDaemon::Answers answers;
        bool feed;
        std::string error;
    };
    // A 302 is reported as a failure like any other status outside 200 to 299, and 599 appears as
    // the bare number. The cut-off report has 10 characters, hence column 10. The last three feeds
    // are an object instead of an array, an event without session_key and a seq that is not a
    // whole number.
    const Case cases[] = {
        {{.goal = {500, "boom"}}, false, "GET /goal: 500 Internal Server Error"},
        {{.goal = {302, ""}}, false, "GET /goal: 302 Found"},
        {{.goal = {599, ""}}, false, "GET /goal: 599"},
        {{.goal = {200, "{\"goal_id\""}},
         false,
         "GET /goal: EOF while parsing an object at line 1 column 10"},
        {{.goal = {200, live}, .feed = {503, "[]"}}, true, "GET /feed: 503 Service Unavailable"},
        {{.goal = {200, live}, .feed = {200, R"({"seq":1})"}}, true, "GET /feed: "},
        {{.goal = {200, live}, .feed = {200, R"([{"seq":1,"event":{}}])"}}, true, "GET /feed: "},
        {{.goal = {200, live}, .feed = {200, R"([{"seq":1.5,"session_key":"k","event":1}])"}},
         true,
         "GET /feed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        FakeDaemon daemon(c.answers);
        auto got = goal_status_client(daemon.url(), c.feed, nullptr);
        ASSERT_FALSE(got);
        // An expected text ending in ": " fixes only the prefix. Some detail must follow it, which
        // the size comparison checks without tying the test to the wording.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
            EXPECT_GT(got.error().size(), c.error.size()) << got.error();
        } else {
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(GoalStatusClientOnline, ADaemonThatStallsAfterItsHealthCheckEndsTheWait) {
    // The health answer comes at once, while /goal takes 2 s against a fetch limit of 200 ms. The
    // client therefore gives up on /goal with an error instead of treating the daemon as absent.
    FakeDaemon daemon({.goal = {200, report("late").dump(), 2s}});
    auto got = goal_status_client(daemon.url(), false, nullptr, {.health = 500ms, .fetch = 200ms});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("GET /goal: send failed: ")) << got.error();
    EXPECT_NE(got.error().find("timed out"), std::string::npos) << got.error();
}

TEST(GoalStatusClientOnline, AProxyFromTheEnvironmentIsNeverUsed) {
    // A "proxy" that would answer every request as a foreign program.
    FakeDaemon proxy({.health = {200, R"({"ok":true,"run_id":"proxy"})"}});
    FakeDaemon daemon({.goal = {200, report("live").dump()}});
    kivo_test::ScopedEnv env;
    // Both spellings of the proxy variable are set and both no_proxy variables removed, so no
    // exemption from the environment can keep the requests away from the proxy and let the test
    // pass for the wrong reason.
    env.set("http_proxy", proxy.url())
        .set("HTTP_PROXY", proxy.url())
        .set("no_proxy", std::nullopt)
        .set("NO_PROXY", std::nullopt);
    auto got = goal_status_client(daemon.url(), false, nullptr);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->report, report("live"));
    // The report alone would not show whether the proxy was also contacted; its empty log does.
    EXPECT_TRUE(proxy.targets().empty());
}

// The output shape hangs on whether the feed optional is set. Without it the report stands at the
// top level; with it the report moves under "goal".
TEST(GoalStatusJson, TheReportAloneOrWithFeedAndPending) {
    const nlohmann::json r = report("g");
    // The order differs from the one in report(), where goal_id comes first: keys are sorted, so
    // "armed" leads, and inside zz_later "a" comes before "b".
    const std::string pretty_report =
        "{\n"
        "  \"armed\": true,\n"
        "  \"end\": null,\n"
        "  \"escalations\": [],\n"
        "  \"goal_id\": \"g\",\n"
        "  \"outcomes\": {},\n"
        "  \"parked\": [],\n"
        "  \"phase\": \"running\",\n"
        "  \"sweep\": 1,\n"
        "  \"target\": \"ENG-1\",\n"
        "  \"wave\": [\n"
        "    \"ENG-2\"\n"
        "  ],\n"
        "  \"zz_later\": {\n"
        "    \"a\": 2,\n"
        "    \"b\": 1\n"
        "  }\n"
        "}";
    EXPECT_EQ(goal_status_json(r, std::nullopt, {}), pretty_report);
    // Pending questions are shown only alongside the feed.
    EXPECT_EQ(goal_status_json(r, std::nullopt, {question("q", "k", "ENG-1", 1)}), pretty_report);

    // A feed that is set but empty still gives the form with three keys. The report goes in as it
    // is, here even as an array.
    EXPECT_EQ(goal_status_json(nlohmann::json::array(), std::vector<dto::FeedEventDto>{}, {}),
              "{\n  \"feed\": [],\n  \"goal\": [],\n  \"pending\": []\n}");

    // The event lists z before kind, and the output must show them sorted inside the event as
    // well.
    const std::vector<dto::FeedEventDto> feed = {
        {.seq = 7, .session_key = "app:ENG-1", .event = {{"z", 1}, {"kind", "x"}}},
        {.seq = 8, .session_key = "app:ENG-1", .event = nullptr},
    };
    const std::vector<PendingRequest> pending = {{.request_id = "req-1",
                                                  .session_key = "app:ENG-1",
                                                  .issue = "ENG-1",
                                                  .prompt = "Можно?",
                                                  .verification = "проверка",
                                                  .seq = -3,
                                                  .requested_at = 99}};
    EXPECT_EQ(goal_status_json({{"goal_id", "g"}}, feed, pending),
              "{\n"
              "  \"feed\": [\n"
              "    {\n"
              "      \"event\": {\n"
              "        \"kind\": \"x\",\n"
              "        \"z\": 1\n"
              "      },\n"
              "      \"seq\": 7,\n"
              "      \"session_key\": \"app:ENG-1\"\n"
              "    },\n"
              "    {\n"
              "      \"event\": null,\n"
              "      \"seq\": 8,\n"
              "      \"session_key\": \"app:ENG-1\"\n"
              "    }\n"
              "  ],\n"
              "  \"goal\": {\n"
              "    \"goal_id\": \"g\"\n"
              "  },\n"
              "  \"pending\": [\n"
              "    {\n"
              "      \"issue\": \"ENG-1\",\n"
              "      \"prompt\": \"Можно?\",\n"
              "      \"repo\": \"app:ENG-1\",\n"
              "      \"request_id\": \"req-1\",\n"
              "      \"seq\": -3,\n"
              "      \"why\": \"проверка\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

// r2 is stored before r1 but expected after it, so the list does not follow insertion. It does not
// follow requested_at either, which is 0 for r2 and 5 for r1; the expected order agrees with seq.
TEST_F(GoalStatusStoreTest, PendingListIsTheDaemonRunsQuestions) {
    ASSERT_TRUE(writer_->upsert_pending_question("daemon", {.request_id = "r2",
                                                            .session_key = "app:ENG-2",
                                                            .issue = "ENG-2",
                                                            .prompt = "p2",
                                                            .verification = "v2",
                                                            .seq = 2,
                                                            .requested_at = 0}));
    ASSERT_TRUE(writer_->upsert_pending_question("daemon", {.request_id = "r1",
                                                            .session_key = "app:ENG-1",
                                                            .issue = "ENG-1",
                                                            .prompt = "p1",
                                                            .verification = "v1",
                                                            .seq = 1,
                                                            .requested_at = 5}));
    // Belongs to another run and has the lowest seq, so without the filter by run it would be a
    // third entry.
    ASSERT_TRUE(writer_->upsert_pending_question("goal-1", question("other", "k", "ENG-3", 0)));
    const auto pending = load_daemon_run_snapshot(reader());
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].request_id, "r1");
    EXPECT_EQ(pending[0].session_key, "app:ENG-1");
    EXPECT_EQ(pending[0].verification, "v1");
    EXPECT_EQ(pending[1].request_id, "r2");

    // A store whose table cannot be read gives an empty list.
    sql("DROP TABLE pending_questions");
    EXPECT_TRUE(load_daemon_run_snapshot(reader()).empty());
}

// What one run of the subcommand printed and answered.
struct Outcome {
    // Status and both streams are compared as one value, so a case also fails when text lands on
    // the wrong stream.
    int status;
    std::string out;
    std::string err;
    bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this function through the namespace of Outcome, so it has to stay beside the
// type. Failed comparisons then show the three fields in readable form.
void PrintTo(const Outcome& r, std::ostream* os) {
    *os << "status " << r.status << "\nout: " << r.out << "\nerr: " << r.err;
}

// The subcommand as the program entry runs it.
class GoalStatusCommand : public GoalStatusStoreTest {
  protected:
    void SetUp() override {
        // The base set-up comes first, as it creates the database that the data directory variable
        // then leads to. With a dead URL as the default, a test runs offline unless it names a
        // daemon itself.
        GoalStatusStoreTest::SetUp();
        env_.set("KIVO_DAEMON_DATA_DIR", dir_.path()).set("KIVO_DAEMON_URL", dead_url());
    }

    // Keeps the two streams apart, and args outlives the call that views it as a span.
    static Outcome run(std::vector<std::string> args) {
        std::ostringstream out, err;
        const int status = run_goal_status(args, out, err);
        return {status, out.str(), err.str()};
    }
    // The full result expected of a failed run: status 1, nothing on the output stream, and the
    // message with one newline on the error stream.
    static Outcome failure(std::string text) { return {1, "", text + "\n"}; }

    kivo_test::ScopedEnv env_;
};

TEST_F(GoalStatusCommand, ArgumentsAndTheirErrors) {
    goal_run("g", 1, report("stored").dump());
    auto stored = dto::GoalStatusDto::from_value(report("stored"));
    ASSERT_TRUE(stored) << stored.error().text();
    // The command renders with the current time and this expectation with 0, so the comparison
    // needs a report whose text does not depend on the clock.
    const std::string text = render_goal_status(*stored, {}, std::nullopt, 0) + "\n";
    const std::string json = goal_status_json(report("stored"), std::nullopt, {}) + "\n";
    kivo_test::TempDir empty;
    const std::string unknown = "unknown arg {} (known: --json, --feed, --data-dir, --addr)";
    // Read back from the environment because each dead_url() call asks for a port anew, and the
    // message must name the one set in SetUp.
    const std::string url = std::getenv("KIVO_DAEMON_URL");
    // Builds the message for a directory without core.db when no daemon answers either; it names
    // both places that were tried.
    auto no_data = [&](const std::string& dir) {
        return failure(fmt::format("нет данных демона: {}/core.db не открывается (store: unable "
                                   "to open database file (code 14)), и демон на {} не отвечает "
                                   "— укажи --data-dir или --addr",
                                   dir, url));
    };
    struct Case {
        std::vector<std::string> args;
        Outcome expected;
    };
    const Case cases[] = {
        {{}, {0, text, ""}},
        {{"--json"}, {0, json, ""}},
        {{"extra"}, failure(fmt::format(fmt::runtime(unknown), "extra"))},
        {{"--json", "--verbose"}, failure(fmt::format(fmt::runtime(unknown), "--verbose"))},
        {{"-j"}, failure(fmt::format(fmt::runtime(unknown), "-j"))},
        {{""}, failure(fmt::format(fmt::runtime(unknown), ""))},
        {{"--feed", "--addr"}, failure("--addr needs a value")},
        {{"--data-dir"}, failure("--data-dir needs a value")},
        // Parsing stops at the first error.
        {{"--nope", "--addr"}, failure(fmt::format(fmt::runtime(unknown), "--nope"))},
        // A value is the next argument, whatever it looks like: "--json" here is an address,
        // which no daemon answers, so the store is read and shown as text.
        {{"--addr", "--json"}, {0, text, ""}},
        // The later value wins: a directory without a database, where no daemon answers, is
        // said to be so.
        {{"--data-dir", dir_.path(), "--data-dir", empty.path()}, no_data(empty.path())},
        {{"--data-dir", empty.path(), "--data-dir", dir_.path(), "--json"}, {0, json, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(run(c.args), c.expected);
    }

    // With neither the variable nor HOME there is no directory to resolve, so the command stops
    // before it tries the store or the daemon.
    env_.set("KIVO_DAEMON_DATA_DIR", std::nullopt).set("HOME", std::nullopt);
    EXPECT_EQ(run({"--json"}), failure("--data-dir required (no $HOME)"));
    // Setting HOME moves the default to .kivo-daemon below it. No database is there, so the
    // failure becomes the one about missing data.
    env_.set("HOME", empty.path());
    EXPECT_EQ(run({}), no_data(empty.path() + "/.kivo-daemon"));
}

TEST_F(GoalStatusCommand, TheDaemonAddressAndWhatIsShown) {
    FakeDaemon daemon({.goal = {200, report("live").dump()}});
    // The address from the environment; the flag overrides it.
    env_.set("KIVO_DAEMON_URL", daemon.url());
    const Outcome live = run({"--json"});
    EXPECT_EQ(live, (Outcome{0, goal_status_json(report("live"), std::nullopt, {}) + "\n", ""}));
    // The flag leads away from the running daemon to a dead URL. The store opens but has no goal
    // row, so the message says that no goal was run, not that there is no data.
    EXPECT_EQ(run({"--json", "--addr", dead_url()}),
              failure("цель не запускалась (нет goal_report)"));
    // With --feed the pending questions of the store come along, and the text has its feed.
    env_.set("KIVO_DAEMON_URL", daemon.url());
    ASSERT_TRUE(writer_->upsert_pending_question("daemon", {.request_id = "r1",
                                                            .session_key = "app:ENG-1",
                                                            .issue = "ENG-1",
                                                            .prompt = "p1",
                                                            .verification = "v1",
                                                            .seq = 1,
                                                            .requested_at = 0}));
    const Outcome with_feed = run({"--feed", "--json"});
    EXPECT_EQ(with_feed.status, 0) << with_feed.err;
    const auto value = nlohmann::json::parse(with_feed.out);
    // This is the fake daemon's default "[]". The goal and the feed come from the daemon while the
    // pending entry comes from the database, so one output joins both sources.
    EXPECT_EQ(value.at("feed"), nlohmann::json::array());
    EXPECT_EQ(value.at("goal"), report("live"));
    EXPECT_EQ(value.at("pending").at(0).at("repo"), "app:ENG-1");
    const Outcome text = run({"--feed"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\n⏸ WAITING ENG-1 · req r1 — p1\n"), std::string::npos)
        << text.out;
    // The feed was fetched but is empty, so its section is printed with a count of 0 instead of
    // being left out.
    EXPECT_NE(text.out.find("\n─── feed (last 0) ───\n(no stream events)\n"), std::string::npos)
        << text.out;
    // The command adds the last newline itself, so the rendered text already ends in one.
    EXPECT_TRUE(text.out.ends_with("/snapshot.\n\n")) << text.out;
}

TEST_F(GoalStatusCommand, AReportThatIsNoStatusRecordFailsOnlyTheTextView) {
    // This is valid JSON, so reading the store succeeds. The numeric goal_id is refused only when
    // the text view converts the report to a GoalStatusDto; --json prints it unchanged in content.
    goal_run("g", 1, R"({"goal_id":5})");
    const Outcome text = run({});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_TRUE(text.err.starts_with("goal_report не распознан как GoalStatusDto: ")) << text.err;
    EXPECT_EQ(run({"--json"}), (Outcome{0, "{\n  \"goal_id\": 5\n}\n", ""}));
}

}  // namespace
}  // namespace kivo_daemon
