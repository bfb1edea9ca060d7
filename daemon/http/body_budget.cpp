#include "daemon/http/body_budget.h"

#include <malloc.h>

namespace kivo_daemon::http {

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        end();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

bool BodyBudget::Lease::grow(std::uint64_t n) {
    if (n == 0) return true;
    if (!budget_ || !budget_->take(n)) return false;
    bytes_ += n;
    return true;
}

void BodyBudget::Lease::end() {
    if (!budget_ || bytes_ == 0) return;
    const auto n = bytes_;
    bytes_ = 0;
    budget_->give_back(n);
    // glibc keeps freed large blocks in its arenas for reuse (its mmap threshold rises after
    // the first large free), so without a trim one burst of uploads would stay in the daemon's
    // resident memory for good.
    if (n >= budget_->trim_from_) ::malloc_trim(0);
}

bool BodyBudget::take(std::uint64_t n) {
    auto used = in_use_.load();
    do {
        if (n > capacity_ || used > capacity_ - n) return false;
    } while (!in_use_.compare_exchange_weak(used, used + n));
    return true;
}

void BodyBudget::give_back(std::uint64_t n) {
    in_use_.fetch_sub(n);
}

}  // namespace kivo_daemon::http
