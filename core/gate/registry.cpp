/*
 * Keeps the live side of permission gates: a waiting sender per tool use id, settings per session,
 * and the bus that tells of decisions. An operator's decision goes first to the store, whose
 * answer says whether the row was still pending, then to the waiter, then onto the bus as a
 * GateResolved. The maps share one mutex, held for short lookups and changes; store calls, sends
 * and file system access stay outside it. Closing a session aborts its tasks first, then denies
 * its requests and offers events without waiting for room.
 */
#include "core/gate/registry.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/util/fatal.h"
#include "core/util/text.h"

namespace kivo_core::gate {
namespace {


// The part of `key` before its first ":", none when it holds no ":".
std::optional<std::string_view> parent_key(std::string_view key) {
    // Only the first ":" splits, so "run1:issue-7" gives "run1" and "a:b:c" gives "a", not "a:b".
    // A key that starts with ":" gives an empty parent, not none.
    auto colon = key.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return key.substr(0, colon);
}

}  // namespace

std::pair<std::shared_ptr<GateRegistry>, util::Receiver<GateEvent>> GateRegistry::create(
    std::unique_ptr<store::GateStore> store) {
    auto [tx, rx] = util::channel<GateEvent>(kBusCapacity);
    // The registry keeps the sender and the caller gets the receiver; once the caller drops it,
    // publish and offer can only fail.
    return {std::make_shared<GateRegistry>(std::move(store), std::move(tx)), std::move(rx)};
}

GateRegistry::GateRegistry(std::unique_ptr<store::GateStore> store, util::Sender<GateEvent> events)
    : store_(std::move(store)), events_(std::move(events)) {
    // Checked once here, so that store() and the methods below can dereference store_ without a
    // test of their own; the pointer is const and cannot be emptied later.
    if (!store_) util::fatal("gate registry needs a store");
}

template <class Fn>
decltype(auto) GateRegistry::with_state(Fn&& fn) const {
    // The lock lasts until fn has returned. The lambdas passed in below return by value, so their
    // results may outlive it; a reference into the maps would lose its protection at that point.
    util::MutexLock lock(mu_);
    try {
        return std::forward<Fn>(fn)(state_);
    } catch (...) {
        util::fatal(mu_.name());
    }
}

void GateRegistry::set_scope(std::string_view key, std::string_view dir) {
    std::error_code ec;
    // canonical needs the path to exist and here reports failure through ec instead of throwing.
    // It runs before the lock is taken, so a slow disk does not hold up other users of the state.
    auto real = std::filesystem::canonical(std::filesystem::path(dir), ec);
    std::string root = ec ? std::string(dir) : util::from_utf8_lossy(real.native());
    with_state([&](State& s) { s.scopes.insert_or_assign(std::string(key), std::move(root)); });
}

void GateRegistry::mark_auto(std::string_view key) {
    with_state([&](State& s) { s.auto_sessions.emplace(key); });
}

void GateRegistry::set_mode(std::string_view key, Autonomy mode) {
    with_state([&](State& s) { s.modes.insert_or_assign(std::string(key), mode); });
}

bool GateRegistry::is_auto(std::string_view key) const {
    return with_state([&](State& s) {
        if (s.auto_sessions.contains(key)) return true;
        // One step up only: with "run1" marked, "run1:issue-7" is auto too, but marking
        // "run1:issue-7" would leave "run1" as it was.
        auto parent = parent_key(key);
        return parent && s.auto_sessions.contains(*parent);
    });
}

Autonomy GateRegistry::mode_of(std::string_view key) const {
    return with_state([&](State& s) {
        // A mode set on the key itself wins over the parent's: with "run1" at all and "run1:x" at
        // off, "run1:x" reads off while "run1:y" reads all.
        if (auto it = s.modes.find(key); it != s.modes.end()) return it->second;
        if (auto parent = parent_key(key)) {
            if (auto it = s.modes.find(*parent); it != s.modes.end()) return it->second;
        }
        return Autonomy::safe;
    });
}

std::optional<std::string> GateRegistry::scope_of(std::string_view key) const {
    return with_state([&](State& s) -> std::optional<std::string> {
        // There is no fallback to the parent here, unlike in is_auto and mode_of: a key without a
        // root of its own gets nullopt.
        if (auto it = s.scopes.find(key); it != s.scopes.end()) return it->second;
        return std::nullopt;
    });
}

util::OneshotReceiver<GateDecision> GateRegistry::add_waiter(std::string_view tool_use_id) {
    auto [tx, rx] = util::oneshot<GateDecision>();
    // Dropped after the lock is released: that is what wakes the earlier gate task.
    util::OneshotSender<GateDecision> replaced = with_state([&](State& s) {
        // operator[] makes an empty slot for a new id, so `replaced` then holds a default sender
        // with nobody waiting on it; for a known id it holds the earlier one.
        auto& slot = s.waiters[std::string(tool_use_id)];
        return std::exchange(slot, std::move(tx));
    });
    // rx is a structured binding, which a return does not move from by itself, so the move is
    // written out.
    return std::move(rx);
}

std::expected<void, GateError> GateRegistry::publish(GateEvent event, std::stop_token stop) {
    if (!events_.send(std::move(event), stop)) return std::unexpected(GateError::bus_closed());
    return {};
}

void GateRegistry::deliver(std::string_view tool_use_id, GateDecision decision) {
    auto waiter = with_state([&](State& s) -> std::optional<util::OneshotSender<GateDecision>> {
        // Taking the sender out of the map under the lock means that of two deliveries racing for
        // one id only one finds it, and the other sends nothing. The send itself comes after the
        // unlock.
        auto it = s.waiters.find(tool_use_id);
        if (it == s.waiters.end()) return std::nullopt;
        return std::move(s.waiters.extract(it).mapped());
    });
    if (waiter) waiter->send(std::move(decision));
}

std::string how_decided(std::string_view resolved_by) {
    // Closings that share a cause share an entry: killed_asleep also writes "killed", and stopped
    // also writes "stopped".
    static constexpr std::pair<std::string_view, std::string_view> kHow[] = {
        {"operator", "by the operator"},
        {"auto",
         "by the gate on its own (the session's autonomy mode, or a goal session's automatic "
         "answer)"},
        {"escalation-park", "by the gate, which parks a goal session's escalation for a person"},
        {closing::process_ended.by, "when the agent's process ended"},
        {closing::restart.by, "when the daemon restarted"},
        {closing::deleted.by, "when the session was deleted"},
        {closing::killed.by, "when the session was killed"},
        {closing::stopped_asleep.by, "when the session was stopped"},
        {closing::released.by, "when its goal released the session"},
        {closing::watchdog.by, "when the watchdog stopped the session"},
        {closing::handoff.by, "when the session was handed off to a fresh process"},
        {closing::respawn.by, "when the session was restarted with new settings"},
        {closing::hard_cap.by, "when a hard cap stopped every session"},
        {closing::hibernated.by, "when the session was put to sleep after waiting for a person"},
        {closing::replaced.by, "when a new session was started under its key"},
    };
    for (const auto& [by, how] : kHow) {
        if (by == resolved_by) return std::string(how);
    }
    return fmt::format("({})", resolved_by);
}

bool GateRegistry::offer(GateEvent event) {
    return events_.offer(std::move(event)) == util::Offer::sent;
}

std::expected<std::optional<GateResolved>, GateError> GateRegistry::decide(
    std::string_view tool_use_id, GateDecision decision) {
    // The store settles races: false means that the row is not pending any more, or does not
    // exist, and then this decision must not reach the waiter.
    auto changed = store_->resolve(tool_use_id, decision, "operator");
    if (!changed) return std::unexpected(GateError::from_store(std::move(changed.error())));
    if (!*changed) return std::nullopt;
    // Delivered before the two lookups, so that an error in them cannot leave a gate task waiting
    // on a row that is already decided. The decision is copied, as the event below still needs it.
    deliver(tool_use_id, decision);
    auto id = store_->id_of(tool_use_id);
    if (!id) return std::unexpected(GateError::from_store(std::move(id.error())));
    auto session = store_->session_of(tool_use_id);
    if (!session) return std::unexpected(GateError::from_store(std::move(session.error())));
    // A row without a session or id to be found reads as "" and 0 rather than as an error.
    return GateResolved{.session_key = session->value_or(""),
                        .tool_use_id = std::string(tool_use_id),
                        .decision = std::move(decision),
                        .id = id->value_or(0),
                        .auto_ = false};
}

std::expected<bool, GateError> GateRegistry::resolve(std::string_view tool_use_id,
                                                     GateDecision decision, std::stop_token stop) {
    auto decided = decide(tool_use_id, std::move(decision));
    if (!decided) return std::unexpected(decided.error());
    if (!*decided) return false;
    // By now the row is written and the waiter told, so a bus error does not undo the decision;
    // calling resolve again for the same id would answer false.
    if (auto published = publish(std::move(**decided), stop); !published) {
        return std::unexpected(published.error());
    }
    return true;
}

std::expected<bool, GateError> GateRegistry::deny_deleted(std::string_view tool_use_id,
                                                          GateClose why) {
    const GateDecision decision = Deny{std::string(why.message)};
    auto changed = store_->resolve(tool_use_id, decision, why.by);
    // On a store error the waiter stays in the map, so a later call can still reach it.
    if (!changed) return std::unexpected(GateError::from_store(std::move(changed.error())));
    // The session is gone either way: whoever still waits must hear so, decided row or not.
    deliver(tool_use_id, decision);
    return *changed;
}

std::vector<std::string> GateRegistry::drop_session(std::vector<store::PendingRequest>& pending,
                                                    GateTasks& gate_tasks,
                                                    const store::RunStore& run_store,
                                                    const RunIdFor& run_id_for,
                                                    std::string_view key, bool quiet,
                                                    GateClose why) {
    // Stopped before any decision is sent, so none of them answers its agent; waited for when
    // `aborted` goes out of scope.
    std::vector<GateJob> aborted;
    if (auto it = gate_tasks.find(key); it != gate_tasks.end()) {
        aborted = std::move(gate_tasks.extract(it).mapped());
    }
    for (auto& task : aborted) task.abort();

    std::vector<std::string> tool_use_ids;
    for (const auto& request : pending) {
        if (request.session_key == key) tool_use_ids.push_back(request.request_id);
    }
    // Pending questions are written under the run that owns the session (a goal run for goal
    // sessions), so they are deleted there too.
    const std::string run_id = tool_use_ids.empty() ? std::string() : run_id_for(key);
    for (const auto& tool_use_id : tool_use_ids) {
        (void)deny_deleted(tool_use_id, why);
        if (!quiet) {
            auto id = store_->id_of(tool_use_id);
            // A failed lookup does not stop the loop: the event then goes out with session "" or
            // id 0, and only its tool_use_id still says which gate it is about.
            auto session = store_->session_of(tool_use_id);
            (void)events_.offer(
                GateResolved{.session_key = session ? session->value_or("") : std::string(),
                             .tool_use_id = tool_use_id,
                             .decision = Deny{std::string(why.message)},
                             .id = id ? id->value_or(0) : 0,
                             .auto_ = true});
        }
        (void)run_store.delete_pending_question(run_id, tool_use_id);
    }
    std::erase_if(pending, [&](const store::PendingRequest& r) { return r.session_key == key; });

    // A request is stored before its Requested goes on the bus: one the orchestrator has not
    // taken yet, or that the work aborted above never sent, is the session's as much as those
    // above. Left pending, it would be shown to the operator once its Requested came, for a
    // process that is gone, and the next start would say the restart cut it off.
    std::vector<std::string> unseen;
    // Rows denied above are no longer pending, so this list holds only what the first loop did not
    // close.
    auto stored = store_->list_pending();
    if (!stored) return unseen;
    for (const GateRequest& request : *stored) {
        if (request.session_key != key) continue;
        auto closed = deny_deleted(request.tool_use_id, why);
        // A row that could not be updated, or that was decided after the list was read, is left
        // out of both the events and the answer.
        if (!closed || !*closed) continue;
        unseen.push_back(request.tool_use_id);
        if (!quiet) {
            (void)events_.offer(GateResolved{.session_key = request.session_key,
                                             .tool_use_id = request.tool_use_id,
                                             .decision = Deny{std::string(why.message)},
                                             .id = request.id,
                                             .auto_ = true});
        }
    }
    return unseen;
}

}  // namespace kivo_core::gate
