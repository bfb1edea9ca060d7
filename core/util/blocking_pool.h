#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/util/mutex.h"
#include "core/util/oneshot.h"
#include "core/util/wait.h"

// A small fixed set of threads for blocking outside calls (name resolution, git, probes) that
// must not hold up the caller beyond its deadline. The caller waits for the result with its
// own stop token and deadline; when it gives up, the call's own stop token is signalled (a
// call that can stop early should watch it) and its result, if it comes, is discarded.
namespace kivo_core::util {

class BlockingPool {
public:
    // `threads` workers (> 0); at most `queue` (> 0) calls wait for a free worker. `name` is the
    // log target of a call that throws.
    BlockingPool(std::string_view name, size_t threads, size_t queue);
    // Signals every running call to stop and waits for them; calls still queued end `closed`.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `fn(std::stop_token)` on a worker, waiting for room in the queue and then for the
    // result. `closed`: the call threw or the pool shut down before it ran.
    template <class F>
    auto run(F fn, std::stop_token stop, Deadline deadline = {})
        -> WaitResult<std::invoke_result_t<F&, std::stop_token>>;

private:
    using Job = std::move_only_function<void(std::stop_token)>;

    WaitResult<void> submit(Job job, const std::stop_token& stop, const Deadline& deadline);
    void work(const std::stop_token& stop);

    std::string name_;
    Mutex mu_{"blocking pool lock"};
    std::condition_variable_any work_cv_;
    std::condition_variable_any room_cv_;
    const size_t capacity_;
    std::deque<Job> queue_ GUARDED_BY(mu_);
    bool stopping_ GUARDED_BY(mu_) = false;
    std::vector<std::jthread> workers_;
};

// The process-wide pool for short blocking calls with a deadline (name resolution, probes):
// 4 workers, at most 64 calls waiting.
BlockingPool& shared_blocking_pool();

template <class F>
auto BlockingPool::run(F fn, std::stop_token stop, Deadline deadline)
    -> WaitResult<std::invoke_result_t<F&, std::stop_token>> {
    using R = std::invoke_result_t<F&, std::stop_token>;
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto [tx, rx] = oneshot<Stored>();
    // Signalled when the caller gives up or the pool shuts down.
    auto cancel = std::make_shared<std::stop_source>();
    Job job = [fn = std::move(fn), tx = std::move(tx), cancel](std::stop_token worker) mutable {
        if (cancel->stop_requested()) return;  // the caller left before the call started
        std::stop_callback relay(worker, [&cancel] { cancel->request_stop(); });
        if constexpr (std::is_void_v<R>) {
            fn(cancel->get_token());
            tx.send(std::monostate{});
        } else {
            tx.send(fn(cancel->get_token()));
        }
    };
    if (auto r = submit(std::move(job), stop, deadline); !r) return std::unexpected(r.error());
    auto r = rx.recv(stop, deadline);
    if (!r) {
        if (r.error() != WaitError::closed) cancel->request_stop();
        return std::unexpected(r.error());
    }
    if constexpr (std::is_void_v<R>) {
        return {};
    } else {
        return std::move(*r);
    }
}

}  // namespace kivo_core::util
