#include "core/orchestrator/input.h"

#include <utility>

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
    QueuedInput head = r->input_queue.front();
    if (!deliver_input(o, key, std::move(head.text), std::move(head.images))) return;
    // Nothing else runs while the turn is handed over, so the record and its head are the
    // ones looked at above.
    r = o.find_session(key);
    if (!r || r->input_queue.empty()) return;
    r->input_queue.pop_front();
    refresh_queued_preview(*r);
    o.build_and_publish_snapshot();
}

bool deliver_input(Orchestrator& o, const std::string& key, std::string text,
                   std::vector<transport::SessionImage> images) {
    std::string for_agent = text;
    if (SessionRecord* r = o.find_session(key)) {
        // Its process is gone and its checkpoint row waits for the operator's continue;
        // failing the record here would strand that row.
        if (r->state == SessionState::hibernated) {
            log::warn(kTarget, "input refused: session is hibernated", {{"key", key}});
            return false;
        }
        r->idle_since.reset();
        if (r->ultracode_armed && r->requested_effort == "ultracode") {
            r->ultracode_armed = false;
            for_agent = spawn::with_ultracode_keyword(for_agent);
        }
    }
    nlohmann::json stored = user_turn_event(text, images);

    auto sent = o.transport->send_input(key, transport::SessionInput{
                                                 .text = std::move(for_agent),
                                                 .images = std::move(images),
                                             });
    if (!sent) {
        log::warn(kTarget, "input not delivered", {{"key", key}, {"e", sent.error().text()}});
        if (SessionRecord* r = o.find_session(key)) {
            if (r->state != SessionState::done && r->state != SessionState::failed) {
                r->state = SessionState::failed;
                r->started_at.reset();
                r->turn_in_flight = false;
                r->needs_human = true;
            }
            r->watchdog = kDeadProcessNote;
        }
        o.build_and_publish_snapshot();
        return false;
    }

    if (SessionRecord* r = o.find_session(key)) {
        r->started_at = o.now_ms();
        if (r->state == SessionState::idle) r->state = SessionState::running;
        r->turn_in_flight = true;
        r->context_tokens = 0;
        r->context_from_assistant = false;
        r->idle_on_init = false;
    }
    o.build_and_publish_snapshot();
    (void)o.store_stream_event(key, stored);
    return true;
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
