/*
 * Grants permits by ticket: `acquire` queues a ticket and leaves once that ticket is at the front
 * and a permit is free, and a `Permit` hands its unit back through `release` when destroyed or
 * overwritten. One mutex guards the count, the queue and the ticket counter, and one condition
 * variable carries the wake-ups. The last functions size the process-wide semaphore from an
 * environment text.
 */
#include "core/util/semaphore.h"

#include <algorithm>

#include "core/util/env.h"
#include "core/util/text.h"

namespace kivo_core::util {

Semaphore::Semaphore(std::uint64_t permits) : permits_(std::min(permits, kMaxPermits)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // The permit held so far goes back first; overwriting `owner_` alone would lose it for
        // good.
        if (owner_ != nullptr) owner_->release();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

Semaphore::Permit::~Permit() {
    if (owner_ != nullptr) owner_->release();
}

WaitResult<Semaphore::Permit> Semaphore::acquire(std::stop_token stop, Deadline deadline) {
    detail::StopWake wake(stop, mu_, cv_);
    MutexLock lock(mu_);
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    for (;;) {
        // A requested stop wins even when a permit is free.
        if (queue_.front() == ticket && permits_ > 0 && !stop.stop_requested()) break;
        if (auto e = detail::wait_step(lock, cv_, stop, deadline)) {
            // Erased by value, since a waiter can give up from anywhere in the queue.
            std::erase(queue_, ticket);
            // The next in line may have been held back only by this waiter.
            cv_.notify_all();
            return std::unexpected(*e);
        }
    }
    queue_.pop_front();
    --permits_;
    // A further free permit belongs to the next in line.
    if (permits_ > 0 && !queue_.empty()) cv_.notify_all();
    return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    MutexLock lock(mu_);
    if (permits_ == 0 || !queue_.empty()) return std::nullopt;
    --permits_;
    return Permit(this);
}

std::uint64_t Semaphore::available() const {
    MutexLock lock(mu_);
    return permits_;
}

std::size_t Semaphore::waiting() const {
    MutexLock lock(mu_);
    return queue_.size();
}

void Semaphore::release() {
    MutexLock lock(mu_);
    ++permits_;
    // Only the front ticket may proceed, so waking a single waiter could pick the wrong one and
    // leave the front asleep.
    cv_.notify_all();
}

std::uint64_t verify_parallel_permits(std::optional<std::string_view> text) {
    constexpr std::uint64_t kDefault = 2;
    if (!text) return kDefault;
    const auto value = parse_plus_decimal<std::uint64_t>(trim(*text));
    if (!value) return kDefault;
    // With zero permits `acquire` could never succeed.
    if (*value == 0) return 1;
    return std::min(*value, Semaphore::kMaxPermits);
}

Semaphore& verify_semaphore() {
    // Never destroyed: a permit may still be held by a thread that outlives main.
    static Semaphore* const semaphore =
        new Semaphore(verify_parallel_permits(env_text("KIVO_VERIFY_PARALLEL")));
    return *semaphore;
}

std::atomic<std::uint64_t>& merge_waiters() {
    static std::atomic<std::uint64_t> waiters{0};
    return waiters;
}

}  // namespace kivo_core::util
