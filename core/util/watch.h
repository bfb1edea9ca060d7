#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <utility>

#include "core/util/fatal.h"
#include "core/util/mutex.h"
#include "core/util/wait.h"

// A single value that one sender replaces and any number of receivers read: the latest value
// wins (a reader that missed several sees only the last), each send bumps a version counter,
// and readers can wait for a change. Readers learn `closed` ("sender gone") once the sender is
// destroyed. Values are copied out under the lock: for big values watch a shared_ptr<const T>.
namespace kivo_core::util {

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    Mutex mu{"watch lock"};
    std::condition_variable_any cv;
    T value GUARDED_BY(mu);
    uint64_t version GUARDED_BY(mu) = 0;
    bool sender_alive GUARDED_BY(mu) = true;
    std::size_t receivers GUARDED_BY(mu) = 0;  // live WatchReceivers holding this state
    Watchers watchers GUARDED_BY(mu);
};

}  // namespace detail

// A reader (copyable; each copy tracks which version it has seen).
template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
        MutexLock lock(state_->mu);
        seen_ = state_->version;
        ++state_->receivers;
    }
    WatchReceiver(const WatchReceiver& o)
        : state_(o.state_), seen_(o.seen_), finished_(o.finished_) {
        if (!state_) return;
        MutexLock lock(state_->mu);
        ++state_->receivers;
    }
    WatchReceiver(WatchReceiver&& o) noexcept
        : state_(std::move(o.state_)), seen_(o.seen_), finished_(o.finished_) {}
    WatchReceiver& operator=(WatchReceiver o) noexcept {
        std::swap(state_, o.state_);
        seen_ = o.seen_;
        finished_ = o.finished_;
        return *this;
    }
    ~WatchReceiver() {
        if (!state_) return;
        MutexLock lock(state_->mu);
        --state_->receivers;
    }

    // The latest value; it counts as seen. Not for an empty (default or moved-from) reader.
    T get() {
        if (!state_) fatal("watch: get on an empty receiver");
        MutexLock lock(state_->mu);
        seen_ = state_->version;
        return state_->value;
    }

    // The version of the latest value: 0 for the initial one, one more for every send.
    uint64_t version() const {
        if (!state_) return 0;
        MutexLock lock(state_->mu);
        return state_->version;
    }

    // Waits for a value this reader has not seen and returns the latest one. `closed` when
    // the sender is gone and nothing new is left to see.
    WaitResult<T> changed(std::stop_token stop, Deadline deadline = {}) {
        return wait_impl(stop, deadline, true, [](const T&) { return true; });
    }

    // The latest value once `pred(value)` holds (checked on the current value first).
    // `closed` when the sender is gone while it does not hold. `pred` runs under the watch's
    // lock: keep it cheap and leave the watch alone in it.
    template <class Pred>
    WaitResult<T> wait_for(Pred pred, std::stop_token stop, Deadline deadline = {}) {
        return wait_impl(stop, deadline, false, pred);
    }

private:
    friend struct detail::SelectAccess;

    template <class Pred>
    WaitResult<T> wait_impl(const std::stop_token& stop, const Deadline& deadline, bool want_new,
                            Pred pred) {
        if (!state_) return std::unexpected(WaitError::closed);
        auto& s = *state_;
        detail::StopWake wake(stop, s.mu, s.cv);
        MutexLock lock(s.mu);
        for (;;) {
            if (stop.stop_requested()) return std::unexpected(WaitError::stopped);
            if ((!want_new || s.version != seen_) && pred(s.value)) break;
            if (!s.sender_alive) {
                seen_ = s.version;
                finished_ = true;
                return std::unexpected(WaitError::closed);
            }
            seen_ = s.version;  // a value that fails `pred` need not wake us again
            if (auto e = detail::wait_step(lock, s.cv, stop, deadline)) return std::unexpected(*e);
        }
        seen_ = s.version;
        return s.value;
    }

    // Hooks for select: ready when there is an unseen value or the sender is gone.
    void attach(detail::WakeSignal* sig) { detail::attach_watcher(*state_, sig); }
    void detach(detail::WakeSignal* sig) { detail::detach_watcher(*state_, sig); }
    bool ready() {
        MutexLock lock(state_->mu);
        return state_->version != seen_ || !state_->sender_alive;
    }
    bool finished() const { return finished_ || !state_; }

    std::shared_ptr<detail::WatchState<T>> state_;
    uint64_t seen_ = 0;
    bool finished_ = false;
};

// The one writer (move-only). Destroying it tells every reader "sender gone".
template <class T>
class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    // Replaces the value and wakes every reader; works with no reader at all. Not for an
    // empty (default or moved-from) sender.
    void send(T value) {
        if (!state_) fatal("watch: send on an empty sender");
        MutexLock lock(state_->mu);
        replace(value);
    }

    // Like send, but only while at least one reader is alive: with none, `value` is dropped,
    // the stored value stays and the answer is false.
    bool send_if_received(T value) {
        if (!state_) fatal("watch: send on an empty sender");
        MutexLock lock(state_->mu);
        if (state_->receivers == 0) return false;
        replace(value);
        return true;
    }

    // A new reader that has seen the current value (an empty one from an empty sender).
    WatchReceiver<T> subscribe() const {
        return state_ ? WatchReceiver<T>(state_) : WatchReceiver<T>();
    }

private:
    // Swaps `value` in (the old value leaves in `value`, to be dropped after the lock).
    void replace(T& value) REQUIRES(state_->mu) {
        std::swap(state_->value, value);
        ++state_->version;
        state_->cv.notify_all();
        state_->watchers.notify();
    }

    void release() {
        if (!state_) return;
        {
            MutexLock lock(state_->mu);
            state_->sender_alive = false;
            state_->cv.notify_all();
            state_->watchers.notify();
        }
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

// A new watch holding `initial` (version 0).
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace kivo_core::util
