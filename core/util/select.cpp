#include "core/util/select.h"

#include <random>

namespace kivo_core::util::detail {

namespace {

size_t random_start(size_t n) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// Keeps the signal attached to every input for the whole select, so that an item arriving
// between two rounds still bumps the generation the next wait compares against.
class Attached {
public:
    Attached(std::span<const SelectInput> inputs, WakeSignal* sig) : inputs_(inputs), sig_(sig) {
        for (const auto& in : inputs_) in.attach(in.obj, sig_);
    }
    ~Attached() {
        for (const auto& in : inputs_) in.detach(in.obj, sig_);
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

private:
    std::span<const SelectInput> inputs_;
    WakeSignal* sig_;
};

}  // namespace

WaitResult<size_t> select_inputs(std::span<const SelectInput> inputs, const std::stop_token& stop,
                                 const Deadline& deadline) {
    WakeSignal sig;
    Attached attached(inputs, &sig);
    const size_t n = inputs.size();
    for (;;) {
        // Read the generation before looking: whatever arrives after the look bumps it.
        const uint64_t seen = sig.generation();
        if (stop.stop_requested()) return std::unexpected(WaitError::stopped);
        const size_t start = random_start(n);
        bool any_open = false;
        Deadline wake = deadline;
        for (size_t k = 0; k < n; ++k) {
            const size_t i = (start + k) % n;
            const auto& in = inputs[i];
            if (in.finished(in.obj)) continue;
            any_open = true;
            if (in.ready(in.obj)) return i;
            if (auto at = in.wake_at(in.obj); at && (!wake || *at < *wake)) wake = at;
        }
        if (!any_open) return std::unexpected(WaitError::closed);
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            return std::unexpected(WaitError::timed_out);
        }
        if (auto e = sig.wait(seen, stop, wake); e == WaitError::stopped) {
            return std::unexpected(WaitError::stopped);
        }
        // Notified, or a time-driven input's moment came: look again.
    }
}

}  // namespace kivo_core::util::detail
