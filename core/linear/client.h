#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/linear/config.h"
#include "core/linear/endpoint.h"
#include "core/linear/error.h"
#include "core/linear/http_client.h"
#include "core/linear/rate_budget.h"

namespace kivo_core::linear {

class ResolveCache;

// Retry settings of a client; fixed, there is no setting for them.
struct RetryPolicy {
    std::chrono::milliseconds base_backoff{250};  // first step of the exponential back-off
    std::chrono::seconds max_retry_after{120};    // largest wait taken from a retry-after hint
    uint32_t max_attempts = 4;                    // requests per call, the first one included

    bool operator==(const RetryPolicy&) const = default;
};

// What every client of the process shares. Tests build their own around a manual clock.
struct LinearShared {
    std::shared_ptr<RateBudget> budget;  // its clock is the clock of every tracker rule
    util::Sleeper sleep =
        util::sleep_unless_stopped;                 // budget waits and retry delays go through this
    std::shared_ptr<ResolveCache> resolve_cache{};  // recent target resolutions
};

// The process-wide shared objects: `linear_rate_budget`, `linear_resolve_cache`, real sleeps.
LinearShared linear_shared();

// The one road to the tracker. Immutable after creation and safe to use from many threads;
// copies share the budget and the resolve cache.
class LinearClient {
  public:
    // Builds a client on the process-wide shared objects: NoApiKey, UnsafeBaseUrl or Transport.
    static std::expected<LinearClient, LinearError> create(LinearConfig config);
    // The same on the given shared objects (a missing one is the process-wide one).
    static std::expected<LinearClient, LinearError> create(LinearConfig config,
                                                           LinearShared shared);

    // Sent unchanged as the Authorization header; never put into a text or a log line.
    const std::string& api_key() const { return api_key_; }
    // The endpoint as configured (the default one when none was).
    const std::string& base_url() const { return base_url_; }
    // The accepted endpoint in normalised form: where requests are posted.
    const Endpoint& endpoint() const { return endpoint_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    const RetryPolicy& retry() const { return retry_; }
    const HttpClient& http() const { return http_; }
    RateBudget& budget() const { return *shared_.budget; }
    const util::Clock& clock() const { return shared_.budget->clock(); }
    const util::Sleeper& sleep() const { return shared_.sleep; }
    ResolveCache& resolve_cache() const { return *shared_.resolve_cache; }

  private:
    LinearClient(std::string api_key, std::string base_url, Endpoint endpoint,
                 std::chrono::milliseconds timeout, HttpClient http, LinearShared shared)
        : api_key_(std::move(api_key)),
          base_url_(std::move(base_url)),
          endpoint_(std::move(endpoint)),
          timeout_(timeout),
          http_(std::move(http)),
          shared_(std::move(shared)) {}

    std::string api_key_;
    std::string base_url_;
    Endpoint endpoint_;
    std::chrono::milliseconds timeout_;
    RetryPolicy retry_;
    HttpClient http_;
    LinearShared shared_;
};

}  // namespace kivo_core::linear
