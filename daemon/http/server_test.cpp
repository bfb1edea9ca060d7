#include "daemon/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/process_group.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_server.h"

namespace kivo_daemon::http {
namespace {

using kivo_test::http_request;
using kivo_test::RawHttpClient;
using kivo_test::TestServer;

// Echoes the body back; counts the requests that reached a handler.
Router echo_router(std::atomic<int>& hits) {
    Router r;
    r.add(Verb::get, "/echo", [&hits](const Request&) {
        ++hits;
        return Response{
            .status = 200, .content_type = "application/json", .body = R"({"a":1})", .headers = {}};
    });
    r.add(Verb::post, "/echo", [&hits](const Request& req) {
        ++hits;
        return plain_text(200, std::to_string(req.body().size()));
    });
    r.add(Verb::get, "/boom",
          [](const Request&) -> Response { throw std::runtime_error("invariant"); });
    return r;
}

TEST(Server, KeepAliveServesHeadAndRefusalsOnOneConnection) {
    std::atomic<int> hits{0};
    TestServer server(echo_router(hits));
    RawHttpClient client(server.port());
    ASSERT_TRUE(client.connected());

    auto get = client.request(http_request(server.port(), "GET", "/echo"));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200u);
    EXPECT_EQ(get->body, R"({"a":1})");
    EXPECT_EQ(get->header("content-type"), "application/json");

    // HEAD runs the GET handler and sends its head only.
    auto head = client.request(http_request(server.port(), "HEAD", "/echo"), /*head=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->header("content-length"), "7");
    EXPECT_EQ(head->header("content-type"), "application/json");

    auto missing = client.request(http_request(server.port(), "GET", "/echo/"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404u);
    EXPECT_EQ(missing->body, "");
    EXPECT_EQ(missing->header("content-type"), "text/plain; charset=utf-8");

    auto wrong = client.request(http_request(server.port(), "DELETE", "/echo"));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 405u);
    EXPECT_EQ(wrong->header("allow"), "GET,HEAD,POST");

    auto post = client.request(http_request(server.port(), "POST", "/echo", "12345"));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->body, "5");
    EXPECT_EQ(hits, 3);
}

TEST(Server, RefusesForeignHostsAndCrossOriginRequestsBeforeRouting) {
    std::atomic<int> hits{0};
    TestServer server(echo_router(hits));
    const std::string rebound =
        "GET /echo HTTP/1.1\r\nHost: attacker.example:" + std::to_string(server.port()) +
        "\r\n\r\n";
    auto r1 = kivo_test::raw_request(server.port(), rebound);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 403u);
    EXPECT_EQ(r1->body, "Forbidden: non-loopback Host");

    auto r2 = kivo_test::raw_request(
        server.port(),
        http_request(server.port(), "POST", "/echo", "{}",
                     {{"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}}));
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->status, 403u);
    EXPECT_EQ(r2->body, "Forbidden: cross-origin request");
    EXPECT_EQ(r2->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(hits, 0);
}

TEST(Server, BodyOverTheLimitOrUnreadableIsRefusedAndClosed) {
    std::atomic<int> hits{0};
    TestServer server(echo_router(hits), ServerOptions{.max_connections = 8,
                                                       .read_timeout = std::chrono::seconds(5),
                                                       .write_timeout = std::chrono::seconds(5),
                                                       .body_limit = 1024});
    auto fits = kivo_test::raw_request(
        server.port(), http_request(server.port(), "POST", "/echo", std::string(1024, 'x')));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->body, "1024");

    for (const std::string& req : {
             // Declared too long: refused from the head alone.
             http_request(server.port(), "POST", "/echo", std::string(4096, 'x')),
             // Chunked, found too long while reading.
             "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
             "400\r\n" +
                 std::string(1024, 'x') + "\r\n10\r\n" + std::string(16, 'x') + "\r\n0\r\n\r\n",
         }) {
        RawHttpClient client(server.port());
        auto r = client.request(req);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413u);
        EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
        EXPECT_TRUE(client.closed_by_peer());
    }

    RawHttpClient bad_chunk(server.port());
    auto r = bad_chunk.request(
        "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    EXPECT_TRUE(r->body.starts_with("Failed to buffer the request body: ")) << r->body;
    EXPECT_TRUE(bad_chunk.closed_by_peer());

    auto garbage = kivo_test::raw_request(server.port(), "NOT HTTP AT ALL\r\n\r\n");
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->status, 400u);
    EXPECT_EQ(hits, 1);
}

TEST(Server, HandlerFaultEndsOnlyItsOwnConnection) {
    kivo_test::LogCapture log;
    std::atomic<int> hits{0};
    TestServer server(echo_router(hits));
    RawHttpClient other(server.port());
    ASSERT_TRUE(other.request(http_request(server.port(), "GET", "/echo")));

    RawHttpClient faulty(server.port());
    EXPECT_FALSE(faulty.request(http_request(server.port(), "GET", "/boom")));
    EXPECT_TRUE(faulty.closed_by_peer());

    auto again = other.request(http_request(server.port(), "GET", "/echo"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200u);
    ASSERT_TRUE(kivo_test::raw_request(server.port(), http_request(server.port(), "GET", "/echo")));
    const auto lines = log.lines_with("kivo_daemon::routes");
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find("e=invariant"), std::string::npos) << lines[0];
}

TEST(Server, ShutdownClosesIdleConnectionsAndLetsRequestsInProgressFinish) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    Router r;
    r.add(Verb::get, "/slow", [&entered, released](const Request&) {
        entered.set_value();
        released.wait();
        return plain_text(200, "finished");
    });
    r.add(Verb::get, "/quick", [](const Request&) { return plain_text(200, "quick"); });
    TestServer server(std::move(r));

    RawHttpClient idle(server.port());
    ASSERT_TRUE(idle.request(http_request(server.port(), "GET", "/quick")));
    RawHttpClient busy(server.port());
    ASSERT_TRUE(busy.send(http_request(server.port(), "GET", "/slow")));
    entered.get_future().wait();

    server.request_stop();
    // The idle connection is closed; after that nothing new is accepted.
    EXPECT_TRUE(idle.closed_by_peer());
    RawHttpClient late(server.port());
    EXPECT_FALSE(late.connected() && late.request(http_request(server.port(), "GET", "/quick")));

    release.set_value();
    auto answer = busy.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "finished");
    EXPECT_EQ(answer->header("connection"), "close");
    EXPECT_TRUE(busy.closed_by_peer());
    EXPECT_TRUE(server.stop());
}

// A client that does not take its answer holds the shutdown no longer than the drain limit,
// however long the write limit; a handler that waits is told by its request's stop token.
TEST(Server, ShutdownIsBoundedBySlowClientsAndEndsWaitingHandlers) {
    std::atomic<bool> big_entered{false};
    std::atomic<bool> waiter_entered{false};
    std::atomic<bool> waiter_stopped{false};
    Router router;
    router.add(Verb::get, "/big", [&](const Request&) {
        big_entered = true;
        return plain_text(200, std::string(64 << 20, 'x'));  // far more than the socket buffers
    });
    router.add(Verb::get, "/wait", [&](const Request& req) {
        waiter_entered = true;
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, req.stop, [] { return false; });
        waiter_stopped = req.stop.stop_requested();
        return plain_text(200, "stopped");
    });
    TestServer server(std::move(router), ServerOptions{.max_connections = 4,
                                                       .read_timeout = std::chrono::hours(1),
                                                       .write_timeout = std::chrono::hours(1),
                                                       .drain_limit = std::chrono::seconds(1)});
    RawHttpClient reader_gone(server.port());  // sends its request and never reads
    ASSERT_TRUE(reader_gone.send(http_request(server.port(), "GET", "/big")));
    RawHttpClient waiting(server.port());
    ASSERT_TRUE(waiting.send(http_request(server.port(), "GET", "/wait")));
    ASSERT_TRUE(kivo_test::eventually([&] { return big_entered && waiter_entered; }));

    EXPECT_TRUE(server.stop());
    EXPECT_TRUE(waiter_stopped);
    auto answer = waiting.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "stopped");
}

TEST(Server, SilentClientIsDisconnectedAfterTheReadTimeout) {
    std::atomic<int> hits{0};
    TestServer server(echo_router(hits),
                      ServerOptions{.max_connections = 1,
                                    .read_timeout = std::chrono::milliseconds(50),
                                    .write_timeout = std::chrono::seconds(5),
                                    .body_limit = 1024});
    RawHttpClient slow(server.port());
    ASSERT_TRUE(slow.send("GET /echo HTTP/1.1\r\nHost: local"));
    EXPECT_TRUE(slow.closed_by_peer());
    // The slot it held is free again.
    auto r = kivo_test::raw_request(server.port(), http_request(server.port(), "GET", "/echo"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
}

// A streamed answer whose producer writes `pieces`, then waits for its stop token when
// `hold` is set; `ran` and `stopped` tell what it saw.
struct StreamProbe {
    std::atomic<bool> ran{false};
    std::atomic<bool> stopped{false};
    std::promise<void> held;

    Router router(std::vector<std::string> pieces, bool hold) {
        Router r;
        r.add(Verb::get, "/stream", [this, pieces, hold](const Request&) {
            Response res{.status = 200,
                         .content_type = "text/event-stream",
                         .body = "never sent",
                         .headers = {{"cache-control", "no-cache"}}};
            res.stream = [this, pieces, hold](StreamWriter& out) {
                ran = true;
                for (const auto& p : pieces) {
                    if (!out.write(p)) return;
                }
                if (!hold) return;
                held.set_value();
                std::mutex mu;
                std::condition_variable_any cv;
                std::unique_lock lock(mu);
                cv.wait(lock, out.stop_token(), [] { return false; });
                stopped = true;
            };
            return res;
        });
        return r;
    }
};

TEST(Server, StreamedAnswerSendsTheHeadThenEachPieceAndEndsCleanly) {
    StreamProbe probe;
    TestServer server(probe.router({"event: a\n\n", "", "ü-two"}, false));
    kivo_test::StreamClient client(server.port(), http_request(server.port(), "GET", "/stream"));
    auto head = client.head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->header("content-type"), "text/event-stream");
    EXPECT_EQ(head->header("cache-control"), "no-cache");
    EXPECT_EQ(head->header("transfer-encoding"), "chunked");
    EXPECT_EQ(head->header("connection"), "close");
    EXPECT_EQ(head->header("content-length"), std::nullopt);
    std::string rest;
    EXPECT_TRUE(client.read_to_end(&rest));
    EXPECT_EQ(rest, "event: a\n\nü-two");
    EXPECT_TRUE(client.closed_by_peer());

    // HTTP/1.0 has no chunks: the body ends with the connection.
    kivo_test::StreamClient old(server.port(), "GET /stream HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    auto old_head = old.head();
    ASSERT_TRUE(old_head);
    EXPECT_EQ(old_head->header("transfer-encoding"), std::nullopt);
    EXPECT_TRUE(old.read_to_end(&rest));
    EXPECT_EQ(rest, "event: a\n\nü-two");
}

TEST(Server, HeadOfAStreamedAnswerSendsOnlyTheHead) {
    StreamProbe probe;
    TestServer server(probe.router({"x"}, true));
    RawHttpClient client(server.port());
    auto head = client.request(http_request(server.port(), "HEAD", "/stream"), true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->header("content-type"), "text/event-stream");
    EXPECT_EQ(head->body, "");
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_FALSE(probe.ran);
}

TEST(Server, StreamEndsWhenTheClientHangsUp) {
    StreamProbe probe;
    TestServer server(probe.router({"first"}, true));
    kivo_test::StreamClient client(server.port(), http_request(server.port(), "GET", "/stream"));
    ASSERT_TRUE(client.read_until("first"));
    probe.held.get_future().wait();
    client.close();
    // Nothing is written after the first piece: only the hang-up itself can end the wait.
    EXPECT_TRUE(kivo_test::eventually([&] { return probe.stopped.load(); }));
}

TEST(Server, ShutdownEndsStreamsCleanly) {
    StreamProbe probe;
    TestServer server(probe.router({"first"}, true));
    kivo_test::StreamClient client(server.port(), http_request(server.port(), "GET", "/stream"));
    ASSERT_TRUE(client.read_until("first"));
    probe.held.get_future().wait();
    EXPECT_TRUE(server.stop());
    EXPECT_TRUE(probe.stopped);
    std::string rest;
    EXPECT_TRUE(client.read_to_end(&rest));
    EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace kivo_daemon::http
