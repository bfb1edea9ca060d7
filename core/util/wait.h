#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/util/clock.h"
#include "core/util/mutex.h"

// What every blocking call of the queues, tasks and pools shares: a stop token, an optional
// deadline on the real monotonic clock, and a result that tells why a wait ended empty.
namespace kivo_core::util {

// When a wait gives up; none means "no time limit". Always on the machine's steady clock.
using Deadline = std::optional<MonoTime>;

// A deadline that has already passed: the call only looks, it never blocks.
inline constexpr Deadline no_wait = MonoTime::min();

// The deadline `d` from now.
inline Deadline deadline_in(std::chrono::nanoseconds d) {
    return std::chrono::steady_clock::now() + d;
}

// Why a blocking call ended without its value: the other side is gone, the deadline passed,
// or the caller's stop token was signalled (a stop always wins, even over a ready value).
enum class WaitError { closed, timed_out, stopped };

// "closed", "timed out", "stopped".
std::string_view to_string(WaitError e);

template <class T>
using WaitResult = std::expected<T, WaitError>;

namespace detail {

// Lets select reach the private hooks of its inputs (attach, ready, finished).
struct SelectAccess;

// Waiting on a condition variable under a util::Mutex so that a stop request wakes the waiter
// at once. The stop callback takes the mutex before notifying, so a stop that lands between
// the waiter's check (made under the mutex) and its sleep is not lost. The library's own
// stop-token overloads take the condition as a lambda, which -Wthread-safety cannot see runs
// under the lock; explicit loops around wait_step keep every guarded access checked.
class StopWake {
public:
    // Create before taking `mu`, destroy after releasing it: the callback runs inline when
    // the stop is already requested and takes `mu` itself.
    StopWake(std::stop_token stop, Mutex& mu, std::condition_variable_any& cv)
        : cb_(std::move(stop), Wake{&mu, &cv}) {}

private:
    struct Wake {
        Mutex* mu;
        std::condition_variable_any* cv;
        void operator()() const {
            MutexLock lock(*mu);
            cv->notify_all();
        }
    };
    std::stop_callback<Wake> cb_;
};

// One step of a wait loop, called with `lock` held and the awaited condition false: returns
// the error when stopped or past the deadline, otherwise sleeps until woken and returns none
// (the caller checks its condition again).
inline std::optional<WaitError> wait_step(MutexLock& lock, std::condition_variable_any& cv,
                                          const std::stop_token& stop, const Deadline& deadline) {
    if (stop.stop_requested()) return WaitError::stopped;
    if (deadline) {
        if (std::chrono::steady_clock::now() >= *deadline) return WaitError::timed_out;
        cv.wait_until(lock, *deadline);
    } else {
        cv.wait(lock);
    }
    return std::nullopt;
}

// The one wake-up signal of a select: every input it waits on pokes it when something arrives.
class WakeSignal {
public:
    // Current generation; a later notify changes it.
    uint64_t generation() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return gen_;
    }
    void notify() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        ++gen_;
        cv_.notify_all();
    }
    // Sleeps until the generation differs from `seen`, the stop, or `until`; none when notified.
    std::optional<WaitError> wait(uint64_t seen, const std::stop_token& stop,
                                  const Deadline& until) EXCLUDES(mu_) {
        StopWake wake(stop, mu_, cv_);
        MutexLock lock(mu_);
        while (gen_ == seen) {
            if (auto e = wait_step(lock, cv_, stop, until)) return e;
        }
        return std::nullopt;
    }

private:
    Mutex mu_{"select wake lock"};
    std::condition_variable_any cv_;
    uint64_t gen_ GUARDED_BY(mu_) = 0;
};

// The selects currently attached to one queue; kept under that queue's own lock.
class Watchers {
public:
    void add(WakeSignal* s) { list_.push_back(s); }
    void remove(WakeSignal* s) { std::erase(list_, s); }
    void notify() const {
        for (auto* s : list_) s->notify();
    }

private:
    std::vector<WakeSignal*> list_;
};

// The select hooks every queue state shares: a state with a `mu` lock guarding `watchers`.
template <class State>
void attach_watcher(State& state, WakeSignal* sig) {
    MutexLock lock(state.mu);
    state.watchers.add(sig);
}
template <class State>
void detach_watcher(State& state, WakeSignal* sig) {
    MutexLock lock(state.mu);
    state.watchers.remove(sig);
}

}  // namespace detail
}  // namespace kivo_core::util
