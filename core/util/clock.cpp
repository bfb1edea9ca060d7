/*
 * Implements a real clock and one moved by hand, plus the helpers that read wall time as Unix
 * time. A sleep goes through the clock's virtual `sleep_for`: the base version blocks on a
 * condition variable, while the manual one moves its own two times forward under its lock and
 * returns.
 */
#include "core/util/clock.h"

#include <condition_variable>
#include <mutex>

namespace kivo_core::util {

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

// Steady time starts one hour past its epoch, so a time up to an hour earlier is still not
// negative.
ManualClock::ManualClock(WallTime wall) : mono_(MonoTime{std::chrono::hours{1}}), wall_(wall) {}

MonoTime ManualClock::mono_now() const {
    MutexLock lock(mu_);
    return mono_;
}

WallTime ManualClock::wall_now() const {
    MutexLock lock(mu_);
    return wall_;
}

bool Clock::sleep_for(std::chrono::nanoseconds d, const std::stop_token& stop) const {
    return sleep_unless_stopped(d, stop);
}

bool ManualClock::sleep_for(std::chrono::nanoseconds d, const std::stop_token& stop) const {
    if (stop.stop_requested()) return false;
    // A zero or negative sleep leaves the clock alone, so sleeping never moves it backwards.
    if (d > std::chrono::nanoseconds::zero()) advance(d);
    return true;
}

std::optional<MonoTime> ManualClock::steady_time_of(MonoTime t) const {
    // A time already reached maps to the earliest steady time, a deadline that has passed for any
    // wait.
    if (t <= mono_now()) return MonoTime::min();
    return std::nullopt;
}

void ManualClock::advance(std::chrono::nanoseconds d) const {
    MutexLock lock(mu_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void ManualClock::set_wall(WallTime t) {
    MutexLock lock(mu_);
    wall_ = t;
}

bool sleep_unless_stopped(std::chrono::nanoseconds d, const std::stop_token& stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    const auto now = std::chrono::steady_clock::now();
    // Stays at the maximum when `now + d` would overflow; such a sleep ends only by a stop.
    auto deadline = MonoTime::max();
    if (d <= std::chrono::nanoseconds::zero()) {
        deadline = now;
    } else if (d < MonoTime::max() - now) {
        deadline = now + d;
    }
    // The predicate is never true, so a spurious wake-up goes back to sleep and only the stop or
    // the deadline ends the wait.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

int64_t now_epoch_ms(const Clock& clock) {
    auto since = clock.wall_now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

uint64_t now_unix(const Clock& clock) {
    auto since = clock.wall_now().time_since_epoch();
    // Without this check a negative count would wrap to a huge value in the unsigned cast.
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string now_epoch_secs_text(const Clock& clock) { return std::to_string(now_unix(clock)); }

}  // namespace kivo_core::util
