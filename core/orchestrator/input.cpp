#include "core/orchestrator/input.h"

#include <utility>

#include "core/orchestrator/delivery.h"
#include "core/orchestrator/spawn.h"
#include "core/transport/writer.h"
#include "core/util/log.h"

namespace kivo_core::orchestrator {

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::operator";
constexpr std::string_view kDeadProcessNote = "ввод не доставлен — процесс мёртв, к человеку";

}  // namespace

void send_or_queue_input(Orchestrator& o, InputOp op) {
    if (SessionRecord* r = o.find_session(op.key);
        r && (r->turn_in_flight || r->state == SessionState::queued)) {
        r->input_queue.push_back(
            {.text = std::move(op.text), .images = std::move(op.images), .id = ++o.input_seq});
        refresh_queued_preview(*r);
        o.build_and_publish_snapshot();
        return;
    }
    (void)deliver_input(o, op.key, std::move(op.text), std::move(op.images));
}

void dequeue_input(Orchestrator& o, const DequeueInputOp& op) {
    SessionRecord* r = o.find_session(op.key);
    if (!r) return;
    const size_t removed =
        std::erase_if(r->input_queue, [&](const QueuedInput& q) { return q.id == op.id; });
    if (removed == 0) return;
    refresh_queued_preview(*r);
    o.build_and_publish_snapshot();
}

void deliver_queued(Orchestrator& o, const std::string& key) {
    SessionRecord* r = o.find_session(key);
    if (!r || !r->is_idle_ready()) return;
    // The head stays queued until its delivery is confirmed; the turn it starts keeps the
    // session from being ready meanwhile, so it is not handed over twice.
    QueuedInput head = r->input_queue.front();
    (void)deliver_input(o, key, std::move(head.text), std::move(head.images), head.id);
}

bool deliver_input(Orchestrator& o, const std::string& key, std::string text,
                   std::vector<transport::SessionImage> images, std::optional<uint64_t> queued_id) {
    std::string for_agent = text;
    uint64_t gen = 0;
    if (SessionRecord* r = o.find_session(key)) {
        // Its process is gone and its checkpoint row waits for the operator's continue;
        // failing the record here would strand that row.
        if (r->state == SessionState::hibernated) {
            log::warn(kTarget, "input refused: session is hibernated", {{"key", key}});
            return false;
        }
        gen = r->process_gen;
        r->idle_since.reset();
        if (r->ultracode_armed && r->requested_effort == "ultracode") {
            r->ultracode_armed = false;
            for_agent = spawn::with_ultracode_keyword(for_agent);
        }
    }
    TurnDelivery turn{.stored = user_turn_event(text, images), .queued_id = queued_id};

    if (auto gone = writer_gone(o, key, WriterChannel::input)) {
        turn_outcome(o, key, gen, std::move(turn), gone->text());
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
    hand_over(o, key, gen, std::move(turn),
              [transport = o.transport, key, text = std::move(for_agent),
               images = std::move(images)](std::stop_token stop) {
                  return transport->send_input(
                      key, transport::SessionInput{.text = text, .images = images}, std::move(stop));
              });
    return true;
}

void turn_outcome(Orchestrator& o, const std::string& key, uint64_t gen, TurnDelivery turn,
                  const std::optional<std::string>& error) {
    SessionRecord* r = o.find_session(key);
    // A record of a later process is not this turn's: the failure is only logged for it.
    if (r && r->process_gen != gen) r = nullptr;
    if (error) {
        log::warn(kTarget, "input not delivered", {{"key", key}, {"e", *error}});
        if (r) {
            if (r->state != SessionState::done && r->state != SessionState::failed) {
                r->state = SessionState::failed;
                r->started_at.reset();
                r->needs_human = true;
            }
            r->turn_in_flight = false;
            r->watchdog = kDeadProcessNote;
        }
        o.build_and_publish_snapshot();
        return;
    }
    (void)o.store_stream_event(key, turn.stored);
    if (!turn.queued_id) return;
    SessionRecord* owner = o.find_session(key);
    if (!owner) return;
    // The operator may have taken it back meanwhile; then there is nothing to remove.
    const size_t removed = std::erase_if(
        owner->input_queue, [&](const QueuedInput& q) { return q.id == *turn.queued_id; });
    if (removed == 0) return;
    refresh_queued_preview(*owner);
    o.build_and_publish_snapshot();
}

void refresh_queued_preview(SessionRecord& r) {
    r.queued_inputs.clear();
    r.queued_inputs.reserve(r.input_queue.size());
    for (const QueuedInput& q : r.input_queue) {
        r.queued_inputs.push_back({.text = q.text, .id = q.id, .image_count = q.images.size()});
    }
}

nlohmann::json user_turn_event(std::string_view text,
                               const std::vector<transport::SessionImage>& images) {
    return {{"kind", "user"},
            {"message", {{"content", transport::user_message_content(text, images)}, {"role", "user"}}},
            {"session_id", nullptr}};
}

}  // namespace kivo_core::orchestrator
