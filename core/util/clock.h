#pragma once

#include <chrono>
#include <cstdint>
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
};

// The real clocks of the machine.
class SystemClock final : public Clock {
public:
    MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

// The process-wide real clock.
const Clock& system_clock();

// A clock that moves only when told; safe to read and move from several threads.
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallTime wall = WallTime{std::chrono::seconds{1'700'000'000}});
    MonoTime mono_now() const override;
    WallTime wall_now() const override;
    // Moves both clocks forward by `d`.
    void advance(std::chrono::nanoseconds d);
    // Sets the wall clock only (it may jump either way, as a real one can).
    void set_wall(WallTime t);

private:
    mutable Mutex mu_{"manual clock lock"};
    MonoTime mono_ GUARDED_BY(mu_);
    WallTime wall_ GUARDED_BY(mu_);
};

// Wall time as Unix milliseconds (whole seconds x 1000 + truncated sub-second ms); 0 before the epoch.
int64_t now_epoch_ms(const Clock& clock = system_clock());
// Wall time as whole Unix seconds; 0 before the epoch.
uint64_t now_unix(const Clock& clock = system_clock());
// Wall time as whole Unix seconds in decimal text (digits only); "0" before the epoch.
std::string now_epoch_secs_text(const Clock& clock = system_clock());

}  // namespace kivo_core::util
