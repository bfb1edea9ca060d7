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
// task ends without a result ("panicked", with the exception's text).
namespace kivo_core::util {

// The text of the exception `e` carries; none for one that is no std::exception.
std::optional<std::string> exception_text(std::exception_ptr e);

namespace detail {

// Logs an exception that escaped a task body and returns its text, none when it carried
// none (kept out of line: it needs the logger).
std::optional<std::string> log_task_failure(std::string_view name, std::exception_ptr e);

template <class R>
struct TaskState {
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    Mutex mu{"task lock"};
    std::condition_variable_any cv;
    bool done GUARDED_BY(mu) = false;
    bool panicked GUARDED_BY(mu) = false;
    bool cancelled GUARDED_BY(mu) = false;
    bool taken GUARDED_BY(mu) = false;  // a join or outcome has handed the end over
    std::optional<std::string> panic_message GUARDED_BY(mu);
    std::optional<Stored> result GUARDED_BY(mu);
};

}  // namespace detail

// How a task's body ended: it returned; an exception escaped it; or it returned after an
// abort was requested (its result is then not the one it would have had, so it is dropped).
enum class TaskEnd { finished, panicked, cancelled };

template <class R>
struct TaskOutcome {
    using Stored = typename detail::TaskState<R>::Stored;
    TaskEnd end = TaskEnd::finished;
    std::optional<Stored> value{};              // the body's result when finished
    std::optional<std::string> panic_message{};  // when panicked and the exception had a text
};

template <class R>
class Task {
public:
    Task() = default;
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    // Destroying a task aborts it and waits for its thread to end, unless it was detached.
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
        auto outcome = wait_outcome(stop, deadline);
        if (!outcome) return std::unexpected(outcome.error());
        if (!outcome->value) return std::unexpected(WaitError::closed);
        if constexpr (std::is_void_v<R>) {
            return {};
        } else {
            return std::move(*outcome->value);
        }
    }

    // Waits for the body to end and tells how it ended, handing over its result when it
    // finished; `closed` when the result was already taken. Bounds as for `join`.
    WaitResult<TaskOutcome<R>> outcome(std::stop_token stop, Deadline deadline = {}) {
        auto outcome = wait_outcome(stop, deadline);
        if (outcome && outcome->end == TaskEnd::cancelled) outcome->value.reset();
        return outcome;
    }

    // Lets the body run on without this handle: destroying the task no longer aborts or
    // waits for it. `finished`, `join` and `outcome` still work.
    void detach() {
        if (thread_.joinable()) thread_.detach();
    }

    // For spawn().
    Task(std::shared_ptr<detail::TaskState<R>> state, std::jthread thread)
        : state_(std::move(state)), thread_(std::move(thread)) {}

private:
    // Waits for the end and takes it over; `closed` when it was already taken.
    WaitResult<TaskOutcome<R>> wait_outcome(const std::stop_token& stop, const Deadline& deadline) {
        if (!state_) return std::unexpected(WaitError::closed);
        auto& s = *state_;
        TaskOutcome<R> outcome;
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
            if (s.taken) return std::unexpected(WaitError::closed);
            s.taken = true;
            outcome.end = s.panicked    ? TaskEnd::panicked
                          : s.cancelled ? TaskEnd::cancelled
                                        : TaskEnd::finished;
            outcome.panic_message = s.panic_message;
            outcome.value.swap(s.result);
        }
        if (thread_.joinable()) thread_.join();
        return outcome;
    }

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
        bool panicked = false;
        std::optional<std::string> panic_message;
        try {
            if constexpr (std::is_void_v<R>) {
                body(stop);
                result.emplace();
            } else {
                result.emplace(body(stop));
            }
        } catch (...) {
            panicked = true;
            panic_message = detail::log_task_failure(name, std::current_exception());
        }
        const bool cancelled = stop.stop_requested();
        MutexLock lock(state->mu);
        state->result = std::move(result);
        state->panicked = panicked;
        state->panic_message = std::move(panic_message);
        state->cancelled = cancelled;
        state->done = true;
        state->cv.notify_all();
    });
    return Task<R>(std::move(state), std::move(thread));
}

}  // namespace kivo_core::util
