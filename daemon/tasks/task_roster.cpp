/*
 * Keeps the daemon's background tasks in a list and ends them at teardown. `start` adds a task and
 * clears out finished ones; `wait_all` and `stop_all` swap the list out under the lock and join
 * outside it, so a slow task never blocks other callers.
 */
#include "daemon/tasks/task_roster.h"

#include <utility>

namespace kivo_daemon {

namespace util = kivo_core::util;

TaskRoster::~TaskRoster() {
    util::MutexLock lock(mu_);
    for (auto& task : tasks_) task.detach();
}

bool TaskRoster::start(std::string_view target, std::function<void(std::stop_token)> body) {
    std::list<util::Task<void>> done;
    {
        util::MutexLock lock(mu_);
        if (closed_) return false;
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            // Taken before the splice, which moves the node into `done`, where stepping on from
            // `it` would leave `tasks_`.
            auto next = std::next(it);
            if (it->finished()) done.splice(done.end(), tasks_, it);
            it = next;
        }
        tasks_.push_back(util::spawn(target, std::move(body)));
    }
    // `done` joins its finished threads here, outside the lock.
    return true;
}

bool TaskRoster::wait_all(util::Deadline deadline) {
    bool all_ended = true;
    // Repeats until the list is found empty, since the roster stays open and tasks may be added
    // during a join.
    for (;;) {
        std::list<util::Task<void>> batch;
        {
            util::MutexLock lock(mu_);
            batch.swap(tasks_);
        }
        if (batch.empty()) return all_ended;
        for (auto& task : batch) {
            auto ended = task.join(std::stop_token{}, deadline);
            if (!ended && ended.error() == util::WaitError::timed_out) {
                all_ended = false;
                task.abort();  // the batch's end joins it
            }
        }
    }
}

bool TaskRoster::stop_all(util::Deadline deadline) {
    std::list<util::Task<void>> batch;
    {
        util::MutexLock lock(mu_);
        closed_ = true;
        batch.swap(tasks_);
    }
    // Stops all before joining any, so they wind down side by side within the one deadline.
    for (auto& task : batch) task.abort();
    bool all_ended = true;
    for (auto& task : batch) {
        auto ended = task.join(std::stop_token{}, deadline);
        if (!ended && ended.error() == util::WaitError::timed_out) {
            all_ended = false;
            task.detach();
        }
    }
    return all_ended;
}

}  // namespace kivo_daemon
