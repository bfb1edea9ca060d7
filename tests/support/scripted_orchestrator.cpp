/*
 * Plays the orchestrator's side of two links: a bounded channel that brings operations in and a
 * watch that sends snapshots out. The session methods edit current_ and then publish an immutable
 * copy of it under a higher sequence number, so readers never share the state being edited.
 * Operations wait in the channel until the test takes them, singly or all at once, as values or as
 * text lines for comparison. Either link can be closed separately to imitate an orchestrator that
 * has gone away. The free functions connect a run to this object and format its events.
 */
#include "tests/support/scripted_orchestrator.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "core/util/debug_text.h"
#include "core/util/json_write.h"
#include "core/util/wait.h"
#include "tests/support/process_group.h"

namespace kivo_test {

namespace orch = kivo_core::orchestrator;
namespace util = kivo_core::util;

namespace {

constexpr auto kPatience = kivo_test::kReadyLimit;

std::string optional_text(const std::optional<std::string>& v) {
    return v ? fmt::format("Some({})", *v) : "None";
}

std::string optional_gen(const std::optional<uint64_t>& v) {
    return v ? fmt::format("Some({})", *v) : "None";
}

}  // namespace

ScriptedOrchestrator::ScriptedOrchestrator(std::size_t capacity) {
    auto [tx, rx] = util::channel<orch::OrchestratorOp>(capacity);
    ops_tx_ = std::move(tx);
    ops_rx_.emplace(std::move(rx));
    // The watch starts with an empty snapshot, so a reader has something to look at before the
    // first publish.
    auto [snap_tx, snap_rx] =
        util::watch<orch::SnapshotPtr>(std::make_shared<const orch::OrchestratorSnapshot>());
    snapshot_tx_.emplace(std::move(snap_tx));
    snapshot_rx_ = std::move(snap_rx);
}

util::Sender<orch::OrchestratorOp> ScriptedOrchestrator::ops_sender() const {
    return ops_tx_;
}

orch::SnapshotReceiver ScriptedOrchestrator::snapshots() const {
    return snapshot_rx_;
}

void ScriptedOrchestrator::set_session(const std::string& key, uint64_t gen,
                                       orch::SessionState state, int64_t stream_seq,
                                       std::string gate_escalation) {
    orch::SessionSnapshot s;
    // Starting from the existing record keeps the fields this method does not take as arguments;
    // an unknown key starts from a default record.
    for (const orch::SessionSnapshot& old : current_.sessions) {
        if (old.key == key) s = old;
    }
    s.key = key;
    s.gen = gen;
    s.state = state;
    s.stream_seq = stream_seq;
    s.gate_escalation = std::move(gate_escalation);
    put_session(std::move(s));
}

void ScriptedOrchestrator::put_session(orch::SessionSnapshot session) {
    auto& sessions = current_.sessions;
    // The projection compares by key, so each key has one record. Replacing in place keeps the
    // order; a new key "b" between "a" and "c" is inserted before "c".
    auto at = std::ranges::find(sessions, session.key, &orch::SessionSnapshot::key);
    if (at != sessions.end()) {
        *at = std::move(session);
    } else {
        // The orchestrator lists its sessions in ascending key order.
        auto before =
            std::ranges::upper_bound(sessions, session.key, {}, &orch::SessionSnapshot::key);
        sessions.insert(before, std::move(session));
    }
    publish();
}

void ScriptedOrchestrator::remove_session(const std::string& key) {
    // An unknown key removes nothing, yet a snapshot is still published.
    std::erase_if(current_.sessions, [&](const orch::SessionSnapshot& s) { return s.key == key; });
    publish();
}

void ScriptedOrchestrator::republish() {
    publish();
}

void ScriptedOrchestrator::advance(const util::ManualClock& clock, std::chrono::nanoseconds d) {
    // The clock must move before the publish: a reader woken by the snapshot checks the time at
    // once and would otherwise see the old one and go back to waiting.
    clock.advance(d);
    publish();
}

void ScriptedOrchestrator::publish() {
    // After close_snapshots() this does nothing, so the session methods can still be called and
    // the sequence number stands still.
    if (!snapshot_tx_) return;
    current_.seq += 1;
    // Each publish allocates a fresh copy, so a reader holding an earlier pointer keeps seeing
    // that earlier state.
    snapshot_tx_->send(std::make_shared<const orch::OrchestratorSnapshot>(current_));
}

std::optional<orch::OrchestratorOp> ScriptedOrchestrator::next_op() {
    if (!ops_rx_) return std::nullopt;
    // The deadline turns an operation that never comes into an empty result instead of a hung
    // test. An empty result also follows close_ops().
    auto op = ops_rx_->recv({}, util::deadline_in(kPatience));
    if (!op) return std::nullopt;
    return std::move(*op);
}

std::vector<std::string> ScriptedOrchestrator::next_ops(std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
        auto op = next_op();
        // The first empty wait ends the collection, so a shortfall costs one timeout rather than
        // one for each missing operation.
        if (!op) break;
        out.push_back(op_text(*op));
    }
    return out;
}

std::vector<std::string> ScriptedOrchestrator::queued_ops() {
    std::vector<std::string> out;
    for (const orch::OrchestratorOp& op : take_queued()) out.push_back(op_text(op));
    return out;
}

std::vector<orch::OrchestratorOp> ScriptedOrchestrator::take_queued() {
    // no_wait makes the loop stop as soon as the channel has nothing ready. The operations are
    // removed, so a second call returns only those sent since.
    std::vector<orch::OrchestratorOp> out;
    if (!ops_rx_) return out;
    while (auto op = ops_rx_->recv({}, util::no_wait)) out.push_back(std::move(*op));
    return out;
}

bool ScriptedOrchestrator::wait_queued(std::size_t n) const {
    // This looks only at the queue's length and removes nothing, so the operations can still be
    // read afterwards. A count above the channel's capacity can never be reached.
    return eventually([&] { return ops_rx_ && ops_rx_->size() >= n; }, kPatience);
}

void ScriptedOrchestrator::close_ops() {
    // Destroying the receiver is what closes the channel; the reading methods check for its
    // absence and return empty results or false.
    ops_rx_.reset();
}

void ScriptedOrchestrator::close_snapshots() {
    snapshot_tx_.reset();
}

std::string op_text(const orch::OrchestratorOp& op) {
    // The branch is chosen at compile time for each operation type. A type not listed becomes
    // "other", so a test that must tell such operations apart needs a new branch here.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, orch::SetModeOp>) {
                return fmt::format("SetMode {} {}", v.key, util::debug_text(v.mode));
            } else if constexpr (std::is_same_v<T, orch::MarkAutoOp>) {
                return fmt::format("MarkAuto {} {}", v.key, optional_text(v.run_id));
            } else if constexpr (std::is_same_v<T, orch::SpawnOp>) {
                // A missing repo or issue prints as nothing after the equals sign, unlike the
                // optional run id and generation, which print "None".
                return fmt::format("Spawn {} repo={} issue={}", v.spec.key, v.repo.value_or(""),
                                   v.issue.value_or(""));
            } else if constexpr (std::is_same_v<T, orch::ReleaseSessionOp>) {
                return fmt::format("Release {} {}", v.key, optional_gen(v.gen));
            } else if constexpr (std::is_same_v<T, orch::KillSessionOp>) {
                // The scheduler's kills leave the servers its agents started: only a kill that
                // ends them says so.
                return fmt::format("Kill {} {}{}", v.key, optional_gen(v.gen),
                                   v.leave_servers ? "" : " ending servers");
            } else if constexpr (std::is_same_v<T, orch::RecordEventOp>) {
                return fmt::format("RecordEvent {} {}", v.key, util::json::dump_compact(v.event));
            } else {
                return "other";
            }
        },
        op);
}

void wire_scripted_run(kivo_core::scheduler::RunnerContext& context, ScriptedOrchestrator& orch,
                       const kivo_core::util::ManualClock& clock, std::stop_token stop,
                       const std::string& run_id) {
    context.ops = orch.ops_sender();
    context.snapshots = orch.snapshots();
    // The context keeps a pointer to the clock, so the clock must outlive every use of the
    // context.
    context.clock = &clock;
    context.stop = std::move(stop);
    context.key_prefix = run_id;
    context.run_id = run_id;
}

std::string result_event(const nlohmann::json& result) {
    // For a result of {"a":1} this gives
    // {"kind":"result","raw":{"result":{"a":1},"type":"result"}}. The result is embedded as JSON,
    // not as quoted text.
    return kivo_core::util::json::dump_compact(
        nlohmann::json{{"kind", "result"}, {"raw", {{"result", result}, {"type", "result"}}}});
}

std::optional<std::string> wave_event_line(const orch::OrchestratorOp& op) {
    const auto* record = std::get_if<orch::RecordEventOp>(&op);
    if (!record) return std::nullopt;
    // The stage may be absent, but the text may not: at() throws without it. An event with stage
    // "plan" and text "ready" gives "plan | ready".
    return record->event.value("stage", std::string("-")) + " | " +
           record->event.at("text").get<std::string>();
}

}  // namespace kivo_test
