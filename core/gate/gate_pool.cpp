#include "core/gate/gate_pool.h"

#include <exception>
#include <functional>
#include <list>
#include <optional>
#include <utility>

#include "core/util/task.h"

namespace kivo_core::gate {
namespace {

constexpr std::string_view kTarget = "kivo_core::gate";

}  // namespace

// One request's work and what its steps hand each other. Only the thread that has taken the
// job up (begin) touches the fields below the state; the pool's queues pass it on.
struct GatePool::Job : detail::GateJobState {
    GateControl request;
    std::shared_ptr<GateRegistry> registry;
    std::shared_ptr<transport::Transport> transport;
    const util::Clock* clock = nullptr;
    std::optional<util::OneshotReceiver<GateDecision>> waiter;
};

// A request waiting for the operator, as the watcher holds it.
struct GatePool::Parked {
    std::shared_ptr<Job> job;
    util::OneshotReceiver<GateDecision> waiter;
    // Pokes the watcher when the request is aborted, so that it lets the waiter go at once.
    std::optional<std::stop_callback<std::function<void()>>> on_abort;
};

namespace {

// Runs `step` with the job's stop token, which a stop of the running thread (the pool going
// away) also signals. An exception ends the job without an answer, as it ended a gate task.
template <class Job, class Step>
void run_step(Job& job, const std::stop_token& thread_stop, Step step) {
    std::stop_callback relay(thread_stop, [&job] { job.stop.request_stop(); });
    try {
        step(job.stop.get_token());
    } catch (...) {
        util::detail::log_task_failure(kTarget, std::current_exception());
        job.finish();
    }
}

}  // namespace

GatePool::GatePool() = default;

GatePool::~GatePool() {
    std::vector<std::jthread> threads;
    {
        util::MutexLock lock(mu_);
        stopping_ = true;
        threads.swap(threads_);
        lane_cv_.notify_all();
    }
    parked_wake_.notify();
    for (auto& t : threads) t.request_stop();
    threads.clear();  // joins; a running step ends on its job's stop

    // What no thread will take up any more ends here.
    std::vector<std::shared_ptr<Job>> left;
    {
        util::MutexLock lock(mu_);
        left.insert(left.end(), decide_.begin(), decide_.end());
        left.insert(left.end(), parking_.begin(), parking_.end());
        decide_.clear();
        parking_.clear();
    }
    for (auto& job : left) job->abort();
}

GateJob GatePool::submit(GateControl request, std::shared_ptr<GateRegistry> registry,
                         std::shared_ptr<transport::Transport> transport,
                         const util::Clock& clock) {
    auto job = std::make_shared<Job>();
    job->request = std::move(request);
    job->registry = std::move(registry);
    job->transport = std::move(transport);
    job->clock = &clock;
    {
        util::MutexLock lock(mu_);
        if (stopping_) {
            job->abort();
        } else {
            decide_.push_back(job);
            if (!lane_started_) {
                lane_started_ = true;
                start_thread(&GatePool::lane);
            }
            lane_cv_.notify_one();
        }
    }
    return GateJob(std::move(job));
}

size_t GatePool::threads() const {
    util::MutexLock lock(mu_);
    return threads_.size();
}

void GatePool::start_thread(void (GatePool::*body)(const std::stop_token&)) {
    if (stopping_) return;
    threads_.emplace_back([this, body](std::stop_token stop) { (this->*body)(stop); });
}

void GatePool::lane(const std::stop_token& stop) {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            util::detail::StopWake wake(stop, mu_, lane_cv_);
            util::MutexLock lock(mu_);
            // Going away: what is still queued is ended by the destructor, unstored.
            while (decide_.empty() || stopping_) {
                if (stopping_ || util::detail::wait_step(lock, lane_cv_, stop, std::nullopt))
                    return;
            }
            job = std::move(decide_.front());
            decide_.pop_front();
        }
        if (!job->begin()) continue;  // aborted while queued
        run_step(*job, stop, [&](const std::stop_token& job_stop) {
            auto step = decide_gate(job_stop, job->request, *job->registry, *job->clock);
            if (auto* outcome = std::get_if<GateOutcome>(&step)) {
                if (!job_stop.stop_requested()) {
                    answer_gate(job_stop, job->request, *outcome, *job->transport);
                }
                job->finish();
                return;
            }
            job->waiter.emplace(std::move(std::get<util::OneshotReceiver<GateDecision>>(step)));
            if (!job->hand_off(detail::JobPhase::parked)) {
                job->waiter.reset();
                return;
            }
            {
                util::MutexLock lock(mu_);
                parking_.push_back(job);
                if (!watcher_started_) {
                    watcher_started_ = true;
                    start_thread(&GatePool::watcher);
                }
            }
            parked_wake_.notify();
        });
    }
}

void GatePool::watcher(const std::stop_token& stop) {
    std::list<Parked> parked;  // the abort callbacks need their entries to stay put
    for (;;) {
        // Read before looking: whatever is poked after the look changes it.
        const uint64_t seen = parked_wake_.generation();
        std::vector<std::shared_ptr<Job>> incoming;
        bool stopping = false;
        {
            util::MutexLock lock(mu_);
            incoming.swap(parking_);
            stopping = stopping_;
        }
        stopping = stopping || stop.stop_requested();
        for (auto& job : incoming) {
            auto& entry = parked.emplace_back();
            entry.job = job;
            entry.waiter = std::move(*job->waiter);
            job->waiter.reset();
            parked_wake_.attach(entry.waiter);
            entry.on_abort.emplace(job->stop.get_token(),
                                   std::function<void()>([this] { parked_wake_.notify(); }));
        }
        for (auto it = parked.begin(); it != parked.end();) {
            const std::shared_ptr<Job> job = it->job;
            const bool ready = util::WakeGroup::ready(it->waiter);
            if (!stopping && !ready && !job->ended()) {
                ++it;
                continue;
            }
            parked_wake_.detach(it->waiter);
            if (stopping) {
                job->abort();
            } else if (ready && job->begin()) {
                run_step(*job, stop, [&](const std::stop_token& job_stop) {
                    const GateOutcome outcome = waited_outcome(it->waiter.recv({}, util::no_wait));
                    if (!job_stop.stop_requested()) {
                        answer_gate(job_stop, job->request, outcome, *job->transport);
                    }
                });
                job->finish();
            }
            it = parked.erase(it);
        }
        if (stopping) return;
        (void)parked_wake_.wait(seen, stop);
    }
}

}  // namespace kivo_core::gate
