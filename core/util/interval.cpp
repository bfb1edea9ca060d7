/*
 * Keeps one due time on the injected clock: poll() takes a due tick and moves that time along the
 * grid, while tick() sleeps in select until something is due and then polls.
 */
#include "core/util/interval.h"

#include "core/util/fatal.h"
#include "core/util/select.h"

namespace kivo_core::util {

Interval::Interval(const Clock& clock, std::chrono::nanoseconds period)
    : clock_(clock), period_(period), next_(clock.mono_now()) {
    // poll() divides by the period, so zero must not get past here.
    if (period <= std::chrono::nanoseconds::zero()) fatal("interval period must be positive");
}

bool Interval::poll() {
    const MonoTime now = clock_.mono_now();
    // With a period of 1 s, next_ at 1 s and now at 4.5 s, 3.5 / 1 truncates to 3, and 3 + 1
    // periods put next_ at 5 s.
    if (now < next_) return false;
    // The first grid point strictly after now: every tick missed in between is dropped.
    next_ += period_ * ((now - next_) / period_ + 1);
    return true;
}

WaitResult<void> Interval::tick(std::stop_token stop, Deadline deadline) {
    for (;;) {
        if (auto r = select(stop, deadline, *this); !r) return std::unexpected(r.error());
        if (poll()) return {};
    }
}

Deadline Interval::wake_at() const {
    const auto left = next_ - clock_.mono_now();
    const auto now = std::chrono::steady_clock::now();
    return left > MonoTime::duration::zero() ? now + left : now;
}

}  // namespace kivo_core::util
