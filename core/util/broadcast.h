#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/util/fatal.h"
#include "core/util/mutex.h"
#include "core/util/wait.h"

// One sender, many subscribers, each with its own bounded queue. The sender never waits: an
// item that does not fit a subscriber's queue is counted as missed for that subscriber, which
// then receives nothing new until it has drained its queue and been told how many it missed
// (`lagged`); after that it goes on with the items sent from then on. Items are shared between
// subscribers (one shared_ptr<const T> each), never copied per subscriber. A subscriber may
// take items on the sender's thread while it waits with nothing queued (`take_while_waiting`),
// which spares it a wake-up per item.
namespace kivo_core::util {

// Why a subscription gave no item.
struct SubscriptionError {
    enum Kind { closed, timed_out, stopped, lagged };
    Kind kind;
    uint64_t missed = 0;  // for `lagged`: how many items this subscriber did not get
};

namespace detail {

struct BroadcastSlot {
    Mutex mu{"subscription lock"};
    std::condition_variable_any cv;
    bool closed GUARDED_BY(mu) = false;
    uint64_t missed GUARDED_BY(mu) = 0;
    bool waiting GUARDED_BY(mu) = false;
};

template <class T>
struct TypedSlot : BroadcastSlot {
    std::deque<std::shared_ptr<const T>> items GUARDED_BY(mu);
    std::function<bool(const T&)> take GUARDED_BY(mu);
};

template <class T>
struct BroadcastState {
    explicit BroadcastState(size_t cap) : capacity(cap) {}

    Mutex mu{"broadcast lock"};  // taken before any subscription lock
    const size_t capacity;
    std::vector<std::shared_ptr<TypedSlot<T>>> slots GUARDED_BY(mu);
    size_t handles GUARDED_BY(mu) = 1;
    bool closed GUARDED_BY(mu) = false;
};

}  // namespace detail

// One subscriber's end (move-only); unsubscribes when destroyed.
template <class T>
class Subscription {
public:
    Subscription() = default;
    Subscription(std::shared_ptr<detail::BroadcastState<T>> b,
                 std::shared_ptr<detail::TypedSlot<T>> slot)
        : bcast_(std::move(b)), slot_(std::move(slot)) {}
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            release();
            bcast_ = std::move(o.bcast_);
            slot_ = std::move(o.slot_);
        }
        return *this;
    }
    ~Subscription() { release(); }

    // The next item, waiting for one. `lagged` (with the count) where items were missed;
    // `closed` once the broadcast is closed and the queue drained.
    std::expected<std::shared_ptr<const T>, SubscriptionError> recv(std::stop_token stop,
                                                                    Deadline deadline = {}) {
        using E = SubscriptionError;
        if (!slot_) return std::unexpected(E{E::closed});
        auto& s = *slot_;
        detail::StopWake wake(stop, s.mu, s.cv);
        MutexLock lock(s.mu);
        for (;;) {
            if (stop.stop_requested()) return std::unexpected(E{E::stopped});
            if (!s.items.empty()) break;
            if (s.missed > 0) return std::unexpected(E{E::lagged, std::exchange(s.missed, 0)});
            if (s.closed) return std::unexpected(E{E::closed});
            s.waiting = true;
            auto e = detail::wait_step(lock, s.cv, stop, deadline);
            s.waiting = false;
            if (e) return std::unexpected(E{*e == WaitError::stopped ? E::stopped : E::timed_out});
        }
        auto item = std::move(s.items.front());
        s.items.pop_front();
        return item;
    }

    // From now on, an item sent while this subscriber waits in `recv` with nothing queued is
    // first offered to `take`, on the sender's thread; when `take` returns true the item is
    // done with and the subscriber is not woken, otherwise it is queued as usual. `take` runs
    // under this subscription's lock, so it never overlaps what the subscriber does after
    // `recv` returns, and items keep their order. It must not wait: the sender never does.
    // An empty `take` ends the offers.
    void take_while_waiting(std::function<bool(const T&)> take) {
        if (!slot_) return;
        MutexLock lock(slot_->mu);
        slot_->take = std::move(take);
    }

private:
    void release() {
        if (!bcast_) return;
        {
            MutexLock lock(bcast_->mu);
            std::erase(bcast_->slots, slot_);
        }
        bcast_.reset();
        slot_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> bcast_;
    std::shared_ptr<detail::TypedSlot<T>> slot_;
};

// The sending side. Copies share one broadcast; it closes when `close` is called or the last
// copy is destroyed, which ends every subscription (after it drains what it holds).
template <class T>
class Broadcast {
public:
    // Each subscriber may hold up to `capacity` (> 0) items not yet received.
    explicit Broadcast(size_t capacity) {
        if (capacity == 0) fatal("broadcast capacity must be positive");
        state_ = std::make_shared<detail::BroadcastState<T>>(capacity);
    }
    Broadcast(const Broadcast& o) : state_(o.state_) {
        if (!state_) return;
        MutexLock lock(state_->mu);
        ++state_->handles;
    }
    // A moved-from handle is empty: it sends nothing and its subscriptions are closed.
    Broadcast(Broadcast&& o) noexcept : state_(std::move(o.state_)) {}
    Broadcast& operator=(Broadcast o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Broadcast() {
        if (!state_) return;
        bool last;
        {
            MutexLock lock(state_->mu);
            last = --state_->handles == 0;
        }
        if (last) close();
    }

    // A new subscriber that receives the items sent from now on. On a closed broadcast the
    // subscription is closed at once.
    Subscription<T> subscribe() {
        if (!state_) return {};
        auto slot = std::make_shared<detail::TypedSlot<T>>();
        MutexLock lock(state_->mu);
        if (state_->closed) return {};
        state_->slots.push_back(slot);
        return Subscription<T>(state_, std::move(slot));
    }

    // Offers `value` to every subscriber without waiting; returns how many queued or took it.
    size_t send(T value) {
        if (!state_) return 0;
        auto item = std::make_shared<const T>(std::move(value));
        size_t delivered = 0;
        MutexLock lock(state_->mu);
        if (state_->closed) return 0;
        for (auto& slot : state_->slots) {
            MutexLock slot_lock(slot->mu);
            if (slot->missed > 0 || slot->items.size() >= state_->capacity) {
                ++slot->missed;
                continue;
            }
            // Waiting with an empty queue, the subscriber has nothing older to handle first.
            if (slot->waiting && slot->items.empty() && slot->take && slot->take(*item)) {
                ++delivered;
                continue;
            }
            slot->items.push_back(item);
            if (slot->waiting) slot->cv.notify_all();
            ++delivered;
        }
        return delivered;
    }

    // Ends every subscription; later sends deliver nothing.
    void close() {
        if (!state_) return;
        MutexLock lock(state_->mu);
        state_->closed = true;
        for (auto& slot : state_->slots) {
            MutexLock slot_lock(slot->mu);
            slot->closed = true;
            slot->cv.notify_all();
        }
        state_->slots.clear();
    }

    // Subscribers currently attached.
    size_t subscribers() const {
        if (!state_) return 0;
        MutexLock lock(state_->mu);
        return state_->slots.size();
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace kivo_core::util
