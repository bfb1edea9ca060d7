#pragma once

#include <atomic>
#include <cstdint>

// One bound on the bytes of all request bodies being read at once, so that many large uploads
// in parallel cannot take the daemon's memory, and the hand-back of that memory afterwards.
namespace kivo_daemon::http {

class BodyBudget {
  public:
    // `capacity`: bytes all leases may hold together. A lease of at least `trim_from` bytes
    // hands the process's free heap pages back to the system when it ends.
    explicit BodyBudget(std::uint64_t capacity, std::uint64_t trim_from = 1024 * 1024)
        : capacity_(capacity), trim_from_(trim_from) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // The bytes of one body; returned to the budget when the lease ends. Declare it before the
    // body it covers, so that the body is gone when the lease ends.
    class Lease {
      public:
        Lease() = default;
        explicit Lease(BodyBudget& budget) : budget_(&budget) {}
        ~Lease() { end(); }
        Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
            other.bytes_ = 0;
        }
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        // Adds `n` bytes to the lease; false (nothing taken) when the budget has no room.
        bool grow(std::uint64_t n);
        std::uint64_t bytes() const { return bytes_; }
        // Returns the bytes now (the body must already be gone).
        void end();

      private:
        BodyBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // An empty lease on this budget.
    Lease lease() { return Lease(*this); }
    // Bytes held by leases now.
    std::uint64_t in_use() const { return in_use_.load(); }

  private:
    bool take(std::uint64_t n);
    void give_back(std::uint64_t n);

    const std::uint64_t capacity_;
    const std::uint64_t trim_from_;
    std::atomic<std::uint64_t> in_use_{0};
};

}  // namespace kivo_daemon::http
