#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/orchestrator/op.h"
#include "core/orchestrator/snapshot.h"
#include "core/scheduler/runner_context.h"
#include "core/util/channel.h"
#include "core/util/clock.h"

namespace kivo_test {

// A stand-in for the orchestrator task, for code that talks to it only through its operations
// channel and its snapshot watch (the goal runner and its stages). The test reads what was
// sent and publishes the sessions the code should see; nothing happens by itself. One test
// thread drives it; the code under test may run on another.
class ScriptedOrchestrator {
  public:
    // `capacity` bounds the operations channel, as the real one is bounded.
    explicit ScriptedOrchestrator(std::size_t capacity = 64);

    // A sender of operations for the code under test.
    kivo_core::util::Sender<kivo_core::orchestrator::OrchestratorOp> ops_sender() const;
    // A reader of the published snapshots (it has seen the current one).
    kivo_core::orchestrator::SnapshotReceiver snapshots() const;

    // Sets session `key` (added, or replaced in place) and publishes.
    void set_session(const std::string& key, uint64_t gen,
                     kivo_core::orchestrator::SessionState state, int64_t stream_seq = 0,
                     std::string gate_escalation = "");
    // Replaces or adds a whole session record and publishes.
    void put_session(kivo_core::orchestrator::SessionSnapshot session);
    // Drops session `key` and publishes.
    void remove_session(const std::string& key);
    // Publishes the same sessions again: every waiting reader wakes to a change.
    void republish();
    // Moves `clock` on and publishes, so that a reader waiting for a change looks at the new
    // time (a wait on a manual clock has no deadline of its own).
    void advance(const kivo_core::util::ManualClock& clock, std::chrono::nanoseconds d);
    // The snapshot as published last.
    const kivo_core::orchestrator::OrchestratorSnapshot& current() const { return current_; }

    // The next operation sent, waiting up to 20 s; none when none came.
    std::optional<kivo_core::orchestrator::OrchestratorOp> next_op();
    // The next `n` operations as op_text lines (fewer when the sends stop coming).
    std::vector<std::string> next_ops(std::size_t n);
    // Every operation queued now, as op_text lines, without waiting.
    std::vector<std::string> queued_ops();
    // Every operation queued now, without waiting.
    std::vector<kivo_core::orchestrator::OrchestratorOp> take_queued();
    // Waits up to 20 s until `n` operations are queued and not yet read.
    bool wait_queued(std::size_t n) const;

    // The orchestrator is gone: queued operations are dropped and every later send fails.
    void close_ops();
    // The snapshot watch's sender is gone: waiting readers end with "closed".
    void close_snapshots();

  private:
    void publish();

    kivo_core::util::Sender<kivo_core::orchestrator::OrchestratorOp> ops_tx_;
    std::optional<kivo_core::util::Receiver<kivo_core::orchestrator::OrchestratorOp>> ops_rx_;
    std::optional<kivo_core::orchestrator::SnapshotSender> snapshot_tx_;
    kivo_core::orchestrator::SnapshotReceiver snapshot_rx_;
    kivo_core::orchestrator::OrchestratorSnapshot current_;
};

// One line per operation, for comparing what was sent: "SetMode K all", "MarkAuto K Some(P)",
// "Spawn K repo=R issue=I", "Release K Some(2)", "Kill K None" (with " ending servers" for a
// kill that does not leave them), "RecordEvent K {json}"; other operations by their kind alone.
std::string op_text(const kivo_core::orchestrator::OrchestratorOp& op);

// Points a goal run's context at `orch` under `run_id` (also its key prefix), with `clock` as
// its clock and `stop` as its stop; the gate wait and the store are the caller's.
void wire_scripted_run(kivo_core::scheduler::RunnerContext& context, ScriptedOrchestrator& orch,
                       const kivo_core::util::ManualClock& clock, std::stop_token stop,
                       const std::string& run_id = "P");

// A session's stored result event with `result` as its answer, as the run store keeps it.
std::string result_event(const nlohmann::json& result);

// A wave event as the stage tests compare them: "stage | text", "-" for a note without a
// stage; none for any other operation.
std::optional<std::string> wave_event_line(const kivo_core::orchestrator::OrchestratorOp& op);

// Runs `body` on a thread of its own and, until it has returned, hands every operation it sends
// to `handle` (the test playing the orchestrator and its agents); `between` runs after each
// round that found the body still running. The body's result.
template <class Body, class Handle>
auto play_orchestrator(ScriptedOrchestrator& orch, Body body, Handle handle,
                       const std::function<void()>& between = {}) {
    auto running = std::async(std::launch::async, std::move(body));
    for (;;) {
        const bool ready =
            running.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready;
        for (kivo_core::orchestrator::OrchestratorOp& op : orch.take_queued()) handle(op);
        if (ready) break;
        if (between) between();
    }
    return running.get();
}

}  // namespace kivo_test
