/*
 * Keeps one process's statistics behind a mutex: each access takes the lock, and get() copies the
 * whole record under it, so its fields belong to one moment and no reference escapes.
 */
#include "core/transport/session.h"

namespace kivo_core::transport {

SharedStats::SharedStats(util::MonoTime now) {
    util::MutexLock lock(mu_);
    stats_.started_at = now;
    stats_.last_output_at = now;
}

SessionStats SharedStats::get() const {
    util::MutexLock lock(mu_);
    return stats_;
}

void SharedStats::stamp_output(util::MonoTime now) {
    util::MutexLock lock(mu_);
    stats_.last_output_at = now;
}

void SharedStats::set_restarts(uint32_t restarts) {
    util::MutexLock lock(mu_);
    stats_.restarts = restarts;
}

void SharedStats::set_gate_pending(bool pending) {
    util::MutexLock lock(mu_);
    stats_.gate_pending = pending;
}

}  // namespace kivo_core::transport
