/*
 * Gives the orchestrator's larger operations their common steps on a session's gates, record,
 * stored rows and agent process. The functions keep no session state between calls: they work on
 * the Orchestrator and the SessionRecord they are given or look up by key. Order matters when a
 * process ends: tell_process_ended reads the turn flag and the state to word its row, so it has to
 * run before end_of_process_reset clears that flag. Transcript rows go through store_for_session,
 * which keeps the record's latest sequence number in step.
 */
#include "core/orchestrator/session_ops.h"

#include <algorithm>

#include "core/orchestrator/turn_fate.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace kivo_core::orchestrator {

void drop_gates(Orchestrator& o, std::string_view key, bool quiet, gate::GateClose why) {
    // A goal session's questions are rows of its goal run: they are deleted where they were
    // written.
    // Those it closed before their Requested was taken off the bus: that Requested is dropped
    // when it comes.
    for (std::string& unseen : o.gate_registry->drop_session(
             o.pending, o.gate_tasks, o.run_store,
             [&o](std::string_view k) { return o.run_id_for(k); }, key, quiet, why)) {
        o.gates_resolved_in_place.insert(std::move(unseen));
    }
    // A closed question must no longer be able to put the session to sleep. A key without a record
    // still has its gates dropped above.
    if (SessionRecord* r = o.find_session(key)) r->own_requests.clear();
}

void forget_process(Orchestrator& o, std::string_view key, gate::GateClose why) {
    drop_gates(o, key, /*quiet=*/true, why);
    (void)o.run_store.delete_hibernated_session(o.run_id_for(key), key);
    std::erase_if(o.hibernating_requests, [&](const auto& pair) { return pair.first == key; });
}

std::expected<bool, gate::GateError> resolve_gate(Orchestrator& o, std::string_view tool_use_id,
                                                  gate::GateDecision decision) {
    auto decided = o.gate_registry->decide(tool_use_id, std::move(decision));
    if (!decided) return std::unexpected(decided.error());
    // Three outcomes are told apart: an error is passed on, an empty optional gives false, and a
    // value is the Resolved event still to be delivered.
    if (!*decided) return false;
    gate::GateResolved& resolved = **decided;
    // The bus keeps the order of events: a Resolved on it comes after its own Requested.
    if (o.gate_registry->offer(resolved)) return true;
    const bool requested_seen = std::ranges::any_of(
        o.pending, [&](const store::PendingRequest& p) { return p.request_id == tool_use_id; });
    // With no row in pending, the Requested event has not been handled yet. Its id is remembered
    // so that, coming after the decision, it does not open the question again.
    if (!requested_seen) o.gates_resolved_in_place.emplace(tool_use_id);
    handle_gate_event(o, std::move(resolved));
    return true;
}

void warn_daemon_kill(std::string_view target, std::string_view key, std::string_view why) {
    log::warn(target, "демон убивает процесс сессии", {{"key", key}, {"why", why}});
}

// The flag is needed beside the states because an Idle session can still owe an answer: Idle with
// turn_in_flight set counts as in a turn, Idle without it does not.
bool in_a_turn(const SessionRecord& r) {
    return r.turn_in_flight || r.state == SessionState::starting ||
           r.state == SessionState::running || r.state == SessionState::waiting_gate;
}

void store_for_session(Orchestrator& o, const std::string& key, SessionRecord* r,
                       const nlohmann::json& stored) {
    auto seq = o.store_stream_event(key, stored);
    // Only a row that was given a sequence number moves the record's latest row, and `r` may be
    // null.
    if (seq && r) r->note_stored(*seq);
}

nlohmann::json exit_row(const ProcessEnd& end) {
    // An unknown code or signal is written as null rather than left out, while by_daemon appears
    // only when true, so a reader has to take its absence as false.
    nlohmann::json row = {{"kind", "exit"},
                          {"code", end.code ? nlohmann::json(*end.code) : nlohmann::json()},
                          {"signal", end.signal ? nlohmann::json(*end.signal) : nlohmann::json()},
                          {"mid_turn", end.mid_turn},
                          {"note", end.note}};
    if (end.by_daemon) row["by_daemon"] = true;
    return row;
}

void tell_process_ended(Orchestrator& o, const std::string& key, SessionRecord& r,
                        std::string_view why) {
    if (!has_process_state(r.state) || r.end_told) return;
    // Set before the row is stored, so a second call for the same process stops at the check
    // above; reset_for_respawn clears it for the next process.
    r.end_told = true;
    // A process the daemon was ending already (the operator's kill or stop, a goal's release)
    // ended for that, whatever takes its record over before its own exit is read.
    if (r.ending && !turn_fate(*r.ending).reason.empty()) why = turn_fate(*r.ending).reason;
    const bool mid_turn = in_a_turn(r);
    store_for_session(
        o, key, &r,
        exit_row({.mid_turn = mid_turn,
                  .by_daemon = true,
                  .note = mid_turn ? fmt::format("процесс завершён демоном посреди хода: {}", why)
                                   : fmt::format("процесс завершён демоном: {}", why)}));
}

void end_of_process_reset(Orchestrator& o, SessionRecord& r) {
    o.store_budget_marker(r);
    // The state itself is not changed here: a record left in Running still reads as in a turn
    // until the caller moves it on.
    r.turn_in_flight = false;
    r.starting_since.reset();
    r.soft_stop_at.reset();
    r.clear_deferred();
    r.bg_shells.clear();
    // This copies last_stored_seq into summary_seq, so rows of the ended process have to be noted
    // on the record before it: with 120 as the last row, summary_seq becomes 120.
    r.rest_since(o.clock->mono_now());
}

bool kill_confirmed(Orchestrator& o, const std::string& key) {
    auto exited = o.transport->wait_exit(key, o.config.kill_confirm_timeout);
    return exited && *exited;
}

void record_session_action(Orchestrator& o, std::string_view key, std::string_view decision,
                           std::string_view auto_, std::string_view why) {
    auto it = o.sessions.find(key);
    const std::string issue = it != o.sessions.end() ? it->second.issue : std::string();
    o.record_action(o.run_id, key, issue, decision, auto_, why);
}

void send_turn(const std::shared_ptr<transport::Transport>& transport, const std::string& key,
               std::string text, std::string_view target, std::string_view warning) {
    transport::SessionInput input;
    input.text = std::move(text);
    // The failure ends in the log and the caller gets no result, so a caller that must keep an
    // undelivered turn cannot learn of it here.
    if (auto sent = transport->send_input(key, std::move(input)); !sent) {
        log::warn(target, warning, {{"key", key}, {"e", sent.error().text()}});
    }
}

std::string user_message_text(const nlohmann::json& message) {
    static const nlohmann::json::json_pointer kContent("/message/content");
    // The path is checked first because at() throws when it is missing.
    if (!message.is_object() || !message.contains(kContent)) return {};
    const nlohmann::json& content = message.at(kContent);
    if (!content.is_array()) return {};
    std::string joined;
    bool first = true;
    for (const auto& item : content) {
        if (!item.is_object()) continue;
        auto type = item.find("type");
        auto text = item.find("text");
        if (type == item.end() || !type->is_string() || *type != "text") continue;
        if (text == item.end() || !text->is_string()) continue;
        // The separator goes in only before a second or later accepted item, so skipped items
        // leave no extra space.
        if (!first) joined += ' ';
        joined += text->get_ref<const std::string&>();
        first = false;
    }
    return std::string(util::trim(joined));
}

}  // namespace kivo_core::orchestrator
