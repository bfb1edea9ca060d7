/*
 * Joins a real client to the loopback server, with time under the test's control. The budget, the
 * cache and the sleep hook share one manual clock, so a wait asked for by the client moves that
 * clock forward and returns at once.
 */
#include "tests/support/fake_linear.h"

#include <gtest/gtest.h>

namespace kivo_test {
namespace {

using namespace kivo_core::linear;

LinearClient make_client(const std::string& url, LinearShared shared) {
    auto client = LinearClient::create(
        {.api_key = "lin_api_SECRET", .base_url = url, .timeout = {}}, std::move(shared));
    // There is no client to return here, so the reason is recorded as a test failure before the
    // process is aborted.
    if (!client) {
        ADD_FAILURE() << client.error().to_string();
        std::abort();
    }
    return std::move(*client);
}

RateBudgetConfig budget_off() {
    RateBudgetConfig config;
    config.disabled = true;
    return config;
}

}  // namespace

FakeLinear::FakeLinear(uint64_t resolve_ttl_secs, bool budget_on)
    : budget(std::make_shared<RateBudget>(
          budget_on ? rate_budget_config(std::nullopt) : budget_off(), clock)),
      cache(std::make_shared<ResolveCache>(resolve_ttl_secs, clock)),
      client(make_client(fake.url(), {.budget = budget,
                                      .sleep =
                                          [this](std::chrono::nanoseconds d, std::stop_token stop) {
                                              // A sleep that was already stopped is neither
                                              // recorded nor allowed to move the clock.
                                              if (stop.stop_requested()) return false;
                                              slept.push_back(d);
                                              clock.advance(d);
                                              return true;
                                          },
                                      .resolve_cache = cache})) {}

void FakeLinear::push_data(const nlohmann::json& data) {
    fake.push(FakeReply::json(nlohmann::json{{"data", data}}.dump()));
}

std::vector<nlohmann::json> FakeLinear::bodies() const {
    std::vector<nlohmann::json> out;
    // Parsing does not throw: a body that is not JSON yields a discarded value, which keeps
    // positions here equal to those in fake.requests().
    for (const auto& r : fake.requests())
        out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    return out;
}

}  // namespace kivo_test
