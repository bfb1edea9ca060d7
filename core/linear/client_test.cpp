/*
 * Checks client creation: the defaults, which refusal wins, which endpoints are accepted, and how
 * the rate budget is shared. Most tests only build a client and read its getters; the loopback
 * test also posts one request to a local fake server.
 */
#include "core/linear/client.h"

#include <gtest/gtest.h>

#include "tests/support/fake_graphql.h"

namespace kivo_core::linear {
namespace {

using namespace std::chrono_literals;

LinearConfig config(std::string key, std::string base_url) {
    // An empty timeout leaves the choice to create, which falls back to 30 seconds.
    return {.api_key = std::move(key), .base_url = std::move(base_url), .timeout = {}};
}

TEST(LinearClient, DefaultsToTheTrackerEndpointAndThirtySeconds) {
    // A base made only of blanks has to act like an empty one.
    for (const std::string base : {"", "  \t "}) {
        auto client = LinearClient::create(config("lin_api_k", base));
        ASSERT_TRUE(client.has_value()) << client.error().to_string();
        EXPECT_EQ(client->base_url(), "https://api.linear.app/graphql");
        EXPECT_EQ(client->endpoint().url, "https://api.linear.app/graphql");
        EXPECT_FALSE(client->endpoint().loopback);
        EXPECT_FALSE(client->http().options().loopback);
        // The timeout is held both by the client and in its HTTP options, so both places are
        // checked.
        EXPECT_EQ(client->timeout(), 30s);
        EXPECT_EQ(client->http().options().timeout, 30s);
        EXPECT_EQ(client->api_key(), "lin_api_k");
        EXPECT_EQ(client->retry(), (RetryPolicy{.base_backoff = 250ms,
                                                .max_retry_after = 120s,
                                                .max_attempts = 4}));
    }
    LinearConfig with_timeout = config("k", "");
    with_timeout.timeout = 5s;
    EXPECT_EQ(LinearClient::create(with_timeout)->http().options().timeout, 5s);
}

TEST(LinearClient, RefusesAMissingKeyBeforeABadEndpoint) {
    // The last key is a no-break space and a newline, so trimming must know more than ASCII
    // blanks.
    for (const std::string key : {"", "   ", "\u00a0\n"}) {
        // With a bad base two refusals would apply, and the missing key has to win.
        for (const std::string base : {"", "https://evil.example/graphql", "::"}) {
            auto client = LinearClient::create(config(key, base));
            ASSERT_FALSE(client.has_value());
            EXPECT_EQ(client.error(), LinearError(LinearError::NoApiKey{}));
        }
    }
}

TEST(LinearClient, RefusesUnsafeEndpointsNamingThemAsConfigured) {
    // Each base fails differently: a foreign host, plain http after a leading blank, the official
    // name placed as user info before another host, and text that is no URL.
    for (const std::string base : {"https://evil.example/graphql", " http://api.linear.app/graphql",
                                   "https://api.linear.app@evil.example/graphql", "garbage"}) {
        auto client = LinearClient::create(config("secret-key", base));
        ASSERT_FALSE(client.has_value()) << base;
        EXPECT_EQ(client.error().to_string(),
                  "linear: unsafe base URL " + base +
                      " — only the official Linear endpoint (https) or loopback is allowed");
    }
}

TEST(LinearClient, LoopbackEndpointIsKeptAsConfiguredAndReachable) {
    kivo_test::FakeGraphql fake;
    // The upper-case host tells the two forms apart: base_url keeps it as written, while the
    // endpoint's url has it in lower case.
    const std::string base = "http://LOCALHOST:" + std::to_string(fake.port()) + "/graphql";
    auto client = LinearClient::create(config("k", base));
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->base_url(), base);
    EXPECT_EQ(client->endpoint().url,
              "http://localhost:" + std::to_string(fake.port()) + "/graphql");
    EXPECT_TRUE(client->http().options().loopback);

    // Queued before the post so that the fake has its answer ready when the request arrives.
    fake.push(kivo_test::FakeReply::json(R"({"data":{}})"));
    auto res = client->http().post(client->endpoint().url, {{"Authorization", client->api_key()}},
                                   "{}");
    ASSERT_TRUE(res.has_value()) << res.error().to_string();
    EXPECT_EQ(res->status, 200);
    ASSERT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0].target, "/graphql");
}

TEST(LinearClient, EveryClientSharesTheProcessBudget) {
    auto a = LinearClient::create(config("k", ""));
    auto b = LinearClient::create(config("k2", "http://127.0.0.1:1/"));
    ASSERT_TRUE(a && b);
    // Addresses are compared because equal settings would not prove that both clients draw on one
    // budget.
    EXPECT_EQ(&a->budget(), &b->budget());
    EXPECT_EQ(&a->budget(), linear_rate_budget().get());

    // Declared before the client so that it is destroyed after it; the budget refers to this very
    // clock, as the last check shows.
    util::ManualClock clock;
    auto own = LinearClient::create(
        config("k", ""), {.budget = std::make_shared<RateBudget>(rate_budget_config("10"), clock)});
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->budget().config().capacity, 10);
    EXPECT_EQ(&own->clock(), &clock);
}

}  // namespace
}  // namespace kivo_core::linear
