#include "core/orchestrator/input.h"

#include <utility>

#include <fmt/format.h>

#include "core/orchestrator/delivery.h"
#include "core/orchestrator/session_ops.h"
#include "core/orchestrator/spawn.h"
#include "core/transport/writer.h"
#include "core/util/log.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::operator";
constexpr std::string_view kDeadProcessNote = "ввод не доставлен — процесс мёртв, к человеку";

// Input without its answer: the turn queued (and held) or handed over.
void queue_or_hand_over(Orchestrator& o, InputOp op) {
    SessionRecord* r = o.find_session(op.key);
    // Between a turn's end and the DeliverQueued it asks for, the session is idle with its
    // queue still full: a new input waits behind the queue there too, never overtaking it.
    const bool behind_queue = r && !r->input_queue.empty() && r->state != SessionState::done &&
                              r->state != SessionState::failed;
    if (r && (r->turn_in_flight || r->state == SessionState::queued || behind_queue)) {
        QueuedInput q{.text = std::move(op.text), .images = std::move(op.images), .id = ++o.input_seq};
        // Held before the operator is told it was taken: should the daemon end before the turn
        // leaves the queue, the next start stores it as never delivered.
        q.held_row = o.hold_queued_turn(op.key, q);
        r->input_queue.push_back(std::move(q));
        refresh_queued_preview(*r);
        if (r->is_idle_ready()) {
            deliver_queued(o, op.key);  // the oldest goes now, as this input would have
        } else {
            o.build_and_publish_snapshot();
        }
        return;
    }
    (void)deliver_input(o, op.key, std::move(op.text), std::move(op.images));
}

// The mark of a queued turn no agent read, without what names the turn (its text or its row).
nlohmann::json undelivered_input_mark(uint64_t id, uint64_t image_count, std::string_view reason) {
    return {{"kind", "input-undelivered"},
            {"id", id},
            {"image_count", image_count},
            {"reason", reason}};
}

// Stores that the queued turn `q` of `key` was never delivered, and why: with its text, or
// with the seq of its row when it is in the feed already (an earlier hand-over of it failed);
// a held turn is let go of in the same transaction.
std::optional<int64_t> store_never_delivered(Orchestrator& o, const std::string& key,
                                             const QueuedInput& q, std::string_view reason) {
    o.warn_repeated(kTarget, "queued input not delivered", key, {{"id", q.id}, {"e", reason}});
    return o.store_turn_event(key, undelivered_input_event(q, reason), q.held_row);
}

}  // namespace

void send_or_queue_input(Orchestrator& o, InputOp op) {
    const OpReply<bool> kept = op.kept;
    queue_or_hand_over(o, std::move(op));
    kept.send(true);
}

void dequeue_input(Orchestrator& o, const DequeueInputOp& op) {
    SessionRecord* r = o.find_session(op.key);
    if (!r) return;
    std::vector<QueuedInput> withdrawn;
    for (auto it = r->input_queue.begin(); it != r->input_queue.end();) {
        if (it->id == op.id) {
            withdrawn.push_back(std::move(*it));
            it = r->input_queue.erase(it);
        } else {
            ++it;
        }
    }
    if (withdrawn.empty()) return;
    // What the operator sent stays findable: withdrawn, it is a turn no agent read. The
    // operator's own doing, it is no warning.
    for (const QueuedInput& q : withdrawn) {
        if (auto seq = o.store_turn_event(op.key, undelivered_input_event(q, kInputWithdrawn), q.held_row)) {
            r->note_stored(*seq);
        }
    }
    refresh_queued_preview(*r);
    o.build_and_publish_snapshot();
}

void deliver_queued(Orchestrator& o, const std::string& key) {
    SessionRecord* r = o.find_session(key);
    if (!r || !r->is_idle_ready()) return;
    // The head leaves the queue as it is handed over: the agent may answer it, and so ask for
    // the next one, before the writer's confirmation comes back.
    QueuedInput head = std::move(r->input_queue.front());
    r->input_queue.pop_front();
    refresh_queued_preview(*r);
    std::string text = head.text;
    std::vector<transport::SessionImage> images = head.images;
    (void)deliver_input(o, key, std::move(text), std::move(images), std::move(head));
}

bool deliver_input(Orchestrator& o, const std::string& key, std::string text,
                   std::vector<transport::SessionImage> images, std::optional<QueuedInput> queued) {
    std::string for_agent = text;
    uint64_t gen = 0;
    uint64_t identity = 0;
    if (SessionRecord* r = o.find_session(key)) {
        // Its process is gone and its checkpoint row waits for the operator's continue;
        // failing the record here would strand that row. The turn the operator sent is kept
        // where they look for it, marked as never delivered.
        if (r->state == SessionState::hibernated) {
            o.warn_repeated(kTarget, "input refused: session is hibernated", key);
            if (!queued || !queued->stored_seq) {
                const std::optional<int64_t> held = queued ? queued->held_row : std::nullopt;
                if (auto seq = o.store_turn_event(key, user_turn_event(text, images), held)) {
                    (void)o.store_stream_event(key, undelivered_turn_event(*seq));
                }
            }
            return false;
        }
        gen = r->process_gen;
        identity = r->identity;
        r->idle_since.reset();
        if (r->ultracode_armed && r->requested_effort == "ultracode") {
            r->ultracode_armed = false;
            for_agent = spawn::with_ultracode_keyword(for_agent);
        }
    }
    // What goes back to the queue when the hand-over fails; a direct input gets its id then.
    TurnDelivery turn{.requeue = queued ? std::move(*queued)
                                        : QueuedInput{.text = text, .images = images},
                      .identity = identity};

    auto to = process_input(o, key);
    if (!to) {
        // No process takes it (its agent has ended, or the key has none): the operator's turn
        // is stored all the same, and marked below as never delivered.
        if (!turn.requeue->stored_seq) {
            turn.stored_seq = o.store_turn_event(key, user_turn_event(text, images),
                                                 std::exchange(turn.requeue->held_row, std::nullopt));
            turn.requeue->stored_seq = turn.stored_seq;
        }
        turn_outcome(o, key, gen, std::move(turn), to.error().text());
        return false;
    }

    // The turn counts from the hand-over, so that no later input overtakes it and the agent's
    // answer, which may come before the writer's confirmation, finds it in flight.
    if (SessionRecord* r = o.find_session(key)) {
        r->started_at = o.now_ms();
        if (r->state == SessionState::idle) r->state = SessionState::running;
        r->turn_in_flight = true;
        r->context_tokens = 0;
        r->context_from_assistant = false;
        r->idle_on_init = false;
    }
    o.build_and_publish_snapshot();
    // Stored before the writer can have it, so that it takes a seq below any answer to it; a
    // turn whose earlier hand-over failed is in the feed already, below any answer too.
    if (!turn.requeue->stored_seq) {
        turn.stored_seq = o.store_turn_event(key, user_turn_event(text, images),
                                             std::exchange(turn.requeue->held_row, std::nullopt));
        turn.requeue->stored_seq = turn.stored_seq;
    }
    // Bound to this process: should the key have a new session by the time the thread sends,
    // the turn still goes only to the process it was handed to.
    hand_over(o, key, gen, std::move(turn),
              [to = std::move(*to), key, text = std::move(for_agent),
               images = std::move(images)](std::stop_token stop) {
                  return transport::Transport::send_input_to(
                      to, key, transport::SessionInput{.text = text, .images = images},
                      std::move(stop));
              });
    return true;
}

void turn_outcome(Orchestrator& o, const std::string& key, uint64_t gen, TurnDelivery turn,
                  const std::optional<std::string>& error) {
    if (!error) return;  // stored and in flight since the hand-over
    o.warn_repeated(kTarget, "input not delivered", key, {{"e", *error}});
    // The turn stays in the feed where it was handed over, marked as never delivered.
    if (turn.stored_seq) (void)o.store_stream_event(key, undelivered_turn_event(*turn.stored_seq));
    SessionRecord* r = o.find_session(key);
    // The failure is only that process's: a later process of the key goes on.
    if (r && r->process_gen == gen) {
        // A failed write does not mean a dead agent (it may have closed its input, or its reader
        // went away): it is ended as a kill ends it, so that no agent of a failed session runs on
        // unsupervised and outside the live count.
        if (has_process_state(r->state)) {
            warn_daemon_kill(kTarget, key, fmt::format("ввод не доставлен: {}", *error));
        }
        (void)o.transport->kill(key);
        if (r->state != SessionState::done && r->state != SessionState::failed) {
            r->state = SessionState::failed;
            r->started_at.reset();
            r->needs_human = true;
        }
        r->turn_in_flight = false;
        r->watchdog = kDeadProcessNote;
    }
    // Whatever process the session has now, the turn is not lost: it goes out first. A session
    // of the key made since (a delete and a spawn) is another one, never given this turn.
    if (r && turn.requeue && r->identity == turn.identity) {
        if (turn.requeue->id == 0) turn.requeue->id = ++o.input_seq;
        r->input_queue.push_front(std::move(*turn.requeue));
        refresh_queued_preview(*r);
        if (r->is_idle_ready()) {
            deliver_queued(o, key);
            return;
        }
    }
    o.build_and_publish_snapshot();
}

void refresh_queued_preview(SessionRecord& r) {
    r.queued_inputs.clear();
    r.queued_inputs.reserve(r.input_queue.size());
    for (const QueuedInput& q : r.input_queue) {
        r.queued_inputs.push_back({.text = q.text, .id = q.id, .image_count = q.images.size()});
    }
}

void keep_undelivered_inputs(Orchestrator& o, const std::string& key, SessionRecord& r,
                             std::string_view reason) {
    for (const QueuedInput& q : r.input_queue) {
        if (auto seq = store_never_delivered(o, key, q, reason)) r.note_stored(*seq);
    }
    r.input_queue.clear();
    r.queued_inputs.clear();
}

void keep_dropped_inputs(Orchestrator& o, const std::string& key, std::deque<QueuedInput>& queue,
                         std::string_view reason) {
    for (const QueuedInput& q : queue) (void)store_never_delivered(o, key, q, reason);
    queue.clear();
}

void keep_turns_left_queued(Orchestrator& o) {
    auto held = o.run_store.held_queued_turns();
    if (!held) {
        log::warn(kTarget, "очередь ввода прошлого демона не прочитана", {{"e", held.error().text()}});
        return;
    }
    for (const store::HeldQueuedTurn& turn : *held) {
        log::warn(kTarget, "queued input not delivered",
                  {{"key", turn.session_key}, {"id", turn.id}, {"e", kInputCutOffByRestart}});
        nlohmann::json row = undelivered_input_mark(turn.id, turn.image_count, kInputCutOffByRestart);
        row["text"] = turn.text;
        (void)o.store_turn_event(turn.session_key, row, turn.row, turn.run_id);
    }
}

nlohmann::json undelivered_input_event(const QueuedInput& q, std::string_view reason) {
    nlohmann::json row = undelivered_input_mark(q.id, q.images.size(), reason);
    if (q.stored_seq) {
        row["for_seq"] = *q.stored_seq;
    } else {
        row["text"] = q.text;
    }
    return row;
}

nlohmann::json undelivered_turn_event(int64_t seq) {
    return {{"for_seq", seq}, {"kind", "user-undelivered"}};
}

nlohmann::json user_turn_event(std::string_view text,
                               const std::vector<transport::SessionImage>& images) {
    return {{"kind", "user"},
            {"message", {{"content", transport::user_message_content(text, images)}, {"role", "user"}}},
            {"session_id", nullptr}};
}

}  // namespace kivo_core::orchestrator
