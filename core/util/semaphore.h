#pragma once

// A counting semaphore that serves its waiters in arrival order, and the process-wide one
// that bounds how many verify runs execute at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "core/util/mutex.h"
#include "core/util/thread_annotations.h"
#include "core/util/wait.h"

namespace kivo_core::util {

class Semaphore {
  public:
    // The most permits one semaphore holds.
    static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

    // `permits` free permits, at most kMaxPermits (more are clamped).
    explicit Semaphore(std::uint64_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // One permit, given back when the permit object goes away.
    class Permit {
      public:
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();

      private:
        friend class Semaphore;
        explicit Permit(Semaphore* owner) : owner_(owner) {}
        Semaphore* owner_;
    };

    // Waits for a permit behind every caller that began waiting earlier; `stopped` or
    // `timed_out` when the wait is given up (the place in the queue goes with it).
    WaitResult<Permit> acquire(std::stop_token stop, Deadline deadline = {}) EXCLUDES(mu_);
    // A permit when one is free and nobody waits for one; never blocks, never overtakes.
    std::optional<Permit> try_acquire() EXCLUDES(mu_);

    // Free permits now.
    std::uint64_t available() const EXCLUDES(mu_);
    // Callers waiting in `acquire` now.
    std::size_t waiting() const EXCLUDES(mu_);

  private:
    void release() EXCLUDES(mu_);

    mutable Mutex mu_{"semaphore lock"};
    std::condition_variable_any cv_;
    std::uint64_t permits_ GUARDED_BY(mu_);
    std::deque<std::uint64_t> queue_ GUARDED_BY(mu_);  // tickets of the waiters, oldest first
    std::uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
};

// The permits of the verify semaphore for the text of KIVO_VERIFY_PARALLEL (none: unset or
// not UTF-8): trimmed, an optional "+" and decimal digits; 0 gives 1, more than a semaphore
// holds is clamped, anything else gives 2.
std::uint64_t verify_parallel_permits(std::optional<std::string_view> text);

// The process-wide verify semaphore, created at the first call with the permits of
// KIVO_VERIFY_PARALLEL as it reads then; never closed.
Semaphore& verify_semaphore();

// How many merge proofs are waiting for a permit of the verify semaphore right now: a
// waiting merge proof counts itself here, and plain verifications leave the permits to them.
std::atomic<std::uint64_t>& merge_waiters();

}  // namespace kivo_core::util
