#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/orchestrator/op.h"
#include "core/orchestrator/orchestrator.h"
#include "core/orchestrator/session_record.h"
#include "core/transport/session.h"

// The operator's turns: delivered at once when the session can take one, otherwise held in
// the session's own queue (which the snapshot shows) and handed over one per turn end.
namespace kivo_core::orchestrator {

// Input: queues the turn with id ++input_seq and publishes while a turn is in flight or the
// session is Queued; otherwise (also for a key without a record) delivers it with
// deliver_input.
void send_or_queue_input(Orchestrator& o, InputOp op);

// DequeueInput: drops the queued inputs of that id, keeping the others' order; publishes only
// when something was dropped.
void dequeue_input(Orchestrator& o, const DequeueInputOp& op);

// DeliverQueued: when the session is idle and ready, delivers the head of its queue and takes
// it off the queue only once it was delivered; otherwise does nothing.
void deliver_queued(Orchestrator& o, const std::string& key);

// Sends one user turn to the agent of `key` and waits until its writer has taken it.
// - A Hibernated session is refused: one WARN, nothing sent or changed, false.
// - An armed ultracode with requested effort "ultracode" is disarmed and the keyword is put
//   in front of the text sent (never of the text stored).
// - Delivered: the record (when there is one) has a turn in flight, Idle becomes Running, the
//   context counters restart; a snapshot is published, then the operator's own text and
//   images are stored as a "user" stream event; true.
// - Not delivered: WARN "input not delivered"; a record that is not Done or Failed becomes
//   Failed and needs a human, every record gets the dead-process note; a snapshot is
//   published, nothing is stored; false.
bool deliver_input(Orchestrator& o, const std::string& key, std::string text,
                   std::vector<transport::SessionImage> images);

// queued_inputs := one preview (text, id, image count) per element of input_queue, in order.
void refresh_queued_preview(SessionRecord& r);

// The stored form of an operator's turn: {"kind":"user","message":{"content":[image blocks
// in order, then a text block unless the text is empty],"role":"user"},"session_id":null}.
nlohmann::json user_turn_event(std::string_view text,
                               const std::vector<transport::SessionImage>& images);

}  // namespace kivo_core::orchestrator
