/*
 * Moves a job through its phases under one mutex, so an abort and the thread on a step agree on
 * who ends it. A thread calls begin, then hand_off or finish; handles abort and wait on the same
 * shared state.
 */
#include "core/gate/gate_job.h"

#include <utility>

namespace kivo_core::gate {
namespace detail {

bool GateJobState::begin() {
    util::MutexLock lock(mu);
    if (phase == JobPhase::done) return false;
    phase = JobPhase::running;
    return true;
}

bool GateJobState::hand_off(JobPhase next) {
    util::MutexLock lock(mu);
    // Checked under the lock that sets the phase: a later abort finds the job queued or parked and
    // ends it itself.
    if (stop.stop_requested()) {
        phase = JobPhase::done;
        cv.notify_all();
        return false;
    }
    phase = next;
    return true;
}

void GateJobState::finish() {
    util::MutexLock lock(mu);
    phase = JobPhase::done;
    cv.notify_all();
}

void GateJobState::abort() {
    // The stop comes first: whoever takes the job up later sees it before doing anything.
    stop.request_stop();
    util::MutexLock lock(mu);
    // A running job is left to its thread, which ends it in hand_off or finish.
    if (phase == JobPhase::queued || phase == JobPhase::parked) {
        phase = JobPhase::done;
        cv.notify_all();
    }
}

bool GateJobState::ended() {
    util::MutexLock lock(mu);
    return phase == JobPhase::done;
}

bool GateJobState::wait(const std::stop_token& stop_token, const util::Deadline& deadline) {
    util::detail::StopWake wake(stop_token, mu, cv);
    util::MutexLock lock(mu);
    // Tested first, so an ended job gives true even past the deadline.
    while (phase != JobPhase::done) {
        if (util::detail::wait_step(lock, cv, stop_token, deadline)) return false;
    }
    return true;
}

}  // namespace detail

GateJob& GateJob::operator=(GateJob&& other) noexcept {
    if (this != &other) {
        // Leaves state_ null; `old` blocks at the brace, after the new state is in.
        GateJob old(std::move(*this));  // aborted and waited for as it goes
        state_ = std::move(other.state_);
    }
    return *this;
}

GateJob::~GateJob() {
    if (!state_) return;
    state_->abort();
    (void)state_->wait({}, std::nullopt);
}

void GateJob::abort() {
    if (state_) state_->abort();
}

bool GateJob::finished() const {
    return !state_ || state_->ended();
}

bool GateJob::wait(std::stop_token stop, util::Deadline deadline) const {
    return !state_ || state_->wait(stop, deadline);
}

void reap_finished(GateTasks& tasks) {
    for (auto it = tasks.begin(); it != tasks.end();) {
        // Erasing shifts later handles by move assignment, which never blocks here: the handles
        // overwritten are finished or empty.
        std::erase_if(it->second, [](const GateJob& job) { return job.finished(); });
        it = it->second.empty() ? tasks.erase(it) : std::next(it);
    }
}

}  // namespace kivo_core::gate
