#pragma once

// Tasks the daemon starts and must be able to end before it exits: each is kept until it has
// ended, and the teardown waits for the rest within its bound. Once closed, nothing new starts.

#include <functional>
#include <list>
#include <stop_token>
#include <string_view>

#include "core/util/mutex.h"
#include "core/util/task.h"
#include "core/util/thread_annotations.h"
#include "core/util/wait.h"

namespace kivo_daemon {

class TaskRoster {
  public:
    explicit TaskRoster(std::string_view lock_name) : mu_(lock_name) {}
    TaskRoster(const TaskRoster&) = delete;
    TaskRoster& operator=(const TaskRoster&) = delete;
    // Lets the tasks still kept run on: a task may itself hold the last reference to the
    // roster's owner, and its thread cannot wait for itself.
    ~TaskRoster();

    // Starts `body` on a task of its own (`target` names its failures) and keeps it; false,
    // with nothing started, once the roster is closed.
    bool start(std::string_view target, std::function<void(std::stop_token)> body) EXCLUDES(mu_);

    // Waits until `deadline` for the kept tasks to end by themselves, then stops the rest and
    // waits for their stop to take effect. True when every one ended in time.
    bool wait_all(kivo_core::util::Deadline deadline) EXCLUDES(mu_);

    // Refuses new tasks from now on, stops the kept ones and waits for them until `deadline`;
    // one that has not ended by then is let go. True when every one ended in time.
    bool stop_all(kivo_core::util::Deadline deadline) EXCLUDES(mu_);

  private:
    kivo_core::util::Mutex mu_;
    std::list<kivo_core::util::Task<void>> tasks_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo_daemon
