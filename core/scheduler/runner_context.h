#pragma once

// The context of one goal run: the goal's settings as read at launch, the run's channels to
// the orchestrator, its journal store and the few records that the runner and its stages
// share while the run goes on. The goal launcher builds it; the runner task alone uses it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/orchestrator/op.h"
#include "core/orchestrator/snapshot.h"
#include "core/scheduler/scheduler_error.h"
#include "core/scheduler/status_publish.h"
#include "core/scheduler/worktree.h"
#include "core/store/gate_records.h"
#include "core/store/run_store.h"
#include "core/util/channel.h"
#include "core/util/clock.h"
#include "core/util/wait.h"
#include "core/util/watch.h"

namespace kivo_core::scheduler {

// Providers that the run's stages call; the runner only carries them.
class Reviewer;

// How long a session may sit idle before it is stopped as stalled.
struct IdleTimeout {
    enum class Kind : std::uint8_t {
        Unset,  // no setting: the gate wait applies
        Off,    // set to 0
        After,  // `after`
    };
    Kind kind = Kind::Unset;
    std::chrono::seconds after{0};

    static IdleTimeout unset() { return {}; }
    static IdleTimeout off() { return {Kind::Off, std::chrono::seconds{0}}; }
    static IdleTimeout of(std::chrono::seconds d) { return {Kind::After, d}; }
    bool operator==(const IdleTimeout&) const = default;
};

// When a session of the run was first seen queued, in which generation.
struct QueuedSince {
    std::uint64_t gen = 0;
    util::MonoTime since{};
    bool operator==(const QueuedSince&) const = default;
};

// The status watch, the stage and the slot waits come with the publishing context, so the
// runner and its stages publish through one path; the key prefix, the repositories' directory
// and the worktree provider come with the checkout context that fan-out and worktrees read.
struct RunnerContext : StatusContext, CheckoutContext {
    std::string target{};  // as the goal was started; resolved again at every sweep head
    std::optional<std::string> executor_model{};
    std::optional<std::string> judge_model{};
    std::optional<std::string> executor_command{};  // none: "/linear:work"
    // How long a session may wait at a permission gate before it is parked; none: no limit.
    std::optional<std::chrono::seconds> gate_wait{};
    std::optional<std::chrono::seconds> verify_timeout{};  // none: unbounded
    IdleTimeout idle_timeout{};
    std::uint32_t fix_cap = 3;
    std::uint32_t no_progress_cap = 3;
    std::uint32_t review_max_rounds = 3;
    bool review_enabled = true;
    gate::Autonomy autonomy = gate::Autonomy::all;
    // Escalations raised during a wave; the runner moves them into the progress at its end.
    std::vector<std::string> pending_escalations{};
    // Where the journal goes; without a store nothing is journalled and no state is loaded.
    std::optional<store::RunStore> store{};
    std::string run_id{};
    util::Sender<orchestrator::OrchestratorOp> ops{};
    orchestrator::SnapshotReceiver snapshots{};
    // The slot-starvation watch's own records (session key → first seen queued; keys told).
    std::map<std::string, QueuedSince> queued_since{};
    std::set<std::string> starvation_escalated{};
    std::shared_ptr<const Reviewer> reviewer{};
    // Present when the first wave must wait for the operator's approve.
    std::optional<util::WatchReceiver<bool>> approval{};
    bool coverage_enabled = true;
    bool fingerprint_guard = true;
    bool merge_enabled = true;
    // Asked before the run works an issue: none when it may (it holds the issue from then on),
    // else the id of the run that holds it. Absent: every issue of the target is the run's.
    std::function<std::optional<std::string>(const std::string& issue)> claim_issue{};
    // Aborting the goal-run task signals this; every wait of the run returns on it.
    std::stop_token stop{};
    const util::Clock* clock = &util::system_clock();
};

// The idle timeout in force: the idle timeout, or the gate wait when it is unset; none when
// that is off.
std::optional<std::chrono::seconds> effective_idle_timeout(const RunnerContext& context);

// The texts of the run's switched-off timeout guards, in the order they are reported: the
// gate wait's, then the idle watch's. Empty when both are on.
std::vector<std::string> timeout_guard_texts(const RunnerContext& context);

// Sends `op` to the orchestrator, waiting for room. OpsChannelClosed when the orchestrator
// is gone; Stopped when the run is stopped first.
std::expected<void, SchedulerError> send_op(RunnerContext& context,
                                            orchestrator::OrchestratorOp op);

// Waits until the orchestrator publishes a snapshot this run has not seen, or `deadline`
// (on the machine's steady clock) passes: the snapshot, or none at the deadline.
// SnapshotChannelClosed when the orchestrator is gone; Stopped when the run is stopped.
std::expected<std::optional<orchestrator::SnapshotPtr>, SchedulerError> wait_snapshot_change(
    RunnerContext& context, util::Deadline deadline);

// Whether the run may start its waves: true without an approval receiver or once the
// operator approved.
bool approval_given(RunnerContext& context);

// Waits until the operator approves (returns at once when already approved).
// ApprovalChannelClosed when the goal's approval sender is gone first; Stopped when the run is
// stopped.
std::expected<void, SchedulerError> wait_approval(RunnerContext& context);

}  // namespace kivo_core::scheduler
