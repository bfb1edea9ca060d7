/*
 * Keeps the state of runs in SQLite: stream events, the action ledger, tabs, pending questions,
 * hibernated sessions and operator turns waiting in a queue. A method takes the run lock on the
 * shared handle, runs one or more of the fixed statements, maps the rows and hands the first error
 * up to its caller. create sets up the tables and must have run on a file before the other calls
 * can work on it; open_read_only sets up nothing. Mappers read columns by position, so a select
 * list and its mapper have to change together. Writes that must stand or fall together run in a
 * transaction declared after the lock guard.
 */
#include "core/store/run_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace kivo_core::store {

// Safe to run at each start, because IF NOT EXISTS skips what is already there. For the same
// reason a column added here does not reach existing files; it needs its own ALTER TABLE, as
// for_seq has in queued_turns. AUTOINCREMENT keeps a stream seq from being used again after its
// row is deleted, so a cursor that a reader holds stays meaningful across pruning. The exact
// length of this text is pinned by a test.
const std::string_view kRunSchema = R"sql(
CREATE TABLE IF NOT EXISTS runs (
    run_id     TEXT PRIMARY KEY,
    target     TEXT NOT NULL DEFAULT '',
    auto       TEXT NOT NULL DEFAULT '',
    cursor     INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER
);
CREATE TABLE IF NOT EXISTS tabs (
    run_id     TEXT NOT NULL,
    repo       TEXT NOT NULL,
    session_id TEXT NOT NULL DEFAULT '',
    issue      TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (run_id, repo)
);
CREATE TABLE IF NOT EXISTS actions (
    id         INTEGER PRIMARY KEY,
    run_id     TEXT NOT NULL,
    at         TEXT NOT NULL,
    repo       TEXT NOT NULL DEFAULT '',
    issue      TEXT NOT NULL DEFAULT '',
    request_id TEXT NOT NULL DEFAULT '',
    decision   TEXT NOT NULL,
    why        TEXT NOT NULL DEFAULT '',
    auto       TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS actions_by_request ON actions(run_id, request_id);
CREATE TABLE IF NOT EXISTS pending_questions (
    run_id     TEXT NOT NULL,
    request_id TEXT NOT NULL,
    repo       TEXT NOT NULL DEFAULT '',
    issue      TEXT NOT NULL DEFAULT '',
    prompt     TEXT NOT NULL DEFAULT '',
    why        TEXT NOT NULL DEFAULT '',
    seq        INTEGER NOT NULL DEFAULT 0,
    requested_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (run_id, request_id)
);
CREATE TABLE IF NOT EXISTS hibernated_sessions (
    run_id       TEXT NOT NULL,
    key          TEXT NOT NULL,
    repo         TEXT NOT NULL DEFAULT '',
    issue        TEXT NOT NULL DEFAULT '',
    action       TEXT NOT NULL DEFAULT '',
    verification TEXT NOT NULL DEFAULT '',
    blocked_at   INTEGER NOT NULL,
    checkpoint_json TEXT NOT NULL,
    state        TEXT NOT NULL DEFAULT 'hibernated'
                 CHECK (state IN ('hibernated','resuming')),
    PRIMARY KEY (run_id, key)
);
CREATE TABLE IF NOT EXISTS stream_events (
    seq         INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id      TEXT NOT NULL,
    session_key TEXT NOT NULL,
    event       TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS stream_events_by_session ON stream_events(run_id, session_key, seq);
CREATE INDEX IF NOT EXISTS stream_events_by_run ON stream_events(run_id, seq);
)sql";

// The operator's turns that wait in a session's queue, beside the run schema: a row lives from
// the turn's acceptance until the stream event that says what became of it.
const std::string_view kQueuedTurnsSchema = R"sql(
CREATE TABLE IF NOT EXISTS queued_turns (
    row         INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id      TEXT NOT NULL,
    session_key TEXT NOT NULL,
    id          INTEGER NOT NULL,
    image_count INTEGER NOT NULL DEFAULT 0,
    text        TEXT NOT NULL,
    for_seq     INTEGER NOT NULL DEFAULT 0
);
)sql";

// A file an older daemon made holds its turns without the row each was handed over in.
const std::string_view kQueuedTurnsForSeqMigration =
    "ALTER TABLE queued_turns ADD COLUMN for_seq INTEGER NOT NULL DEFAULT 0";

namespace {

// The statement texts are fixed byte for byte, line breaks and indentation included: they
// show up as they are in SQLite traces and in statement-level tooling. Edit none of them.
constexpr std::string_view kInsertStreamEvent =
    "INSERT INTO stream_events (run_id, session_key, event) VALUES (?1, ?2, ?3)";

// Leaves out row, which SQLite assigns. hold_queued_turn returns that number, and the release
// statement below takes it.
constexpr std::string_view kHoldQueuedTurn =
    "INSERT INTO queued_turns (run_id, session_key, id, image_count, text, for_seq)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// The row number alone identifies the turn, across runs and sessions. Deleting a row that is
// already gone changes nothing and is no error.
constexpr std::string_view kReleaseQueuedTurn = "DELETE FROM queued_turns WHERE row = ?1";

// Has no run filter: it lists the waiting turns of all runs in the order they were held.
constexpr std::string_view kHeldQueuedTurns =
    "SELECT row, run_id, session_key, id, image_count, text, for_seq FROM queued_turns\n"
    "             ORDER BY row";

// The index on run_id, session_key and seq matches both the filter and the order.
constexpr std::string_view kLoadStreamEventsOfKey =
    "SELECT seq, session_key, event FROM stream_events\n"
    "                 WHERE run_id = ?1 AND session_key = ?2 ORDER BY seq";

constexpr std::string_view kLoadStreamEventsOfRun =
    "SELECT seq, session_key, event FROM stream_events\n"
    "                 WHERE run_id = ?1 ORDER BY seq";

// Walks down from ?3, which is itself excluded, so the rows nearest to it are the ones kept. With
// seqs 3, 5, 8 and 9, a bound of 9 and a limit of 2, it gives 8 and then 5.
constexpr std::string_view kSessionEventsBefore =
    "SELECT seq, session_key, event FROM stream_events\n"
    "             WHERE run_id = ?1 AND session_key = ?2 AND seq < ?3\n"
    "             ORDER BY seq DESC LIMIT ?4";

// Descending order makes LIMIT keep the newest rows; recent_stream_events turns them round
// afterwards.
constexpr std::string_view kRecentStreamEvents =
    "SELECT seq, session_key, event FROM stream_events\n"
    "             ORDER BY seq DESC LIMIT ?1";

// The comparison is strict, so a reader passes the last seq it has seen and does not get that row
// again. Ascending order makes LIMIT cut off the newest rows, which the next call picks up.
constexpr std::string_view kStreamEventsAfter =
    "SELECT seq, session_key, event FROM stream_events\n"
    "             WHERE seq > ?1 ORDER BY seq LIMIT ?2";

// The id is left to SQLite, which gives a new row one more than the highest id in the table.
// Reading by id therefore follows the order of insertion.
constexpr std::string_view kInsertAction =
    "INSERT INTO actions (run_id, at, repo, issue, request_id, decision, why, auto)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view kCountActionsForRequest =
    "SELECT COUNT(*) FROM actions WHERE run_id = ?1 AND request_id = ?2";

// Not runnable as it stands: actions_by_decision puts one numbered placeholder per decision into
// the braces. The nine columns are the layout that map_action_record_row expects.
constexpr std::string_view kActionsByDecisionTemplate =
    "SELECT id, run_id, at, repo, issue, request_id, decision, why, auto\n"
    "             FROM actions WHERE decision IN ({}) ORDER BY id";

// Searches the ledgers of all runs, and the highest id counts as the newest; the text in "at"
// plays no part.
constexpr std::string_view kNewestActionOfIssue =
    "SELECT id, run_id, at, repo, issue, request_id, decision, why, auto\n"
    "             FROM actions WHERE decision = ?1 AND issue = ?2 ORDER BY id DESC LIMIT 1";

// Here ?2 is the session and ?3 the repo, while the upsert below has them the other way round. The
// argument lists in upsert_tab follow each statement's own order.
constexpr std::string_view kMoveSessionTab =
    "UPDATE tabs SET repo=?3, issue=?4, updated_at=?5\n"
    "                 WHERE run_id=?1 AND session_id=?2";

// The conflict key is run and repo, so a second session on the same repo takes over the existing
// row instead of adding one.
constexpr std::string_view kUpsertRepoTab =
    "INSERT INTO tabs (run_id, repo, session_id, issue, updated_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "                 ON CONFLICT(run_id, repo) DO UPDATE SET\n"
    "                   session_id = excluded.session_id, issue = excluded.issue,\n"
    "                   updated_at = excluded.updated_at";

// A repeated request overwrites its contents but keeps the first recorded time. A stored 0 counts
// as no time: 0 followed by 1700 gives 1700, while 1700 followed by 1800 stays 1700.
constexpr std::string_view kUpsertPendingQuestion =
    "INSERT INTO pending_questions\n"
    "               (run_id, request_id, repo, issue, prompt, why, seq, requested_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
    "             ON CONFLICT(run_id, request_id) DO UPDATE SET\n"
    "               repo = excluded.repo, issue = excluded.issue, prompt = excluded.prompt,\n"
    "               why = excluded.why, seq = excluded.seq,\n"
    "               requested_at = CASE WHEN pending_questions.requested_at = 0\n"
    "                                   THEN excluded.requested_at\n"
    "                                   ELSE pending_questions.requested_at END";

constexpr std::string_view kDeletePendingQuestion =
    "DELETE FROM pending_questions WHERE run_id = ?1 AND request_id = ?2";

// Hibernating a session again replaces its checkpoint and state but keeps the earlier blocked_at:
// 100 stored and 250 passed in leaves 100. Its place in the load order, which goes by blocked_at,
// therefore does not slip back.
constexpr std::string_view kHibernateSession =
    "INSERT INTO hibernated_sessions\n"
    "               (run_id, key, repo, issue, action, verification, blocked_at,\n"
    "                checkpoint_json, state)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
    "             ON CONFLICT(run_id, key) DO UPDATE SET\n"
    "               repo = excluded.repo, issue = excluded.issue,\n"
    "               action = excluded.action, verification = excluded.verification,\n"
    "               blocked_at = MIN(hibernated_sessions.blocked_at, excluded.blocked_at),\n"
    "               checkpoint_json = excluded.checkpoint_json, state = excluded.state";

// Shared by both load methods. The longest blocked session comes first, and the key settles ties
// so that the order is stable.
constexpr std::string_view kLoadHibernatedSessions =
    "SELECT run_id, key, repo, issue, action, verification, blocked_at,\n"
    "                    checkpoint_json, state\n"
    "             FROM hibernated_sessions ORDER BY blocked_at, key";

// The state test in the WHERE clause makes this a compare and set: once one claim has switched the
// row to 'resuming', a second one matches nothing.
constexpr std::string_view kClaimHibernatedSession =
    "UPDATE hibernated_sessions SET state = 'resuming'\n"
    "             WHERE run_id = ?1 AND key = ?2 AND state = 'hibernated'";

constexpr std::string_view kDeleteHibernatedSession =
    "DELETE FROM hibernated_sessions WHERE run_id = ?1 AND key = ?2";

constexpr std::string_view kLoadRun = "SELECT target, auto, cursor FROM runs WHERE run_id = ?1";

constexpr std::string_view kLoadTabs =
    "SELECT repo, session_id, issue, updated_at\n"
    "             FROM tabs WHERE run_id = ?1 ORDER BY repo";

// Has neither id nor run_id, so it goes with map_action_row; the nine-column selects above go with
// map_action_record_row.
constexpr std::string_view kLoadActions =
    "SELECT at, repo, issue, request_id, decision, why, auto\n"
    "             FROM actions WHERE run_id = ?1 ORDER BY id";

// The order is by seq, with request_id as tie-breaker, because seq is not unique within a run.
constexpr std::string_view kLoadPendingQuestions =
    "SELECT request_id, repo, issue, prompt, why, seq, requested_at\n"
    "             FROM pending_questions WHERE run_id = ?1 ORDER BY seq, request_id";

// An aggregate without GROUP BY answers exactly one row, holding NULL when the run has no events.
// query_optional_int is built around that.
constexpr std::string_view kMaxStreamSeqOfRun = "SELECT MAX(seq) FROM stream_events WHERE run_id = ?1";

// Uses the same bound as the delete below, so a count of zero means that the delete would remove
// nothing.
constexpr std::string_view kCountStreamEventsUpTo =
    "SELECT COUNT(*) FROM stream_events WHERE run_id = ?1 AND seq <= ?2";

// The marker is an ordinary event row, so the readers that go through a run or the whole stream
// return it in seq order among the other events.
constexpr std::string_view kInsertPruneMarker =
    "INSERT INTO stream_events (run_id, session_key, event)\n"
    "                         VALUES (?1, '', ?2)";

constexpr std::string_view kDeleteStreamEventsUpTo =
    "DELETE FROM stream_events WHERE run_id = ?1 AND seq <= ?2";

constexpr std::string_view kMaxActionIdOfRun = "SELECT MAX(id) FROM actions WHERE run_id = ?1";

constexpr std::string_view kDeleteActionsUpTo = "DELETE FROM actions WHERE run_id = ?1 AND id <= ?2";

// The event tails never hand out more than this many rows per call.
constexpr int64_t kEventPage = 5000;

// The positions fit the column list seq, session_key, event that the stream selects share.
std::expected<StreamEventRow, Error> map_stream_event_row(const Statement& row) {
    auto seq = row.column_int64(0);
    if (!seq) return std::unexpected(std::move(seq.error()));
    auto key = row.column_text(1);
    if (!key) return std::unexpected(std::move(key.error()));
    auto event = row.column_text(2);
    if (!event) return std::unexpected(std::move(event.error()));
    return StreamEventRow{*seq, std::move(*key), std::move(*event)};
}

// Reads text columns first..first+N-1 into `out`, in order; the first failing column fails.
template <size_t N>
std::expected<void, Error> read_texts(const Statement& row, int first,
                                      const std::array<std::string*, N>& out) {
    // Fields before the failing column have already been filled at that point. The callers return
    // the error and drop the half-filled struct, so no partial row gets out.
    for (size_t i = 0; i < N; ++i) {
        auto v = row.column_text(first + static_cast<int>(i));
        if (!v) return std::unexpected(std::move(v.error()));
        *out[i] = std::move(*v);
    }
    return {};
}

// The first column of the one row `sql` answers: an integer, none for NULL.
template <class... Args>
std::expected<std::optional<int64_t>, Error> query_optional_int(Connection& conn,
                                                                std::string_view sql,
                                                                const Args&... args) {
    auto stmt = prepare_bound(conn, sql, args...);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // The statements used here are aggregates, which answer a row even for an empty table. No row
    // at all is therefore an error, while an empty result shows up as NULL in the column.
    if (!*row) return std::unexpected(Error::no_rows());
    return stmt->column_optional_int64(0);
}

// The run's ledger by id, on a connection whose lock the caller holds.
std::expected<std::vector<ActionRow>, Error> query_actions(Connection& conn,
                                                           std::string_view run_id) {
    // Leaves locking to the caller because load_run_state needs it in the middle of a longer read
    // under one guard.
    return query_rows<ActionRow>(conn, kLoadActions, map_action_row, run_id);
}

// Drops the number of changed rows, so a statement that matched nothing counts as success. Methods
// that need the number look at it themselves.
std::expected<void, Error> done(std::expected<int64_t, Error> changed) {
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
}

}  // namespace

std::expected<TabRow, Error> map_tab_row(const Statement& row) {
    TabRow t;
    // The pointers stand in the order of the columns in kLoadTabs; swapping two would compile and
    // silently mix up the fields. The count is written out because it cannot be deduced from a
    // braced list.
    auto r = read_texts<4>(row, 0, {&t.repo, &t.session_id, &t.issue, &t.updated_at});
    if (!r) return std::unexpected(std::move(r.error()));
    return t;
}

std::expected<ActionRow, Error> map_action_row(const Statement& row) {
    ActionRow a;
    // The order follows kLoadActions, which starts at "at" in column 0.
    auto r = read_texts<7>(
        row, 0, {&a.at, &a.repo, &a.issue, &a.request_id, &a.decision, &a.why, &a.auto_});
    if (!r) return std::unexpected(std::move(r.error()));
    return a;
}

std::expected<PendingRequest, Error> map_pending_question_row(const Statement& row) {
    PendingRequest p;
    // The five text columns come first in the select and are read in one go; seq and requested_at
    // follow as columns 5 and 6.
    auto r = read_texts<5>(row, 0,
                           {&p.request_id, &p.session_key, &p.issue, &p.prompt, &p.verification});
    if (!r) return std::unexpected(std::move(r.error()));
    auto seq = row.column_int64(5);
    if (!seq) return std::unexpected(std::move(seq.error()));
    auto requested_at = row.column_int64(6);
    if (!requested_at) return std::unexpected(std::move(requested_at.error()));
    p.seq = *seq;
    p.requested_at = *requested_at;
    return p;
}

std::expected<ActionRecord, Error> map_action_record_row(const Statement& row) {
    ActionRecord a;
    auto id = row.column_int64(0);
    if (!id) return std::unexpected(std::move(id.error()));
    a.id = *id;
    // The id takes column 0, so the eight texts start at 1 and end at 8.
    auto r = read_texts<8>(
        row, 1,
        {&a.run_id, &a.at, &a.repo, &a.issue, &a.request_id, &a.decision, &a.why, &a.auto_});
    if (!r) return std::unexpected(std::move(r.error()));
    return a;
}

std::expected<RunStore, Error> RunStore::create(DbHandle db) {
    {
        // The inner block releases the lock before db is moved into the new store below.
        auto guard = db.lock(kRunDbLock);
        if (auto r = guard->execute_batch(kRunSchema); !r)
            return std::unexpected(std::move(r.error()));
        if (auto r = guard->execute_batch(kQueuedTurnsSchema); !r)
            return std::unexpected(std::move(r.error()));
        // Asked after the CREATE, so the table exists in either case. A new file already has the
        // column and skips the ALTER; an old table lacks it and gets it once, since the next start
        // finds it. Running the ALTER without this check would fail on a duplicate column.
        auto has_for_seq = has_column(guard.conn(), "queued_turns", "for_seq");
        if (!has_for_seq) return std::unexpected(std::move(has_for_seq.error()));
        if (!*has_for_seq) {
            if (auto r = guard->execute_batch(kQueuedTurnsForSeqMigration); !r)
                return std::unexpected(std::move(r.error()));
        }
    }
    return RunStore(std::move(db));
}

// Runs neither schema nor migration, as a read-only connection could not write them. A file that
// lacks a table or the for_seq column still opens, and the first query that needs it returns the
// error.
std::expected<RunStore, Error> RunStore::open_read_only(std::string_view path) {
    auto conn = Connection::open(path, OpenMode::read_only);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return RunStore(DbHandle(std::move(*conn)));
}

std::expected<int64_t, Error> RunStore::insert_stream_event(std::string_view run_id,
                                                            std::string_view session_key,
                                                            std::string_view event) const {
    auto guard = db_.lock(kRunDbLock);
    if (auto r = execute_cached(guard.conn(), kInsertStreamEvent, run_id, session_key, event); !r) {
        return std::unexpected(std::move(r.error()));
    }
    // SQLite keeps the last row id per connection, so it has to be read under the same lock as the
    // insert. After an unlock, another caller's insert could have replaced it.
    return guard->last_insert_rowid();
}

// Records the event that settles a waiting turn and removes the turn in one transaction. Done
// separately, a crash in between could leave a turn that still looks waiting although its event
// exists, or lose the turn with no event to explain it.
std::expected<int64_t, Error> RunStore::insert_stream_event_for_held_turn(
    std::string_view run_id, std::string_view session_key, std::string_view event,
    int64_t held) const {
    auto guard = db_.lock(kRunDbLock);
    // Declared after the guard: an early return rolls back before the lock is released.
    auto tx = Transaction::begin_deferred(guard.conn());
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto r = execute_cached(guard.conn(), kInsertStreamEvent, run_id, session_key, event); !r) {
        return std::unexpected(std::move(r.error()));
    }
    const int64_t seq = guard->last_insert_rowid();
    // held is the row number that hold_queued_turn returned. If that row is already gone, the
    // delete changes nothing and the event is still committed.
    if (auto r = execute_cached(guard.conn(), kReleaseQueuedTurn, held); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    return seq;
}

// Drops a waiting turn without writing an event; a row that no longer exists also counts as
// success.
std::expected<void, Error> RunStore::release_held_turn(int64_t held) const {
    auto guard = db_.lock(kRunDbLock);
    if (auto r = execute_cached(guard.conn(), kReleaseQueuedTurn, held); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return {};
}

std::expected<int64_t, Error> RunStore::hold_queued_turn(std::string_view run_id,
                                                         std::string_view session_key,
                                                         uint64_t id, uint64_t image_count,
                                                         std::string_view text,
                                                         int64_t for_seq) const {
    auto guard = db_.lock(kRunDbLock);
    // SQLite integers are signed 64-bit, so both unsigned values are cast here and cast back in
    // held_queued_turns. The round trip keeps all bits: the largest uint64_t is stored as -1 and
    // comes back unchanged.
    if (auto r = execute_cached(guard.conn(), kHoldQueuedTurn, run_id, session_key,
                                static_cast<int64_t>(id), static_cast<int64_t>(image_count), text,
                                for_seq);
        !r) {
        return std::unexpected(std::move(r.error()));
    }
    return guard->last_insert_rowid();
}

std::expected<std::vector<HeldQueuedTurn>, Error> RunStore::held_queued_turns() const {
    auto guard = db_.lock(kRunDbLock);
    return query_rows<HeldQueuedTurn>(
        guard.conn(), kHeldQueuedTurns,
        [](const Statement& row) -> std::expected<HeldQueuedTurn, Error> {
            HeldQueuedTurn t;
            auto held = row.column_int64(0);
            if (!held) return std::unexpected(std::move(held.error()));
            // The texts are read in two goes because the id and image count, columns 3 and 4, sit
            // between the session key and the turn's text.
            auto texts = read_texts<2>(row, 1, {&t.run_id, &t.session_key});
            if (!texts) return std::unexpected(std::move(texts.error()));
            auto id = row.column_int64(3);
            if (!id) return std::unexpected(std::move(id.error()));
            auto images = row.column_int64(4);
            if (!images) return std::unexpected(std::move(images.error()));
            auto text = read_texts<1>(row, 5, {&t.text});
            if (!text) return std::unexpected(std::move(text.error()));
            auto for_seq = row.column_int64(6);
            if (!for_seq) return std::unexpected(std::move(for_seq.error()));
            t.row = *held;
            t.for_seq = *for_seq;
            t.id = static_cast<uint64_t>(*id);
            t.image_count = static_cast<uint64_t>(*images);
            return t;
        });
}

// Stores the events all together or not at all, and answers their seqs in the order of the input,
// so entry i belongs to events[i]. An empty span commits an empty transaction and returns an empty
// vector.
std::expected<std::vector<int64_t>, Error> RunStore::insert_stream_events(
    std::span<const NewStreamEvent> events) const {
    auto guard = db_.lock(kRunDbLock);
    // Declared after the guard: an early return rolls back before the lock is released.
    auto tx = Transaction::begin_deferred(guard.conn());
    if (!tx) return std::unexpected(std::move(tx.error()));
    std::vector<int64_t> seqs;
    seqs.reserve(events.size());
    for (const auto& e : events) {
        auto r = execute_cached(guard.conn(), kInsertStreamEvent, e.run_id, e.session_key, e.event);
        if (!r) return std::unexpected(std::move(r.error()));
        // Must be read inside the loop, since the next insert overwrites the connection's last row
        // id.
        seqs.push_back(guard->last_insert_rowid());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    return seqs;
}

// Without a session key the whole run is returned, all sessions interleaved by seq. There is no
// row limit on either path, unlike in the two tail methods below.
std::expected<std::vector<StreamEventRow>, Error> RunStore::load_stream_events(
    std::string_view run_id, std::optional<std::string_view> session_key) const {
    auto guard = db_.lock(kRunDbLock);
    if (session_key) {
        return query_rows<StreamEventRow>(guard.conn(), kLoadStreamEventsOfKey,
                                          map_stream_event_row, run_id, *session_key);
    }
    return query_rows<StreamEventRow>(guard.conn(), kLoadStreamEventsOfRun, map_stream_event_row,
                                      run_id);
}

std::expected<std::vector<StreamEventRow>, Error> RunStore::session_events_before(
    std::string_view run_id, std::string_view session_key, int64_t before_seq,
    int64_t limit) const {
    auto guard = db_.lock(kRunDbLock);
    // The page comes back newest first and is not reversed here. To go further back, a caller
    // passes the lowest seq it received as the next before_seq. The limit goes to SQLite
    // unchanged, where a negative value means no limit.
    return query_rows<StreamEventRow>(guard.conn(), kSessionEventsBefore, map_stream_event_row,
                                      run_id, session_key, before_seq, limit);
}

std::expected<std::vector<StreamEventRow>, Error> RunStore::recent_stream_events() const {
    // The lambda ends the guard's scope as soon as the rows are read, so the reversal below runs
    // without the lock.
    auto rows = [&] {
        auto guard = db_.lock(kRunDbLock);
        return query_rows<StreamEventRow>(guard.conn(), kRecentStreamEvents, map_stream_event_row,
                                          kEventPage);
    }();
    // Turns the newest-first page into reading order. With seqs 1 to 6000 stored, the query yields
    // 6000 down to 1001 and the caller gets 1001 up to 6000. An error passes through untouched.
    if (rows) std::reverse(rows->begin(), rows->end());
    return rows;
}

std::expected<std::vector<StreamEventRow>, Error> RunStore::stream_events_after(
    int64_t cursor) const {
    // Covers all runs. A reader that falls behind catches up page by page, passing the last seq it
    // got as the next cursor; gaps in the numbers are normal after pruning. With a cursor of 40
    // and seqs 39, 40 and 42, it gets 42.
    auto guard = db_.lock(kRunDbLock);
    return query_rows<StreamEventRow>(guard.conn(), kStreamEventsAfter, map_stream_event_row,
                                      cursor, kEventPage);
}

std::expected<void, Error> RunStore::insert_action(std::string_view run_id,
                                                   const ActionRow& row) const {
    auto guard = db_.lock(kRunDbLock);
    return done(execute_cached(guard.conn(), kInsertAction, run_id, row.at, row.repo, row.issue,
                               row.request_id, row.decision, row.why, row.auto_));
}

std::expected<bool, Error> RunStore::has_action_for_request(std::string_view run_id,
                                                            std::string_view request_id) const {
    // Ledger rows may carry an empty request id, and they would all match an empty argument.
    // Answering false here keeps unrelated rows from passing as an answer to the request.
    if (request_id.empty()) return false;
    auto guard = db_.lock(kRunDbLock);
    auto stmt = prepare_cached_bound(guard.conn(), kCountActionsForRequest, run_id, request_id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // COUNT answers one row even when nothing matches, so a missing row is an error and not a
    // zero.
    if (!*row) return std::unexpected(Error::no_rows());
    auto count = (*stmt)->column_int64(0);
    if (!count) return std::unexpected(std::move(count.error()));
    return *count > 0;
}

std::expected<std::vector<ActionRecord>, Error> RunStore::actions_by_decision(
    const std::vector<std::string>& decisions) const {
    auto guard = db_.lock(kRunDbLock);
    std::string placeholders;
    // Three decisions give "?1, ?2, ?3". An empty list gives "IN ()", which SQLite accepts and
    // which matches no row, so the result is empty and not an error.
    for (size_t i = 1; i <= decisions.size(); ++i) {
        if (i > 1) placeholders += ", ";
        placeholders += fmt::format("?{}", i);
    }
    // Just the placeholders go into the text; the decisions themselves are bound below, so quotes
    // in them cannot change the statement.
    const std::string sql = fmt::format(fmt::runtime(kActionsByDecisionTemplate), placeholders);
    // Prepared directly and not through the cached helper, as the text differs with the number of
    // decisions.
    auto stmt = guard->prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (size_t i = 0; i < decisions.size(); ++i) {
        // Vector indexes start at 0 and SQLite parameters at 1, hence the shift.
        if (auto r = stmt->bind(static_cast<int>(i + 1), decisions[i]); !r) {
            return std::unexpected(std::move(r.error()));
        }
    }
    return collect_rows<ActionRecord>(*stmt, map_action_record_row);
}

std::expected<std::optional<ActionRecord>, Error> RunStore::newest_action_of_issue(
    std::string_view decision, std::string_view issue) const {
    auto guard = db_.lock(kRunDbLock);
    auto rows = query_rows<ActionRecord>(guard.conn(), kNewestActionOfIssue, map_action_record_row,
                                         decision, issue);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // No match is a successful answer without a value. LIMIT 1 means that front() below is the
    // sole row.
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

// Lets a tab follow its session. If the run has a tab for repo A with session s1, saving s1 with
// repo B rewrites that row to B; a plain upsert would leave A in place and add a second tab for
// the same session. Only when no row has the session does the upsert by repo run. Both steps share
// a transaction, so the choice and the write belong together.
std::expected<void, Error> RunStore::upsert_tab(std::string_view run_id, const TabRow& tab) const {
    auto guard = db_.lock(kRunDbLock);
    // Declared after the guard: an early return rolls back before the lock is released.
    auto tx = Transaction::begin_deferred(guard.conn());
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Without a session id the move is skipped, because the UPDATE would match all tabs of the run
    // that have no session yet and rewrite them together.
    if (!tab.session_id.empty()) {
        auto moved = execute(guard.conn(), kMoveSessionTab, run_id, tab.session_id, tab.repo,
                             tab.issue, tab.updated_at);
        if (!moved) return std::unexpected(std::move(moved.error()));
        // A moved row is the whole job. Going on to the upsert would write the same tab a second
        // time.
        if (*moved > 0) return tx->commit();
    }
    auto upserted = execute(guard.conn(), kUpsertRepoTab, run_id, tab.repo, tab.session_id,
                            tab.issue, tab.updated_at);
    if (!upserted) return std::unexpected(std::move(upserted.error()));
    return tx->commit();
}

std::expected<void, Error> RunStore::upsert_pending_question(std::string_view run_id,
                                                             const PendingRequest& request) const {
    auto guard = db_.lock(kRunDbLock);
    // The arguments follow the statement's columns, not the field names: session_key is bound to
    // repo and verification to why, which mirrors the reading order in map_pending_question_row.
    return done(execute_cached(guard.conn(), kUpsertPendingQuestion, run_id, request.request_id,
                               request.session_key, request.issue, request.prompt,
                               request.verification, request.seq, request.requested_at));
}

std::expected<void, Error> RunStore::delete_pending_question(std::string_view run_id,
                                                             std::string_view request_id) const {
    auto guard = db_.lock(kRunDbLock);
    // Deleting a question that is not there succeeds, so a caller may repeat the call.
    return done(execute_cached(guard.conn(), kDeletePendingQuestion, run_id, request_id));
}

std::expected<void, Error> RunStore::hibernate_session(const HibernatedSession& session) const {
    // Written before locking: a spec that cannot be stored must not hold up other callers.
    auto json = write_checkpoint(session.spec, session.task);
    // The checkpoint writer has its own error type. Its text is carried over into a store error,
    // and at this point nothing has been written.
    if (!json) return std::unexpected(Error::to_sql(json.error().text()));
    auto guard = db_.lock(kRunDbLock);
    // The table accepts just 'hibernated' and 'resuming' as state; any other text fails its CHECK
    // and comes back as an error. Writing 'hibernated' over a claimed row makes it claimable
    // again.
    return done(execute(guard.conn(), kHibernateSession, session.run_id, session.key, session.repo,
                        session.issue, session.action, session.verification, session.blocked_at,
                        *json, session.state));
}

std::expected<std::vector<HibernatedSession>, Error> RunStore::load_hibernated_sessions() const {
    auto guard = db_.lock(kRunDbLock);
    return query_rows<HibernatedSession>(guard.conn(), kLoadHibernatedSessions,
                                         map_hibernated_session_row);
}

std::expected<std::vector<HibernatedRowResult>, Error> RunStore::load_hibernated_session_rows()
    const {
    auto guard = db_.lock(kRunDbLock);
    return query_rows<HibernatedRowResult>(
        guard.conn(), kLoadHibernatedSessions,
        [](const Statement& row) -> std::expected<HibernatedRowResult, Error> {
            // The mapping result is stored inside the element instead of being returned as the
            // lambda's own error, so one unreadable checkpoint does not cost the caller the other
            // rows. Run id and key are read separately to tell which row failed; they fall back to
            // empty text if they cannot be read.
            return HibernatedRowResult{row.column_text(0).value_or(""),
                                       row.column_text(1).value_or(""),
                                       map_hibernated_session_row(row)};
        });
}

std::expected<bool, Error> RunStore::claim_hibernated_session(std::string_view run_id,
                                                              std::string_view key) const {
    auto guard = db_.lock(kRunDbLock);
    auto changed = execute(guard.conn(), kClaimHibernatedSession, run_id, key);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // Run and key form the primary key, so at most one row changes. False covers both a session
    // that is already being resumed and one that does not exist; in either case the caller has not
    // won the claim and must not resume it.
    return *changed == 1;
}

std::expected<void, Error> RunStore::delete_hibernated_session(std::string_view run_id,
                                                               std::string_view key) const {
    auto guard = db_.lock(kRunDbLock);
    // Looks at no state, so it removes a claimed session as well as a waiting one.
    return done(execute(guard.conn(), kDeleteHibernatedSession, run_id, key));
}

std::expected<std::vector<ActionRow>, Error> RunStore::load_actions(
    std::string_view run_id) const {
    auto guard = db_.lock(kRunDbLock);
    return query_actions(guard.conn(), run_id);
}

// Gathers the run row, tabs, ledger and pending questions. One guard covers all four queries, so
// other callers on the same handle cannot write between them and leave the parts out of step.
std::expected<RunState, Error> RunStore::load_run_state(std::string_view run_id) const {
    auto guard = db_.lock(kRunDbLock);
    RunState state;
    {
        auto stmt = prepare_bound(guard.conn(), kLoadRun, run_id);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        // A run without a row in runs is no error: target, auto_ and cursor keep their defaults,
        // and the other three parts are loaded all the same.
        if (*row) {
            // step only tells whether there is a row; the columns are read from the statement
            // itself.
            auto r = read_texts<2>(*stmt, 0, {&state.target, &state.auto_});
            if (!r) return std::unexpected(std::move(r.error()));
            auto cursor = stmt->column_int64(2);
            if (!cursor) return std::unexpected(std::move(cursor.error()));
            state.cursor = *cursor;
        }
    }
    auto tabs = query_rows<TabRow>(guard.conn(), kLoadTabs, map_tab_row, run_id);
    if (!tabs) return std::unexpected(std::move(tabs.error()));
    state.tabs = std::move(*tabs);
    auto actions = query_actions(guard.conn(), run_id);
    if (!actions) return std::unexpected(std::move(actions.error()));
    state.actions = std::move(*actions);
    auto pending = query_rows<PendingRequest>(guard.conn(), kLoadPendingQuestions,
                                              map_pending_question_row, run_id);
    if (!pending) return std::unexpected(std::move(pending.error()));
    state.pending = std::move(*pending);
    return state;
}

// Trims old stream events and ledger rows of one run. The limits count back from the run's newest
// number, not over its rows. The numbers are shared by all runs, so a run that wrote little among
// busy ones keeps fewer rows than the limit. If neither limit is passed, the outcome is returned
// as it was constructed.
std::expected<PruneOutcome, Error> RunStore::prune_history(std::string_view run_id) const {
    auto guard = db_.lock(kRunDbLock);
    PruneOutcome out;

    auto max_seq = query_optional_int(guard.conn(), kMaxStreamSeqOfRun, run_id);
    if (!max_seq) return std::unexpected(std::move(max_seq.error()));
    // With a limit of 100 and a newest seq of 250 the cut would be 150: rows up to and including
    // 150 go, 151 and later stay. A newest seq equal to the limit prunes nothing, so the cut is at
    // least 1.
    if (*max_seq && **max_seq > kKeptStreamEvents) {
        const int64_t cut = **max_seq - kKeptStreamEvents;
        auto below = query_optional_int(guard.conn(), kCountStreamEventsUpTo, run_id, cut);
        if (!below) return std::unexpected(std::move(below.error()));
        // Other runs' events may fill everything up to the cut: then there is nothing to mark.
        if (below->value_or(0) >= 1) {
            // The marker takes a seq above every existing one, so the delete below spares it.
            const std::string marker = fmt::format(
                R"({{"before_seq":{},"reason":"retention","type":"history_pruned"}})", cut);
            // For a cut of 150 the bound text is
            // {"before_seq":150,"reason":"retention","type":"history_pruned"}; fmt turns the
            // doubled braces into single ones. Because the count came first, no marker is written
            // when there is nothing to delete.
            auto inserted = execute(guard.conn(), kInsertPruneMarker, run_id, marker);
            if (!inserted) return std::unexpected(std::move(inserted.error()));
            auto deleted = execute(guard.conn(), kDeleteStreamEventsUpTo, run_id, cut);
            if (!deleted) return std::unexpected(std::move(deleted.error()));
            // Counts just the deleted events; the added marker is not subtracted.
            out.stream_deleted = *deleted;
            // The same number as in the marker. The row with this seq is itself among those
            // removed, since the delete includes its bound.
            out.before_seq = cut;
        }
    }

    // The ledger follows the same arithmetic on its ids, but without a marker or a count
    // beforehand: if the range holds no rows of this run, the delete reports 0.
    auto max_id = query_optional_int(guard.conn(), kMaxActionIdOfRun, run_id);
    if (!max_id) return std::unexpected(std::move(max_id.error()));
    if (*max_id && **max_id > kKeptLedgerRows) {
        auto deleted =
            execute(guard.conn(), kDeleteActionsUpTo, run_id, **max_id - kKeptLedgerRows);
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        out.actions_deleted = *deleted;
    }
    return out;
}

std::expected<void, Error> RunStore::checkpoint_wal() const {
    auto guard = db_.lock(kRunDbLock);
    // TRUNCATE copies the log into the database file and then cuts the log file to zero length.
    // When other connections are in the way, SQLite reports that in a result row and not as an
    // error, and this method does not pass such a row on.
    return guard->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
}

std::expected<void, Error> RunStore::vacuum() const {
    auto guard = db_.lock(kRunDbLock);
    // Rebuilds the whole file, which gives back the space that pruning leaves as free pages.
    // SQLite refuses VACUUM inside a transaction, so this must not be called from within one, and
    // the lock is held until the rebuild is done.
    return guard->execute_batch("VACUUM;");
}

}  // namespace kivo_core::store
