/*
 * Shares out a byte cap in ticket order. `take` queues a ticket and sleeps until it is at the
 * front and its bytes fit; the lease it returns brings the bytes back through `give_back`, which
 * wakes the waiters to check again.
 */
#include "core/util/byte_budget.h"

#include <algorithm>

namespace kivo_core::util {

std::shared_ptr<ByteBudget> ByteBudget::create(std::uint64_t cap) {
    return std::shared_ptr<ByteBudget>(new ByteBudget(cap));
}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        give_back();
        owner_ = std::move(other.owner_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void ByteBudget::Lease::give_back() {
    if (owner_) owner_->give_back(std::exchange(bytes_, 0));
    // Dropping the owner may destroy the budget, so it comes after the call above has released the
    // budget's lock.
    owner_.reset();
}

WaitResult<ByteBudget::Lease> ByteBudget::take(std::uint64_t bytes, std::stop_token stop,
                                               Deadline deadline) {
    detail::StopWake wake(stop, mu_, cv_);
    MutexLock lock(mu_);
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    for (;;) {
        // Testing `bytes <= cap_` first keeps the unsigned subtraction from wrapping. With a cap
        // of 10 and 4 taken, 6 fits (4 <= 4) and 7 does not (4 <= 3).
        const bool fits = taken_ == 0 || (bytes <= cap_ && taken_ <= cap_ - bytes);
        if (queue_.front() == ticket && fits && !stop.stop_requested()) break;
        if (auto e = detail::wait_step(lock, cv_, stop, deadline)) {
            std::erase(queue_, ticket);
            // The next in line may have been held back only by this waiter.
            cv_.notify_all();
            return std::unexpected(*e);
        }
    }
    queue_.pop_front();
    taken_ += bytes;
    // Room may be left for the next in line too.
    if (!queue_.empty()) cv_.notify_all();
    return Lease(shared_from_this(), bytes);
}

std::uint64_t ByteBudget::taken() const {
    MutexLock lock(mu_);
    return taken_;
}

std::size_t ByteBudget::waiting() const {
    MutexLock lock(mu_);
    return queue_.size();
}

void ByteBudget::give_back(std::uint64_t bytes) {
    MutexLock lock(mu_);
    taken_ -= bytes;
    // Wakes all, since only the front ticket may go and a single wake-up could land on another
    // waiter.
    cv_.notify_all();
}

}  // namespace kivo_core::util
