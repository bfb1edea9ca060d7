#pragma once

#include <chrono>
#include <stop_token>

#include "core/util/clock.h"
#include "core/util/wait.h"

// A periodic tick on an injected clock. The first tick is due at once; later ticks fall on a
// fixed grid (start + k * period). Ticks missed while the owner was busy are skipped, not
// bunched: one overdue tick fires at once, the next one on the grid after that. Owned by one
// thread; usable as an input of select.
namespace kivo_core::util {

class Interval {
public:
    // `period` must be positive.
    Interval(const Clock& clock, std::chrono::nanoseconds period);

    // Takes the due tick, if any: true when one was due (the schedule then moves on).
    bool poll();

    // When the next tick is due, on the clock's monotonic line.
    MonoTime next_tick() const { return next_; }

    // Waits for the next tick and takes it.
    WaitResult<void> tick(std::stop_token stop, Deadline deadline = {});

private:
    friend struct detail::SelectAccess;

    // Hooks for select. The due time is turned into a real deadline, so with a manual clock the
    // wait only learns of a moved clock when it wakes for another reason.
    void attach(detail::WakeSignal*) {}
    void detach(detail::WakeSignal*) {}
    bool ready() const { return clock_.mono_now() >= next_; }
    bool finished() const { return false; }
    Deadline wake_at() const;

    const Clock& clock_;
    std::chrono::nanoseconds period_;
    MonoTime next_;
};

}  // namespace kivo_core::util
