#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/linear/client.h"
#include "core/linear/rate_budget.h"
#include "core/linear/resolve_cache.h"
#include "core/util/clock.h"
#include "tests/support/fake_graphql.h"

namespace kivo_test {

// A tracker client posting to a loopback fake, with its own default budget and resolve cache
// on a manual clock.
// Budget waits and retry delays never sleep: they are recorded and move the clock.
class FakeLinear {
public:
    // With `budget_on` false the budget hands out every token at once, so that the tracker's
    // own answers (a rate limit and its retry time) reach the caller exactly as scripted.
    explicit FakeLinear(uint64_t resolve_ttl_secs = kivo_core::linear::kDefaultResolveTtlSecs,
                        bool budget_on = true);
    FakeLinear(const FakeLinear&) = delete;
    FakeLinear& operator=(const FakeLinear&) = delete;

    FakeGraphql fake;
    kivo_core::util::ManualClock clock;
    std::shared_ptr<kivo_core::linear::RateBudget> budget;
    std::shared_ptr<kivo_core::linear::ResolveCache> cache;
    std::vector<std::chrono::nanoseconds> slept;  // every sleep asked for, in order
    kivo_core::linear::LinearClient client;

    // Queues a 200 answer with `data` as its data.
    void push_data(const nlohmann::json& data);
    // The JSON bodies of the requests received so far, in order.
    std::vector<nlohmann::json> bodies() const;
};

}  // namespace kivo_test
