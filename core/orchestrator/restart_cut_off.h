#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/orchestrator/op.h"
#include "core/orchestrator/orchestrator.h"
#include "core/store/run_store.h"
#include "core/transport/stream_event.h"

// What a restart of the daemon cut off of a session, told to its agent when the boot resumes
// its conversation. An agent resumed with no prompt waits for its next input: without a word it
// would sit idle on a request nobody can answer any more (the start denies what a previous
// daemon left pending) or on a turn it never finished, and nobody would know.
namespace kivo_core::orchestrator {

// The first input of a resumed conversation whose request to a person the restart denied.
inline constexpr std::string_view kRequestCutOffPrompt =
    "Твой запрос к человеку остался без ответа: демон kivo перезапустился. Если ответ ещё "
    "нужен — задай запрос снова, иначе продолжи текущую задачу с прежнего места.";
// The first input of a resumed conversation whose turn the restart cut off.
inline constexpr std::string_view kTurnCutOffPrompt =
    "Твой ход оборвал перезапуск демона kivo. Продолжи текущую задачу с прежнего места.";

// The first line of a session's task started afresh because its agent could not take the boot's
// resume of its conversation (the conversation is gone from the agent's store).
inline constexpr std::string_view kResumeLostPrompt =
    "Прежний разговор не удалось возобновить после перезапуска демона kivo, поэтому задача "
    "начата заново: сначала проверь, что из неё уже сделано в рабочем каталоге, и продолжи с "
    "того места.";

// Reads a session's stored rows from the newest back until one shows whether its agent was in
// the middle of a turn: an answer (a result) ends a turn; the agent's own lines, a turn handed
// to it and a compaction belong to one; a process's exit says itself whether it ended one.
// Everything else is passed over: a start (init) comes with a resume that has nothing to do as
// well, and summaries, gate rows written for the operator, markers and status lines say nothing
// of the agent's turn. A history that shows a start and nothing that decides is that of an agent
// in its first turn (it started with its prompt).
class TurnReader {
  public:
    // Takes the next older row; the answer once the rows read decide it.
    std::optional<bool> older(const store::StreamEventRow& row);
    // The answer once no older row is left.
    bool none_older() const { return started_; }

  private:
    bool started_ = false;           // a start was read
    std::set<int64_t> undelivered_;  // the seqs of turns never handed to the agent
};

// Whether the agent of `key` was in the middle of a turn by its rows of run_id_for(key). A
// history that is unreadable, or too long to decide within a bounded read, counts as not.
bool turn_left_open(const Orchestrator& o, const std::string& key);

// The boot's resume (`op.after_restart`) of a conversation with no prompt of its own gets the
// first input that tells its agent what the restart cut off: kRequestCutOffPrompt when the
// start denied a request of the key, else kTurnCutOffPrompt when its turn was left open.
// Any spawn of the key takes its denied requests off requests_cut_off. True when it told: the
// note is said once, and is no task for a respawn to send again.
bool tell_what_the_restart_cut_off(Orchestrator& o, SpawnOp& op);

// The process of a conversation the boot resumed (`r.boot_resume`) ended, failed, before its
// agent's start, as `how` says (with what the agent wrote on its error output). An end by a
// kill (SIGKILL: the operator's, the watchdog's, a timeout's) or by its writer is left to the
// note of whoever ended it. Otherwise the key is named in
// a WARN and the decision recorded: a session the restart cut off in a turn or on a request
// starts its stored task afresh, with kResumeLostPrompt as its first line, once (the fresh start
// resumes nothing, so its own failure is final); an idle one, or one without a task, stays
// failed with a note that says so, since its task may be done and must not run twice.
void resume_not_taken(Orchestrator& o, const std::string& key, SessionRecord& r,
                      const transport::StreamEvent::Exit& e, const std::string& how);

}  // namespace kivo_core::orchestrator
