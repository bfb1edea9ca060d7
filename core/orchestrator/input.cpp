#include "core/orchestrator/input.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/orchestrator/delivery.h"
#include "core/orchestrator/session_ops.h"
#include "core/orchestrator/spawn.h"
#include "core/transport/stored_event.h"
#include "core/transport/writer.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::operator";
constexpr std::string_view kDeadProcessNote = "ввод не доставлен — процесс мёртв, к человеку";

// The mark of a queued turn no agent read, without what names the turn (its text or its row).
nlohmann::json undelivered_input_mark(uint64_t id, uint64_t image_count, std::string_view reason) {
    return {{"kind", "input-undelivered"},
            {"id", id},
            {"image_count", image_count},
            {"reason", reason}};
}

// Stores that the turn `q` of `key` was never answered, and why; a held turn is let go of in
// the same transaction. The operator's own withdrawal is no warning.
void store_never_answered(Orchestrator& o, const std::string& key, SessionRecord* r,
                          const QueuedInput& q, std::string_view reason, bool cut) {
    if (reason != kInputWithdrawn) {
        o.warn_repeated(kTarget, "queued input not delivered", key, {{"id", q.id}, {"e", reason}});
    }
    auto seq = o.store_turn_event(key, undelivered_input_event(q, reason, cut), q.held_row);
    if (!seq) return;
    o.note_turn_row(q.id, *seq, /*handed=*/false);
    if (r) r->note_stored(*seq);
}

// The text of the reason `r` is being ended with, when it is.
std::optional<std::string_view> ending_reason(const SessionRecord& r) {
    if (!r.ending) return std::nullopt;
    return turn_fate(*r.ending).reason;
}

}  // namespace

NewTurnRoute new_turn_route(const SessionRecord* r) {
    if (!r) return NewTurnRoute::hand_over;
    // Being ended for good, whatever it shows already: nothing is handed to it, and nothing
    // waits for its end to go to the key's next task.
    if (r->ending) return NewTurnRoute::mark;
    switch (r->state) {
        // Waiting for a start, a wake, or (ended) the key's next task.
        case SessionState::queued:
        case SessionState::hibernated:
        case SessionState::done:
        case SessionState::failed:
            return NewTurnRoute::queue;
        case SessionState::starting:
        case SessionState::running:
        case SessionState::idle:
        case SessionState::waiting_gate:
            break;
    }
    // A new turn never overtakes one that waits. A setting deferred to a turn's end waits for
    // the end of this turn (the respawn it asked for leaves a turn in flight alone).
    const bool free = !r->turn_in_flight && r->input_queue.empty();
    return free && r->takes_turns() ? NewTurnRoute::hand_over : NewTurnRoute::queue;
}

void send_or_queue_input(Orchestrator& o, InputOp op) {
    const OpReply<bool> kept = op.kept;
    SessionRecord* r = o.find_session(op.key);
    if (!r) {
        // The session went after its sender looked it up (a deletion just before): no process
        // of it can take the turn, and the sender is told there is none rather than that it
        // was kept.
        kept.send(false);
        return;
    }
    QueuedInput q{.text = std::move(op.text), .images = std::move(op.images), .id = ++o.input_seq};
    switch (new_turn_route(r)) {
        case NewTurnRoute::hand_over:
            (void)deliver_input(o, op.key, std::move(q));
            break;
        case NewTurnRoute::mark:
            store_never_answered(o, op.key, r, q, ending_reason(*r).value_or(kInputNotDelivered),
                                 false);
            o.build_and_publish_snapshot();
            break;
        case NewTurnRoute::queue:
            // Held before the operator is told it was taken: should the daemon end before the
            // turn leaves the queue, the next start stores it as never delivered.
            q.held_row = o.hold_queued_turn(op.key, q);
            r->input_queue.push_back(std::move(q));
            refresh_queued_preview(*r);
            if (r->is_idle_ready()) {
                deliver_queued(o, op.key);  // the oldest goes now, as this input would have
            } else {
                o.build_and_publish_snapshot();
            }
            break;
    }
    kept.send(true);
}

void dequeue_input(Orchestrator& o, const DequeueInputOp& op) {
    SessionRecord* r = o.find_session(op.key);
    std::vector<QueuedInput> withdrawn;
    if (r) {
        for (auto it = r->input_queue.begin(); it != r->input_queue.end();) {
            if (it->id == op.id) {
                withdrawn.push_back(std::move(*it));
                it = r->input_queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (withdrawn.empty()) {
        const auto where = o.turn_rows.find(op.id);
        op.answer.send(where == o.turn_rows.end()
                           ? DequeueOutcome{}
                           : DequeueOutcome{.row = where->second.seq, .handed = where->second.handed});
        return;
    }
    // What the operator sent stays findable: withdrawn, it is a turn no agent read.
    for (const QueuedInput& q : withdrawn) store_never_answered(o, op.key, r, q, kInputWithdrawn, false);
    refresh_queued_preview(*r);
    o.build_and_publish_snapshot();
    op.answer.send(DequeueOutcome{.taken = true});
}

void deliver_queued(Orchestrator& o, const std::string& key) {
    SessionRecord* r = o.find_session(key);
    if (!r || !r->is_idle_ready()) return;
    // The head leaves the queue as it is handed over: the agent may answer it, and so ask for
    // the next one, before the writer's confirmation comes back.
    QueuedInput head = std::move(r->input_queue.front());
    r->input_queue.pop_front();
    refresh_queued_preview(*r);
    (void)deliver_input(o, key, std::move(head));
}

void ask_for_next_turn(Orchestrator& o, const std::string& key, const SessionRecord& r) {
    // The deferred settings stay on the record: the respawn that applies one clears it.
    if (r.deferred_effort) (void)o.internal_ops_sender.offer(RespawnEffortOp{key, *r.deferred_effort});
    if (r.deferred_model) (void)o.internal_ops_sender.offer(RespawnModelOp{key, *r.deferred_model});
    if (r.deferred_permission_mode) {
        (void)o.internal_ops_sender.offer(RespawnPermissionModeOp{key, *r.deferred_permission_mode});
    }
    if (!r.deferred_effort && !r.deferred_model && !r.deferred_permission_mode && !r.input_queue.empty()) {
        (void)o.internal_ops_sender.offer(DeliverQueuedOp{key});
    }
}

bool deliver_input(Orchestrator& o, const std::string& key, QueuedInput turn) {
    std::string for_agent = turn.text;
    uint64_t gen = 0;
    uint64_t identity = 0;
    SessionRecord* r = o.find_session(key);
    if (r) {
        gen = r->process_gen;
        identity = r->identity;
        r->idle_since.reset();
        if (r->ultracode_armed && r->requested_effort == "ultracode") {
            r->ultracode_armed = false;
            for_agent = spawn::with_ultracode_keyword(for_agent);
        }
    }
    // Stored before the writer can have it, so that it takes a seq below any answer to it; a
    // turn whose earlier hand-over failed is in the feed already, below any answer too.
    if (!turn.stored_seq) {
        turn.stored_seq = o.store_turn_event(key, user_turn_event(turn.text, turn.images),
                                             std::exchange(turn.held_row, std::nullopt));
        if (turn.stored_seq) {
            o.note_turn_row(turn.id, *turn.stored_seq, /*handed=*/true);
            if (r) r->note_stored(*turn.stored_seq);
        }
    }
    TurnDelivery delivery{.requeue = turn, .stored_seq = turn.stored_seq, .identity = identity};

    auto to = process_input(o, key);
    if (!to) {
        // No process takes it (its agent has ended, or the key has none): the failure is
        // handled at once, as a failed write would be.
        if (r) r->handed_turn = HandedTurn{.turn = turn, .gen = gen};
        turn_outcome(o, key, gen, std::move(delivery), to.error().text());
        return false;
    }

    // The turn counts from the hand-over, so that no later input overtakes it and the agent's
    // answer, which may come before the writer's confirmation, finds it in flight.
    if (r) {
        r->handed_turn = HandedTurn{.turn = turn, .gen = gen};
        r->started_at = o.now_ms();
        r->given_work_at = o.clock->mono_now();
        if (r->state == SessionState::idle) r->state = SessionState::running;
        r->turn_in_flight = true;
        r->context_tokens = 0;
        r->context_from_assistant = false;
        r->idle_on_init = false;
    }
    o.build_and_publish_snapshot();
    // Bound to this process: should the key have a new process by the time the thread sends,
    // the turn still goes only to the process it was handed to.
    hand_over(o, key, gen, std::move(delivery),
              [to = std::move(*to), key, text = std::move(for_agent),
               images = std::move(turn.images)](std::stop_token stop) {
                  return transport::Transport::send_input_to(
                      to, key, transport::SessionInput{.text = text, .images = images},
                      std::move(stop));
              });
    return true;
}

void turn_outcome(Orchestrator& o, const std::string& key, uint64_t gen, TurnDelivery turn,
                  const std::optional<std::string>& error) {
    if (!error) return;  // stored and in flight since the hand-over
    SessionRecord* r = o.find_session(key);
    if (turn.identity == 0) {
        // Sent to a key with no session: nothing will ever take it.
        if (turn.requeue) store_never_answered(o, key, r, *turn.requeue, kInputNotDelivered, false);
        o.build_and_publish_snapshot();
        return;
    }
    // Only a turn still in flight is this outcome's to settle: one its process's end, a stop or
    // a restart settled meanwhile is told already, or carried where it belongs.
    // A turn handed to one process and given again to the next is that one's now.
    if (!r || r->identity != turn.identity || !r->handed_turn || !turn.requeue ||
        r->handed_turn->turn.id != turn.requeue->id || r->handed_turn->gen != gen) {
        return;
    }
    QueuedInput q = std::move(r->handed_turn->turn);
    r->handed_turn.reset();
    const bool current = r->process_gen == gen;
    if (current) r->turn_in_flight = false;
    if (r->ending) {
        // The operator's stop closed the input (or the session is being ended for good): the
        // agent is not dead for it, and the turn is told with the end's reason.
        store_never_answered(o, key, r, q, *ending_reason(*r), false);
        o.build_and_publish_snapshot();
        return;
    }
    if (current && !has_process_state(r->state)) {
        // Its process is gone and its end was handled already: nothing will take the turn.
        store_never_answered(o, key, r, q, kInputNotDelivered, false);
        o.build_and_publish_snapshot();
        return;
    }
    // Whatever process the session has next, the turn waits for it, first in line.
    o.warn_repeated(kTarget, "input not delivered", key, {{"e", *error}});
    r->input_queue.push_front(std::move(q));
    refresh_queued_preview(*r);
    if (current) {
        // The agent stopped taking turns (it closed its input, or stopped reading): it is ended
        // as a kill ends it, so that no agent of a failed session runs on unsupervised and
        // outside the live count. Its exit then tells the turn.
        warn_daemon_kill(kTarget, key, fmt::format("ввод не доставлен: {}", *error));
        r->ending = TurnEvent::process_ended;
        (void)o.transport->kill(key);
        r->state = SessionState::failed;
        r->started_at.reset();
        r->needs_human = true;
        r->watchdog = kDeadProcessNote;
    }
    if (r->is_idle_ready()) {
        deliver_queued(o, key);
        return;
    }
    o.build_and_publish_snapshot();
}

namespace {

// The turn the current process of `r` is in, taken off the record: the operator's turn handed
// to it, else the session's task while the process is still on it.
std::optional<CutTurn> take_turn_in_flight(const std::string& key, SessionRecord& r,
                                           std::string_view why) {
    if (r.handed_turn) {
        CutTurn cut{.key = key, .gen = r.handed_turn->gen, .turn = std::move(r.handed_turn->turn),
                    .reason = std::string(why)};
        r.handed_turn.reset();
        r.task_gen.reset();
        return cut;
    }
    if (!r.task_gen) return std::nullopt;
    CutTurn cut{.key = key, .gen = *r.task_gen, .turn = {.text = r.task, .id = kTaskTurnId}, .task = true,
                .reason = std::string(why)};
    r.task_gen.reset();
    return cut;
}

// Stores that the cut turn was never answered (its hold let go of in the same transaction).
// The task is in no row of its own: its mark carries its text.
void store_cut_turn(Orchestrator& o, const CutTurn& cut, SessionRecord* r) {
    if (!cut.task) {
        store_never_answered(o, cut.key, r, cut.turn, cut.reason, /*cut=*/true);
        return;
    }
    o.warn_repeated(kTarget, "task not delivered", cut.key, {{"e", cut.reason}});
    nlohmann::json row = {{"kind", "input-undelivered"},
                          {"image_count", 0},
                          {"reason", cut.reason},
                          {"text", cut.turn.text},
                          {"cut", true}};
    auto seq = o.store_turn_event(cut.key, row, cut.turn.held_row);
    if (seq && r) r->note_stored(*seq);
}

}  // namespace

void settle_turns(Orchestrator& o, const std::string& key, SessionRecord& r, TurnEvent event,
                  std::optional<std::string_view> reason) {
    const TurnFate fate = turn_fate(event);
    const std::string_view why = reason.value_or(fate.reason);
    if (fate.in_flight == TurnAction::mark) {
        if (std::optional<CutTurn> cut = take_turn_in_flight(key, r, why)) {
            if (o.live_processes.contains({key, cut->gen})) {
                // Its process is being ended and may have answered it already: the answer, or
                // the end with none, decides once what it wrote has been read. An operator's turn
                // is held meanwhile, for the next start to mark should the daemon die first; the
                // task is where the table says no next start goes on with it.
                if (!cut->turn.held_row && (!cut->task || fate.task_hold != TaskHold::none)) {
                    if (cut->task && fate.task_hold == TaskHold::item_replaced) {
                        cut->turn.id = kReplacedTaskTurnId;
                    }
                    cut->turn.held_row = o.hold_queued_turn(key, cut->turn);
                }
                o.cut_turns.push_back(std::move(*cut));
            } else {
                store_cut_turn(o, *cut, &r);
            }
        }
    }
    if (fate.queued == TurnAction::mark) {
        std::deque<QueuedInput> queue = std::exchange(r.input_queue, {});
        for (const QueuedInput& q : queue) store_never_answered(o, key, &r, q, why, false);
    }
    refresh_queued_preview(r);
}

void end_of_turns(Orchestrator& o, const std::string& key, SessionRecord& r) {
    const std::optional<TurnEvent> ending = std::exchange(r.ending, std::nullopt);
    settle_turns(o, key, r, TurnEvent::process_ended,
                 ending ? std::optional(turn_fate(*ending).reason) : std::nullopt);
}

void process_output_ended(Orchestrator& o, const std::string& key, uint64_t gen) {
    o.live_processes.erase({key, gen});
    for (auto it = o.cut_turns.begin(); it != o.cut_turns.end();) {
        if (it->key != key || it->gen != gen) {
            ++it;
            continue;
        }
        const CutTurn cut = std::move(*it);
        it = o.cut_turns.erase(it);
        SessionRecord* r = o.find_session(key);
        store_cut_turn(o, cut, r && r->process_gen == gen ? r : nullptr);
    }
}

void cut_turn_answered(Orchestrator& o, const std::string& key, uint64_t gen) {
    auto it = std::ranges::find_if(o.cut_turns, [&](const CutTurn& c) { return c.key == key && c.gen == gen; });
    if (it == o.cut_turns.end()) return;
    if (it->turn.held_row) (void)o.run_store.release_held_turn(*it->turn.held_row);
    o.cut_turns.erase(it);
}

namespace {

// What of a line answers a turn, as stored: the agent's messages and its result.
std::optional<nlohmann::json> answer_part(const SessionEvent& ev) {
    const auto& value = ev.event.value;
    if (!std::holds_alternative<transport::StreamEvent::Assistant>(value) &&
        !std::holds_alternative<transport::StreamEvent::User>(value) &&
        !std::holds_alternative<transport::StreamEvent::Result>(value)) {
        return std::nullopt;
    }
    return transport::parse_stream_event(ev.event);
}

}  // namespace

bool cut_turn_line(Orchestrator& o, const SessionEvent& ev) {
    auto it = std::ranges::find_if(o.cut_turns,
                                   [&](const CutTurn& c) { return c.key == ev.key && c.gen == ev.gen; });
    if (it == o.cut_turns.end()) return false;
    std::optional<nlohmann::json> stored = answer_part(ev);
    if (!stored) return true;
    if (!std::holds_alternative<transport::StreamEvent::Result>(ev.event.value)) {
        (void)o.store_agent_output(ev.key, *stored);
        return true;
    }
    // The answer and the let-go of the hold in one transaction: a daemon that dies between them
    // leaves neither an answered turn marked nor a cut one untold.
    (void)o.store_turn_event(ev.key, *stored, std::exchange(it->turn.held_row, std::nullopt));
    o.cut_turns.erase(it);
    return true;
}

bool store_late_answer_line(Orchestrator& o, SessionRecord& r, const SessionEvent& ev) {
    std::optional<nlohmann::json> stored = answer_part(ev);
    if (!stored) return false;
    if (auto seq = o.store_agent_output(ev.key, *stored)) r.note_stored(*seq);
    if (!std::holds_alternative<transport::StreamEvent::Result>(ev.event.value)) return false;
    // Answered: the next start finds the conversation between turns, not cut in this one.
    r.turn_answered_by(ev.gen);
    r.unheld_first.reset();
    return true;
}

void line_read_at_stop(Orchestrator& o, const SessionEvent& ev) {
    if (cut_turn_line(o, ev)) return;
    SessionRecord* r = o.find_session(ev.key);
    if (!r) return;
    // The current process, or one the watchdog ended whose restart the stop called off.
    const bool ended_by_watchdog = r->restart_pending && r->restart_pending->ended_gen == ev.gen;
    if (r->process_gen != ev.gen && !ended_by_watchdog) return;
    (void)store_late_answer_line(o, *r, ev);
}

void mark_cut_turns_left(Orchestrator& o) {
    for (const CutTurn& cut : std::exchange(o.cut_turns, {})) store_cut_turn(o, cut, o.find_session(cut.key));
}

void keep_dropped_inputs(Orchestrator& o, const std::string& key, std::deque<QueuedInput>& queue,
                         std::string_view reason) {
    for (const QueuedInput& q : queue) store_never_answered(o, key, nullptr, q, reason, false);
    queue.clear();
}

void keep_turns_left_queued(Orchestrator& o) {
    auto held = o.run_store.held_queued_turns();
    if (!held) {
        log::warn(kTarget, "очередь ввода прошлого демона не прочитана", {{"e", held.error().text()}});
        return;
    }
    const std::string_view reason = turn_fate(TurnEvent::daemon_killed).reason;
    for (const store::HeldQueuedTurn& turn : *held) {
        log::warn(kTarget, "queued input not delivered",
                  {{"key", turn.session_key}, {"id", turn.id}, {"e", reason}});
        // Held with the row it was handed over in, it was in flight and names that row, as any
        // mark of a turn handed over does. A session's task is no queued turn with an id of its
        // own: held, it was in flight too.
        const bool task = turn.id == kTaskTurnId || turn.id == kReplacedTaskTurnId;
        nlohmann::json row = undelivered_input_event(
            QueuedInput{.text = turn.text,
                        .id = turn.id,
                        .stored_seq = turn.for_seq > 0 ? std::optional<int64_t>(turn.for_seq) : std::nullopt},
            reason, task || turn.for_seq > 0);
        row["image_count"] = turn.image_count;
        if (task) row.erase("id");
        if (!o.store_turn_event(turn.session_key, row, turn.row, turn.run_id)) continue;
        // Its work item, when still open, is of no task a start goes on with; a replaced task's is
        // the new task's.
        if (turn.id == kTaskTurnId) o.tasks_ended_before_restart.insert_or_assign(turn.session_key, turn.text);
    }
}

nlohmann::json undelivered_input_event(const QueuedInput& q, std::string_view reason, bool cut) {
    nlohmann::json row = undelivered_input_mark(q.id, q.images.size(), reason);
    if (q.stored_seq) {
        row["for_seq"] = *q.stored_seq;
    } else {
        row["text"] = q.text;
    }
    if (cut) row["cut"] = true;
    return row;
}

void refresh_queued_preview(SessionRecord& r) {
    r.queued_inputs.clear();
    r.queued_inputs.reserve(r.input_queue.size());
    for (const QueuedInput& q : r.input_queue) {
        r.queued_inputs.push_back({.text = std::string(util::take_chars(q.text, kQueuedPreviewChars)),
                                   .id = q.id,
                                   .image_count = q.images.size(),
                                   .text_bytes = q.text.size()});
    }
}

nlohmann::json user_turn_event(std::string_view text,
                               const std::vector<transport::SessionImage>& images) {
    return {{"kind", "user"},
            {"message", {{"content", transport::user_message_content(text, images)}, {"role", "user"}}},
            {"session_id", nullptr}};
}

}  // namespace kivo_core::orchestrator
