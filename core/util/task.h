#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/util/mutex.h"
#include "core/util/wait.h"

// A task is a thread of its own (std::jthread) running a body that takes the task's stop
// token. Aborting requests the stop: every wait the body makes with that token returns
// `stopped` at once and no send with it goes through, so an aborted task sends nothing more.
// No exception leaves a task: one escaping the body is logged under the task's name and the
// task ends without a result.
namespace kivo_core::util {

namespace detail {

// Logs an exception that escaped a task body (kept out of line: it needs the logger).
void log_task_failure(std::string_view name, std::exception_ptr e);

template <class R>
struct TaskState {
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    Mutex mu{"task lock"};
    std::condition_variable_any cv;
    bool done GUARDED_BY(mu) = false;
    std::optional<Stored> result GUARDED_BY(mu);
};

}  // namespace detail

template <class R>
class Task {
public:
    Task() = default;
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    // Destroying a task aborts it and waits for its thread to end.
    ~Task() = default;

    // Requests the stop; does not wait.
    void abort() { thread_.request_stop(); }

    // True once the body has returned (or failed).
    bool finished() const {
        if (!state_) return true;
        MutexLock lock(state_->mu);
        return state_->done;
    }

    // Waits for the body to end and returns its result; `closed` when it failed or the
    // result was already taken. `stop` and `deadline` bound the caller's wait, not the task.
    WaitResult<R> join(std::stop_token stop, Deadline deadline = {}) {
        if (!state_) return std::unexpected(WaitError::closed);
        auto& s = *state_;
        std::optional<typename detail::TaskState<R>::Stored> result;
        {
            detail::StopWake wake(stop, s.mu, s.cv);
            MutexLock lock(s.mu);
            for (;;) {
                if (stop.stop_requested()) return std::unexpected(WaitError::stopped);
                if (s.done) break;
                if (auto e = detail::wait_step(lock, s.cv, stop, deadline)) {
                    return std::unexpected(*e);
                }
            }
            result.swap(s.result);
        }
        if (thread_.joinable()) thread_.join();
        if (!result) return std::unexpected(WaitError::closed);
        if constexpr (std::is_void_v<R>) {
            return {};
        } else {
            return std::move(*result);
        }
    }

    // For spawn().
    Task(std::shared_ptr<detail::TaskState<R>> state, std::jthread thread)
        : state_(std::move(state)), thread_(std::move(thread)) {}

private:
    std::shared_ptr<detail::TaskState<R>> state_;
    std::jthread thread_;  // last: destroyed (stopped and joined) first
};

// Starts `body(std::stop_token)` on a new thread. `name` is the log target of a failure
// (for example "kivo_core::orchestrator").
template <class F>
auto spawn(std::string_view name, F body) -> Task<std::invoke_result_t<F&, std::stop_token>> {
    using R = std::invoke_result_t<F&, std::stop_token>;
    auto state = std::make_shared<detail::TaskState<R>>();
    std::jthread thread([state, name = std::string(name), body = std::move(body)](
                            std::stop_token stop) mutable {
        std::optional<typename detail::TaskState<R>::Stored> result;
        try {
            if constexpr (std::is_void_v<R>) {
                body(stop);
                result.emplace();
            } else {
                result.emplace(body(stop));
            }
        } catch (...) {
            detail::log_task_failure(name, std::current_exception());
        }
        MutexLock lock(state->mu);
        state->result = std::move(result);
        state->done = true;
        state->cv.notify_all();
    });
    return Task<R>(std::move(state), std::move(thread));
}

}  // namespace kivo_core::util
