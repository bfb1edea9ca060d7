#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>

#include "core/util/wait.h"

// Waiting on several inputs at once: channel Receivers, OneshotReceivers, WatchReceivers and
// Intervals. All inputs of one select share one wake-up signal (no queue is merged into
// another, so each keeps its own capacity), and every round looks at them starting from a
// random index, so that no busy input starves the others. select only reports readiness: the
// caller then takes the item from that input, so nothing is ever lost.
namespace kivo_core::util {

// Waits until one input is ready and returns its index (position in `inputs`). Ready means
// the input's own call returns at once: Receiver::recv and OneshotReceiver::recv (an item, or
// `closed` not yet reported), WatchReceiver::changed (an unseen value or the sender gone),
// Interval::poll (a tick due). An input that has reported `closed` is skipped from then on;
// when every input has, the result is `closed`. Otherwise `stopped` or `timed_out`.
template <class... In>
WaitResult<size_t> select(std::stop_token stop, Deadline deadline, In&... inputs);

namespace detail {

// select's view of one input, without its type.
struct SelectInput {
    void* obj;
    void (*attach)(void*, WakeSignal*);
    void (*detach)(void*, WakeSignal*);
    bool (*ready)(void*);
    bool (*finished)(void*);
    Deadline (*wake_at)(void*);  // when a time-driven input becomes ready by itself
};

struct SelectAccess {
    template <class In>
    static SelectInput input(In& in) {
        SelectInput s{};
        s.obj = &in;
        s.attach = [](void* p, WakeSignal* sig) { static_cast<In*>(p)->attach(sig); };
        s.detach = [](void* p, WakeSignal* sig) { static_cast<In*>(p)->detach(sig); };
        s.ready = [](void* p) { return static_cast<In*>(p)->ready(); };
        s.finished = [](void* p) { return static_cast<In*>(p)->finished(); };
        s.wake_at = [](void* p) -> Deadline {
            if constexpr (requires(In& i) { i.wake_at(); }) {
                return static_cast<In*>(p)->wake_at();
            } else {
                return std::nullopt;
            }
        };
        return s;
    }
};

WaitResult<size_t> select_inputs(std::span<const SelectInput> inputs, const std::stop_token& stop,
                                 const Deadline& deadline);

}  // namespace detail

template <class... In>
WaitResult<size_t> select(std::stop_token stop, Deadline deadline, In&... inputs) {
    static_assert(sizeof...(In) > 0, "select needs at least one input");
    const std::array<detail::SelectInput, sizeof...(In)> list{
        detail::SelectAccess::input(inputs)...};
    return detail::select_inputs(list, stop, deadline);
}

// One wake-up signal for a thread that watches a set of inputs which changes while it waits
// (select takes a fixed list). An attached input pokes it whenever it becomes ready, as select
// would see it; detach every input before the group or the input goes.
class WakeGroup {
public:
    // Current generation; any later poke changes it.
    uint64_t generation() { return signal_.generation(); }
    // Pokes the group by hand (an input was added or given up).
    void notify() { signal_.notify(); }
    // Sleeps until the generation differs from `seen`, the stop, or the deadline; none when
    // poked.
    std::optional<WaitError> wait(uint64_t seen, const std::stop_token& stop,
                                  const Deadline& deadline = {}) {
        return signal_.wait(seen, stop, deadline);
    }

    template <class In>
    void attach(In& in) {
        auto s = detail::SelectAccess::input(in);
        s.attach(s.obj, &signal_);
    }
    template <class In>
    void detach(In& in) {
        auto s = detail::SelectAccess::input(in);
        s.detach(s.obj, &signal_);
    }
    // Whether `in`'s own call would return at once.
    template <class In>
    static bool ready(In& in) {
        auto s = detail::SelectAccess::input(in);
        return s.ready(s.obj);
    }

private:
    detail::WakeSignal signal_;
};

}  // namespace kivo_core::util
