#include "core/util/clock.h"

namespace kivo_core::util {

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

ManualClock::ManualClock(WallTime wall) : mono_(MonoTime{std::chrono::hours{1}}), wall_(wall) {}

MonoTime ManualClock::mono_now() const {
    MutexLock lock(mu_);
    return mono_;
}

WallTime ManualClock::wall_now() const {
    MutexLock lock(mu_);
    return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    MutexLock lock(mu_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void ManualClock::set_wall(WallTime t) {
    MutexLock lock(mu_);
    wall_ = t;
}

int64_t now_epoch_ms(const Clock& clock) {
    auto since = clock.wall_now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

uint64_t now_unix(const Clock& clock) {
    auto since = clock.wall_now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string now_epoch_secs_text(const Clock& clock) { return std::to_string(now_unix(clock)); }

}  // namespace kivo_core::util
