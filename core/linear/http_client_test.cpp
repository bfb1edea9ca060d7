/*
 * Runs HttpClient against local FakeGraphql servers and checks both ends of an exchange: the
 * result that post or get returns and the requests the server recorded. Replies are queued with
 * push, or computed by a handler, before the request that consumes them goes out. An answer with a
 * status counts as success whatever the status; a failure carries an HttpError stage, which some
 * tests wrap in LinearError to see whether it would be retried. Later tests cover cancellation
 * from another thread, connection reuse between copies of a client, and the choice between a
 * direct and a proxied route.
 */
#include "core/linear/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/linear/error.h"
#include "tests/support/fake_graphql.h"
#include "tests/support/scoped_env.h"

namespace kivo_core::linear {
namespace {

using namespace std::chrono_literals;
using kivo_test::FakeGraphql;
using kivo_test::FakeReply;
using Stage = HttpError::Stage;

// Creation is checked with EXPECT_TRUE because gtest's ASSERT macros return without a value and so
// need a void function. Loopback is on by default, which keeps a proxy set in the environment from
// diverting these requests.
HttpClient client(std::chrono::milliseconds timeout = 10s, bool loopback = true) {
    auto c = HttpClient::create({.timeout = timeout, .loopback = loopback});
    EXPECT_TRUE(c.has_value());
    return *c;
}

// The text "SECRET" is what the transport failure test searches for in error messages, so a new
// key value must still contain it.
const HttpHeaders kFields = {{"Authorization", "lin_api_SECRET"},
                             {"Content-Type", "application/json"}};

TEST(HttpClient, PostsTheBodyAndReadsTheWholeAnswer) {
    FakeGraphql fake;
    fake.push({.status = 200,
               .headers = {{"X-RateLimit-Requests-Remaining", " 42 "}, {"Retry-After", "7"}},
               .body = R"({"data":{"ok":true}})",
               .delay = 0ms,
               .drop = FakeReply::Drop::None});
    const std::string body = R"({"query":"{ viewer { id } }"})";
    auto res = client().post(fake.url(), kFields, body);
    ASSERT_TRUE(res.has_value()) << res.error().to_string();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"data":{"ok":true}})");
    EXPECT_FALSE(res->body_error.has_value());
    // The reply was queued with " 42 ", so this also checks that blanks around a value are
    // trimmed.
    EXPECT_EQ(res->header("x-ratelimit-requests-remaining"), "42");
    EXPECT_EQ(res->header("retry-after"), "7");
    // Not among the headers queued above: the fake server adds this one itself.
    EXPECT_EQ(res->header("content-type"), "application/json");
    EXPECT_EQ(res->header("Retry-After"), std::nullopt);  // lookups are by lower-case name

    const auto requests = fake.requests();
    // Fatal on a mismatch, since the lines below index the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/graphql");
    EXPECT_EQ(requests[0].header("authorization"), "lin_api_SECRET");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // An Expect header would make the client wait for an interim answer before it sends the body,
    // costing an extra round trip.
    EXPECT_EQ(requests[0].header("expect"), std::nullopt);
    EXPECT_EQ(requests[0].body, body);
}

TEST(HttpClient, GetSendsNoBodyAndReadsTheAnswer) {
    FakeGraphql fake;
    fake.push({.status = 503, .headers = {}, .body = "[1]", .delay = 0ms,
               .drop = FakeReply::Drop::None});
    auto res = client().get(fake.url("/feed?cursor=0"));
    ASSERT_TRUE(res.has_value()) << res.error().to_string();
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, "[1]");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/feed?cursor=0");
    EXPECT_EQ(requests[0].body, "");
    // A GET must leave the length out altogether, not announce a body of 0 bytes.
    EXPECT_EQ(requests[0].header("content-length"), std::nullopt);
}

TEST(HttpClient, StatusesAreDescribedWithTheirStandardReasonPhrase) {
    // The number and phrase are joined by one space; with no phrase, as for 299, there must be no
    // trailing space either.
    const std::pair<unsigned, std::string_view> cases[] = {
        {200, "200 OK"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {511, "511 Network Authentication Required"},
        {299, "299"},  // no registered phrase: the number alone
        {999, "999"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(describe_status(status), text);
    EXPECT_EQ(reason_phrase(0), "");
}

TEST(HttpClient, LargeBodiesGoInOneRoundTrip) {
    FakeGraphql fake;
    fake.push(FakeReply::json("{}"));
    const std::string body(200'000, 'x');
    auto res = client().post(fake.url(), kFields, body);
    ASSERT_TRUE(res.has_value()) << res.error().to_string();
    // The whole body must be in the first recorded request; at() throws if nothing was recorded,
    // where [] would be undefined.
    EXPECT_EQ(fake.requests().at(0).body, body);
}

TEST(HttpClient, AnyStatusIsAnAnswer) {
    FakeGraphql fake;
    // The request body chooses the answer: posting "404" gives status 404 with the body "body
    // 404". A body that is not a number makes stoul throw, so this handler suits only the loop
    // below.
    fake.set_handler([](const kivo_test::RecordedRequest& r) {
        return FakeReply::json("body " + r.body, static_cast<unsigned>(std::stoul(r.body)));
    });
    // Even 401 and 429 come back as plain answers here; turning them into errors is left to the
    // layers above.
    for (unsigned status : {201u, 401u, 404u, 429u, 503u}) {
        auto res = client().post(fake.url(), kFields, std::to_string(status));
        ASSERT_TRUE(res.has_value()) << res.error().to_string();
        EXPECT_EQ(res->status, status);
        EXPECT_EQ(res->body, "body " + std::to_string(status));
    }
}

TEST(HttpClient, NeverFollowsARedirect) {
    FakeGraphql fake;
    FakeGraphql elsewhere;
    // A 307 asks for the same method and body to be sent again to Location. That points at a
    // second live server, so a followed redirect would show up in its request count.
    fake.push({.status = 307,
               .headers = {{"Location", elsewhere.url()}},
               .body = "",
               .delay = 0ms,
               .drop = FakeReply::Drop::None});
    auto res = client().post(fake.url(), kFields, "{}");
    ASSERT_TRUE(res.has_value()) << res.error().to_string();
    EXPECT_EQ(res->status, 307);
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

// Replies are used up in the order they are pushed, so the posts to `fake` below must keep that
// order: dropped, cut in the body, then slow. The refused request goes to the dead port and takes
// no reply.
TEST(HttpClient, TransportFailuresAreClassifiedForRetries) {
    // A port nobody listens on: bind one and close it again.
    uint16_t dead_port;
    {
        FakeGraphql gone;
        dead_port = gone.port();
    }
    FakeGraphql fake;
    fake.push(FakeReply::dropped());
    fake.push({.status = 200, .headers = {}, .body = R"({"data":{"long":"answer"}})",
               .delay = 0ms, .drop = FakeReply::Drop::MidBody});
    fake.push({.status = 200, .headers = {}, .body = "{}", .delay = 10s,
               .drop = FakeReply::Drop::None});

    auto refused = client().post("http://127.0.0.1:" + std::to_string(dead_port) + "/", kFields, "");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage, Stage::Connect);
    EXPECT_TRUE(LinearError(LinearError::Transport{refused.error()}).is_retryable());

    auto dropped = client().post(fake.url(), kFields, "{}");
    ASSERT_FALSE(dropped.has_value());
    // The connection was opened and then lost before any answer, which puts the failure in the
    // Send stage and not in Connect.
    EXPECT_EQ(dropped.error().stage, Stage::Send);
    EXPECT_FALSE(dropped.error().timeout);
    EXPECT_TRUE(LinearError(LinearError::Transport{dropped.error()}).is_retryable());

    // The head arrived: the answer stands, with its body marked as damaged. What the body
    // held is unknown, as when no answer came: asked again.
    auto cut = client().post(fake.url(), kFields, "{}");
    ASSERT_TRUE(cut.has_value()) << cut.error().to_string();
    EXPECT_EQ(cut->status, 200);
    ASSERT_TRUE(cut->body_error.has_value());
    EXPECT_EQ(cut->body_error->stage, Stage::Body);
    EXPECT_TRUE(LinearError(LinearError::Transport{*cut->body_error}).is_retryable());

    // The reply is held for 10 s against a limit of 150 ms, so the limit passes first. Only the
    // timeout flag is checked, not the stage.
    auto slow = client(150ms).post(fake.url(), kFields, "{}");
    ASSERT_FALSE(slow.has_value());
    EXPECT_TRUE(slow.error().timeout);
    EXPECT_TRUE(LinearError(LinearError::Transport{slow.error()}).is_retryable());

    // Each of these requests was given the Authorization field, and none of the error texts may
    // repeat its value.
    for (const auto& e : {refused.error(), dropped.error(), *cut->body_error, slow.error()}) {
        EXPECT_EQ(LinearError(LinearError::Transport{e}).to_string().find("SECRET"),
                  std::string::npos);
    }
}

TEST(HttpClient, RequestBuildFailuresAreNotRetryable) {
    // One URL has a scheme the client does not speak, the other an IPv6 bracket that is never
    // closed. Both fail before a connection is tried, and would fail the same way again, hence no
    // retry.
    for (const std::string url : {"ftp://127.0.0.1/", "http://[::1"}) {
        auto res = client().post(url, kFields, "{}");
        ASSERT_FALSE(res.has_value()) << url;
        EXPECT_EQ(res.error().stage, Stage::Build) << url << ": " << res.error().to_string();
        EXPECT_FALSE(LinearError(LinearError::Transport{res.error()}).is_retryable());
    }
}

TEST(HttpClient, RefusesLineBreaksInRequestFields) {
    FakeGraphql fake;
    // Sent as it stands, the CR LF would end the Authorization line and turn the rest into a
    // header of its own. The error names the field but leaves its value out.
    auto res = client().post(fake.url(), {{"Authorization", "key\r\nX-Injected: 1"}}, "{}");
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().stage, Stage::Build);
    EXPECT_EQ(res.error().to_string(), "request build failed: invalid request field Authorization");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(HttpClient, StopTokenEndsAWaitingRequest) {
    FakeGraphql fake;
    fake.push({.status = 200, .headers = {}, .body = "{}", .delay = 30s,
               .drop = FakeReply::Drop::None});
    std::stop_source stop;
    // Waits until the server has the request, so that the stop arrives while the client is waiting
    // for the answer and not before it has begun. Declared after `fake` and `stop`, the thread is
    // joined before either is destroyed.
    std::jthread stopper([&] {
        while (fake.request_count() == 0) std::this_thread::sleep_for(1ms);
        stop.request_stop();
    });
    // The 60 s limit lies beyond the 30 s reply delay, so a client that ignored the stop would
    // return a success and fail the test.
    auto res = client(60s).post(fake.url(), kFields, "{}", stop.get_token());
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().stage, Stage::Cancelled);
}

TEST(HttpClient, RequestsInTurnReuseTheOpenConnections) {
    FakeGraphql fake;
    // Each request waits for the second to arrive while two are out at once, so those two
    // need two connections.
    std::atomic<bool> together{false};
    // Three requests go out in turn first, so the pair sent at once are the fourth and fifth: the
    // fourth is held until the count reaches 5, which keeps its connection busy.
    fake.set_handler([&](const kivo_test::RecordedRequest&) {
        while (together && fake.request_count() < 5) std::this_thread::sleep_for(1ms);
        return FakeReply::json("{}");
    });
    const HttpClient http = client();
    const HttpClient copy = http;  // copies keep their connections together
    for (const HttpClient* c : {&http, &copy, &http}) {
        auto res = c->post(fake.url(), kFields, "{}");
        ASSERT_TRUE(res.has_value()) << res.error().to_string();
    }
    EXPECT_EQ(fake.connection_count(), 1u);

    together = true;
    std::jthread other([&] { EXPECT_TRUE(copy.get(fake.url("/other")).has_value()); });
    EXPECT_TRUE(http.post(fake.url(), kFields, "{}").has_value());
    // Both requests must be over, and their connections free again, before the count is read and
    // the next requests look for one to reuse.
    other.join();
    EXPECT_EQ(fake.connection_count(), 2u);

    together = false;
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(http.post(fake.url(), kFields, "{}").has_value());
    EXPECT_EQ(fake.connection_count(), 2u);
    // Three in turn, two at once and two more: 3 + 2 + 2 = 7 requests over two connections.
    EXPECT_EQ(fake.request_count(), 7u);
}

TEST(HttpClient, LoopbackBypassesTheProxyOthersUseIt) {
    FakeGraphql fake;
    FakeGraphql proxy;
    kivo_test::ScopedEnv env;
    // Both spellings of no_proxy are cleared, since an exemption for local addresses on the test
    // machine would let the second client skip the proxy too.
    env.set("http_proxy", proxy.url("")).set("no_proxy", std::nullopt).set("NO_PROXY", std::nullopt);
    fake.push(FakeReply::json("{}"));
    proxy.push(FakeReply::json("via proxy"));

    auto direct = client(10s, true).post(fake.url(), kFields, "{}");
    ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(proxy.request_count(), 0u);

    auto proxied = client(10s, false).post(fake.url(), kFields, "{}");
    ASSERT_TRUE(proxied.has_value()) << proxied.error().to_string();
    EXPECT_EQ(proxied->body, "via proxy");
    ASSERT_EQ(proxy.request_count(), 1u);
    // A plain HTTP proxy is sent the full URL as its request target, where a server reached
    // directly sees only the path.
    EXPECT_EQ(proxy.requests()[0].target, fake.url());
}

}  // namespace
}  // namespace kivo_core::linear
