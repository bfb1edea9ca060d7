#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_env/spawn.h"
#include "core/gate/registry.h"
#include "core/linear/client.h"
#include "core/linear/issue.h"
#include "core/orchestrator/announcement.h"
#include "core/orchestrator/op.h"
#include "core/orchestrator/rollback.h"
#include "core/orchestrator/snapshot.h"
#include "core/orchestrator/summarizer.h"
#include "core/orchestrator/work_end.h"
#include "core/store/db_handle.h"
#include "core/store/run_store.h"
#include "core/util/broadcast.h"
#include "core/util/channel.h"
#include "core/util/clock.h"
#include "core/util/mutex.h"
#include "core/util/task.h"
#include "core/util/watch.h"
#include "daemon/dto/sse.h"
#include "daemon/goal/launcher.h"
#include "daemon/goal/slot.h"
#include "daemon/settings.h"
#include "daemon/store/daemon_tables.h"

// The daemon's shared state, handed to every HTTP handler, the boot task and the goal
// machinery. Every member is a shared handle, so a copy is cheap and shares everything.
namespace kivo_daemon {

namespace final_report {
class ReportGenerator;
}  // namespace final_report

using OpSender = kivo_core::util::Sender<kivo_core::orchestrator::OrchestratorOp>;
using OpReceiver = kivo_core::util::Receiver<kivo_core::orchestrator::OrchestratorOp>;
// The event stream behind GET /events. Its senders: the orchestrator side's stored events
// (stream_event_sink, on the thread that stored them) and the daemon event task (everything
// else). Each item is rendered once and shared by every subscriber.
using EventBroadcast = kivo_core::util::Broadcast<dto::SseFrame>;
using EventSubscription = kivo_core::util::Subscription<dto::SseFrame>;
// Items a subscriber may hold unread before it counts as lagging.
inline constexpr std::size_t kEventStreamCapacity = 1024;

// Where the orchestrator side hands each stored stream event: its frame is rendered and put on
// `events` on the storing thread itself, so a line reaches the connections with one thread
// hand-off fewer, and ahead of any snapshot that counts it. Nothing is rendered while nobody
// listens (a subscriber that joins later starts from a snapshot of its own).
kivo_core::orchestrator::AnnouncementSink stream_event_sink(EventBroadcast events);

// Bounds of the channels between the daemon and the orchestrator.
inline constexpr std::size_t kOpsCapacity = 64;
inline constexpr std::size_t kSessionEventCapacity = 1024;
inline constexpr std::size_t kActionFeedCapacity = 1024;

// The model alias session summaries are written with.
inline constexpr std::string_view kSummaryModel = "haiku";

// The callbacks the orchestrator makes into the daemon. An empty function is a provider that
// does not exist yet; the optional ones are absent when their tool is unavailable.
struct OrchestratorProviders {
    // Stops everything when a HARD credit cap is hit (reason text).
    std::function<void(std::string_view reason)> hard_cap_kill_switch{};
    // True once the daemon is disarmed in memory: the orchestrator starts no new agent then.
    std::function<bool()> disarmed{};
    // Records a started agent process (session key, pid, start time in epoch ms).
    std::function<void(std::string_view key, uint32_t pid, uint64_t start_time)> record_live_pid{};
    // Keeps the session id an agent reported with its open work item (session key, id).
    std::function<void(std::string_view key, std::string_view session_id)> record_agent_session{};
    // Keeps that the open work item goes on in a new conversation begun with a prompt (session
    // key, the conversation it replaces, prompt), until its agent names that conversation.
    std::function<void(std::string_view key, std::optional<std::string_view> replaced,
                       std::string_view prompt)>
        record_new_conversation{};
    // Keeps a launch setting changed after the spawn with its open work item (session key,
    // "model", "effort" or "permission_mode", value; none takes it back to the spawn's).
    std::function<void(std::string_view key, std::string_view setting,
                       std::optional<std::string_view> value)>
        record_agent_setting{};
    // Tracker issue state lookup; none without a tracker client.
    std::optional<kivo_core::linear::IssueStateLookup> issue_fetcher{};
    // Session summaries over claude; null when claude was not found.
    std::shared_ptr<kivo_core::orchestrator::Summarizer> summarizer{};
    // Rolls a session's worktree back before the watchdog restarts it.
    std::shared_ptr<kivo_core::orchestrator::RollbackProvider> rollback_provider{};
};

// Everything the orchestrator task is created with, kept until that task takes it.
struct OrchestratorStart {
    OrchestratorValues values;
    std::shared_ptr<kivo_core::gate::GateRegistry> gates;
    kivo_core::util::Receiver<kivo_core::gate::GateEvent> gate_events;
    kivo_core::store::RunStore runs;
    OpSender ops_tx;  // the orchestrator's own sender of the ops channel
    OpReceiver ops_rx;
    OpSender internal_tx;
    OpReceiver internal_rx;
    kivo_core::util::Sender<kivo_core::orchestrator::SessionEvent> session_tx;
    kivo_core::util::Receiver<kivo_core::orchestrator::SessionEvent> session_rx;
    kivo_core::orchestrator::SnapshotSender snapshots;
    kivo_core::orchestrator::AnnouncementSink announcements;
    kivo_core::util::Sender<kivo_core::store::ActionRow> actions;
    kivo_core::util::Sender<kivo_core::orchestrator::WorkEnd> work_ends;
    OrchestratorProviders providers;
};

// The inputs of the daemon event task, kept until that task takes them.
struct EventTaskStart {
    kivo_core::orchestrator::SnapshotReceiver snapshots;
    kivo_core::util::Receiver<kivo_core::store::ActionRow> actions;
    // The end of each session's work item, as the orchestrator hands it over.
    kivo_core::util::Receiver<kivo_core::orchestrator::WorkEnd> work_ends;
    EventBroadcast events;
};

class DaemonControl {
  public:
    // Everything start-up builds: migrates the daemon tables, creates the channels, reads the
    // settings through `env`, closes or queues the runs a previous daemon left open, loads
    // the goal history and builds the providers. Only a database error of the migration
    // fails it.
    static std::expected<DaemonControl, kivo_core::store::Error> create(
        kivo_core::store::DbHandle db, kivo_core::store::RunStore runs,
        const kivo_core::orchestrator::EnvLookup& env = kivo_core::util::env_text,
        const kivo_core::util::Clock& clock = kivo_core::util::system_clock());

    // A control for handler tests: `snapshots` reads the orchestrator's snapshot watch,
    // `tables` is the daemon's store, `runs` the run store and `events` the event stream (the
    // test is its sender); no orchestrator channels.
    DaemonControl(kivo_core::orchestrator::SnapshotReceiver snapshots,
                  std::shared_ptr<store::DaemonTables> tables,
                  std::optional<kivo_core::store::RunStore> runs = std::nullopt,
                  EventBroadcast events = EventBroadcast(kEventStreamCapacity));

    // False while disarmed in memory, when the stored 'armed' setting is "0", or when it cannot
    // be read; true otherwise. Never fails.
    bool is_armed() const { return tables_->is_armed(); }

    // The daemon's store: armed flag, settings, work items, goal runs.
    store::DaemonTables& tables() const { return *tables_; }

    // The latest published snapshot (never null: an empty one before the first publication).
    // Only the pointer is copied under the watch's lock.
    kivo_core::orchestrator::SnapshotPtr snapshot() const;

    // The run store; none for a handler-test control.
    const std::optional<kivo_core::store::RunStore>& run_store() const { return shared_->runs; }
    // A sender of the ops channel (an empty one for a handler-test control).
    OpSender ops() const { return shared_->ops; }
    // Asks the serve loop to shut the process down.
    void request_shutdown() const;
    // A reader of the shutdown watch that has seen the current value.
    kivo_core::util::WatchReceiver<bool> shutdown_watch() const;
    // A new subscriber of the event stream, receiving what is broadcast from now on.
    EventSubscription subscribe_events() const;
    GoalSlot& goal_slot() const { return shared_->slot; }
    const DaemonSettings& settings() const { return shared_->settings; }

    // The orchestrator's handle: set once its task is started; the teardown takes it.
    void set_orchestrator_handle(kivo_core::util::Task<void> handle) const;
    std::optional<kivo_core::util::Task<void>> take_orchestrator_handle() const;
    // Asks the orchestrator task to stop without going through its ops channel: it leaves its
    // loop at its next wait and runs its teardown (which kills every agent). Nothing when it
    // was never started or its handle was taken.
    void abort_orchestrator() const;
    // The orchestrator task died (an exception escaped it): kept for the health answer and the
    // process's exit status, logged, and the process asked to shut down, so that a supervisor
    // starts a daemon that works. Only the first death counts.
    void orchestrator_died(std::string_view why) const;
    // Why the orchestrator task died; none while it has not.
    std::optional<std::string> orchestrator_death() const;
    // The orchestrator task's inputs, once (none afterwards and for a handler-test control).
    std::optional<OrchestratorStart> take_orchestrator_start() const;
    // The event task's inputs, once.
    std::optional<EventTaskStart> take_event_task_start() const;

    // The tracker client of the issue-labels endpoint; none without tracker settings.
    const std::shared_ptr<const kivo_core::linear::LinearClient>& labels_client() const {
        return shared_->labels_client;
    }

    // A reader of the orchestrator's snapshot watch that has seen nothing yet of what comes.
    kivo_core::orchestrator::SnapshotReceiver snapshot_receiver() const { return snapshots_; }

    // Starts a goal run through the installed launcher (GoalLauncher): the run task's handle,
    // or the launcher's refusal. Call without holding the goal slot lock.
    std::expected<GoalRunTask, std::string> launch_goal(const dto::GoalRequestDto& request,
                                                        GoalLaunchContext context) const;
    // Replaces the launcher (handler tests install one that hands out runs they drive).
    void set_goal_launcher(GoalLauncher launcher) const;

    // The writer of final reports, shared by every reporter task; none until start-up (or a
    // test) installs one, and then the reports fall back to the run's facts.
    void set_report_generator(std::shared_ptr<final_report::ReportGenerator> generator) const;
    std::shared_ptr<final_report::ReportGenerator> report_generator() const;

  private:
    struct Shared {
        std::optional<kivo_core::store::RunStore> runs;
        OpSender ops;
        std::shared_ptr<kivo_core::util::WatchSender<bool>> shutdown;
        EventBroadcast events{kEventStreamCapacity};
        GoalSlot slot;
        DaemonSettings settings;
        std::shared_ptr<const kivo_core::linear::LinearClient> labels_client;

        kivo_core::util::Mutex orch_mu{"orch_join lock"};
        std::optional<kivo_core::util::Task<void>> orch_join GUARDED_BY(orch_mu);
        kivo_core::util::Mutex death_mu{"orchestrator death lock"};
        std::optional<std::string> orch_death GUARDED_BY(death_mu);
        kivo_core::util::Mutex start_mu{"daemon start lock"};
        std::optional<OrchestratorStart> orch_start GUARDED_BY(start_mu);
        std::optional<EventTaskStart> event_start GUARDED_BY(start_mu);
        kivo_core::util::Mutex launcher_mu{"goal launcher lock"};
        std::shared_ptr<const GoalLauncher> launcher GUARDED_BY(launcher_mu);
        kivo_core::util::Mutex report_mu{"report generator lock"};
        std::shared_ptr<final_report::ReportGenerator> report GUARDED_BY(report_mu);
    };

    DaemonControl(kivo_core::orchestrator::SnapshotReceiver snapshots,
                  std::shared_ptr<store::DaemonTables> tables, std::shared_ptr<Shared> shared);

    kivo_core::orchestrator::SnapshotReceiver snapshots_;
    std::shared_ptr<store::DaemonTables> tables_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace kivo_daemon
