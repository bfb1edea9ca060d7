#pragma once

#include <cstdint>
#include <deque>
#include <optional>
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

// Input: queues the turn with id ++input_seq while a turn is in flight, the session is Queued,
// or a live session still has queued turns (then, when it is idle and ready, its head goes
// out now; otherwise the queue is published); otherwise (also for a key without a record)
// delivers it with deliver_input. A queued turn is held in the store (QueuedInput::held_row)
// until a row says what became of it. The op's `kept` is told once this is done, so that the
// operator's 202 means the turn is kept where a restart finds it.
void send_or_queue_input(Orchestrator& o, InputOp op);

// DequeueInput: drops the queued inputs of that id, keeping the others' order, each stored as
// undelivered_input_event with kInputWithdrawn (a held one let go of); publishes only when
// something was dropped.
void dequeue_input(Orchestrator& o, const DequeueInputOp& op);

// DeliverQueued: when the session is idle and ready, takes the head off its queue and hands
// it over. Otherwise does nothing.
void deliver_queued(Orchestrator& o, const std::string& key);

// Hands one user turn to the writer of `key` without waiting for the write.
// - A Hibernated session is refused: one WARN, the turn stored as a "user" stream event and
//   marked undelivered (unless `queued` was stored already), nothing sent, false.
// - An armed ultracode with requested effort "ultracode" is disarmed and the keyword is put
//   in front of the text sent (never of the text stored).
// - No process or an ended writer (also a key without a record): the turn is stored (unless
//   `queued` was stored already), then turn_outcome with that error at once, which marks it
//   undelivered; false.
// - Otherwise the record (when there is one) has a turn in flight from now, Idle becomes
//   Running, the context counters restart, a snapshot is published, the operator's own text
//   and images are stored as a "user" stream event (unless `queued` was stored at an earlier
//   hand-over) and the turn is handed over; its outcome comes back as a DeliveryOutcome
//   operation; true.
// `queued` is the queue's element the turn came from: a failed delivery puts it back. Its
// "user" row lets go of the turn held for it, in the same transaction.
bool deliver_input(Orchestrator& o, const std::string& key, std::string text,
                   std::vector<transport::SessionImage> images,
                   std::optional<QueuedInput> queued = std::nullopt);

// The outcome of a turn handed over for process generation `gen` of `key`.
// - Delivered: nothing more (the turn was stored at the hand-over).
// - Not delivered (`error`): WARN "input not delivered"; a turn stored at this hand-over is
//   marked undelivered in the feed; the process the turn was handed to, which may still run, is
//   killed (tree), and its record, unless Done or Failed, becomes Failed and needs a human, its
//   turn is no longer in flight and it gets the dead-process note; the turn goes back to the
//   front of the session's queue whatever its generation now, as long as it is the same session
//   (identity) the turn was given to (a direct input gets the next input id), and goes out at
//   once when the session is idle and ready; otherwise a snapshot is published.
void turn_outcome(Orchestrator& o, const std::string& key, uint64_t gen, TurnDelivery turn,
                  const std::optional<std::string>& error);

// Why a queued turn never reached an agent: its process ended (also when the session is deleted
// or the daemon stops), the process it waited for did not start, the operator took it off the
// queue, or the daemon ended without storing it (found at the next start).
inline constexpr std::string_view kInputNotDelivered = "процесс агента завершился";
inline constexpr std::string_view kInputSpawnFailed = "процесс агента не стартовал";
inline constexpr std::string_view kInputWithdrawn = "убран оператором из очереди";
inline constexpr std::string_view kInputCutOffByRestart = "демон перезапущен";

// The turns still queued for `r`'s process when it ends, or when the session is deleted or the
// daemon stops: the operator sent each and must be able to see that no agent ever read it. Each
// is logged (WARN "queued input not delivered") and stored as undelivered_input_event with
// `reason` (a held turn is let go of with that row); then the queue and its preview are emptied.
void keep_undelivered_inputs(Orchestrator& o, const std::string& key, SessionRecord& r,
                             std::string_view reason = kInputNotDelivered);

// The same for a queue taken off its record and dropped with it.
void keep_dropped_inputs(Orchestrator& o, const std::string& key, std::deque<QueuedInput>& queue,
                         std::string_view reason);

// At a start: the turns a previous daemon held queued and ended without storing (a kill) are
// each logged (WARN "queued input not delivered") and stored under the run and key they were
// held for as {"id", "image_count", "kind": "input-undelivered", "reason":
// kInputCutOffByRestart, "text"}, each let go of in the same transaction. None is delivered
// after the restart: the operator sent it to a conversation the restart cut off.
void keep_turns_left_queued(Orchestrator& o);

// The stored mark of a queued turn `q` that no agent read: {"id", "image_count", "kind":
// "input-undelivered", "reason": `reason`} with its "text", or with the "for_seq" of its row
// when it is in the feed already (an earlier hand-over of it failed).
nlohmann::json undelivered_input_event(const QueuedInput& q, std::string_view reason);

// queued_inputs := one preview (text, id, image count) per element of input_queue, in order.
void refresh_queued_preview(SessionRecord& r);

// The stored mark of an operator's turn, stored with seq `seq`, that never reached the agent:
// {"for_seq":seq,"kind":"user-undelivered"}.
nlohmann::json undelivered_turn_event(int64_t seq);

// The stored form of an operator's turn: {"kind":"user","message":{"content":[image blocks
// in order, then a text block unless the text is empty],"role":"user"},"session_id":null}.
nlohmann::json user_turn_event(std::string_view text,
                               const std::vector<transport::SessionImage>& images);

}  // namespace kivo_core::orchestrator
