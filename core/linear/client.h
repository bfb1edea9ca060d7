#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/linear/config.h"
#include "core/linear/endpoint.h"
#include "core/linear/error.h"
#include "core/linear/http_client.h"
#include "core/linear/rate_budget.h"
#include "core/util/mutex.h"
#include "core/util/thread_annotations.h"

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

// The last failure of the tracker requests made through the clients that share it, while they
// are retried: kept from a failed attempt worth retrying until a request is answered. What a
// goal's status shows while the tracker does not answer. Safe to use from many threads.
class TrackerTrouble {
  public:
    // An attempt failed and may be tried again: `text` (already masked) is the last failure.
    void failed(std::string text);
    // The tracker answered a request: there is no trouble.
    void answered();
    // The last failure while there is trouble, else none.
    std::optional<std::string> last() const;

  private:
    mutable util::Mutex mu_{"tracker trouble lock"};
    std::optional<std::string> last_ GUARDED_BY(mu_);
};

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
    // Where this client's request failures are told while they are retried; none by default.
    TrackerTrouble* trouble() const { return trouble_.get(); }
    // A copy of this client that tells its request failures to `trouble`.
    LinearClient reporting_to(std::shared_ptr<TrackerTrouble> trouble) const {
        LinearClient copy = *this;
        copy.trouble_ = std::move(trouble);
        return copy;
    }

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
    std::shared_ptr<TrackerTrouble> trouble_{};
};

}  // namespace kivo_core::linear
