#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/util/mutex.h"

namespace kivo_core::util {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The source of time for every rule that depends on it; tests inject a ManualClock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual MonoTime mono_now() const = 0;
    virtual WallTime wall_now() const = 0;
    // Pauses the caller for `d` as this clock counts time, unless `stop` is signalled first;
    // false when it was. The machine's clock really sleeps.
    virtual bool sleep_for(std::chrono::nanoseconds d, const std::stop_token& stop) const;
    // The machine's steady time at which this clock will read `t`, so that a wait for it can
    // be a deadline; none when that cannot be told ahead.
    virtual std::optional<MonoTime> steady_time_of(MonoTime t) const { return t; }
};

// The real clocks of the machine.
class SystemClock final : public Clock {
public:
    MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

// The process-wide real clock.
const Clock& system_clock();

// A clock that moves only when told; safe to read and move from several threads. A sleep on
// it returns at once, the clock moved forward by the sleep, so that waits of minutes or hours
// pass instantly; a wait for a later time has no steady deadline (only a move can reach it).
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallTime wall = WallTime{std::chrono::seconds{1'700'000'000}});
    MonoTime mono_now() const override;
    WallTime wall_now() const override;
    bool sleep_for(std::chrono::nanoseconds d, const std::stop_token& stop) const override;
    std::optional<MonoTime> steady_time_of(MonoTime t) const override;
    // Moves both clocks forward by `d`.
    void advance(std::chrono::nanoseconds d) const;
    // Sets the wall clock only (it may jump either way, as a real one can).
    void set_wall(WallTime t);

private:
    mutable Mutex mu_{"manual clock lock"};
    mutable MonoTime mono_ GUARDED_BY(mu_);
    mutable WallTime wall_ GUARDED_BY(mu_);
};

// Sleeps `d` on the machine's steady clock unless `stop` is signalled first (a stop wakes the
// sleep at once); false when it was.
bool sleep_unless_stopped(std::chrono::nanoseconds d, const std::stop_token& stop);

// Sleeps for `d` unless `stop` is signalled first; false when it was stopped. Waits that a
// test must pass without sleeping go through one of these: sleep_unless_stopped in the
// program, a function that moves a manual clock or counts the waits in a test.
using Sleeper = std::function<bool(std::chrono::nanoseconds d, std::stop_token stop)>;

// Wall time as Unix milliseconds (whole seconds x 1000 + truncated sub-second ms); 0 before the epoch.
int64_t now_epoch_ms(const Clock& clock = system_clock());
// Wall time as whole Unix seconds; 0 before the epoch.
uint64_t now_unix(const Clock& clock = system_clock());
// Wall time as whole Unix seconds in decimal text (digits only); "0" before the epoch.
std::string now_epoch_secs_text(const Clock& clock = system_clock());

}  // namespace kivo_core::util
