#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/util/clock.h"
#include "core/util/mutex.h"

// The process's own account of the tracker's hourly request limit: a token bucket refilled
// continuously, of which background calls may not take the last fifth.
namespace kivo_core::linear {

struct RateBudgetConfig {
    double capacity = 2500;        // bucket size, in requests
    double refill_per_sec = 2500.0 / 3600.0;
    double reserve = 500;          // what background calls must leave in the bucket
    bool disabled = false;         // the budget does nothing

    bool operator==(const RateBudgetConfig&) const = default;
};

// The configuration for `requests_per_hour` as read from KIVO_LINEAR_RATE_LIMIT (none: unset):
// trimmed, decimal u32 with an optional "+"; invalid gives 2500/h; 0 disables the budget.
RateBudgetConfig rate_budget_config(std::optional<std::string_view> requests_per_hour);

class RateBudget {
public:
    explicit RateBudget(RateBudgetConfig config, const util::Clock& clock = util::system_clock());

    const RateBudgetConfig& config() const { return config_; }
    bool disabled() const { return config_.disabled; }
    const util::Clock& clock() const { return clock_; }

    // Takes one token (none returned), or says how long to wait before asking again; never
    // waits itself. Only for a budget that is not disabled.
    std::optional<std::chrono::nanoseconds> acquire(bool background);
    // Lowers the bucket to the tracker's own count of requests left; never raises it.
    void observe_remaining(uint32_t remaining);
    // Empties the bucket and hands out nothing for `d`; an earlier pause that ends later stays.
    void pause_for(std::chrono::nanoseconds d);
    // How much of the bucket is used now, 0..1 (1 while paused, 0 when disabled); changes nothing.
    double used_fraction() const;

    // Outcome of waiting for a token.
    struct TokenWait {
        enum class Result { Acquired, LimitReached, Stopped };
        Result result = Result::Acquired;
        std::chrono::nanoseconds wait{0};  // LimitReached: the wait that would pass the limit
    };
    // Asks for a token until one is taken, sleeping through `sleep` between asks. Gives up
    // (LimitReached) as soon as the time spent plus the next wait would pass 60 s for a
    // background call or 120 s otherwise. A disabled budget answers Acquired at once.
    TokenWait wait_for_token(bool background, std::stop_token stop, const util::Sleeper& sleep);

private:
    void refill(util::MonoTime now) REQUIRES(mu_);

    const RateBudgetConfig config_;
    const util::Clock& clock_;
    mutable util::Mutex mu_{"rate budget mutex"};
    double tokens_ GUARDED_BY(mu_);
    std::optional<util::MonoTime> last_refill_ GUARDED_BY(mu_);
    std::optional<util::MonoTime> paused_until_ GUARDED_BY(mu_);
};

// The process-wide budget, configured from KIVO_LINEAR_RATE_LIMIT on first use.
std::shared_ptr<RateBudget> linear_rate_budget();

}  // namespace kivo_core::linear
