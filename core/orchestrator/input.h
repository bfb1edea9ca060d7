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
#include "core/orchestrator/turn_fate.h"
#include "core/transport/session.h"

// The operator's turns, one life each: a turn waits in its session's queue (which the snapshot
// shows, and which is kept in the store until a row says what became of the turn), is handed to
// a live process of its session that nobody is ending, and is answered there, or it is stored
// as never answered with its reason, once. What becomes of the turns when something happens to
// their session is turn_fate's table; settle_turns applies it.
namespace kivo_core::orchestrator {

// Where a new turn goes.
enum class NewTurnRoute : uint8_t {
    hand_over,  // the session takes a turn now
    queue,      // it waits: behind a busy agent, for a start, for a wake, for the next task
    mark,       // the session is being ended for good: the turn is stored as never answered
};

// The route of a turn sent to the session `r` (null: a key without a record).
NewTurnRoute new_turn_route(const SessionRecord* r);

// Input: the turn (id ++input_seq) goes where new_turn_route says; a queued one is held in the
// store (QueuedInput::held_row) and, when the session is idle and ready, the queue's head goes
// out at once. The op's `kept` is told once the turn is kept where a restart finds it.
void send_or_queue_input(Orchestrator& o, InputOp op);

// DequeueInput: takes the queued turn of that id back (stored as never answered with
// kInputWithdrawn, a held one let go of) and answers whether it did; otherwise answers with the
// row that says where the turn went (handed to the agent, or marked), when the daemon knows it.
void dequeue_input(Orchestrator& o, const DequeueInputOp& op);

// DeliverQueued: when the session is idle and ready, takes the head off its queue and hands
// it over. Otherwise does nothing.
void deliver_queued(Orchestrator& o, const std::string& key);

// `r` is between turns: a setting that waited for the turn's end is applied first (its respawn,
// on the internal queue, in the order effort, model, permission mode), otherwise the queue's
// head is asked for (DeliverQueued).
void ask_for_next_turn(Orchestrator& o, const std::string& key, const SessionRecord& r);

// Hands one operator turn to the current process of `key` without waiting for the write: the
// turn is stored as a "user" row first (unless an earlier hand-over of it stored it), it is the
// record's handed_turn and in flight from now, and its outcome comes back as a DeliveryOutcome
// operation. With no process to take it (a key without one, a writer that has ended) the
// outcome is handled at once. False when it was not handed over.
bool deliver_input(Orchestrator& o, const std::string& key, QueuedInput turn);

// The outcome of a turn handed over for process generation `gen` of `key`.
// - Delivered: nothing more (the turn was stored at the hand-over).
// - Not delivered (`error`), when the turn is still the one in flight (nothing settled it
//   meanwhile): WARN "input not delivered"; a session the operator is stopping (its input
//   closed) marks it kInputStopped and is otherwise left alone; a session being ended for good
//   marks it with that end's reason; otherwise the turn goes back to the front of the queue for
//   the next process of the session, and a live process of that generation that could not take
//   it (it closed its input or stopped reading) is killed, its session Failed and needing a
//   human with the dead-process note: its exit then settles the turn.
void turn_outcome(Orchestrator& o, const std::string& key, uint64_t gen, TurnDelivery turn,
                  const std::optional<std::string>& error);

// Applies turn_fate(event) to the turns of `r` (with `reason` instead of the table's, when
// given): the waiting turns and the one in flight are marked as it says, each once (a held one
// let go of in the mark's transaction), or left to carry over to the session's next process.
// The queue's preview is refreshed.
void settle_turns(Orchestrator& o, const std::string& key, SessionRecord& r, TurnEvent event,
                  std::optional<std::string_view> reason = std::nullopt);

// The session's process has ended and nothing takes its place: the turn it was cut in and the
// turns that waited for it are marked, with the reason of whoever ended it (r.ending, cleared
// here: the session is over), its own end otherwise.
void end_of_turns(Orchestrator& o, const std::string& key, SessionRecord& r);

// A turn in flight that settle_turns marks while its process is still to end (a kill, a new
// task, a deletion, a release) waits for that process's output: answered in it, it is the
// answer's; ended with no answer, it is marked with its reason. These follow each process.

// The output of process `gen` of `key` has ended (its exit): it is live no more, and a turn cut
// in it that no answer reached is marked.
void process_output_ended(Orchestrator& o, const std::string& key, uint64_t gen);
// The process `gen` of `key` answered its turn, stored as the session's own output: a turn cut
// in it is the answer's, its hold let go of.
void cut_turn_answered(Orchestrator& o, const std::string& key, uint64_t gen);
// A line of a process no record serves any more (replaced, deleted, or the daemon's stop): when
// a turn was cut in it, the line is part of that turn's answer and is stored, and a result
// answers it. False when no turn was cut in its process.
bool cut_turn_line(Orchestrator& o, const SessionEvent& ev);
// A line an ended process of `r` wrote before its end, read after it: what of it answers a turn
// (the agent's messages, its result) is stored as the session's output; true when it was the
// result, which answers the turn that process was in.
bool store_late_answer_line(Orchestrator& o, SessionRecord& r, const SessionEvent& ev);
// A line read while the daemon stops: part of the answer to a turn cut in its process, or to the
// turn the session's process is in, which is stored as the session's output (a result answers
// that turn).
void line_read_at_stop(Orchestrator& o, const SessionEvent& ev);
// The daemon's stop, once no more output is read: every cut turn still waiting is marked.
void mark_cut_turns_left(Orchestrator& o);

// The same for a queue taken off its record and dropped with it.
void keep_dropped_inputs(Orchestrator& o, const std::string& key, std::deque<QueuedInput>& queue,
                         std::string_view reason);

// At a start: the turns a previous daemon held queued and ended without storing (a kill) are
// each logged (WARN "queued input not delivered") and stored under the run and key they were
// held for as {"id", "image_count", "kind": "input-undelivered", "reason":
// kInputCutOffByRestart, "text"}, each let go of in the same transaction (a session's task,
// held while the process cut in it was being ended, with "cut": true and no "id"). None is
// delivered after the restart: the operator sent it to a conversation the restart cut off.
void keep_turns_left_queued(Orchestrator& o);

// The stored mark of a turn `q` that no agent answered: {"id", "image_count", "kind":
// "input-undelivered", "reason": `reason`} with its "text", or with the "for_seq" of its row
// when it is in the feed already; "cut": true for a turn its process was given and ended in.
nlohmann::json undelivered_input_event(const QueuedInput& q, std::string_view reason,
                                       bool cut = false);

// How much of a queued turn's text the snapshot shows.
inline constexpr size_t kQueuedPreviewChars = 200;

// queued_inputs := one preview (the text's head, its length, id, image count) per element of
// input_queue, in order.
void refresh_queued_preview(SessionRecord& r);

// The stored form of an operator's turn: {"kind":"user","message":{"content":[image blocks
// in order, then a text block unless the text is empty],"role":"user"},"session_id":null}.
nlohmann::json user_turn_event(std::string_view text,
                               const std::vector<transport::SessionImage>& images);

}  // namespace kivo_core::orchestrator
