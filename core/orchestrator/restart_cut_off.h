#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/orchestrator/next_start.h"
#include "core/orchestrator/op.h"
#include "core/orchestrator/orchestrator.h"
#include "core/store/run_store.h"
#include "core/transport/stream_event.h"

// What a restart cut off of a session, and the starts that follow from it: the boot's resume of
// a conversation, told what the restart cut off (an agent resumed with no prompt would sit idle
// on a request nobody can answer any more, or on a turn it never finished), and the fresh start
// of a task whose agent could not take the resume of its conversation.
namespace kivo_core::orchestrator {

// Where a session stood by its stored rows: whether its agent was in the middle of a turn, in
// which, and the operator's turn that began it.
struct StoredCut {
    TurnCut cut = TurnCut::none;
    std::optional<QueuedInput> operator_turn = std::nullopt;  // its text and the seq of its row (no id)

    // The turn cut was the session's task: its first, begun by no operator's turn.
    bool in_task() const { return cut == TurnCut::first_turn && !operator_turn; }

    bool operator==(const StoredCut&) const = default;
};

// Reads a session's stored rows from the newest back. An answer (a result) or an end between
// turns closes a turn; the agent's own lines, a turn handed to it, a request of its own, a
// compaction and an end in the middle of a turn show one open, which then began with the newest
// operator turn handed to it since the last answer, or with the process's own prompt (its first
// turn) when the history holds neither. Everything else is passed over: a start (init) comes
// with a resume that has nothing to do as well, and summaries, gate rows, marks and status lines
// say nothing of the agent's turn. Turns marked as never answered did not reach it.
class CutReader {
  public:
    // Takes the next older row; true once the rows read decide everything.
    bool older(const store::StreamEventRow& row);
    // What the rows read say, once no older row is left (or they decided).
    StoredCut result() const;

  private:
    enum class Open : uint8_t { unknown, closed, open };
    Open open_ = Open::unknown;
    bool started_ = false;              // a start was read
    bool answered_before_ = false;      // an answer older than the open turn's lines was read
    std::optional<QueuedInput> turn_;   // the operator turn that began the open one
    std::set<int64_t> not_handed_;      // the seqs of turns marked as never answered
};

// What the rows of `key` (under run_id_for(key)) say of its conversation `conversation`: the
// rows since its first start, where a start of another conversation came before (an earlier
// task's, or the one a hand-off or a fresh start replaced), whose turns were never this one's.
// A history that is unreadable, or too long to decide within a bounded read, counts as between
// turns.
StoredCut stored_cut(const Orchestrator& o, const std::string& key,
                     const std::optional<std::string>& conversation);

// The start a SpawnOp asks for. The boot's resume (`op.after_restart`) of a conversation with no
// prompt of its own is decided by plan_next_start: its agent is told first what the restart cut
// off (a request to a person the start denied, or the turn it was in, quoting the operator's
// turn that began it), and the turn cut is in flight in the new process. Any spawn of the key
// takes its denied requests off requests_cut_off.
SpawnRequest spawn_request(Orchestrator& o, SpawnOp op);

// The process of a conversation started to resume it (`attempt`) ended before its agent's
// start, as `how` says (with what the agent wrote on its error output), with nobody ending it:
// the agent could not take the resume. Named in a WARN and the ledger; what follows is
// plan_next_start's resume_lost: the task starts afresh once (told its conversation could not be
// resumed, with the turn that was cut and the turns that waited), or, for a session between
// turns with nothing waiting (or one with no task), it stays failed with a note that says so,
// since its task may be done and must not run twice.
void resume_not_taken(Orchestrator& o, const std::string& key, SessionRecord& r,
                      const ResumeAttempt& attempt, const std::string& how);

}  // namespace kivo_core::orchestrator
