/*
 * Meters requests with a token bucket that has no timer: elapsed time is turned into tokens when
 * acquire runs. A pause overrides the bucket until its end, and the first acquire after that
 * starts again with a full one. The mutex guards the tokens, the last refill and the pause end
 * together, while wait_for_token sleeps outside it, so other threads can take tokens meanwhile.
 */
#include "core/linear/rate_budget.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/util/env.h"
#include "core/util/text.h"

namespace kivo_core::linear {
namespace {

using std::chrono::nanoseconds;

constexpr uint32_t kDefaultPerHour = 2500;

// Seconds with fractions as a duration, saturating instead of overflowing. It is rounded up
// past the next whole microsecond: with float refills, a caller that sleeps exactly the
// computed wait could otherwise come back a hair short of its token.
nanoseconds from_seconds(double secs) {
    // Even a whole number of microseconds gains one: 0.5 s becomes 500001.
    const double us = std::floor(secs * 1e6) + 1.0;
    // Checked before the cast, because converting a double that does not fit the integer is
    // undefined. The negated form sends NaN to the maximum too.
    if (!(us < static_cast<double>(nanoseconds::max().count()) / 1e3)) return nanoseconds::max();
    return std::chrono::microseconds(static_cast<int64_t>(us));
}

double seconds_between(util::MonoTime from, util::MonoTime to) {
    if (to <= from) return 0.0;
    return std::chrono::duration<double>(to - from).count();
}

// `now + d`, held at the last instant the clock can represent.
util::MonoTime saturating_add(util::MonoTime now, nanoseconds d) {
    if (d <= nanoseconds::zero()) return now;
    // Comparing with the room left avoids computing a sum that could overflow.
    const auto room = util::MonoTime::max() - now;
    if (d >= room) return util::MonoTime::max();
    return now + d;
}

}  // namespace

RateBudgetConfig rate_budget_config(std::optional<std::string_view> requests_per_hour) {
    uint32_t n = kDefaultPerHour;
    if (requests_per_hour) {
        n = util::parse_plus_decimal<uint32_t>(util::trim(*requests_per_hour))
                .value_or(kDefaultPerHour);
    }
    if (n == 0) return {.capacity = 1, .refill_per_sec = 0, .reserve = 0, .disabled = true};
    const double capacity = n;
    // A background call must still be able to take a whole token from a full bucket, which a
    // fifth of a one-request bucket would forbid.
    const double reserve = std::min(0.2 * capacity, capacity - 1.0);
    return {.capacity = capacity,
            .refill_per_sec = capacity / 3600.0,
            .reserve = reserve,
            .disabled = false};
}

RateBudget::RateBudget(RateBudgetConfig config, const util::Clock& clock)
    : config_(config), clock_(clock), tokens_(config.capacity) {}

// The first call credits nothing and only starts the time count, as the bucket begins full.
void RateBudget::refill(util::MonoTime now) {
    const double elapsed = last_refill_ ? seconds_between(*last_refill_, now) : 0.0;
    last_refill_ = now;
    tokens_ = std::min(tokens_ + elapsed * config_.refill_per_sec, config_.capacity);
}

std::optional<nanoseconds> RateBudget::acquire(bool background) {
    const auto now = clock_.mono_now();
    util::MutexLock lock(mu_);
    if (paused_until_) {
        // Returns before the refill, so paused time earns no tokens. At the exact end instant the
        // pause is already over.
        if (now < *paused_until_) return *paused_until_ - now;
        paused_until_.reset();
        tokens_ = config_.capacity;
        last_refill_ = now;
    }
    refill(now);
    const double floor = background ? config_.reserve : 0.0;
    if (tokens_ - 1.0 >= floor) {
        tokens_ -= 1.0;
        return std::nullopt;
    }
    // Time until the bucket holds one token above the floor: an empty default bucket needs 1 /
    // (2500 / 3600) = 1.44 s.
    const double secs = (floor + 1.0 - tokens_) / config_.refill_per_sec;
    return from_seconds(std::max(secs, 0.001));
}

void RateBudget::observe_remaining(uint32_t remaining) {
    if (config_.disabled) return;
    util::MutexLock lock(mu_);
    tokens_ = std::min(tokens_, static_cast<double>(remaining));
}

void RateBudget::pause_for(nanoseconds d) {
    if (config_.disabled) return;
    const auto until = saturating_add(clock_.mono_now(), d);
    util::MutexLock lock(mu_);
    tokens_ = 0;
    if (!paused_until_ || *paused_until_ < until) paused_until_ = until;
}

double RateBudget::used_fraction() const {
    if (config_.disabled) return 0.0;
    const auto now = clock_.mono_now();
    util::MutexLock lock(mu_);
    if (paused_until_ && now < *paused_until_) return 1.0;
    // Repeats the sum of refill without storing it. If a pause has ended but acquire has not
    // cleared it yet, the count starts from the emptied bucket.
    const double elapsed = last_refill_ ? seconds_between(*last_refill_, now) : 0.0;
    const double t = std::min(tokens_ + elapsed * config_.refill_per_sec, config_.capacity);
    return std::clamp(1.0 - t / config_.capacity, 0.0, 1.0);
}

RateBudget::TokenWait RateBudget::wait_for_token(bool background, std::stop_token stop,
                                                 const util::Sleeper& sleep) {
    // Needed before the loop, since acquire does not check for a disabled budget.
    if (config_.disabled) return {};
    const nanoseconds limit = background ? std::chrono::seconds(60) : std::chrono::seconds(120);
    const auto start = clock_.mono_now();
    while (true) {
        const auto wait = acquire(background);
        if (!wait) return {};
        const auto now = clock_.mono_now();
        const nanoseconds spent = now > start ? nanoseconds(now - start) : nanoseconds::zero();
        // With 50 s of a background call's 60 s spent, a wait of 15 s exceeds the 10 s left and is
        // refused without sleeping. Subtracting also keeps a saturated wait from overflowing a
        // sum.
        if (*wait > limit - spent) return {TokenWait::Result::LimitReached, *wait};
        if (!sleep(*wait, stop)) return {TokenWait::Result::Stopped, nanoseconds::zero()};
    }
}

std::shared_ptr<RateBudget> linear_rate_budget() {
    // The variable is read once, during the thread-safe initialization of the static; later
    // changes to it have no effect.
    static const std::shared_ptr<RateBudget> budget = [] {
        const auto value = util::env_text("KIVO_LINEAR_RATE_LIMIT");
        return std::make_shared<RateBudget>(
            rate_budget_config(value ? std::optional<std::string_view>(*value) : std::nullopt));
    }();
    return budget;
}

}  // namespace kivo_core::linear
