#include "daemon/http/server.h"

#include <fmt/format.h>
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
    r.add(
        Verb::post, "/echo",
        [&hits](const Request& req) {
            ++hits;
            return plain_text(200, std::to_string(req.body().size()));
        },
        Body::read);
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
    TestServer server(echo_router(hits), ServerOptions{.max_requests = 8, .body_limit = 1024});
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
    TestServer server(std::move(router), ServerOptions{.max_requests = 4,
                                                       .head_timeout = std::chrono::hours(1),
                                                       .body_timeout = std::chrono::hours(1),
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

// The head has one deadline as a whole: a client that sends a byte now and then, each well
// within any per-read limit, is still cut off.
TEST(Server, TricklingClientIsClosedAtTheHeadDeadline) {
    std::atomic<int> hits{0};
    TestServer server(echo_router(hits),
                      ServerOptions{.head_timeout = std::chrono::milliseconds(200)});
    const std::string head =
        "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\n";
    RawHttpClient slow(server.port());
    std::size_t sent = 0;
    while (sent < head.size() && slow.send(head.substr(sent, 1))) {
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(sent, head.size());
    EXPECT_EQ(hits, 0);
}

TEST(Server, SilentClientIsDisconnectedAfterTheReadTimeout) {
    std::atomic<int> hits{0};
    TestServer server(
        echo_router(hits),
        ServerOptions{.max_requests = 1, .head_timeout = std::chrono::milliseconds(50)});
    RawHttpClient slow(server.port());
    ASSERT_TRUE(slow.send("GET /echo HTTP/1.1\r\nHost: local"));
    EXPECT_TRUE(slow.closed_by_peer());
    // The slot it held is free again: the connection's thread lets it go right after the close.
    ASSERT_TRUE(kivo_test::eventually([&] { return server.requests_held() == 0; }));
    auto r = kivo_test::raw_request(server.port(), http_request(server.port(), "GET", "/echo"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
}

// Parks requests to /slow until released; counts those that reached it.
struct SlowRoute {
    std::atomic<int> entered{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    Router router() {
        Router r;
        r.add(Verb::get, "/slow", [this](const Request&) {
            ++entered;
            released.wait();
            return plain_text(200, "slow");
        });
        r.add(Verb::get, "/quick", [](const Request&) { return plain_text(200, "quick"); });
        r.add(
            Verb::post, "/upload",
            [](const Request& req) { return plain_text(200, std::to_string(req.body().size())); },
            Body::read);
        return r;
    }
};

// A client that keeps its slot waiting for its head gives it up to a newer connection, the
// longest waiting first; one waiting for its body goes next. Only when every slot is answering
// is a newcomer refused, at once.
TEST(Server, ANewConnectionTakesTheSlotOfTheLongestWaitingClient) {
    SlowRoute slow;
    {
        TestServer server(slow.router(), ServerOptions{.max_requests = 2});
        RawHttpClient silent(server.port());
        ASSERT_TRUE(silent.send("GET /quick HTTP/1.1\r\nHo"));
        RawHttpClient idle(server.port());
        ASSERT_TRUE(idle.request(http_request(server.port(), "GET", "/quick")));
        // Both slots wait for a head; the silent client has waited longer.
        RawHttpClient first(server.port());
        auto r1 = first.request(http_request(server.port(), "GET", "/quick"));
        ASSERT_TRUE(r1);
        EXPECT_EQ(r1->body, "quick");
        EXPECT_TRUE(silent.closed_by_peer());
        // `first` waits for its next head only once its thread is past the answer.
        ASSERT_TRUE(kivo_test::eventually([&] { return server.waiting_for_request() == 2; }));
        // The idle keep-alive connection is used again, so `first` now waits longest.
        ASSERT_TRUE(idle.request(http_request(server.port(), "GET", "/quick")));
        RawHttpClient second(server.port());
        auto r2 = second.request(http_request(server.port(), "GET", "/quick"));
        ASSERT_TRUE(r2);
        EXPECT_EQ(r2->body, "quick");
        EXPECT_TRUE(first.closed_by_peer());
        auto again = idle.request(http_request(server.port(), "GET", "/quick"));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->body, "quick");
    }
    TestServer server(slow.router(), ServerOptions{.max_requests = 2});
    RawHttpClient silent_body(server.port());
    ASSERT_TRUE(
        silent_body.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Length: 10\r\n\r\n12"));
    RawHttpClient busy(server.port());
    ASSERT_TRUE(busy.send(http_request(server.port(), "GET", "/slow")));
    ASSERT_TRUE(kivo_test::eventually([&] { return slow.entered == 1; }));
    // The one answering keeps its slot; the one owing its body gives way.
    RawHttpClient newcomer(server.port());
    ASSERT_TRUE(newcomer.request(http_request(server.port(), "GET", "/quick")));
    EXPECT_TRUE(silent_body.closed_by_peer());
    ASSERT_TRUE(newcomer.send(http_request(server.port(), "GET", "/slow")));
    ASSERT_TRUE(kivo_test::eventually([&] { return slow.entered == 2; }));
    for (int i = 0; i < 3; ++i) {
        auto refused =
            kivo_test::raw_request(server.port(), http_request(server.port(), "GET", "/quick"));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503u);
        EXPECT_EQ(refused->header("content-type"), "application/json");
        EXPECT_EQ(refused->body, R"({"error":"server busy: no free connection slot"})");
    }
    slow.release.set_value();
    for (auto* c : {&busy, &newcomer}) {
        auto r = c->read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "slow");
    }
    EXPECT_EQ(slow.entered, 2);
}

TEST(Server, BodiesAreHeldToTheRouteLimitAndOneSharedBudget) {
    SlowRoute slow;
    TestServer server(
        slow.router(),
        ServerOptions{.body_limit = 800, .small_body_limit = 16, .body_budget = 1000});
    // A route that reads no body takes only a small one.
    auto small = kivo_test::raw_request(
        server.port(), http_request(server.port(), "GET", "/quick", std::string(16, 'x')));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body, "quick");
    for (const auto& target : {"/quick", "/nowhere"}) {
        auto big = kivo_test::raw_request(
            server.port(), http_request(server.port(), "GET", target, std::string(17, 'x')));
        ASSERT_TRUE(big);
        EXPECT_EQ(big->status, 413u);
        EXPECT_EQ(big->body, "Failed to buffer the request body: length limit exceeded");
    }

    // One upload holds 800 of the 1000 bytes while its body is on the way.
    RawHttpClient holder(server.port());
    ASSERT_TRUE(
        holder.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Length: 800\r\n\r\n" +
                    std::string(400, 'h')));
    const std::string chunked =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Transfer-Encoding: chunked\r\n\r\n"
        "12c\r\n" +
        std::string(300, 'c') + "\r\n0\r\n\r\n";
    const std::string sized = http_request(server.port(), "POST", "/upload", std::string(300, 's'));
    // Wait until its head has been read and its lease taken: a probe upload sent before that
    // could hold the budget itself and get the holder refused instead.
    ASSERT_TRUE(kivo_test::eventually([&] { return server.body_bytes_in_use() == 800; }));
    for (const auto& req : {sized, chunked}) {
        RawHttpClient client(server.port());
        auto r = client.request(req);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503u);
        EXPECT_EQ(r->body, R"({"error":"server busy: request body budget exhausted"})");
        EXPECT_TRUE(client.closed_by_peer());
    }
    // Bodies that fit beside it still go through.
    auto fits = kivo_test::raw_request(
        server.port(), http_request(server.port(), "POST", "/upload", std::string(200, 'f')));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->body, "200");
    auto done = holder.request(std::string(400, 'h'));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "800");
    // Its bytes are back in the budget.
    for (const auto& req : {sized, chunked}) {
        auto r = kivo_test::raw_request(server.port(), req);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "300");
    }
}

TEST(Server, OversizedHeadsAndForeignTransferCodingsAreRefusedWithAText) {
    SlowRoute slow;
    TestServer server(slow.router());
    auto huge =
        kivo_test::raw_request(server.port(), "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " +
                                                  std::string(70 * 1024, 'p') + "\r\n\r\n");
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 431u);
    EXPECT_EQ(huge->body, "Request header fields too large");
    EXPECT_EQ(huge->header("content-type"), "text/plain; charset=utf-8");

    struct Case {
        std::string coding;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"gzip, chunked", 501,
         "Failed to buffer the request body: unsupported transfer coding `gzip`"},
        {"deflate,chunked", 501,
         "Failed to buffer the request body: unsupported transfer coding `deflate`"},
        {"chunked, chunked", 501,
         "Failed to buffer the request body: unsupported transfer coding `chunked`"},
        {"chunked, gzip", 400,
         "Failed to buffer the request body: chunked is not the final transfer coding"},
        {"gzip", 400,
         "Failed to buffer the request body: chunked is not the final transfer coding"},
        {"Chunked", 200, "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coding);
        RawHttpClient client(server.port());
        auto r = client.request("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " +
                                c.coding + "\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        if (c.status != 200) {
            EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
            EXPECT_TRUE(client.closed_by_peer());
        }
    }
}

// A streamed answer whose producer writes `pieces`, then waits for its stop token when
// `hold` is set; `ran` and `stopped` tell what it saw.
struct StreamProbe {
    std::atomic<bool> ran{false};
    std::atomic<bool> stopped{false};
    std::atomic<int> holding{0};  // producers waiting for their stop
    std::atomic<int> written_now{0};
    std::atomic<int> refused_now{0};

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
                    // "now:" pieces are tried without waiting first, the way a broadcast
                    // hands frames to a waiting stream.
                    if (p.starts_with("now:")) {
                        const std::string_view rest = std::string_view(p).substr(4);
                        if (out.write_now(rest)) {
                            ++written_now;
                            continue;
                        }
                        ++refused_now;
                        if (!out.write(rest)) return;
                        continue;
                    }
                    if (!out.write(p)) return;
                }
                if (!hold) return;
                ++holding;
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

// What a stream takes without waiting goes out framed like any other piece; what it refuses
// (here a piece far larger than any socket buffer) it has not sent at all.
TEST(Server, AStreamWritesAtOnceOnlyWhatFitsAndRefusesTheRestWithoutSendingIt) {
    const std::string big(16 << 20, 'b');
    StreamProbe probe;
    TestServer server(probe.router({"now:first\n", "now:" + big, "now:second\n", "last"}, false));
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
        const int refused_before = probe.refused_now.load();
        kivo_test::StreamClient client(
            server.port(),
            fmt::format("GET /stream {}\r\nHost: 127.0.0.1\r\n\r\n", version));
        ASSERT_TRUE(client.head()) << version;
        std::string body;
        EXPECT_TRUE(client.read_to_end(&body)) << version;
        EXPECT_EQ(body, "first\n" + big + "second\nlast") << version;
        EXPECT_GE(probe.refused_now.load() - refused_before, 1) << version;
    }
}

// A client that stops reading fills its socket: pieces go out at once while the socket has
// room, stop going that way before one could be cut, and what follows waits for the client.
// Everything arrives whole and in order once it reads again.
TEST(Server, AStreamWritesAtOnceWhileTheSocketHasRoomAndNeverCutsAPiece) {
    std::vector<std::string> pieces;
    std::string expected;
    for (int i = 0; i < 16'000; ++i) {  // 16 MB: more than the client's and the server's buffers
        std::string piece = fmt::format("{:05}", i) + std::string(1019, 'x');
        expected += piece;
        pieces.push_back("now:" + piece);
    }
    StreamProbe probe;
    TestServer server(probe.router(pieces, false));
    kivo_test::StreamClient client(server.port(), http_request(server.port(), "GET", "/stream"));
    ASSERT_TRUE(client.head());
    ASSERT_TRUE(kivo_test::eventually([&] { return probe.refused_now.load() >= 1; }));
    EXPECT_GE(probe.written_now.load(), 2);
    std::string body;
    EXPECT_TRUE(client.read_to_end(&body));
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected) << "the pieces arrived cut or out of order";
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
    ASSERT_TRUE(kivo_test::eventually([&] { return probe.holding == 1; }));
    client.close();
    // Nothing is written after the first piece: only the hang-up itself can end the wait.
    EXPECT_TRUE(kivo_test::eventually([&] { return probe.stopped.load(); }));
}

// Streams have slots of their own: past their cap the oldest stream ends, and the request slots
// stay free for short requests however many streams are open.
TEST(Server, StreamsPastTheirCapEndTheOldestAndNeverTakeRequestSlots) {
    StreamProbe probe;
    Router router = probe.router({"first"}, true);
    router.add(Verb::get, "/quick", [](const Request&) { return plain_text(200, "quick"); });
    TestServer server(std::move(router), ServerOptions{.max_requests = 1, .max_streams = 2});
    std::vector<std::unique_ptr<kivo_test::StreamClient>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<kivo_test::StreamClient>(
            server.port(), http_request(server.port(), "GET", "/stream")));
        ASSERT_TRUE(streams.back()->read_until("first")) << i;
    }
    // The first one was ended cleanly when the third came.
    std::string rest;
    EXPECT_TRUE(streams[0]->read_to_end(&rest));
    EXPECT_EQ(rest, "");
    // One request slot, two streams open: a request still gets through, twice.
    RawHttpClient client(server.port());
    for (int i = 0; i < 2; ++i) {
        auto r = client.request(http_request(server.port(), "GET", "/quick"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "quick");
    }
    EXPECT_TRUE(server.stop());
    for (int i = 1; i < 3; ++i) EXPECT_TRUE(streams[i]->read_to_end(&rest)) << i;
}

TEST(Server, ShutdownEndsStreamsCleanly) {
    StreamProbe probe;
    TestServer server(probe.router({"first"}, true));
    kivo_test::StreamClient client(server.port(), http_request(server.port(), "GET", "/stream"));
    ASSERT_TRUE(client.read_until("first"));
    ASSERT_TRUE(kivo_test::eventually([&] { return probe.holding == 1; }));
    EXPECT_TRUE(server.stop());
    EXPECT_TRUE(probe.stopped);
    std::string rest;
    EXPECT_TRUE(client.read_to_end(&rest));
    EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace kivo_daemon::http
