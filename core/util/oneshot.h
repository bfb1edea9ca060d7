#pragma once

#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/util/mutex.h"
#include "core/util/wait.h"

// A channel for exactly one value. The receiver gets the value, or `closed` when the sender
// was destroyed without sending one ("sender dropped without a value").
namespace kivo_core::util {

namespace detail {

template <class T>
struct OneshotState {
    Mutex mu{"oneshot lock"};
    std::condition_variable_any cv;
    std::optional<T> value GUARDED_BY(mu);
    bool sender_alive GUARDED_BY(mu) = true;
    bool receiver_alive GUARDED_BY(mu) = true;
    Watchers watchers GUARDED_BY(mu);
};

}  // namespace detail

// The sending end (move-only); used up by `send`.
template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    OneshotSender(OneshotSender&& o) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Hands `value` to the receiver and uses this handle up. False (the value is discarded)
    // when the receiver is gone or the handle was already used.
    bool send(T value) {
        if (!state_) return false;
        auto state = std::move(state_);
        MutexLock lock(state->mu);
        state->sender_alive = false;
        if (!state->receiver_alive) return false;
        state->value.emplace(std::move(value));
        state->cv.notify_all();
        state->watchers.notify();
        return true;
    }

    // True when a send would be discarded: the receiver is gone or this handle was used.
    bool closed() const {
        if (!state_) return true;
        MutexLock lock(state_->mu);
        return !state_->receiver_alive;
    }

private:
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

    std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving end (move-only).
template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&& o) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
            finished_ = o.finished_;
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // The value, waiting for it. `closed` when the sender was dropped without a value (or
    // the value was already taken).
    WaitResult<T> recv(std::stop_token stop, Deadline deadline = {}) {
        if (!state_) return std::unexpected(WaitError::closed);
        auto& s = *state_;
        detail::StopWake wake(stop, s.mu, s.cv);
        MutexLock lock(s.mu);
        for (;;) {
            if (stop.stop_requested()) return std::unexpected(WaitError::stopped);
            if (s.value) break;
            if (!s.sender_alive) {
                finished_ = true;
                return std::unexpected(WaitError::closed);
            }
            if (auto e = detail::wait_step(lock, s.cv, stop, deadline)) return std::unexpected(*e);
        }
        T value = std::move(*s.value);
        s.value.reset();
        finished_ = true;
        return value;
    }

private:
    friend struct detail::SelectAccess;

    void release() {
        if (!state_) return;
        std::optional<T> dropped;  // destroyed after the lock is released
        {
            MutexLock lock(state_->mu);
            state_->receiver_alive = false;
            dropped.swap(state_->value);
        }
        state_.reset();
    }

    // Hooks for select.
    void attach(detail::WakeSignal* sig) { detail::attach_watcher(*state_, sig); }
    void detach(detail::WakeSignal* sig) { detail::detach_watcher(*state_, sig); }
    bool ready() {
        MutexLock lock(state_->mu);
        return state_->value.has_value() || !state_->sender_alive;
    }
    bool finished() const { return finished_ || !state_; }

    std::shared_ptr<detail::OneshotState<T>> state_;
    bool finished_ = false;
};

// A new one-shot channel.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace kivo_core::util
