#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/util/mutex.h"
#include "core/util/thread_annotations.h"
#include "core/util/wait.h"

// The handle of one permission request's work on the gate pool. Like a task handle, aborting
// it means nothing more is sent for the request, and destroying it aborts the work and waits
// until no thread runs it any more. Work that is queued or waits for the operator holds no
// thread, so it ends at the abort itself; only a step that a pool thread is running is waited
// for, and every wait of such a step ends on the abort.
namespace kivo_core::gate {

namespace detail {

// Where one request's work stands; only `running` has a thread on it.
enum class JobPhase { queued, running, parked, done };

struct GateJobState {
    util::Mutex mu{"gate job lock"};
    std::condition_variable_any cv;
    std::stop_source stop;
    JobPhase phase GUARDED_BY(mu) = JobPhase::queued;

    // A thread takes the job up (from queued or parked); false when it has ended already.
    bool begin() EXCLUDES(mu);
    // The thread hands the job on to `next` (queued or parked); false, and the job ends, when
    // it was aborted on the way.
    bool hand_off(JobPhase next) EXCLUDES(mu);
    // The job has nothing left to do.
    void finish() EXCLUDES(mu);
    // Requests the stop; a job that no thread runs ends at once.
    void abort() EXCLUDES(mu);
    bool ended() EXCLUDES(mu);
    // Waits for the end; false when `stop` or `deadline` came first.
    bool wait(const std::stop_token& stop, const util::Deadline& deadline) EXCLUDES(mu);
};

}  // namespace detail

class GateJob {
  public:
    // A handle of no work: finished.
    GateJob() = default;
    explicit GateJob(std::shared_ptr<detail::GateJobState> state) : state_(std::move(state)) {}
    GateJob(GateJob&&) noexcept = default;
    GateJob& operator=(GateJob&& other) noexcept;
    // Aborts the work and waits until no thread runs it.
    ~GateJob();

    // Requests the stop; does not wait.
    void abort();
    // True once the request was answered, its answer dropped, or the work aborted and left.
    bool finished() const;
    // Waits for the end of the work; false when `stop` or `deadline` came first.
    bool wait(std::stop_token stop, util::Deadline deadline = {}) const;

  private:
    std::shared_ptr<detail::GateJobState> state_;
};

// The orchestrator's running gate work, by session key.
using GateTasks = std::map<std::string, std::vector<GateJob>, std::less<>>;
// Drops every handle of `tasks` whose work has ended, and the keys left without one.
void reap_finished(GateTasks& tasks);

}  // namespace kivo_core::gate
