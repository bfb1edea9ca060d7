// The control API's edge under hostile load, through the real kivo-daemon on 127.0.0.1: slow
// clients, many event streams and large bodies must not lock out short requests nor keep the
// daemon's memory, and refusals say what went wrong.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/daemon_process.h"
#include "tests/support/raw_http.h"

namespace {

using kivo_test::Daemon;
using kivo_test::http_request;
using kivo_test::RawHttpClient;
using kivo_test::Running;

std::optional<unsigned> status_of(uint16_t port, const std::string& request) {
    auto r = kivo_test::raw_request(port, request);
    if (!r) return std::nullopt;
    return r->status;
}

std::string post_json(uint16_t port, std::string_view target, std::string_view body) {
    return http_request(port, "POST", target, body, {{"Content-Type", "application/json"}});
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
long status_kib(int pid, std::string_view field) {
    const std::string text = kivo_test::read_text_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = text.find(std::string(field) + ":");
    if (at == std::string::npos) return 0;
    return std::strtol(text.c_str() + at + field.size() + 1, nullptr, 10);
}

TEST(HttpEdge, ShortRequestsAnswerWhileStreamsAndSlowClientsHoldConnections) {
    Daemon d;
    Running daemon(d);
    ASSERT_TRUE(daemon.up);
    std::vector<std::unique_ptr<kivo_test::StreamClient>> streams;
    for (int i = 0; i < 100; ++i) {
        streams.push_back(std::make_unique<kivo_test::StreamClient>(
            d.port, http_request(d.port, "GET", "/events")));
        ASSERT_TRUE(streams.back()->read_until("event: snapshot\n")) << "stream " << i;
    }
    // Each sends part of a head and then nothing.
    std::vector<std::unique_ptr<RawHttpClient>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<RawHttpClient>(d.port));
        ASSERT_TRUE(slow.back()->send("GET /healthz HTTP/1.1\r\nHost: 127.0"));
    }

    const std::string requests[] = {
        http_request(d.port, "GET", "/healthz"),
        http_request(d.port, "GET", "/snapshot"),
        // No session has the key: the orchestrator is asked, and its answer is a 404.
        post_json(d.port, "/ops", R"({"type":"set_presence","key":"edge"})"),
    };
    const unsigned expected[] = {200, 200, 404};
    int answered = 0;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 3; ++i) {
            const auto status = status_of(d.port, requests[i]);
            if (status != expected[i]) break;
            ++answered;
        }
    }
    EXPECT_EQ(answered, 30);

    auto kill = kivo_test::raw_request(d.port, http_request(d.port, "POST", "/killswitch"));
    ASSERT_TRUE(kill);
    EXPECT_EQ(kill->status, 200u);
    EXPECT_EQ(kill->body, R"({"armed":false,"ok":true})");
    daemon.thread.join();
    EXPECT_EQ(daemon.out.status, (kivo_core::util::ExitStatus{0, 0})) << daemon.out.out;
    // Every stream was still open, and ended with the daemon.
    int ended_cleanly = 0;
    for (auto& s : streams) ended_cleanly += s->read_to_end() ? 1 : 0;
    EXPECT_EQ(ended_cleanly, 100);
}

TEST(HttpEdge, ParallelLargeBodiesStayWithinTheBudgetAndMemoryIsHandedBack) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    // The daemon of this build is under ThreadSanitizer too, whose shadow memory grows with
    // every byte touched: its resident size says nothing of what the daemon itself keeps.
    GTEST_SKIP() << "memory bounds are not measurable under ThreadSanitizer";
#endif
#endif
    Daemon d;
    // AddressSanitizer's own allocator would hold freed blocks in its quarantine; without it
    // the daemon's memory is what the daemon keeps.
    const char* asan = std::getenv("ASAN_OPTIONS");
    d.extra_env.emplace_back("ASAN_OPTIONS",
                             std::string(asan ? asan : "") + (asan ? ":" : "") +
                                 "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    Running daemon(d);
    ASSERT_TRUE(daemon.up);
    const int pid = daemon.pid();
    ASSERT_GT(pid, 0);
    const long start_kib = status_kib(pid, "VmRSS");
    ASSERT_GT(start_kib, 0);

    // 16 bodies of 31 MiB (JSON that fails to parse at its last byte), all on the way at once:
    // every body but its last byte is sent before any is finished.
    constexpr std::size_t kBody = 31u << 20;
    constexpr std::size_t kPiece = 1u << 20;
    const std::string piece(kPiece, ' ');
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    std::vector<bool> early;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>(d.port));
        auto& c = *clients.back();
        ASSERT_TRUE(
            c.send("POST /ops HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                   "application/json\r\nContent-Length: " +
                   std::to_string(kBody) + "\r\n\r\n"));
        std::size_t sent = 0;
        while (sent + kPiece < kBody && !c.answered() && c.send(piece)) sent += kPiece;
        if (!c.answered() && c.send(std::string(kBody - 1 - sent, ' '))) sent = kBody - 1;
        early.push_back(c.answered());
    }
    const long peak_kib = status_kib(pid, "VmHWM");
    int refused = 0;
    int parsed = 0;
    for (int i = 0; i < 16; ++i) {
        auto& c = *clients[i];
        if (!early[i]) ASSERT_TRUE(c.send("x"));
        auto r = c.read_response();
        ASSERT_TRUE(r) << i;
        if (r->status == 503) {
            EXPECT_EQ(r->body, R"({"error":"server busy: request body budget exhausted"})");
            ++refused;
        } else {
            EXPECT_EQ(r->status, 400u) << r->body;
            ++parsed;
        }
    }
    clients.clear();
    EXPECT_EQ(refused + parsed, 16);
    EXPECT_GE(refused, 1);
    EXPECT_GE(parsed, 1);
    // All 16 bodies at once would be 496 MiB.
    EXPECT_LT(peak_kib - start_kib, 160 * 1024) << "start " << start_kib << " KiB";
    EXPECT_TRUE(kivo_test::eventually([&] {
        return status_kib(pid, "VmRSS") - start_kib < 64 * 1024;
    })) << "start "
        << start_kib << " KiB, now " << status_kib(pid, "VmRSS") << " KiB";
    EXPECT_TRUE(d.healthy());
}

TEST(HttpEdge, HostileHeadsAreRefusedAndChangeNothing) {
    Daemon d;
    Running daemon(d);
    ASSERT_TRUE(daemon.up);
    struct Case {
        std::string request;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        // A page served from a host named 127.0.0.1.<anything> must not reach the kill switch.
        {http_request(d.port, "POST", "/killswitch", {},
                      {{"Origin", "http://127.0.0.1.evil.example"}}),
         403, "Forbidden: cross-origin request"},
        {http_request(d.port, "POST", "/killswitch", {}, {{"Origin", "http://[::1].x"}}), 403,
         "Forbidden: cross-origin request"},
        {http_request(d.port, "POST", "/killswitch", {},
                      {{"Origin", "http://127.0.0.1@evil.example"}}),
         403, "Forbidden: cross-origin request"},
        // A route that takes no body takes no large one.
        {http_request(d.port, "POST", "/killswitch", std::string(64 * 1024, 'x')), 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(70 * 1024, 'p') +
             "\r\n\r\n",
         431, "Request header fields too large"},
        {"POST /ops HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         501, "Failed to buffer the request body: unsupported transfer coding `gzip`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = kivo_test::raw_request(d.port, c.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
    auto health = kivo_test::raw_request(d.port, http_request(d.port, "GET", "/healthz"));
    ASSERT_TRUE(health);
    EXPECT_NE(health->body.find(R"("armed":true)"), std::string::npos) << health->body;
    EXPECT_EQ(daemon.stop().status, (kivo_core::util::ExitStatus{0, 0}));
}

}  // namespace
