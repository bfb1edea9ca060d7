#include "core/gate/gate_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kivo_core::gate {
namespace {

using detail::GateJobState;
using detail::JobPhase;

std::shared_ptr<GateJobState> fresh() {
    return std::make_shared<GateJobState>();
}

TEST(GateJob, WorkNoThreadRunsEndsAtTheAbortItself) {
    // Queued, and parked for the operator: the abort ends it, and the thread that takes it up
    // later leaves it alone.
    for (const bool parked : {false, true}) {
        auto state = fresh();
        if (parked) {
            ASSERT_TRUE(state->begin());
            ASSERT_TRUE(state->hand_off(JobPhase::parked));
        }
        GateJob job(state);
        EXPECT_FALSE(job.finished());
        job.abort();
        EXPECT_TRUE(job.finished());
        EXPECT_TRUE(state->stop.stop_requested());
        EXPECT_FALSE(state->begin());
    }
}

TEST(GateJob, DestroyingWaitsForTheRunningStepAndItsHandOffFails) {
    auto state = fresh();
    ASSERT_TRUE(state->begin());
    std::atomic<bool> stepped_on = false;
    std::atomic<bool> handed_on = true;
    std::thread worker([&] {
        // A step that runs until its stop, as a publish or a send does.
        while (!state->stop.stop_requested()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stepped_on = true;
        handed_on = state->hand_off(JobPhase::queued);
    });
    { GateJob job(state); }  // aborts and waits for the step
    EXPECT_TRUE(stepped_on);
    // The step has ended inside its hand-off; what the hand-off answered is the worker's to
    // store once it returns.
    worker.join();
    EXPECT_FALSE(handed_on);
    EXPECT_FALSE(state->begin());
}

TEST(GateJob, AbortAfterAHandOffEndsTheWorkWhereItWaits) {
    auto state = fresh();
    ASSERT_TRUE(state->begin());
    ASSERT_TRUE(state->hand_off(JobPhase::queued));  // handed on for a thread to take up again
    GateJob job(state);
    EXPECT_FALSE(job.wait({}, util::no_wait));
    job.abort();
    EXPECT_TRUE(job.wait({}, util::no_wait));
}

TEST(ReapFinished, DropsEndedWorkAndTheKeysLeftWithoutAny) {
    GateTasks tasks;
    auto ended = [] {
        auto s = fresh();
        s->finish();
        return GateJob(s);
    };
    auto running = fresh();
    ASSERT_TRUE(running->begin());
    tasks["a"].push_back(ended());
    tasks["a"].push_back(GateJob(running));
    tasks["a"].push_back(GateJob());
    tasks["b"].push_back(ended());
    reap_finished(tasks);
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_EQ(tasks["a"].size(), 1u);
    EXPECT_FALSE(tasks["a"][0].finished());

    running->finish();
    reap_finished(tasks);
    EXPECT_TRUE(tasks.empty());
}

}  // namespace
}  // namespace kivo_core::gate
