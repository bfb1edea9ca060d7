#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "core/gate/gate_job.h"
#include "core/gate/gate_task.h"
#include "core/gate/registry.h"
#include "core/transport/transport.h"
#include "core/util/clock.h"
#include "core/util/mutex.h"
#include "core/util/select.h"
#include "core/util/thread_annotations.h"

// The two threads that do the gate's work on every permission request, however many arrive at
// once. One lane classifies, stores and publishes the requests in the order they arrive (so
// the bus carries their events in that order) and answers those decided at once; a request
// that waits for the operator is then watched, not waited on, by one watcher thread, which
// answers it once decided. An answer never waits: it goes to the session's own writer, which
// holds what its agent has not read yet, so an agent that stops reading holds up no thread and
// no other session's answers. Threads start with the first work that needs them.
namespace kivo_core::gate {

class GatePool {
  public:
    GatePool();
    // Aborts every request's work and joins the threads; no answer is sent afterwards.
    ~GatePool();
    GatePool(const GatePool&) = delete;
    GatePool& operator=(const GatePool&) = delete;

    // Queues `request` behind the ones already submitted and returns the handle of its work;
    // never waits. `clock` dates the stored request and must outlive the work.
    GateJob submit(GateControl request, std::shared_ptr<GateRegistry> registry,
                   std::shared_ptr<transport::Transport> transport, const util::Clock& clock);

    // Threads started so far.
    size_t threads() const EXCLUDES(mu_);

  private:
    struct Job;
    struct Parked;

    void lane(const std::stop_token& stop);
    void watcher(const std::stop_token& stop);
    void start_thread(void (GatePool::*body)(const std::stop_token&)) REQUIRES(mu_);

    mutable util::Mutex mu_{"gate pool lock"};
    std::condition_variable_any lane_cv_;
    bool stopping_ GUARDED_BY(mu_) = false;
    std::deque<std::shared_ptr<Job>> decide_ GUARDED_BY(mu_);
    std::vector<std::shared_ptr<Job>> parking_ GUARDED_BY(mu_);  // for the watcher to take up
    bool lane_started_ GUARDED_BY(mu_) = false;
    bool watcher_started_ GUARDED_BY(mu_) = false;
    util::WakeGroup parked_wake_;
    std::vector<std::jthread> threads_ GUARDED_BY(mu_);
};

}  // namespace kivo_core::gate
