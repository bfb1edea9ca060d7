#include "core/linear/graphql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_linear.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_group.h"

namespace kivo_core::linear {
namespace {

using namespace std::chrono_literals;
using kivo_test::FakeGraphql;
using kivo_test::FakeReply;
using std::chrono::nanoseconds;
using json = nlohmann::json;

FakeReply reply(unsigned status, kivo_test::FieldList headers, std::string body = "") {
    return {.status = status,
            .headers = std::move(headers),
            .body = std::move(body),
            .delay = 0ms,
            .drop = FakeReply::Drop::None};
}

class GraphqlTest : public ::testing::Test, public kivo_test::FakeLinear {
protected:
    std::expected<json, LinearError> call(bool background = false) {
        return linear_graphql(client, "query { viewer { id } }", json::object(), background);
    }
};

TEST_F(GraphqlTest, PostsTheKeyAndACompactSortedBody) {
    const std::pair<json, std::string> cases[] = {
        {json::object(), R"({"query":"q \"x\"\n"})"},
        {json(nullptr), R"({"query":"q \"x\"\n"})"},
        {json::array({1}), R"({"query":"q \"x\"\n"})"},
        {json{{"pid", "p"}, {"after", "c"}, {"n", {{"z", 1}, {"a", true}}}},
         R"({"query":"q \"x\"\n","variables":{"after":"c","n":{"a":true,"z":1},"pid":"p"}})"},
        {json{{"id", std::string("bad\xff")}},
         "{\"query\":\"q \\\"x\\\"\\n\",\"variables\":{\"id\":\"bad\xef\xbf\xbd\"}}"},
    };
    for (const auto& [vars, body] : cases) {
        fake.push(FakeReply::json(R"({"data":{"viewer":{"id":"u1"}}})"));
        auto data = linear_graphql(client, "q \"x\"\n", vars, false);
        ASSERT_TRUE(data.has_value()) << data.error().to_string();
        EXPECT_EQ(*data, json::parse(R"({"viewer":{"id":"u1"}})"));
        const auto req = fake.requests().back();
        EXPECT_EQ(req.body, body);
        EXPECT_EQ(req.header("authorization"), "lin_api_SECRET");
        EXPECT_EQ(req.header("content-type"), "application/json");
    }
}

TEST_F(GraphqlTest, AnswersWithoutDataOrWithAnEmptyErrorListSucceedWithNull) {
    for (const std::string body :
         {R"({"errors":[],"data":null})", R"({"errors":{"x":1}})", "{}", "[1,2]"}) {
        fake.push(FakeReply::json(body));
        auto data = call();
        ASSERT_TRUE(data.has_value()) << body << ": " << data.error().to_string();
        EXPECT_TRUE(data->is_null()) << body;
    }
    EXPECT_EQ(fake.request_count(), 4u);
}

TEST_F(GraphqlTest, RateLimitAnswerWithRetryAfterPausesSleepsAndResends) {
    fake.push(reply(429, {{"Retry-After", "7"}}));
    fake.push(FakeReply::json(R"({"data":{"ok":1}})"));
    auto data = call(true);
    ASSERT_TRUE(data.has_value()) << data.error().to_string();
    EXPECT_EQ(*data, json::parse(R"({"ok":1})"));
    EXPECT_EQ(fake.request_count(), 2u);
    // The retry delay covers the pause exactly; the second token comes from a refilled bucket.
    EXPECT_EQ(slept, std::vector<nanoseconds>{7s});
    EXPECT_NEAR(budget->used_fraction(), 1.0 / 2500, 1e-9);
}

TEST_F(GraphqlTest, AnHourLongPauseEndsABackgroundCallAfterOneRequest) {
    fake.push(reply(429, {{"retry-after", "3600"}}));
    auto data = call(true);
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error(), LinearError(LinearError::RateLimited{3480s}));
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(slept, std::vector<nanoseconds>{120s});
}

TEST_F(GraphqlTest, RateLimitWithoutHintPausesSixtySecondsAndBacksOffBriefly) {
    fake.push(reply(429, {}));
    fake.push(FakeReply::json(R"({"data":null})"));
    auto data = call(true);
    ASSERT_TRUE(data.has_value()) << data.error().to_string();
    EXPECT_EQ(fake.request_count(), 2u);
    ASSERT_EQ(slept.size(), 2u);
    EXPECT_LT(slept[0], 250ms);
    EXPECT_EQ(slept[0] + slept[1], 60s);  // the budget wait covers the rest of the pause
}

TEST_F(GraphqlTest, RemainingCountLowersTheBudgetOnAnyStatus) {
    fake.push(reply(500, {{"X-RateLimit-Requests-Remaining", "3"}}));
    fake.push(reply(401, {{"X-RateLimit-Requests-Remaining", "+10"}}));
    auto data = call();
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error(), LinearError(LinearError::Unauthorized{}));
    EXPECT_EQ(fake.request_count(), 2u);
    // 3 observed, one more token taken for the retry (plus a sliver refilled during back-off).
    EXPECT_NEAR(budget->used_fraction(), 1.0 - 2.0 / 2500, 0.2 / 2500);
}

TEST_F(GraphqlTest, GraphqlRateLimitErrorPausesAndRetries) {
    fake.push(FakeReply::json(
        R"({"data":null,"errors":[{"message":"slow down","extensions":{"code":"RATELIMITED"}}]})"));
    fake.push(FakeReply::json(R"({"data":{"n":2}})"));
    auto data = call(true);
    ASSERT_TRUE(data.has_value()) << data.error().to_string();
    EXPECT_EQ(fake.request_count(), 2u);
    ASSERT_EQ(slept.size(), 2u);
    EXPECT_EQ(slept[0] + slept[1], 60s);
}

TEST_F(GraphqlTest, FailuresThatAreNotRetried) {
    const std::string long_body(300, 'x');
    const std::string accented = std::string(255, 'y') + "\u00e9";
    const std::pair<FakeReply, std::string> cases[] = {
        {FakeReply::json(
             R"({"errors":[{"message":"A"},{"message":"B","extensions":{"code":"X"}}]})"),
         "linear: A; B"},
        {FakeReply::json(R"({"errors":[{},{"message":""},{"message":7}]})"),
         "linear: linear returned 3 error(s)"},
        {reply(400, {}, long_body), "linear: linear status 400: " + long_body.substr(0, 256)},
        {reply(400, {}, accented), "linear: linear status 400: " + std::string(255, 'y')},
        {reply(404, {}, R"({"errors":[{"message":"no such thing"}]})"), "linear: no such thing"},
        {reply(403, {}, R"({"errors":[{"extensions":{"type":"Authentication Error"}}]})"),
         "linear: unauthorized"},
        {reply(401, {}, R"({"errors":[{"message":"hidden"}]})"), "linear: unauthorized"},
        {FakeReply::json("not json"),
         "linear: transport: body decode failed: answer is not JSON: expected ident at line 1 "
         "column 2"},
        // A tracker or a proxy that echoes the key it was sent never passes it on.
        {reply(400, {}, R"({"errors":[{"message":"key lin_api_SECRET refused"}]})"),
         "linear: key (значение скрыто) refused"},
        {reply(407, {}, "proxy: bad key lin_api_SECRET"),
         "linear: linear status 407: proxy: bad key (значение скрыто)"},
    };
    for (const auto& [answer, text] : cases) {
        const size_t before = fake.request_count();
        fake.push(answer);
        auto data = call();
        ASSERT_FALSE(data.has_value()) << text;
        EXPECT_EQ(data.error().to_string(), text);
        EXPECT_EQ(fake.request_count(), before + 1) << text;
    }
    EXPECT_TRUE(slept.empty());
    EXPECT_LT(budget->used_fraction(), 0.01);  // none of these paused the budget
}

TEST_F(GraphqlTest, ServerErrorsAreTriedFourTimesWithGrowingBackOff) {
    for (int i = 0; i < 5; ++i) fake.push(reply(503, {}));
    auto data = call();
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error(), LinearError(LinearError::Server{503}));
    EXPECT_EQ(fake.request_count(), 4u);
    ASSERT_EQ(slept.size(), 3u);
    EXPECT_LT(slept[0], 250ms);
    EXPECT_LT(slept[1], 500ms);
    EXPECT_LT(slept[2], 1000ms);
}

// Each failed attempt that will be tried again is logged at once, and told to the client's
// trouble, which keeps the last failure until the tracker answers.
TEST_F(GraphqlTest, EachRetriedFailureIsLoggedAndKeptAsTheTroubleUntilAnAnswer) {
    auto trouble = std::make_shared<TrackerTrouble>();
    const LinearClient watched = client.reporting_to(trouble);
    const auto call_watched = [&] {
        return linear_graphql(watched, "query { viewer { id } }", json::object(), false);
    };
    std::vector<std::optional<std::string>> told;  // the trouble as each request came in
    const auto answer = [&](FakeReply reply) {
        return [&told, &trouble, reply](const kivo_test::RecordedRequest&) {
            told.push_back(trouble->last());
            return reply;
        };
    };
    const std::string failure = "linear: server error (status 503)";

    // Two failures, then an answer.
    int n = 0;
    fake.set_handler([&](const kivo_test::RecordedRequest& r) {
        return answer(n++ < 2 ? reply(503, {}) : FakeReply::json(R"({"data":{"viewer":null}})"))(r);
    });
    kivo_test::LogCapture log;
    ASSERT_TRUE(call_watched().has_value());
    EXPECT_EQ(told, (std::vector<std::optional<std::string>>{std::nullopt, failure, failure}));
    EXPECT_EQ(trouble->last(), std::nullopt);
    const auto retries = log.lines_with("повтор запроса к Linear");
    ASSERT_EQ(retries.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_THAT(retries[i], ::testing::HasSubstr(" WARN kivo_core::linear: "));
        EXPECT_THAT(retries[i], ::testing::HasSubstr("attempt=" + std::to_string(i + 1)));
        EXPECT_THAT(retries[i], ::testing::HasSubstr("e=\"" + failure + "\""));
    }

    // Four failures: the last one is not retried, and stays the trouble.
    fake.set_handler(answer(reply(503, {})));
    ASSERT_FALSE(call_watched().has_value());
    EXPECT_EQ(trouble->last(), failure);
    EXPECT_EQ(log.lines_with("повтор запроса к Linear").size(), 2u + 3u);

    // A refusal is the tracker's answer; a client that tells nobody is not heard.
    fake.set_handler(answer(reply(404, {}, R"({"errors":[{"message":"no such thing"}]})")));
    ASSERT_FALSE(call().has_value());
    EXPECT_EQ(trouble->last(), failure);
    ASSERT_FALSE(call_watched().has_value());
    EXPECT_EQ(trouble->last(), std::nullopt);

    // So is a rate limit, which is waited out and asked again: a tracker that answers it is no
    // tracker that does not answer.
    trouble->failed(failure);
    told.clear();
    n = 0;
    fake.set_handler([&](const kivo_test::RecordedRequest& r) {
        return answer(n++ < 1 ? reply(429, {{"Retry-After", "1"}})
                              : FakeReply::json(R"({"data":{"viewer":null}})"))(r);
    });
    ASSERT_TRUE(call_watched().has_value());
    EXPECT_EQ(told, (std::vector<std::optional<std::string>>{failure, std::nullopt}));
    EXPECT_EQ(trouble->last(), std::nullopt);
}

// An answer that streams on without end is cut off at the client's limit: the tracker did
// answer, so it is not asked again, and its error names the cap; the daemon never holds more of
// it than the limit. Nothing is told as trouble.
TEST_F(GraphqlTest, AnAnswerPastTheSizeLimitIsCutOffAndNotAskedAgain) {
    constexpr std::size_t kStreamed = std::size_t{96} << 20;
    auto trouble = std::make_shared<TrackerTrouble>();
    trouble->failed("linear: server error (status 503)");
    for (const unsigned status : {200u, 503u}) {
        SCOPED_TRACE(status);
        FakeReply huge = FakeReply::json(R"({"data":{"viewer":{"id":"u1"}}})", status);
        huge.stream_bytes = kStreamed;
        fake.push(std::move(huge));
        const std::size_t before = fake.request_count();
        kivo_test::LogCapture log;
        auto data = linear_graphql(client.reporting_to(trouble), "query { viewer { id } }",
                                   json::object(), false);
        ASSERT_FALSE(data.has_value());
        EXPECT_EQ(data.error(), LinearError(LinearError::TooLarge{static_cast<uint16_t>(status)}));
        EXPECT_THAT(data.error().to_string(),
                    ::testing::StartsWith("linear: answer over the 8 MiB cap"));
        EXPECT_EQ(fake.request_count(), before + 1);
        EXPECT_THAT(log.lines_with("повтор запроса к Linear"), ::testing::IsEmpty());
        EXPECT_EQ(trouble->last(), std::nullopt);
    }
    // Both cut-off answers together are still less than one whole.
    EXPECT_LT(fake.streamed_bytes(), kStreamed);

    // An answer within the limit, blanks and all, is read as before.
    FakeReply large = FakeReply::json(R"({"data":{"viewer":{"id":"u1"}}})");
    large.stream_bytes = std::size_t{4} << 20;
    fake.push(std::move(large));
    auto read = call();
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, json::parse(R"({"viewer":{"id":"u1"}})"));
}

// The highest resident set size this process has reached, in KiB.
long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// An answer of nested arrays within the size limit is read no deeper than the JSON reader's
// bound, whatever its status: the daemon holds little more than the answer's text for it, and
// a 2xx answer's error says where reading stopped and why.
TEST_F(GraphqlTest, ADeeplyNestedAnswerIsRefusedAtTheDepthBoundWithoutBuildingIt) {
    const std::string nested = R"({"data":)" + std::string(kMaxAnswerBytes - 64, '[');
    const std::pair<unsigned, std::string> cases[] = {
        {200,
         "linear: transport: body decode failed: answer is not JSON: recursion limit exceeded "
         "at line 1 column 136"},
        {400, "linear: linear status 400: " + nested.substr(0, 256)},
    };
    for (const auto& [status, text] : cases) {
        fake.push(FakeReply::json(nested, status));
        const long before = peak_rss_kib();
        auto data = call();
        const long grown_kib = peak_rss_kib() - before;
        ASSERT_FALSE(data.has_value()) << status;
        EXPECT_EQ(data.error().to_string(), text);
        // The text itself and a copy or two of it; a value built level by level takes tens of
        // bytes a level.
        EXPECT_LT(grown_kib, static_cast<long>(8 * kMaxAnswerBytes / 1024)) << status;
    }
    EXPECT_EQ(fake.request_count(), 2u);
}

TEST_F(GraphqlTest, DroppedConnectionsAreRetriedAsTransportFailures) {
    for (int i = 0; i < 4; ++i) fake.push(FakeReply::dropped());
    auto data = call();
    ASSERT_FALSE(data.has_value());
    const auto* t = data.error().get_if<LinearError::Transport>();
    ASSERT_NE(t, nullptr) << data.error().to_string();
    EXPECT_EQ(t->error.stage, HttpError::Stage::Send);
    EXPECT_EQ(fake.request_count(), 4u);
    EXPECT_EQ(slept.size(), 3u);
    EXPECT_EQ(data.error().to_string().find("SECRET"), std::string::npos);
}

TEST_F(GraphqlTest, ABudgetWaitPastTheLimitEndsTheCallBeforeAnyRequest) {
    budget->pause_for(61s);
    auto data = call(true);
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error(), LinearError(LinearError::RateLimited{61s}));
    EXPECT_EQ(fake.request_count(), 0u);

    // Foreground calls wait longer; a stopped call ends at once with a cancellation.
    std::stop_source stop;
    stop.request_stop();
    data = linear_graphql(client, "q", json::object(), false, stop.get_token());
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().get_if<LinearError::Transport>()->error.stage,
              HttpError::Stage::Cancelled);
    EXPECT_EQ(fake.request_count(), 0u);
}

// A stop that comes while a request is on its way: a call that lets it cut anything ends at
// once, cancelled; one that lets it cut only its waits gets the tracker's answer (a change the
// tracker made is known), and sends nothing more, also when the answer asks for a retry.
TEST_F(GraphqlTest, AStopCutsARequestOnItsWayOnlyWhenTheCallLetsIt) {
    struct Case {
        const char* name;
        StopCuts cuts;
        unsigned status;
        std::optional<HttpError::Stage> error;  // none: the answer's data
    };
    const Case cases[] = {
        {"anything", StopCuts::anything, 200, HttpError::Stage::Cancelled},
        {"waits, answered", StopCuts::waits, 200, std::nullopt},
        {"waits, retry", StopCuts::waits, 503, HttpError::Stage::Cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = fake.request_count();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        fake.set_handler([released, status = c.status](const kivo_test::RecordedRequest&) {
            released.wait();
            return FakeReply::json(R"({"data":{"viewer":{"id":"u1"}}})", status);
        });
        std::stop_source stop;
        auto call = std::async(std::launch::async, [&] {
            return linear_graphql(client, "mutation { x }", json::object(), false,
                                  stop.get_token(), c.cuts);
        });
        ASSERT_TRUE(kivo_test::eventually([&] { return fake.request_count() > before; }));
        stop.request_stop();
        if (c.cuts == StopCuts::waits) release.set_value();
        auto data = call.get();
        if (c.cuts == StopCuts::anything) release.set_value();
        if (c.error) {
            ASSERT_FALSE(data.has_value());
            const auto* t = data.error().get_if<LinearError::Transport>();
            ASSERT_NE(t, nullptr) << data.error().to_string();
            EXPECT_EQ(t->error.stage, *c.error);
        } else {
            ASSERT_TRUE(data.has_value()) << data.error().to_string();
            EXPECT_EQ(*data, json::parse(R"({"viewer":{"id":"u1"}})"));
        }
        EXPECT_EQ(fake.request_count(), before + 1);
    }
}

HttpResponse with_headers(kivo_test::FieldList headers) {
    HttpResponse r;
    r.status = 200;
    for (auto& [k, v] : headers) r.headers.emplace_back(k, v);
    return r;
}

TEST(ParseRateHeaders, RetryAfterThenResetTime) {
    util::ManualClock clock;  // wall clock at Unix 1700000000
    const auto now_ms = std::string("1700000010000");
    const std::pair<kivo_test::FieldList, std::optional<nanoseconds>> cases[] = {
        {{}, std::nullopt},
        {{{"retry-after", "7"}}, 7s},
        {{{"retry-after", " +7\t"}}, 7s},
        {{{"retry-after", "7"}, {"x-ratelimit-requests-reset", "1700000100"}}, 7s},
        {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"x-ratelimit-requests-reset", now_ms}},
         10s},
        {{{"retry-after", "7\u00a0"}, {"x-ratelimit-requests-reset", "1700000003"}}, 3s},
        {{{"retry-after", "-5"}}, std::nullopt},
        {{{"retry-after", "99999999999999999999"}}, std::nullopt},
        {{{"retry-after", "18446744073709551615"}}, nanoseconds::max()},
        {{{"x-ratelimit-requests-reset", "1600000000"}}, 0s},
        {{{"x-ratelimit-requests-reset", "100000000000"}}, nanoseconds::max()},  // ~3100 years
        {{{"x-ratelimit-requests-reset", "1700000000999"}}, 0s},
        {{{"x-ratelimit-requests-reset", "soon"}}, std::nullopt},
    };
    for (const auto& [headers, expected] : cases) {
        EXPECT_EQ(parse_retry_after(with_headers(headers), clock), expected)
            << (headers.empty() ? "" : headers[0].second);
    }
    clock.set_wall(util::WallTime{} - 5s);
    EXPECT_EQ(parse_retry_after(with_headers({{"x-ratelimit-requests-reset", "10"}}), clock),
              std::nullopt);
}

TEST(ParseRateHeaders, RemainingIsAnUnsigned32BitCount) {
    const std::pair<std::string, std::optional<uint32_t>> cases[] = {
        {"3", 3u},
        {" +3 ", 3u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
        {"3\x01", std::nullopt},
        {"", std::nullopt},
        {"3.0", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(
            parse_ratelimit_remaining(with_headers({{"x-ratelimit-requests-remaining", value}})),
            expected)
            << value;
    }
    EXPECT_EQ(parse_ratelimit_remaining(with_headers({})), std::nullopt);
}

TEST(ClassifyGraphqlErrors, MarksAreCheckedPerErrorInOrder) {
    const auto hint = std::optional<nanoseconds>(5s);
    const LinearError limited = LinearError::RateLimited{hint};
    const std::pair<const char*, LinearError> cases[] = {
        {R"([{"extensions":{"type":"RateLimited"}}])", limited},
        {R"([{"extensions":{"type":"rate_limited","code":"x"}}])", limited},
        {R"([{"extensions":{"code":"Rate_Limited"}}])", limited},
        {R"([{"extensions":{"statusCode":429}}])", limited},
        {R"([{"message":"m","extensions":{"statusCode":429.0}}])", LinearError::Other{"m"}},
        {R"([{"message":"m","extensions":{"statusCode":"429"}}])", LinearError::Other{"m"}},
        {R"([{"extensions":{"type":"authentication"}}])", LinearError::Unauthorized{}},
        {R"([{"extensions":{"type":"INVALID AUTH"}}])", LinearError::Unauthorized{}},
        // The first deciding error wins; messages before it are dropped.
        {R"([{"message":"a"},{"extensions":{"type":"authentication"}},{"extensions":{"code":"ratelimited"}}])",
         LinearError::Unauthorized{}},
        {R"([{"message":"a","extensions":[1]},"oops",{"message":"b","extensions":{"type":7}}])",
         LinearError::Other{"a; b"}},
        {R"([1,2])", LinearError::Other{"linear returned 2 error(s)"}},
        // An id the tracker does not know is told in its own words, whatever else it says.
        {R"([{"message":"Entity not found: Issue","extensions":{"code":"INVALID_INPUT"}}])",
         LinearError::NotFound{"Entity not found: Issue"}},
        {R"([{"message":"a"},{"message":"entity NOT found: Project"}])",
         LinearError::NotFound{"a; entity NOT found: Project"}},
        {R"([{"message":"Entity not found: Issue"},{"extensions":{"type":"authentication"}}])",
         LinearError::Unauthorized{}},
        {R"([{"message":"Variable id not found in query"}])",
         LinearError::Other{"Variable id not found in query"}},
    };
    for (const auto& [errors, expected] : cases) {
        EXPECT_EQ(classify_graphql_errors(json::parse(errors), hint), expected) << errors;
    }
    EXPECT_EQ(response_has_errors(R"({"errors":[{"message":"x"}]})", std::nullopt),
              LinearError(LinearError::Other{"x"}));
    for (const char* text : {"", "nope", R"({"errors":[]})", R"({"errors":"x"})", "[]"}) {
        EXPECT_EQ(response_has_errors(text, std::nullopt), std::nullopt) << text;
    }
}

TEST(RetryDelay, HintCappedElseExponentialJitter) {
    const RetryPolicy policy;
    const LinearError limited_none = LinearError::RateLimited{std::nullopt};
    const LinearError server = LinearError::Server{503};
    EXPECT_EQ(retry_delay(LinearError::RateLimited{7s}, policy, 0, 999), 7s);
    EXPECT_EQ(retry_delay(LinearError::RateLimited{3600s}, policy, 2, 999), 120s);
    EXPECT_EQ(retry_delay(limited_none, policy, 0, 1249), 249ms);
    EXPECT_EQ(retry_delay(server, policy, 1, 1249), 249ms);
    EXPECT_EQ(retry_delay(server, policy, 2, 1999), 999ms);
    EXPECT_EQ(retry_delay(server, policy, 40, 250ull << 16), 0ms);  // exponent held at 16
    EXPECT_EQ(retry_delay(server, policy, 40, (250ull << 16) - 1), 250ms * 65536 - 1ms);
    EXPECT_EQ(retry_delay(server, {.base_backoff = 0ms}, 3, 12345), 0ns);
    // A base so large that the cap saturates still gives a delay in range.
    const RetryPolicy huge{.base_backoff = std::chrono::milliseconds(INT64_MAX)};
    EXPECT_EQ(retry_delay(server, huge, 16, 5), 5ms);
    EXPECT_EQ(retry_delay(server, huge, 16, UINT64_MAX - 1), nanoseconds::max());
    // The random source varies between calls.
    std::set<nanoseconds> seen;
    for (int i = 0; i < 20; ++i) seen.insert(retry_delay(server, policy, 2));
    EXPECT_GT(seen.size(), 1u);
    for (const auto d : seen) EXPECT_LT(d, 1000ms);
}

}  // namespace
}  // namespace kivo_core::linear
