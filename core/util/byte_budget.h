#pragma once

// A cap on the bytes that one producer may have in flight towards a consumer: the producer
// takes each item's size before handing the item on and waits while the cap would be passed;
// the size comes back when the consumer is done with the item. A producer that must wait is
// held up on its own, whatever the queue it feeds is shared with.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <stop_token>
#include <utility>

#include "core/util/mutex.h"
#include "core/util/thread_annotations.h"
#include "core/util/wait.h"

namespace kivo_core::util {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
  public:
    // A budget of `cap` bytes; always held by a shared pointer, since leases keep it alive.
    static std::shared_ptr<ByteBudget> create(std::uint64_t cap);
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // Bytes taken from one budget, given back when the lease goes away; an empty lease (made
    // by default or moved from) gives back nothing.
    class Lease {
      public:
        Lease() = default;
        Lease(Lease&& other) noexcept
            : owner_(std::move(other.owner_)), bytes_(std::exchange(other.bytes_, 0)) {}
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { give_back(); }

        std::uint64_t bytes() const { return bytes_; }

      private:
        friend class ByteBudget;
        Lease(std::shared_ptr<ByteBudget> owner, std::uint64_t bytes)
            : owner_(std::move(owner)), bytes_(bytes) {}
        void give_back();

        std::shared_ptr<ByteBudget> owner_;
        std::uint64_t bytes_ = 0;
    };

    // Takes `bytes` behind every caller that began waiting earlier, waiting while the bytes
    // taken and not given back plus `bytes` would pass the cap; more than the cap at once is
    // taken when nothing else is taken. `stopped` or `timed_out` when the wait is given up.
    WaitResult<Lease> take(std::uint64_t bytes, std::stop_token stop, Deadline deadline = {})
        EXCLUDES(mu_);

    std::uint64_t cap() const { return cap_; }
    // Bytes taken and not given back now.
    std::uint64_t taken() const EXCLUDES(mu_);
    // Callers waiting in `take` now.
    std::size_t waiting() const EXCLUDES(mu_);

  private:
    explicit ByteBudget(std::uint64_t cap) : cap_(cap) {}
    void give_back(std::uint64_t bytes) EXCLUDES(mu_);

    const std::uint64_t cap_;
    mutable Mutex mu_{"byte budget lock"};
    std::condition_variable_any cv_;
    std::uint64_t taken_ GUARDED_BY(mu_) = 0;
    std::deque<std::uint64_t> queue_ GUARDED_BY(mu_);  // tickets of the waiters, oldest first
    std::uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
};

}  // namespace kivo_core::util
