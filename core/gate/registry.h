#pragma once

#include <cstddef>
#include <expected>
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

#include "core/gate/gate_job.h"
#include "core/store/gate_records.h"
#include "core/store/gate_store.h"
#include "core/store/run_store.h"
#include "core/util/channel.h"
#include "core/util/mutex.h"
#include "core/util/oneshot.h"
#include "core/util/thread_annotations.h"

// The one shared object through which permission gates are held and decided: gate tasks
// store their rows through its store, wait on its waiters and publish on its event bus; the
// orchestrator keeps per-session settings in it and delivers decisions through it.
namespace kivo_core::gate {

// The run id whose rows belong to a session key.
using RunIdFor = std::function<std::string(std::string_view key)>;

// The denials of gates whose session was deleted, and of those whose agent's process ended.
inline constexpr std::string_view kSessionDeletedText = "session deleted";
inline constexpr std::string_view kProcessEndedText = "agent process ended";

// Why a gate is closed without anyone's answer: the denial its agent is told, and the cause its
// row keeps as resolved_by, from which an answer that comes too late learns how its request was
// decided.
struct GateClose {
    std::string_view message;
    std::string_view by;
};

// Every way a session's gates are closed without an answer, each saying what closed them.
namespace closing {
inline constexpr GateClose deleted{kSessionDeletedText, "deleted"};
inline constexpr GateClose killed{"session killed", "killed"};
inline constexpr GateClose stopped{"session stopped", "stopped"};
// A session asleep on its question (no agent to tell) ended by the operator.
inline constexpr GateClose killed_asleep{"killed while hibernated", "killed"};
inline constexpr GateClose stopped_asleep{"stopped while hibernated", "stopped"};
inline constexpr GateClose released{"session released by its goal", "released"};
inline constexpr GateClose process_ended{kProcessEndedText, "process-ended"};
inline constexpr GateClose watchdog{"session stopped by the watchdog", "watchdog"};
inline constexpr GateClose handoff{"session handed off to a fresh process", "handoff"};
inline constexpr GateClose respawn{"session restarted with new settings", "respawn"};
inline constexpr GateClose hard_cap{"session stopped by a hard cap", "hard-cap"};
inline constexpr GateClose hibernated{"session put to sleep waiting for a person", "hibernated"};
inline constexpr GateClose replaced{"session replaced by a new start under its key", "replaced"};
// The requests a previous daemon left waiting: their agents went with it.
inline constexpr GateClose restart{"expired: kivo restarted", "restart"};
}  // namespace closing

// How a gate whose row says `resolved_by` was decided, as the words that follow "allowed" or
// "denied": "by the operator", "when the agent's process ended", … for every cause this daemon
// writes (the operator, the gate on its own, an escalation park and the closings above);
// "({resolved_by})" for any other.
std::string how_decided(std::string_view resolved_by);

class GateRegistry {
  public:
    // Events the bus holds before a publisher has to wait.
    static constexpr std::size_t kBusCapacity = 64;

    // A registry owning `store`, and the only receiving end of its event bus.
    static std::pair<std::shared_ptr<GateRegistry>, util::Receiver<GateEvent>> create(
        std::unique_ptr<store::GateStore> store);

    GateRegistry(std::unique_ptr<store::GateStore> store, util::Sender<GateEvent> events);
    GateRegistry(const GateRegistry&) = delete;
    GateRegistry& operator=(const GateRegistry&) = delete;

    // The gate store, for gate tasks that insert rows and record automatic decisions.
    store::GateStore& store() const { return *store_; }

    // Stores the canonical real path of `dir` (the text unchanged when it cannot be
    // resolved) as the scope root of `key`.
    void set_scope(std::string_view key, std::string_view dir);
    // Lets `key`'s gates (and those of keys "key:...") answer plan and question requests
    // and park escalations on their own.
    void mark_auto(std::string_view key);
    // Sets the gate mode of `key` (and of keys "key:..." without a mode of their own).
    void set_mode(std::string_view key, Autonomy mode);
    // Whether `key`, or the part of it before its first ":", was marked auto.
    bool is_auto(std::string_view key) const;
    // The mode of `key`, else of the part before its first ":", else safe.
    Autonomy mode_of(std::string_view key) const;
    // The scope root stored under exactly `key`.
    std::optional<std::string> scope_of(std::string_view key) const;

    // A fresh waiter for `tool_use_id`; an earlier one for the same id is dropped, so its
    // gate task wakes without a decision.
    util::OneshotReceiver<GateDecision> add_waiter(std::string_view tool_use_id);
    // Sends `event` on the bus, waiting while it is full. BusClosed when the receiving end is
    // gone; a stop request ends the wait the same way (the caller is being aborted).
    std::expected<void, GateError> publish(GateEvent event, std::stop_token stop = {});

    // Puts `event` on the bus only when that needs no wait; false when the bus is full or its
    // receiving end is gone (the event is then dropped).
    bool offer(GateEvent event);

    // The operator's decision: records it (resolved_by "operator"), hands it to the waiter
    // and publishes Resolved (not auto). False, with nothing else done, when the gate was
    // not pending.
    std::expected<bool, GateError> resolve(std::string_view tool_use_id, GateDecision decision,
                                           std::stop_token stop = {});
    // resolve without the publishing: the Resolved event for the caller to deliver, none
    // (and nothing done) when the gate was not pending. For the bus's own receiver, which
    // must never wait for room on it.
    std::expected<std::optional<GateResolved>, GateError> decide(std::string_view tool_use_id,
                                                                GateDecision decision);
    // Denies the gate as `why` says (its message, resolved_by its cause) and hands that to its
    // waiter even when the row was already decided; publishes nothing. True when the row
    // changed.
    std::expected<bool, GateError> deny_deleted(std::string_view tool_use_id,
                                                GateClose why = closing::deleted);
    // Ends everything that waits on the gates of `key`: aborts its gate work (and waits until
    // no thread runs it), denies each of its entries in `pending` as `why` says, offers
    // Resolved for each unless `quiet`, deletes their pending-question rows under
    // `run_id_for(key)` and removes them from `pending`; then denies, and offers unless `quiet`,
    // the rows of `key` still pending in the store without an entry (their Requested not taken
    // off the bus yet, or never sent by the work aborted here), whose ids it answers. Errors
    // are dropped.
    std::vector<std::string> drop_session(std::vector<store::PendingRequest>& pending,
                                          GateTasks& gate_tasks, const store::RunStore& run_store,
                                          const RunIdFor& run_id_for, std::string_view key,
                                          bool quiet, GateClose why = closing::deleted);

  private:
    struct State {
        std::map<std::string, util::OneshotSender<GateDecision>, std::less<>> waiters;
        std::map<std::string, Autonomy, std::less<>> modes;
        std::map<std::string, std::string, std::less<>> scopes;
        std::set<std::string, std::less<>> auto_sessions;
    };

    // Runs `fn(state)` under "waiters lock"; an exception escaping it ends the process with
    // that text, as the maps may be half changed.
    template <class Fn>
    decltype(auto) with_state(Fn&& fn) const;

    // Removes the waiter of `tool_use_id` and sends it `decision` (a gone receiver is fine).
    void deliver(std::string_view tool_use_id, GateDecision decision);

    const std::unique_ptr<store::GateStore> store_;
    util::Sender<GateEvent> events_;
    mutable util::Mutex mu_{"waiters lock"};
    mutable State state_ GUARDED_BY(mu_);
};

}  // namespace kivo_core::gate
