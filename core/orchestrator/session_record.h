#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/orchestrator/snapshot.h"
#include "core/orchestrator/stream_budget.h"
#include "core/orchestrator/next_start.h"
#include "core/orchestrator/turn_fate.h"
#include "core/transport/session.h"
#include "core/util/clock.h"

// The orchestrator's record of one session: the part it publishes (the snapshot's session
// view, held as the base so that publishing is a plain copy) and its private bookkeeping.
namespace kivo_core::orchestrator {

// An operator input waiting to be delivered.
struct QueuedInput {
    std::string text;
    std::vector<transport::SessionImage> images{};
    uint64_t id = 0;
    // The seq of its stored turn, once a hand-over of it was stored and then failed: it is in
    // the feed already, and its delivery does not store it again.
    std::optional<int64_t> stored_seq = std::nullopt;
    // Its row among the held queued turns while it is in no stream event: a daemon that ends
    // without storing what became of it leaves it to the next start.
    std::optional<int64_t> held_row = std::nullopt;

    bool operator==(const QueuedInput&) const = default;
};

// The id a session's task carries where it stands beside the operator's turns, which are
// numbered from 1.
inline constexpr uint64_t kTaskTurnId = 0;
// The id a task held for the next start carries once a new task has replaced it (and its work
// item): far above any operator's turn, and within the store's signed integers.
inline constexpr uint64_t kReplacedTaskTurnId = uint64_t{1} << 62;

// An operator's turn handed to a process and not answered yet.
struct HandedTurn {
    QueuedInput turn;  // with the seq of its stored row
    uint64_t gen = 0;  // the process it was handed to (or, once carried, the one given it again)

    bool operator==(const HandedTurn&) const = default;
};

// The first turn a process without a conversation was started with.
struct UnheldFirstTurn {
    std::string text;
    bool carries_cut_turn = false;  // it goes on with the operator's turn handed_turn holds
    // The daemon's own command (the hand-off's): its process is held to the start limit as a
    // resume is, and an interrupt before its start leaves it resumable.
    bool held_to_start_limit = false;

    bool operator==(const UnheldFirstTurn&) const = default;
};

// A turn in flight in a process the daemon is ending (a kill, a new task, a deletion, a goal's
// release): what becomes of it is known only once that process's output has been read to its
// end, since the agent may have answered it before the end reached it. It is held in the store
// meanwhile, so that a daemon that dies first leaves it to its next start.
struct CutTurn {
    std::string key;
    uint64_t gen = 0;           // the process it was in
    QueuedInput turn;           // the operator's turn, or the session's task (`task`)
    bool task = false;
    std::string reason;         // why it is marked, should no answer come

    bool operator==(const CutTurn&) const = default;
};

// A shell the agent started in the background.
struct BackgroundShell {
    std::string tool_use_id;
    std::string command;
    std::optional<std::string> shell_id;
    int64_t started_at = 0;  // Unix ms

    bool operator==(const BackgroundShell&) const = default;
};

// A process started to resume the conversation its agent named, until that agent reports its
// start: why it was started and where the last process stood, for the fresh start that follows
// should the agent not take the resume (its conversation gone from its store).
struct ResumeAttempt {
    NextStartCause cause = NextStartCause::boot_resume;
    TurnCut cut = TurnCut::none;

    bool operator==(const ResumeAttempt&) const = default;
};

// A process the watchdog ended, whose restart waits: first for the end of what the process wrote
// before its end (an answer read there means its turn was answered, not cut: it is not given
// again, and nothing is rolled back), then for the worktree's rollback when one runs.
struct PendingRestart {
    uint64_t ended_gen = 0;  // the process ended
    std::string why;         // the stall verdict's reason
    uint32_t restarts = 0;
    NextStartFacts facts{};  // where the session stood at the stop
    bool answered = false;   // the ended process's answer was read after the stop
    bool answer_failed = false;  // and that answer was an error result
    bool output_ended = false;
    bool rolling_back = false;
    std::optional<std::string> rollback;  // what the rollback did (empty text: none ran)
};

struct SessionRecord : SessionSnapshot {
    // Which session this is, as against another one under the same key: a record made anew
    // (the key's first spawn, or a spawn after a delete) has an identity of its own, while a
    // restart, a hand-off, a respawn or a spawn over the record keep it. A turn is handed back
    // only to the session it was given to.
    uint64_t identity = 0;
    std::deque<QueuedInput> input_queue;
    // The operator's turn the current process works on: answered at its result, otherwise what
    // becomes of it when the process ends is turn_fate's to say.
    std::optional<HandedTurn> handed_turn;
    // The process whose turn is the session's task itself (its fresh start's prompt, or a
    // restart that goes on with that turn), until its result: cut there by the daemon, the task
    // is told as never answered, as an operator's turn would be.
    std::optional<uint64_t> task_gen;
    // Set once the operator or the daemon began to end the current process for good (a stop, a
    // kill, a goal's release): no turn is handed to it any more, and what it leaves is marked
    // with this.
    std::optional<TurnEvent> ending;
    std::vector<BackgroundShell> bg_shells;
    // The open questions this record's current process raised (tool_use_ids; for a session
    // restored asleep, its restored question). Only these may put the session to sleep: a
    // question of an earlier process of the key is not this one's to answer.
    std::set<std::string, std::less<>> own_requests;
    std::optional<std::string> requested_effort;
    std::optional<std::string> requested_model;
    std::optional<std::string> requested_permission_mode;
    std::optional<std::string> deferred_effort;
    std::optional<std::string> deferred_model;
    std::optional<std::string> deferred_permission_mode;
    std::optional<std::string> effort;
    std::optional<std::string> model;
    std::optional<std::string> permission_mode;
    std::optional<std::string> rekick_prompt;
    // The session's task: the prompt it was spawned with (or the one its work item stored), what
    // it starts afresh with when its conversation is lost. Kept across its processes.
    std::string task;
    // Kept until the agent reports its start, across respawns of the same conversation.
    std::optional<ResumeAttempt> resume_attempt;
    // The session failed, but its work item stays open: its start failed for a cause the
    // operator can mend, and the next start of the daemon resumes its conversation.
    bool keep_work_open = false;
    // The head of what the current process wrote on its error output before its agent reported
    // its start: why it could not start, for the note of an end before it.
    std::string error_head;
    // The worktree's HEAD when the session was spawned for its work item: a watchdog rollback
    // never goes below it. Kept across restarts and respawns of the same session.
    std::optional<std::string> start_commit;
    std::optional<util::MonoTime> handoff_requested_at;
    // Since when the hand-off asked for waits on a person's answer to one of the session's
    // questions: that time does not count against the note's deadline.
    std::optional<util::MonoTime> handoff_paused_at;
    std::optional<util::MonoTime> idle_since;
    // When the current process was last given something to work on (a turn handed to it, the
    // answer to its request): its silence before was a wait for the operator, so the stall
    // watchdog counts the agent's silence from here at the earliest.
    std::optional<util::MonoTime> given_work_at;
    std::optional<util::MonoTime> operator_seen_at;
    std::optional<util::MonoTime> starting_since;
    std::optional<util::MonoTime> soft_stop_at;
    uint64_t process_gen = 0;
    uint64_t last_turn_tokens = 0;
    int64_t summary_seq = 0;
    std::optional<int64_t> summary_requested_seq;
    int64_t last_stored_seq = 0;
    StreamBudgetUse stream_budget_use{};  // the session's stored rows, across its processes
    uint32_t summary_failures = 0;
    bool watchdog_stopping = false;
    // The process is gone and the watchdog's restart of it waits.
    std::optional<PendingRestart> restart_pending;
    bool auto_compact_seen = false;
    bool released = false;
    // The end of this record's process is in the transcript already: the daemon ended it and
    // told why, its own exit being of a generation no longer served.
    bool end_told = false;
    bool context_from_assistant = false;
    bool idle_on_init = false;
    bool resume_born = false;
    bool ultracode_armed = false;
    bool turn_in_flight = false;
    bool start_reported = false;  // the current process's agent reported its start (init)
    // The first turn of a process started without a conversation, until its agent names one or
    // answers the turn: a next process without that conversation knows nothing of the turn
    // (ended before its start, the agent did nothing of it), so it is given the turn again.
    std::optional<UnheldFirstTurn> unheld_first;

    // A new record of `key` in generation `gen`, with `gen` as its identity: everything else
    // empty, zero or false.
    static SessionRecord fresh(std::string key, uint64_t gen);

    // What a new record of the same session takes over from the one it replaces (a spawn over
    // it, a resume from its sleep): which session it is and, when the new process goes on with
    // the same conversation, what its journal budget has taken so far, so that no process of
    // it starts another whole budget. A spawn with a task of its own starts a budget of its own.
    struct Continuity {
        uint64_t identity = 0;
        StreamBudgetUse stream_budget_use{};
    };
    Continuity continuity() const { return {identity, stream_budget_use}; }
    void go_on_from(const Continuity& before, bool same_conversation) {
        identity = before.identity;
        if (same_conversation) stream_budget_use = before.stream_budget_use;
    }

    // Process `gen` answered the turn it was in: the operator's turn handed to it, or the task.
    void turn_answered_by(uint64_t gen) {
        if (handed_turn && handed_turn->gen == gen) handed_turn.reset();
        if (task_gen == gen) task_gen.reset();
    }

    // The session's latest stored row is `seq`.
    void note_stored(int64_t seq) {
        stream_seq = seq;
        last_stored_seq = seq;
    }

    // Starting, Running, Idle or WaitingGate, and not released.
    bool is_live() const;
    // Quiet since `now` with no turn started: the next summary covers what is stored so far.
    void rest_since(util::MonoTime now);
    // Empties the three deferred settings.
    void clear_deferred();
    // A turn may be handed to the current process: it is live, and nobody is ending it or
    // replacing it (a stop, a release, a kill, the watchdog, a hand-off under way).
    bool takes_turns() const;
    // Shows Idle while its agent still owes the turn in flight (after a denied request, or an
    // interrupt before its agent's start): at work, not waiting for the operator.
    bool owes_turn_at_rest() const { return state == SessionState::idle && turn_in_flight; }
    // Idle with no turn in flight, no deferred setting, taking turns, and input waiting.
    bool is_idle_ready() const;
    // Prepares the record for a new (resumed) process of generation `gen`: Idle waiting for
    // the init when `idle`, else Starting with a turn in flight; per-process state cleared.
    void reset_for_respawn(uint64_t gen, bool idle, bool ultracode, std::string watchdog_text,
                           util::MonoTime now);
};

// Starting, Running, Idle or WaitingGate: the states in which the session has an agent process.
bool has_process_state(SessionState state);

// The variant name ("Queued" ... "Failed"), for logs.
std::string_view debug_name(SessionState state);

}  // namespace kivo_core::orchestrator
