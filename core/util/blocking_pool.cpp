#include "core/util/blocking_pool.h"

#include <exception>

#include "core/util/fatal.h"
#include "core/util/task.h"

namespace kivo_core::util {

BlockingPool::BlockingPool(std::string_view name, size_t threads, size_t queue)
    : name_(name), capacity_(queue) {
    if (threads == 0 || queue == 0) fatal("blocking pool needs threads and queue room");
    workers_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
}

BlockingPool::~BlockingPool() {
    std::deque<Job> dropped;  // their result senders close: waiting callers see `closed`
    {
        MutexLock lock(mu_);
        stopping_ = true;
        dropped.swap(queue_);
        room_cv_.notify_all();
    }
    for (auto& w : workers_) w.request_stop();
    workers_.clear();  // joins
}

BlockingPool& shared_blocking_pool() {
    static BlockingPool pool("kivo_core::util::blocking_pool", 4, 64);
    return pool;
}

WaitResult<void> BlockingPool::submit(Job job, const std::stop_token& stop,
                                      const Deadline& deadline) {
    detail::StopWake wake(stop, mu_, room_cv_);
    MutexLock lock(mu_);
    for (;;) {
        if (stop.stop_requested()) {
            // The wake-up meant for a free place may have landed here: hand it on.
            if (queue_.size() < capacity_) room_cv_.notify_one();
            return std::unexpected(WaitError::stopped);
        }
        if (stopping_) return std::unexpected(WaitError::closed);
        if (queue_.size() < capacity_) break;
        // A timed-out wait checked for room just before it slept, so it holds no wake-up.
        if (detail::wait_step(lock, room_cv_, stop, deadline) == WaitError::timed_out) {
            return std::unexpected(WaitError::timed_out);
        }
    }
    queue_.push_back(std::move(job));
    work_cv_.notify_one();
    return {};
}

void BlockingPool::work(const std::stop_token& stop) {
    for (;;) {
        Job job;
        {
            detail::StopWake wake(stop, mu_, work_cv_);
            MutexLock lock(mu_);
            while (queue_.empty()) {
                if (detail::wait_step(lock, work_cv_, stop, std::nullopt)) return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
            room_cv_.notify_one();  // one free place, one waiting caller
        }
        try {
            job(stop);
        } catch (...) {
            detail::log_task_failure(name_, std::current_exception());
        }
    }
}

}  // namespace kivo_core::util
