#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/fatal.h"
#include "core/util/mutex.h"
#include "core/util/wait.h"

// First-in first-out queues between threads: bounded (a send waits for room) and unbounded.
// Handles count themselves: the receiver sees `closed` once every Sender copy is gone and the
// queue is drained; senders see `closed` once the Receiver is gone (its queued items are
// destroyed with it).
namespace kivo_core::util {

// What `Sender::offer` did with its value.
enum class Offer { sent, full, closed };

// "sent", "full", "closed".
std::string_view to_string(Offer o);

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(size_t cap) : capacity(cap) {}

    Mutex mu{"channel lock"};
    std::condition_variable_any data_cv;  // the receiver waits here for items or closure
    std::condition_variable_any room_cv;  // senders wait here for room or closure
    const size_t capacity;
    std::deque<T> items GUARDED_BY(mu);
    size_t senders GUARDED_BY(mu) = 1;
    bool receiver_alive GUARDED_BY(mu) = true;
    bool receiver_waiting GUARDED_BY(mu) = false;
    size_t room_waiters GUARDED_BY(mu) = 0;
    Watchers watchers GUARDED_BY(mu);
};

}  // namespace detail

template <class T>
class Receiver;

// A sending handle. Copies are further senders of the same queue; the queue closes for the
// receiver when the last one is destroyed. A default-constructed Sender is already closed.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : state_(o.state_) {
        if (state_) {
            MutexLock lock(state_->mu);
            ++state_->senders;
        }
    }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value`, waiting while the queue is full. `closed` when the receiver is gone;
    // nothing is queued once `stop` is signalled.
    WaitResult<void> send(T value, std::stop_token stop, Deadline deadline = {}) {
        if (!state_) return std::unexpected(WaitError::closed);
        auto& s = *state_;
        detail::StopWake wake(stop, s.mu, s.room_cv);
        MutexLock lock(s.mu);
        for (;;) {
            if (stop.stop_requested()) {
                // The wake-up meant for a slot may have landed here: hand it on.
                if (s.items.size() < s.capacity && s.room_waiters > 0) s.room_cv.notify_one();
                return std::unexpected(WaitError::stopped);
            }
            if (!s.receiver_alive) return std::unexpected(WaitError::closed);
            if (s.items.size() < s.capacity) break;
            ++s.room_waiters;
            auto e = detail::wait_step(lock, s.room_cv, stop, deadline);
            --s.room_waiters;
            // A timed-out wait checked for room just before it slept, so it holds no wake-up.
            if (e == WaitError::timed_out) return std::unexpected(*e);
        }
        push(s, std::move(value));
        return {};
    }

    // Queues `value` only if that needs no wait; otherwise drops it and says why.
    Offer offer(T value) {
        if (!state_) return Offer::closed;
        auto& s = *state_;
        MutexLock lock(s.mu);
        if (!s.receiver_alive) return Offer::closed;
        if (s.items.size() >= s.capacity) return Offer::full;
        push(s, std::move(value));
        return Offer::sent;
    }

    // True once the receiver is gone: every later send fails.
    bool closed() const {
        if (!state_) return true;
        MutexLock lock(state_->mu);
        return !state_->receiver_alive;
    }

    // For channel() and unbounded_channel().
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

private:
    static void push(detail::ChannelState<T>& s, T&& value) REQUIRES(s.mu) {
        s.items.push_back(std::move(value));
        if (s.receiver_waiting) s.data_cv.notify_one();
        s.watchers.notify();
    }

    void release() {
        if (!state_) return;
        auto& s = *state_;
        {
            MutexLock lock(s.mu);
            if (--s.senders == 0) {
                s.data_cv.notify_all();
                s.watchers.notify();
            }
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving handle of a queue (move-only).
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept
        : state_(std::move(o.state_)), finished_(std::exchange(o.finished_, true)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
            finished_ = std::exchange(o.finished_, true);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The oldest queued item, waiting for one. `closed` once every sender is gone and the
    // queue is empty; `no_wait` as the deadline makes this a poll.
    WaitResult<T> recv(std::stop_token stop, Deadline deadline = {}) {
        if (!state_) return std::unexpected(WaitError::closed);
        auto& s = *state_;
        detail::StopWake wake(stop, s.mu, s.data_cv);
        MutexLock lock(s.mu);
        for (;;) {
            if (stop.stop_requested()) return std::unexpected(WaitError::stopped);
            if (!s.items.empty()) break;
            if (s.senders == 0) {
                finished_ = true;
                return std::unexpected(WaitError::closed);
            }
            s.receiver_waiting = true;
            auto e = detail::wait_step(lock, s.data_cv, stop, deadline);
            s.receiver_waiting = false;
            if (e) return std::unexpected(*e);
        }
        T value = std::move(s.items.front());
        s.items.pop_front();
        room_freed(s, 1);
        return value;
    }

    // Moves up to `max` queued items into `out`, oldest first, without waiting; it stops
    // before the first item `pred` refuses, which stays queued. Returns how many it moved.
    // `pred` runs under the queue's lock: keep it cheap and leave the queue alone in it.
    // Taking a run at once costs one lock and one wake-up round instead of one each.
    template <class Pred>
    size_t take_while(std::vector<T>& out, size_t max, Pred pred) {
        if (!state_) return 0;
        auto& s = *state_;
        MutexLock lock(s.mu);
        size_t taken = 0;
        while (taken < max && !s.items.empty() && pred(std::as_const(s.items.front()))) {
            out.push_back(std::move(s.items.front()));
            s.items.pop_front();
            ++taken;
        }
        room_freed(s, taken);
        return taken;
    }

    // Closes the queue: every later send is `closed`, as once the receiver is gone, and this
    // receiver reports `closed` from now on. Returns what was queued until then, oldest first:
    // no item is both sent and lost unseen.
    std::deque<T> close() {
        std::deque<T> queued;
        if (!state_) return queued;
        {
            MutexLock lock(state_->mu);
            state_->receiver_alive = false;
            queued.swap(state_->items);
            state_->room_cv.notify_all();
        }
        state_.reset();
        finished_ = true;
        return queued;
    }

    // Items queued now (a hint: senders may add more at any moment).
    size_t size() const {
        if (!state_) return 0;
        MutexLock lock(state_->mu);
        return state_->items.size();
    }

    // For channel() and unbounded_channel().
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

private:
    friend struct detail::SelectAccess;

    // One freed slot, one sender: waking more would only have the rest find the slots taken.
    static void room_freed(detail::ChannelState<T>& s, size_t freed) REQUIRES(s.mu) {
        if (freed == 0 || s.room_waiters == 0) return;
        if (freed >= s.room_waiters) {
            s.room_cv.notify_all();
            return;
        }
        for (size_t i = 0; i < freed; ++i) s.room_cv.notify_one();
    }

    // The queued items are destroyed after the lock is released.
    void release() { (void)close(); }

    // Hooks for select.
    void attach(detail::WakeSignal* sig) { detail::attach_watcher(*state_, sig); }
    void detach(detail::WakeSignal* sig) { detail::detach_watcher(*state_, sig); }
    bool ready() {
        MutexLock lock(state_->mu);
        return !state_->items.empty() || state_->senders == 0;
    }
    bool finished() const { return finished_ || !state_; }

    std::shared_ptr<detail::ChannelState<T>> state_;
    bool finished_ = false;  // `closed` has been reported: select skips this input
};

// A queue holding at most `capacity` (> 0) items: `send` waits for room, `offer` drops.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
    if (capacity == 0) fatal("channel capacity must be positive");
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

// A queue without bound: `send` never waits for room and `offer` is never `full`.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<size_t>::max());
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace kivo_core::util
