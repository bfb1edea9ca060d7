/*
 * Builds the state that the daemon's handlers and tasks share, and hands out its parts. create()
 * migrates the tables, settles the runs left open, wires the channels and callbacks, and parks the
 * inputs of the orchestrator and the event task until each is taken. The public constructor skips
 * those steps, so its control has no shutdown sender and nothing parked. Copies of a control point
 * at one Shared; the fields replaced after start-up have mutexes there, which is why even the
 * setters are const.
 */
#include "daemon/control.h"

#include <utility>

#include "core/platform/process_table.h"
#include "core/scheduler/rollback.h"
#include "core/transport/args.h"
#include "core/util/fatal.h"
#include "core/util/log.h"
#include "daemon/boot/live_pids.h"
#include "daemon/goal/hard_cap.h"
#include "daemon/goal/restart.h"
#include "daemon/goal/tracker_client.h"
#include "daemon/store/daemon_schema.h"

namespace kivo_daemon {

namespace orch = kivo_core::orchestrator;
namespace util = kivo_core::util;
namespace linear = kivo_core::linear;
namespace log = kivo_core::log;

namespace {

// A tool that cannot be found leaves its field empty and start-up goes on. The callbacks that need
// the daemon's tables or its shutdown sender are added by create().
OrchestratorProviders build_providers() {
    OrchestratorProviders p;
    if (auto client = tracker_client()) {
        p.issue_fetcher = linear::fetch_issue_task(std::move(*client));
    } else {
        log::warn("kivo_daemon", "linear-клиент недоступен — handoff без чека статуса issue",
                  {{"e", client.error().to_string()}});
    }
    if (auto claude = kivo_core::spawn::resolve_claude_bin()) {
        // Summaries run on the wire id of the alias, as every agent start does.
        auto model = kivo_core::transport::resolve_model_alias(kSummaryModel);
        // The alias is a constant, so one that does not resolve is a mistake in the program and
        // not a condition of the machine; it is not passed over as a missing claude is.
        if (!model) util::fatal("SUMMARY_MODEL — известный alias");
        p.summarizer = std::make_shared<orch::ClaudeSummarizer>(*claude, *model);
    }
    p.rollback_provider = std::make_shared<kivo_core::scheduler::HandoffRollback>();
    return p;
}

}  // namespace

DaemonControl::DaemonControl(orch::SnapshotReceiver snapshots,
                             std::shared_ptr<store::DaemonTables> tables,
                             std::optional<kivo_core::store::RunStore> runs, EventBroadcast events)
    : DaemonControl(std::move(snapshots), std::move(tables), std::make_shared<Shared>()) {
    // The delegated constructor has already set shared_. `runs` is moved from here, so the
    // launcher has to be built afterwards and from the stored copy.
    shared_->runs = std::move(runs);
    shared_->events = std::move(events);
    set_goal_launcher(make_goal_launcher({.runs = shared_->runs}));
}

DaemonControl::DaemonControl(orch::SnapshotReceiver snapshots,
                             std::shared_ptr<store::DaemonTables> tables,
                             std::shared_ptr<Shared> shared)
    : snapshots_(std::move(snapshots)), tables_(std::move(tables)), shared_(std::move(shared)) {}

orch::AnnouncementSink stream_event_sink(EventBroadcast events) {
    return [events = std::move(events)](orch::Announcement announced) mutable {
        if (events.subscribers() == 0) return;
        // Stored text that does not parse still goes out, as "event":null under its own seq, so
        // its number is not missing from the stream.
        dto::SseStreamDto stream{.session_key = std::move(announced.key),
                                 .seq = announced.seq,
                                 .event = dto::stored_event_value(announced.event)};
        events.send(dto::sse_frame(dto::SseEventDto(std::move(stream))));
    };
}

std::expected<DaemonControl, kivo_core::store::Error> DaemonControl::create(
    kivo_core::store::DbHandle db, kivo_core::store::RunStore runs, const orch::EnvLookup& env,
    const util::Clock& clock) {
    {
        // The guard covers the migration alone: it is released before the stores and the run
        // reconciliation below go to the same database.
        auto guard = db.lock(kivo_core::store::kDaemonDbLock);
        if (auto r = store::prepare_daemon_tables(guard.conn()); !r) {
            return std::unexpected(std::move(r.error()));
        }
    }
    auto tables = std::make_shared<store::DaemonTables>(db, clock);

    auto [gates, gate_events] = kivo_core::gate::GateRegistry::create(
        std::make_unique<kivo_core::store::SqliteGateStore>(db));

    // The ops, session and action channels are bounded, at 64, 1024 and 1024 items. The internal
    // and work-end channels have no bound, so a sender there does not meet a full queue.
    auto [ops_tx, ops_rx] = util::channel<orch::OrchestratorOp>(kOpsCapacity);
    auto [internal_tx, internal_rx] = util::unbounded_channel<orch::OrchestratorOp>();
    auto [session_tx, session_rx] = util::channel<orch::SessionEvent>(kSessionEventCapacity);
    auto [action_tx, action_rx] = util::channel<kivo_core::store::ActionRow>(kActionFeedCapacity);
    auto [work_end_tx, work_end_rx] = util::unbounded_channel<orch::WorkEnd>();
    auto empty = std::make_shared<orch::OrchestratorSnapshot>();
    // Readers see this run id even before the orchestrator publishes its first snapshot.
    empty->run_id = "daemon";
    auto [snap_tx, snap_rx] = util::watch<orch::SnapshotPtr>(std::move(empty));

    auto shared = std::make_shared<Shared>();
    shared->settings = read_daemon_settings(env);
    const OrchestratorValues values = orchestrator_values(shared->settings);
    auto [shutdown_tx, shutdown_rx] = util::watch<bool>(false);
    shared->shutdown = std::make_shared<util::WatchSender<bool>>(std::move(shutdown_tx));
    shared->runs = runs;

    // This needs the settings read above, and it comes before the history is loaded: a run closed
    // here as interrupted is then read back as failed, not as running.
    reconcile_open_goal_runs(*tables, runs, shared->slot, shared->settings.goal_autoresume, clock);
    load_goal_history(*tables, shared->slot);

    OrchestratorProviders providers = build_providers();
    // The providers live in the orchestrator's inputs, which `shared` keeps until the task
    // takes them: capture weakly so the two never keep each other alive.
    std::weak_ptr<Shared> weak_shared = shared;
    std::weak_ptr<store::DaemonTables> weak_tables = tables;
    providers.hard_cap_kill_switch = [weak_shared, weak_tables](std::string_view reason) {
        auto s = weak_shared.lock();
        auto t = weak_tables.lock();
        // With the control's state already gone there is nothing left to stop, so a late call does
        // nothing.
        if (!s || !t || !s->shutdown) return;
        hard_cap_kill_switch(KillSwitchParts{*t, s->slot, *s->shutdown}, reason);
    };
    providers.disarmed = [weak_tables] {
        auto t = weak_tables.lock();
        // Tables that are gone count as disarmed, so no new agent starts while the daemon is being
        // taken down.
        return !t || t->disarmed_in_memory();
    };
    // This callback holds the database handle itself, so it does not depend on the tables being
    // alive. The boot id goes along because the system hands out the same pids again after a
    // reboot.
    providers.record_live_pid = [db](std::string_view key, uint32_t pid, uint64_t start_time) {
        kivo_daemon::record_live_pid(db, key, pid, start_time,
                                     kivo_core::platform::machine_boot_id());
    };
    providers.record_agent_session = [weak_tables](std::string_view key,
                                                   std::string_view session_id) {
        auto t = weak_tables.lock();
        if (!t) return;
        if (auto r = t->set_agent_session_id(key, session_id); !r) {
            // Only a restart loses by it: the work item then starts over from its prompt.
            log::warn("kivo_daemon", "session id агента не сохранён — рестарт начнёт work заново",
                      {{"key", key}, {"e", r.error().text()}});
        }
    };
    providers.record_new_conversation = [weak_tables](std::string_view key,
                                                      std::optional<std::string_view> replaced,
                                                      std::string_view prompt) {
        auto t = weak_tables.lock();
        if (!t) return;
        if (auto r = t->set_new_conversation(key, replaced, prompt); !r) {
            // Only a restart before the new agent's start loses by it: it resumes the old one.
            log::warn("kivo_daemon", "новый разговор не сохранён — рестарт возобновит прежний",
                      {{"key", key}, {"e", r.error().text()}});
        }
    };
    providers.record_agent_setting = [weak_tables](std::string_view key, std::string_view setting,
                                                   std::optional<std::string_view> value) {
        auto t = weak_tables.lock();
        if (!t) return;
        // A missing value removes the stored setting; writing an empty text instead would leave a
        // setting in place.
        if (auto r = value ? t->set_work_setting(key, setting, *value)
                           : t->clear_work_setting(key, setting);
            !r) {
            // Only a restart loses by it: the work item then starts with its spawn's setting.
            log::warn("kivo_daemon", "настройка сессии не сохранена — рестарт возьмёт прежнюю",
                      {{"key", key}, {"setting", setting}, {"e", r.error().text()}});
        }
    };

    // The copy has to be taken before ops_tx is moved into the start inputs below, or the control
    // would be left without a working sender.
    shared->ops = ops_tx;
    // The receivers are moved in, so the task that takes these inputs becomes their one reader.
    // `runs` is copied because the launcher below needs it again.
    OrchestratorStart start{
        .values = values,
        .gates = std::move(gates),
        .gate_events = std::move(gate_events),
        .runs = runs,
        .ops_tx = std::move(ops_tx),
        .ops_rx = std::move(ops_rx),
        .internal_tx = std::move(internal_tx),
        .internal_rx = std::move(internal_rx),
        .session_tx = std::move(session_tx),
        .session_rx = std::move(session_rx),
        .snapshots = std::move(snap_tx),
        .announcements = stream_event_sink(shared->events),
        .actions = std::move(action_tx),
        .work_ends = std::move(work_end_tx),
        .providers = std::move(providers),
    };
    // The snapshot receiver is copied here and moved into the control further down: both read the
    // same watch, each with its own record of what it has seen.
    EventTaskStart event_start{
        .snapshots = snap_rx,
        .actions = std::move(action_rx),
        .work_ends = std::move(work_end_rx),
        .events = shared->events,
    };
    {
        // Nobody else has been given these two fields yet; the lock is what their GUARDED_BY marks
        // require.
        util::MutexLock lock(shared->start_mu);
        shared->orch_start.emplace(std::move(start));
        shared->event_start.emplace(std::move(event_start));
    }
    // The labels endpoint has a client of its own; without tracker settings it has none and
    // says so when asked, so no log line here.
    if (auto client = tracker_client()) {
        shared->labels_client = std::make_shared<const linear::LinearClient>(std::move(*client));
    }
    DaemonControl control(std::move(snap_rx), std::move(tables), std::move(shared));
    // `shared` was moved from on the line above, so the launcher is installed through the control.
    control.set_goal_launcher(make_goal_launcher({.runs = runs}));
    return control;
}

orch::SnapshotPtr DaemonControl::snapshot() const {
    // A receiver remembers what it has seen: read through a copy so that concurrent handlers
    // sharing this object never write to it.
    auto reader = snapshots_;
    orch::SnapshotPtr latest = reader.get();
    if (latest) return latest;
    // Reached when the watch holds no snapshot. A local static is initialised once even if several
    // threads arrive together, and later calls share the same object.
    static const orch::SnapshotPtr empty = std::make_shared<const orch::OrchestratorSnapshot>();
    return empty;
}

void DaemonControl::request_shutdown() const {
    // A control from the public constructor has no sender, and the request then does nothing.
    // Repeated requests just send true again.
    if (shared_->shutdown) shared_->shutdown->send(true);
}

util::WatchReceiver<bool> DaemonControl::shutdown_watch() const {
    // Without a sender the caller gets a default-constructed receiver, tied to no watch.
    return shared_->shutdown ? shared_->shutdown->subscribe() : util::WatchReceiver<bool>();
}

EventSubscription DaemonControl::subscribe_events() const {
    return shared_->events.subscribe();
}

void DaemonControl::set_orchestrator_handle(util::Task<void> handle) const {
    util::MutexLock lock(shared_->orch_mu);
    shared_->orch_join.emplace(std::move(handle));
}

std::optional<util::Task<void>> DaemonControl::take_orchestrator_handle() const {
    util::MutexLock lock(shared_->orch_mu);
    // The exchange leaves the field empty, so a second caller gets none. A plain move would leave
    // an optional that still claims to hold a task.
    return std::exchange(shared_->orch_join, std::nullopt);
}

void DaemonControl::abort_orchestrator() const {
    util::MutexLock lock(shared_->orch_mu);
    // The handle stays in place, so the teardown can still take it after the abort. Holding the
    // lock keeps it from being taken halfway through the call.
    if (shared_->orch_join) shared_->orch_join->abort();
}

void DaemonControl::orchestrator_died(std::string_view why) const {
    {
        // The check and the store share one lock, so of two threads reporting a death only one
        // goes on to log it and request the shutdown. The lock is released before both of those
        // steps.
        util::MutexLock lock(shared_->death_mu);
        if (shared_->orch_death) return;
        shared_->orch_death = std::string(why);
    }
    log::error("kivo_daemon", "оркестратор умер — демон завершается, чтобы его перезапустили",
               {{"e", why}});
    request_shutdown();
}

std::optional<std::string> DaemonControl::orchestrator_death() const {
    util::MutexLock lock(shared_->death_mu);
    return shared_->orch_death;
}

std::optional<OrchestratorStart> DaemonControl::take_orchestrator_start() const {
    util::MutexLock lock(shared_->start_mu);
    // Taking the orchestrator's inputs leaves the event task's in place: the two share a lock but
    // are handed out separately.
    return std::exchange(shared_->orch_start, std::nullopt);
}

std::optional<EventTaskStart> DaemonControl::take_event_task_start() const {
    util::MutexLock lock(shared_->start_mu);
    return std::exchange(shared_->event_start, std::nullopt);
}

std::expected<GoalRunTask, std::string> DaemonControl::launch_goal(
    const dto::GoalRequestDto& request, GoalLaunchContext context) const {
    std::shared_ptr<const GoalLauncher> launcher;
    {
        util::MutexLock lock(shared_->launcher_mu);
        // Only the pointer is copied under the lock; the launcher runs without it. That copy keeps
        // the launcher alive if another one is installed during the call. It is not null, since
        // both ways of building a control install one.
        launcher = shared_->launcher;
    }
    return (*launcher)(request, std::move(context));
}

void DaemonControl::set_goal_launcher(GoalLauncher launcher) const {
    // The launcher is wrapped before the lock is taken, so no allocation happens under it.
    auto shared = std::make_shared<const GoalLauncher>(std::move(launcher));
    util::MutexLock lock(shared_->launcher_mu);
    shared_->launcher = std::move(shared);
}

void DaemonControl::set_report_generator(
    std::shared_ptr<final_report::ReportGenerator> generator) const {
    util::MutexLock lock(shared_->report_mu);
    shared_->report = std::move(generator);
}

std::shared_ptr<final_report::ReportGenerator> DaemonControl::report_generator() const {
    util::MutexLock lock(shared_->report_mu);
    // The caller gets a reference of its own, so a generator replaced meanwhile lives until that
    // caller is done with it.
    return shared_->report;
}

}  // namespace kivo_daemon
