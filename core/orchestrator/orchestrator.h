#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gate/gate_pool.h"
#include "core/gate/registry.h"
#include "core/linear/issue.h"
#include "core/orchestrator/announcement.h"
#include "core/orchestrator/credit.h"
#include "core/orchestrator/op.h"
#include "core/orchestrator/rollback.h"
#include "core/orchestrator/session_record.h"
#include "core/orchestrator/snapshot.h"
#include "core/orchestrator/snapshot_build.h"
#include "core/orchestrator/summarizer.h"
#include "core/orchestrator/work_end.h"
#include "core/store/run_store.h"
#include "core/store/session_spec.h"
#include "core/transport/transport.h"
#include "core/util/channel.h"
#include "core/util/clock.h"
#include "core/util/log.h"
#include "core/util/task.h"

// The orchestrator task: the one owner of every session record. Everything else asks it to act
// through its operations channel and learns what it did from the snapshots it publishes.
namespace kivo_core::orchestrator {

// The fixed durations and caps of the task, in the order the daemon passes them.
struct OrchestratorConfig {
    std::chrono::seconds wall_clock_limit{1800};
    std::chrono::seconds no_progress_limit{300};
    uint32_t restart_cap = 1;
    std::chrono::nanoseconds tick{std::chrono::seconds(1)};
    std::chrono::seconds human_wait_limit{1800};
    std::chrono::seconds handoff_commit_timeout{600};
    std::chrono::seconds summary_quiet{60};
    std::chrono::seconds resume_init_timeout{90};
    std::chrono::seconds soft_stop_timeout{5};
    std::chrono::nanoseconds kill_confirm_timeout{std::chrono::seconds(10)};
    // How long the worktree rollback before a watchdog restart may take; past it git is
    // killed and the restart goes on without the rollback.
    std::chrono::nanoseconds rollback_timeout{std::chrono::seconds(60)};
};

// The callbacks into the daemon. An empty function is a service the daemon does not offer.
struct OrchestratorServices {
    // Records a started agent process (key, pid, start time in epoch ms) for the next boot.
    std::function<void(std::string_view key, uint32_t pid, uint64_t start_time)> live_pid_recorder;
    // Keeps the session id a started agent reported (key, id), so that the next boot can
    // resume that agent's conversation instead of starting its work over.
    std::function<void(std::string_view key, std::string_view session_id)> session_id_recorder;
    // Keeps that `key` goes on in a new conversation begun with `prompt` (the hand-off's) in
    // place of the conversation `replaced` (none when the agent had named none), so that a next
    // boot before its agent names it starts that one, not the conversation it replaced.
    std::function<void(std::string_view key, std::optional<std::string_view> replaced,
                       std::string_view prompt)>
        new_conversation_recorder;
    // Keeps a launch setting the operator changed after the spawn (key, setting: "model",
    // "effort" or "permission_mode", value), so that the next boot starts the work with it.
    // None takes the setting back to what the spawn said.
    std::function<void(std::string_view key, std::string_view setting,
                       std::optional<std::string_view> value)>
        setting_recorder;
    // Brings the daemon down disarmed when a hard cap is hit (reason).
    std::function<void(std::string_view reason)> hard_cap_kill_switch;
    // True once the daemon is disarmed (kill switch, HARD cap): no new agent starts, spawns wait
    // in the queue and summaries are not written. Empty: never disarmed.
    std::function<bool()> disarmed;
    // The tracker state of an issue; none without a tracker client.
    std::optional<linear::IssueStateLookup> issue_fetcher;
    // Writes session summaries; null without the agent program.
    std::shared_ptr<Summarizer> summarizer;
    // Rolls a session's worktree back before a watchdog restart; none skips the rollback.
    std::shared_ptr<RollbackProvider> rollback_provider;
};

// Everything the task is built from. The daemon creates the channels and keeps the other ends.
struct OrchestratorInit {
    OrchestratorConfig config;
    TokenWindow credit = TokenWindow();  // budget and hard caps already set
    std::optional<uint64_t> context_soft_cap;
    std::optional<uint64_t> stream_budget = kDefaultStreamBudgetBytes;  // per session; none: off
    std::string run_id = "daemon";
    store::RunStore run_store;
    std::shared_ptr<transport::Transport> transport;
    std::shared_ptr<gate::GateRegistry> gate_registry;
    util::Receiver<SessionEvent> session_events;
    util::Sender<SessionEvent> session_events_sender;
    util::Receiver<gate::GateEvent> gate_events;
    util::Receiver<OrchestratorOp> ops;
    util::Sender<OrchestratorOp> ops_sender;
    util::Receiver<OrchestratorOp> internal_ops;
    util::Sender<OrchestratorOp> internal_ops_sender;
    SnapshotSender snapshot_sender;
    AnnouncementSink announcements;
    util::Sender<store::ActionRow> action_feed;
    // Where the end of every session's work goes (an unbounded queue, so none is dropped).
    util::Sender<WorkEnd> work_ends;
    OrchestratorServices services;
    const util::Clock* clock = &util::system_clock();
};

// A start of a session, at once or after a wait for a slot.
struct SpawnRequest {
    store::SessionSpec spec;
    std::string repo;
    std::string issue;
    std::optional<std::string> start_commit = std::nullopt;
    bool prompt_rekicks = true;  // false: the prompt is a note told once (spawn.h)
    // The session's task (SessionRecord::task); none: the spec's prompt, or for a resume the
    // one its earlier record kept.
    std::optional<std::string> task = std::nullopt;
    // With a spec that resumes a conversation: why, and where the last process stood.
    std::optional<ResumeAttempt> resume_attempt = std::nullopt;
    // The operator's turn the last process was cut in, read from the store when no record of
    // the session holds it (the boot's resume).
    std::optional<QueuedInput> cut_turn = std::nullopt;
    // The prompt goes on with the turn the last process was cut in (a notice quoting it, the
    // answer the wake brings, a fresh start quoting it): that turn is in flight in the new
    // process; otherwise it waits first in the queue.
    bool continues_cut_turn = false;
    // The last process was cut in the session's task, read from the store when no record of the
    // session says so (the boot's resume): a prompt that goes on with the cut turn goes on with
    // the task.
    bool task_cut = false;
};

// A session process to which "/linear:handoff" could not be delivered: when the hand-off may try
// again and how many tries in a row failed.
struct HandoffRetry {
    uint64_t gen = 0;  // the process generation the failures belong to
    util::MonoTime not_before{};
    uint32_t failures = 0;
};

// Whether the loop goes on after an operation or a pass.
enum class LoopControl { proceed, stop };

// The task's state; only the task itself touches it.
struct Orchestrator {
    explicit Orchestrator(OrchestratorInit init);

    // The run whose rows belong to `key`: its entry in session_run_ids, else run_id.
    const std::string& run_id_for(std::string_view key) const;
    // The record of `key`, or null when the map has none.
    SessionRecord* find_session(std::string_view key);
    // Whether one of the session's requests waits for an answer in `pending`.
    bool has_pending(std::string_view key) const;
    // A fresh generation (gen_counter + 1).
    uint64_t next_gen() { return ++gen_counter; }
    // Writes a ledger row stamped now (errors dropped) and offers it to the action feed
    // without waiting.
    void record_action(std::string_view run_id, std::string_view repo, std::string_view issue,
                       std::string_view decision, std::string_view auto_, std::string_view why);
    // Stores a row the daemon writes about session `key` (the operator's turns and the marks
    // of those never delivered, the closing of a process, its permission requests and their
    // decisions, summaries, a goal's stage rows) under run_id_for(key), whole, and hands it to
    // the announcement sink; the new seq, or none when the store failed (the error is
    // dropped). Only the agent's own output counts against a journal budget: each of these
    // rows is bounded by a limit of its own. Under `run` instead when given.
    std::optional<int64_t> store_stream_event(std::string_view key, const nlohmann::json& event,
                                              const std::optional<std::string>& run = std::nullopt);
    // Keeps the queued turn `q` of `key` among the held turns, under run_id_for(key); its row,
    // or none when the store failed (the error is dropped).
    std::optional<int64_t> hold_queued_turn(std::string_view key, const QueuedInput& q);
    // Remembers the row that says where the operator's turn `id` went (`handed`: the turn
    // handed to an agent; otherwise its mark), for a dequeue_input that comes too late. Only
    // the latest turns are remembered.
    void note_turn_row(uint64_t id, int64_t seq, bool handed);
    // store_stream_event of what became of an operator's turn; one still held (`held`) is let
    // go of in the same transaction. Under `run` instead when given.
    std::optional<int64_t> store_turn_event(std::string_view key, const nlohmann::json& event,
                                            std::optional<int64_t> held,
                                            const std::optional<std::string>& run = std::nullopt);
    // store_stream_event of a row of the agent's own output (its lines, its hooks' signals),
    // held to the session's journal budget: none also when the budget dropped the row.
    std::optional<int64_t> store_agent_output(std::string_view key, const nlohmann::json& event);
    // The row to store for the agent's output `event` (compact text `text`) of session `key`,
    // held to its stream budget; none when the budget drops it. The first row past the budget
    // puts the note on the session, and each row dropped counts in it. A key without a record
    // is not held.
    std::optional<std::string> budget_row(std::string_view key, const nlohmann::json& event,
                                          std::string text);
    // Stores the marker of what the budget dropped of `r`'s rows since its last marker, if
    // anything (the marker itself is never dropped). Called whenever a process of the session
    // ends or is replaced, so that each process that dropped rows is marked once.
    void store_budget_marker(SessionRecord& r);
    // Raises seq and peak_live, hands the work ends the change brought, builds the snapshot and
    // puts it on the watch.
    void build_and_publish_snapshot();
    int64_t now_ms() const { return util::now_epoch_ms(*clock); }
    // A WARN about session `key` that the session may repeat at any rate (a flood of refused
    // requests): the first is written, then a count per interval (log::RepeatedWarnings).
    void warn_repeated(std::string_view target, std::string_view message, std::string_view key,
                       std::initializer_list<log::Field> fields = {});

    const util::Clock* clock;
    // The counts of those warnings; written when due at every tick, and when the session's
    // process ends or its record goes.
    std::unique_ptr<log::RepeatedWarnings> repeated_warnings;
    TokenWindow credit;
    OrchestratorConfig config;
    std::optional<uint64_t> context_soft_cap;
    std::optional<uint64_t> stream_budget;
    // A row large enough to leave the allocator holding much freed memory was stored since the
    // last tick: the tick hands that memory back.
    bool large_row_since_tick = false;
    std::string run_id;
    std::vector<store::PendingRequest> pending;
    std::deque<SpawnRequest> spawn_queue;
    std::vector<std::pair<std::string, util::Task<void>>> summary_tasks;
    std::shared_ptr<transport::Transport> transport;
    std::shared_ptr<gate::GateRegistry> gate_registry;
    store::RunStore run_store;
    std::set<std::pair<std::string, std::string>> hibernating_requests;
    // The keys whose pending requests this start denied, until a spawn of the key: the boot's
    // resume of such a conversation tells its agent (restart_cut_off.h).
    std::set<std::string, std::less<>> requests_cut_off;
    // The tasks this start marked as cut by the operator's end of their session (a kill, an
    // interrupt, a deletion, a new task), by key: the boot's relaunch of the same task from its
    // work item, left open by a daemon killed before it closed it, is not made.
    std::map<std::string, std::string, std::less<>> tasks_ended_before_restart;
    util::Receiver<SessionEvent> session_events;
    util::Receiver<gate::GateEvent> gate_events;
    util::Receiver<OrchestratorOp> ops;
    util::Receiver<OrchestratorOp> internal_ops;
    util::Sender<SessionEvent> session_events_sender;
    util::Sender<OrchestratorOp> internal_ops_sender;
    util::Sender<OrchestratorOp> ops_sender;
    SnapshotSender snapshot_sender;
    AnnouncementSink announcements;
    util::Sender<store::ActionRow> action_feed;
    WorkEnds work_ends;
    SessionMap sessions;
    // The processes started and whose exit has not been handled yet, by key and generation:
    // whether what such a process wrote may still be on its way.
    std::set<std::pair<std::string, uint64_t>> live_processes;
    // Turns the daemon cut by ending their process, told once its output is read (input.h).
    std::vector<CutTurn> cut_turns;
    std::map<std::string, std::string, std::less<>> session_run_ids;
    // The threads of the gate work; before gate_tasks, so that every handle is done with it
    // before it goes.
    std::unique_ptr<gate::GatePool> gate_pool = std::make_unique<gate::GatePool>();
    gate::GateTasks gate_tasks;
    std::map<std::string, uint32_t, std::less<>> resume_init_misses;
    uint64_t seq = 0;
    uint64_t gen_counter = 0;
    uint64_t input_seq = 0;
    // Where the latest operator turns went (note_turn_row), by turn id.
    struct TurnRow {
        int64_t seq = 0;
        bool handed = false;
    };
    std::map<uint64_t, TurnRow> turn_rows;
    OrchestratorServices services;
    util::MonoTime last_retention_at;
    util::MonoTime last_vacuum_at;
    uint64_t max_live = 5;
    uint64_t peak_live = 0;
    CreditStatus published_credit;  // the credit of the last snapshot put on the watch
    std::map<std::string, HandoffRetry, std::less<>> handoff_retries;
    // Gates whose Resolved was handled in place, or that were closed with their session's
    // gates, while their Requested may still wait on the bus: that late Requested is dropped.
    std::set<std::string, std::less<>> gates_resolved_in_place;
    // Threads that wait for a session's writer to take a turn or a control line.
    std::vector<util::Task<void>> deliveries;
    // Threads that roll a stopped session's worktree back before its watchdog restart, by
    // session key (at most one each).
    std::map<std::string, util::Task<void>> rollbacks;
};

// Whether a goal's run owns the session `key`: its rows go under that run, and the goal is done
// with it at its result (it is released then).
bool goal_owned(const Orchestrator& o, std::string_view key);

// The run `run_id` claims the session `key`: a goal's run owns it from now on; the daemon's own
// run (an operator's session, an issue session started by hand) claims nothing, whatever woke
// the session.
void claim_session(Orchestrator& o, std::string_view key, const std::string& run_id);

// Stores `text` under (run_id, key) and hands it to `announcements`; the new seq, or none when
// the store failed (the error is dropped).
std::optional<int64_t> store_text_and_announce(const store::RunStore& runs,
                                               const AnnouncementSink& announcements,
                                               std::string_view run_id, std::string_view key,
                                               std::string text);

// store_text_and_announce of `event` as compact JSON.
std::optional<int64_t> store_and_announce(const store::RunStore& runs,
                                          const AnnouncementSink& announcements,
                                          std::string_view run_id, std::string_view key,
                                          const nlohmann::json& event);

// Why a session is (again) asleep on its question: its note and its ledger row.
struct SleepNote {
    std::string note;
    std::string decision;
    std::string why;
};

// Puts the session of checkpoint `row` in the map as Hibernated, its checkpoint 'hibernated'
// again and its question open under "hibernated:{key}" with its first asking time, in a new
// generation, with the note and ledger row of `why`. Publishes nothing.
void restore_hibernated(Orchestrator& o, store::HibernatedSession row, const SleepNote& why);

// Before the first wait: drops the run's stale questions, denies the gates a previous daemon
// left pending (their keys, but those restored asleep, go into requests_cut_off), stores the
// turns it left queued as never delivered, restores the hibernated sessions and publishes the
// first snapshot.
void startup_load(Orchestrator& o);

// What the loop does with one session event and one gate event (defined in events.cpp).
void handle_session_event(Orchestrator& o, SessionEvent event);

// The most stream events one store step takes into one transaction.
inline constexpr size_t kStoreGroupLimit = 256;

// Handles `first` and, when its handling writes no row, the run of such events already
// waiting behind it (at most kStoreGroupLimit in all, taken off the channel at once; the first
// event that may not join stays queued): the run is stored in one transaction, and each of its
// events is announced and handled only after that commit, in order, as handle_session_event
// would one by one.
void handle_waiting_session_events(Orchestrator& o, SessionEvent first);
void handle_gate_event(Orchestrator& o, gate::GateEvent event);

// Waits on the five inputs until Shutdown, a closed operations channel, a stop answer or a stop
// request, handling each input completely before taking the next.
void run_loop(Orchestrator& o, std::stop_token stop);

// Ends what the task started: summary tasks, then every agent process (waiting up to the kill
// confirmation timeout, with an ERROR naming the ones not confirmed dead).
void teardown(Orchestrator& o);

// Told why the orchestrator task died: an exception escaped it, and nothing will run the
// daemon's sessions any more.
using OrchestratorFailure = std::function<void(std::string_view why)>;

// The task body: start-up load, loop, teardown. An exception that escapes the load or the loop
// is logged and told to `on_failure` (when given), then the teardown still runs (no agent
// outlives its supervisor) and the exception leaves the body.
void orchestrator_event_loop(Orchestrator o, std::stop_token stop,
                             const OrchestratorFailure& on_failure = {});

// Starts the task. The owner ends it by sending Shutdown (or aborting the task) and joins it;
// `on_failure` is told when the task dies.
util::Task<void> start_orchestrator(OrchestratorInit init, OrchestratorFailure on_failure = {});

}  // namespace kivo_core::orchestrator
