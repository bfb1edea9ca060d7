#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/db_handle.h"
#include "core/store/session_spec.h"
#include "core/store/sqlite.h"

namespace kivo_core::store {

// The engine's tables: runs, tabs, actions, pending_questions, hibernated_sessions and
// stream_events; every statement is IF NOT EXISTS.
extern const std::string_view kRunSchema;
// The table of the operator's turns that wait in a session's queue (HeldQueuedTurn).
extern const std::string_view kQueuedTurnsSchema;

// One row of `tabs` without its run id.
struct TabRow {
    std::string repo;
    std::string session_id;
    std::string issue;
    std::string updated_at;  // decimal Unix seconds
    bool operator==(const TabRow&) const = default;
};

// One entry of the decision ledger `actions` without id and run id.
struct ActionRow {
    std::string at;  // decimal Unix seconds
    std::string repo;
    std::string issue;
    std::string request_id;
    std::string decision;
    std::string why;
    std::string auto_;  // who decided (column `auto`)
    bool operator==(const ActionRow&) const = default;
};

// A ledger entry with its row id and run id.
struct ActionRecord {
    int64_t id = 0;
    std::string run_id;
    std::string at;
    std::string repo;
    std::string issue;
    std::string request_id;
    std::string decision;
    std::string why;
    std::string auto_;
    bool operator==(const ActionRecord&) const = default;
};

// One operator request awaiting an answer. The table keeps `session_key` in column `repo`
// and `verification` in column `why`.
struct PendingRequest {
    std::string request_id;
    std::string session_key;
    std::string issue;
    std::string prompt;
    std::string verification;
    int64_t seq = 0;
    int64_t requested_at = 0;  // Unix seconds; 0 = no time recorded yet
    bool operator==(const PendingRequest&) const = default;
};

// One stored session event.
struct StreamEventRow {
    int64_t seq = 0;
    std::string session_key;
    std::string event;
    bool operator==(const StreamEventRow&) const = default;
};

// An operator turn that waits in a session's queue and is in no stream event yet, kept so that
// a daemon that ends without storing it leaves it to the next start.
struct HeldQueuedTurn {
    int64_t row = 0;
    std::string run_id;
    std::string session_key;
    uint64_t id = 0;  // the queue's id of it, unique within the daemon that held it
    uint64_t image_count = 0;
    std::string text;
    int64_t for_seq = 0;  // the row it was handed over in; 0 while it waits unhanded
    bool operator==(const HeldQueuedTurn&) const = default;
};

// How much of a run's history the retention keeps.
inline constexpr int64_t kKeptStreamEvents = 50'000;
inline constexpr int64_t kKeptLedgerRows = 20'000;

// What one retention prune removed from a run.
struct PruneOutcome {
    int64_t stream_deleted = 0;
    int64_t actions_deleted = 0;
    int64_t before_seq = 0;  // the run's events up to this seq are gone; 0 when none were cut
    bool operator==(const PruneOutcome&) const = default;
};

// The state of one run as the orchestrator reloads it.
struct RunState {
    std::string target;
    std::string auto_;
    int64_t cursor = 0;
    std::vector<TabRow> tabs;
    std::vector<ActionRow> actions;
    std::vector<PendingRequest> pending;
};

// A hibernated-session row decoded on its own: the start-up restore skips a row that fails
// (naming it by run id and key) instead of losing every session with it.
struct HibernatedRowResult {
    std::string run_id;  // as stored; empty when the column itself is unreadable
    std::string key;     // likewise
    std::expected<HibernatedSession, Error> session;
};

// Row decoders; each reads the current row of a statement in its SELECT's column order.
// tabs: repo, session_id, issue, updated_at.
std::expected<TabRow, Error> map_tab_row(const Statement& row);
// actions: at, repo, issue, request_id, decision, why, auto (also for outside SELECTs).
std::expected<ActionRow, Error> map_action_row(const Statement& row);
// pending_questions: request_id, repo, issue, prompt, why, seq, requested_at.
std::expected<PendingRequest, Error> map_pending_question_row(const Statement& row);
// actions: id, run_id, at, repo, issue, request_id, decision, why, auto.
std::expected<ActionRecord, Error> map_action_record_row(const Statement& row);

// The facade over the engine's tables. Every call locks the shared handle ("run db lock")
// for one statement or one short transaction. Copies share the connection.
class RunStore {
  public:
    // Creates the run-store tables on `db` and answers the store holding it.
    static std::expected<RunStore, Error> create(DbHandle db);
    // Opens `path` read-only (no create, no pragma, no schema) for the command-line readers.
    static std::expected<RunStore, Error> open_read_only(std::string_view path);

    // The shared handle, for callers that run their own statements under one of its locks.
    const DbHandle& handle() const { return db_; }

    // Stores one event; answers its seq (read under the same lock as the insert).
    std::expected<int64_t, Error> insert_stream_event(std::string_view run_id,
                                                      std::string_view session_key,
                                                      std::string_view event) const;
    // One event of insert_stream_events.
    struct NewStreamEvent {
        std::string_view run_id;
        std::string_view session_key;
        std::string_view event;
    };
    // Stores `events` in order in one transaction, all or nothing; answers their seqs.
    std::expected<std::vector<int64_t>, Error> insert_stream_events(
        std::span<const NewStreamEvent> events) const;
    // Keeps an operator turn that waits in a session's queue, or one handed over in the row
    // `for_seq` (0: none) whose answer is awaited; answers its row.
    std::expected<int64_t, Error> hold_queued_turn(std::string_view run_id,
                                                   std::string_view session_key, uint64_t id,
                                                   uint64_t image_count, std::string_view text,
                                                   int64_t for_seq = 0) const;
    // Stores one event, what became of the held turn `held`, and lets go of that turn, in one
    // transaction: the turn is either held or in the stream, never both nor neither.
    std::expected<int64_t, Error> insert_stream_event_for_held_turn(std::string_view run_id,
                                                                    std::string_view session_key,
                                                                    std::string_view event,
                                                                    int64_t held) const;
    // Lets go of the held turn `held` whose outcome is in the stream already (an answer).
    std::expected<void, Error> release_held_turn(int64_t held) const;
    // The turns still held, by row: at a start, those a daemon left when it ended unasked.
    std::expected<std::vector<HeldQueuedTurn>, Error> held_queued_turns() const;
    // The run's events (of one session when `session_key` is given), ascending seq.
    std::expected<std::vector<StreamEventRow>, Error> load_stream_events(
        std::string_view run_id, std::optional<std::string_view> session_key) const;
    // Up to `limit` events of one session of the run with seq below `before_seq`, newest
    // first: readers that need only the end of a long history page backwards with it.
    std::expected<std::vector<StreamEventRow>, Error> session_events_before(
        std::string_view run_id, std::string_view session_key, int64_t before_seq,
        int64_t limit) const;
    // The last 5000 events of all runs, ascending seq.
    std::expected<std::vector<StreamEventRow>, Error> recent_stream_events() const;
    // Up to 5000 events with seq above `cursor`, ascending.
    std::expected<std::vector<StreamEventRow>, Error> stream_events_after(int64_t cursor) const;

    // Appends a ledger entry (no de-duplication).
    std::expected<void, Error> insert_action(std::string_view run_id, const ActionRow& row) const;
    // Whether the run's ledger has an entry for `request_id`; an empty id answers false unasked.
    std::expected<bool, Error> has_action_for_request(std::string_view run_id,
                                                      std::string_view request_id) const;
    // The run's ledger entries, ascending id; all or nothing.
    std::expected<std::vector<ActionRow>, Error> load_actions(std::string_view run_id) const;
    // Ledger entries of all runs whose decision is one of `decisions` (must not be empty),
    // ascending id.
    std::expected<std::vector<ActionRecord>, Error> actions_by_decision(
        const std::vector<std::string>& decisions) const;
    // The newest ledger entry of any run with `decision` about `issue`; none when there is none.
    std::expected<std::optional<ActionRecord>, Error> newest_action_of_issue(
        std::string_view decision, std::string_view issue) const;

    // Moves the session's tab to the tab's repo, else inserts or takes over the repo's tab;
    // one transaction, rolled back on error.
    std::expected<void, Error> upsert_tab(std::string_view run_id, const TabRow& tab) const;

    // Inserts or replaces a pending question; a stored non-zero requested_at survives re-asks.
    std::expected<void, Error> upsert_pending_question(std::string_view run_id,
                                                       const PendingRequest& request) const;
    // Deletes a pending question (a missing row is no error).
    std::expected<void, Error> delete_pending_question(std::string_view run_id,
                                                       std::string_view request_id) const;

    // Inserts or replaces a hibernated session, keeping the earliest blocked_at; a spec that
    // cannot be written as JSON fails before anything is written.
    std::expected<void, Error> hibernate_session(const HibernatedSession& session) const;
    // Every hibernated session of every run, by blocked_at then key; all or nothing.
    std::expected<std::vector<HibernatedSession>, Error> load_hibernated_sessions() const;
    // The same rows, each decoded on its own (for the start-up restore and the resume).
    std::expected<std::vector<HibernatedRowResult>, Error> load_hibernated_session_rows() const;
    // Moves the row from 'hibernated' to 'resuming'; true only when this call moved it.
    std::expected<bool, Error> claim_hibernated_session(std::string_view run_id,
                                                        std::string_view key) const;
    // Deletes a hibernated session (a missing row is no error).
    std::expected<void, Error> delete_hibernated_session(std::string_view run_id,
                                                         std::string_view key) const;

    // The run's target, auto and cursor (defaults without a runs row), tabs by repo, ledger by
    // id and pending questions by seq then request id, read under one lock.
    std::expected<RunState, Error> load_run_state(std::string_view run_id) const;

    // Keeps the newest kKeptStreamEvents events (by seq) and kKeptLedgerRows ledger entries
    // (by id) of `run_id`, leaving a history_pruned marker event where the events were cut.
    // One lock for all statements but no transaction: the first failing statement ends the
    // prune with its error and what the earlier ones changed stays.
    std::expected<PruneOutcome, Error> prune_history(std::string_view run_id) const;
    // Truncates the write-ahead log; waits for readers up to the busy timeout.
    std::expected<void, Error> checkpoint_wal() const;
    // Compacts the database file.
    std::expected<void, Error> vacuum() const;

  private:
    explicit RunStore(DbHandle db) : db_(std::move(db)) {}
    DbHandle db_;
};

}  // namespace kivo_core::store
