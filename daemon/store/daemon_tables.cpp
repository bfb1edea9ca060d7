/*
 * Runs the SQL behind the armed flag, the work items, the goal-run history, the frozen dossiers
 * and the forgotten runs. Statements are constants with numbered parameters; a method locks the
 * shared handle, binds its arguments in that order and hands failures back as values or, for
 * history rows and plain settings, drops them. The lock is not re-entrant, so a dossier is put
 * together from the status, the predecessor's stored dossier and the action ledger before the
 * writing method locks. When a run is persisted, its dossier and its row then go in together in
 * one transaction. The armed answer joins an in-memory flag with a stored one, and a disarm in
 * memory wins.
 */
#include "daemon/store/daemon_tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/log.h"

namespace kivo_daemon::store {

namespace log = kivo_core::log;
using kivo_core::store::kDaemonDbLock;
using kivo_core::store::RunStore;
using kivo_core::store::Statement;

namespace {

constexpr std::string_view kTarget = "kivo_daemon::store";

// The flag is an ordinary daemon_meta row, so meta_set with the key 'armed' writes the same value
// that is_armed reads.
constexpr std::string_view kArmedSelectSql = "SELECT value FROM daemon_meta WHERE key = 'armed'";
constexpr std::string_view kArmedUpsertSql =
    "INSERT INTO daemon_meta (key, value) VALUES ('armed', ?1)\n"
    "             ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kMetaSelectSql = "SELECT value FROM daemon_meta WHERE key = ?1";
constexpr std::string_view kMetaUpsertSql =
    "INSERT INTO daemon_meta (key, value) VALUES (?1, ?2)\n"
    "             ON CONFLICT(key) DO UPDATE SET value = excluded.value";
// Parameter ?6 is spec_json, because the status is the literal 'open' and takes no parameter.
// updated_at comes from SQLite's own unixepoch(), not from the injected clock that stamps goal
// runs. The session id is reset on conflict because the row now describes a new task, whose agent
// has not reported one.
constexpr std::string_view kWorkUpsertSql =
    "INSERT INTO daemon_work (key, repo, issue, dir, prompt, status, spec_json, updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, 'open', ?6, unixepoch())\n"
    "             ON CONFLICT(key) DO UPDATE SET repo = excluded.repo, issue = excluded.issue,\n"
    "               dir = excluded.dir, prompt = excluded.prompt, spec_json = excluded.spec_json,\n"
    "               status = 'open', updated_at = unixepoch(), agent_session_id = NULL";
// The status condition keeps a late report from an agent whose item is closed already from
// changing the row.
constexpr std::string_view kWorkAgentSessionSql =
    "UPDATE daemon_work SET agent_session_id = ?2 WHERE key = ?1 AND status = 'open'";
// Only over the conversation it replaces: a new task's row written meanwhile is left alone.
constexpr std::string_view kWorkNewConversationSql =
    "UPDATE daemon_work SET agent_session_id = NULL, prompt = ?3, updated_at = unixepoch() "
    "WHERE key = ?1 AND status = 'open' AND coalesce(agent_session_id, '') = ?2";
// A text spec_json that is not a JSON object reads as nothing set (SpecAxes::from_column): the
// setting then is all it holds.
constexpr std::string_view kWorkSettingSql =
    "UPDATE daemon_work SET spec_json = CASE "
    "WHEN json_valid(spec_json) AND json_type(spec_json) = 'object' "
    "THEN json_set(spec_json, '$.' || ?2, ?3) ELSE json_object(?2, ?3) END "
    "WHERE key = ?1 AND status = 'open'";
// The JSON conditions leave a NULL, broken or non-object spec_json untouched. Removing a setting
// that is not there changes nothing, and removing the last one leaves an empty object rather than
// NULL.
constexpr std::string_view kWorkSettingClearSql =
    "UPDATE daemon_work SET spec_json = json_remove(spec_json, '$.' || ?2) "
    "WHERE key = ?1 AND status = 'open' AND json_valid(spec_json) "
    "AND json_type(spec_json) = 'object'";
// Unlike its neighbours this has no condition on the current status, so it also changes an item
// that is closed, and can reopen one.
constexpr std::string_view kWorkStatusSql =
    "UPDATE daemon_work SET status = ?2, updated_at = unixepoch() WHERE key = ?1";
constexpr std::string_view kCloseOpenWorkSql =
    "UPDATE daemon_work SET status = ?1, updated_at = unixepoch() WHERE status = 'open'";
// With the status condition the number of changed rows doubles as the answer to whether the item
// was open.
constexpr std::string_view kCloseOpenWorkItemSql =
    "UPDATE daemon_work SET status = 'killed', updated_at = unixepoch() "
    "WHERE key = ?1 AND status = 'open'";
// On conflict the stored times win and the rest follows the new report. With ended_at stored as
// 1700, a later 1800 is ignored, and a later NULL does not reopen the run either. An empty
// autonomy means the report did not know it, so the stored one stays.
constexpr std::string_view kGoalRunUpsertSql =
    "\nINSERT INTO goal_runs\n"
    "   (run_id, target, autonomy, started_at, ended_at, phase, end_reason, report_json)\n"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
    " ON CONFLICT(run_id) DO UPDATE SET\n"
    "   target      = excluded.target,\n"
    "   autonomy    = CASE WHEN excluded.autonomy = '' THEN goal_runs.autonomy\n"
    "                      ELSE excluded.autonomy END,\n"
    "   started_at  = COALESCE(goal_runs.started_at, excluded.started_at),\n"
    "   ended_at    = COALESCE(goal_runs.ended_at, excluded.ended_at),\n"
    "   phase       = excluded.phase,\n"
    "   end_reason  = excluded.end_reason,\n"
    "   report_json = excluded.report_json";
// The first dossier stored for a run stays. A second insert is no error and changes nothing, which
// is what freezes it.
constexpr std::string_view kDossierInsertSql =
    "INSERT INTO goal_report_dossiers (run_id, dossier_json) VALUES (?1, ?2)\n"
    "             ON CONFLICT(run_id) DO NOTHING";
constexpr std::string_view kDossierSelectSql =
    "SELECT dossier_json FROM goal_report_dossiers WHERE run_id = ?1";
// map_goal_run_row reads these columns by index, so their order must change in both places. The
// trailing space separates the text from the tail appended to it.
constexpr std::string_view kListGoalRunsSql =
    "SELECT run_id, target, autonomy, started_at, ended_at, phase, end_reason, report_json\n"
    "             FROM goal_runs ";
// rowid settles equal start times by insertion order. SQLite sorts NULL lowest, so a run without a
// start time comes first here and last in the newest-first listing.
constexpr std::string_view kOpenRunsTail = "WHERE ended_at IS NULL ORDER BY started_at ASC, rowid ASC";
constexpr std::string_view kAllRunsTail = "ORDER BY started_at DESC, rowid DESC";
constexpr std::string_view kForgetDossierSql = "DELETE FROM goal_report_dossiers WHERE run_id = ?1";
constexpr std::string_view kForgetRunSql = "DELETE FROM goal_runs WHERE run_id = ?1";
// Forgetting an id again replaces its time instead of failing on the duplicate.
constexpr std::string_view kKeepForgottenSql =
    "INSERT INTO goal_runs_forgotten (run_id, reported_at) VALUES (?1, ?2)\n"
    "             ON CONFLICT(run_id) DO UPDATE SET reported_at = excluded.reported_at";
constexpr std::string_view kListForgottenSql =
    "SELECT run_id, reported_at FROM goal_runs_forgotten ORDER BY run_id";

// The first row's column 0 as text: none for no row or NULL.
template <class... Args>
std::expected<std::optional<std::string>, Error> first_text(kivo_core::store::Connection& conn,
                                                            std::string_view sql,
                                                            const Args&... args) {
    // The outer expected carries a database failure and the inner optional a missing value.
    // is_armed relies on that difference: a missing flag means armed, an unreadable one disarmed.
    auto stmt = kivo_core::store::prepare_bound(conn, sql, args...);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    return stmt->column_optional_text(0);
}

// None goes in as NULL, not as 0. The upsert's COALESCE and the ended_at IS NULL filter of the
// open listing both depend on it.
std::expected<void, Error> bind_optional(Statement& stmt, int index,
                                         const std::optional<int64_t>& v) {
    return v ? stmt.bind(index, *v) : stmt.bind_null(index);
}

// The text counterpart, used for end_reason, where NULL stays distinct from an empty reason.
std::expected<void, Error> bind_optional(Statement& stmt, int index,
                                         const std::optional<std::string>& v) {
    return v ? stmt.bind(index, std::string_view(*v)) : stmt.bind_null(index);
}

// Takes a connection instead of locking, so that it can run inside the transaction of
// persist_goal_run_and_dossier as well as alone. The caller must hold the daemon lock.
std::expected<void, Error> upsert_row(kivo_core::store::Connection& conn, const GoalRunRow& r) {
    auto stmt = kivo_core::store::prepare_bound(conn, kGoalRunUpsertSql, r.run_id, r.target,
                                                r.autonomy);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // Parameters 1 to 3 are bound by prepare_bound; from 4 on they are bound by hand because 4, 5
    // and 7 may be NULL. The first failed bind skips the rest, and the statement is then not
    // executed.
    std::expected<void, Error> bound = bind_optional(*stmt, 4, r.started_at);
    if (bound) bound = bind_optional(*stmt, 5, r.ended_at);
    if (bound) bound = stmt->bind(6, std::string_view(r.phase));
    if (bound) bound = bind_optional(*stmt, 7, r.end_reason);
    if (bound) bound = stmt->bind(8, std::string_view(r.report_json));
    if (!bound) return bound;
    auto done = stmt->execute();
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// Indexes follow the select list of kListGoalRunsSql. The two times and the end reason may be
// NULL; the first column that cannot be read fails the row, and with it the whole listing.
std::expected<GoalRunRow, Error> map_goal_run_row(const Statement& row) {
    GoalRunRow r;
    auto text = [&](int i, std::string& out) -> std::expected<void, Error> {
        auto v = row.column_text(i);
        if (!v) return std::unexpected(std::move(v.error()));
        out = std::move(*v);
        return {};
    };
    if (auto e = text(0, r.run_id); !e) return std::unexpected(std::move(e.error()));
    if (auto e = text(1, r.target); !e) return std::unexpected(std::move(e.error()));
    if (auto e = text(2, r.autonomy); !e) return std::unexpected(std::move(e.error()));
    auto started = row.column_optional_int64(3);
    if (!started) return std::unexpected(std::move(started.error()));
    r.started_at = *started;
    auto ended = row.column_optional_int64(4);
    if (!ended) return std::unexpected(std::move(ended.error()));
    r.ended_at = *ended;
    if (auto e = text(5, r.phase); !e) return std::unexpected(std::move(e.error()));
    auto reason = row.column_optional_text(6);
    if (!reason) return std::unexpected(std::move(reason.error()));
    r.end_reason = std::move(*reason);
    if (auto e = text(7, r.report_json); !e) return std::unexpected(std::move(e.error()));
    return r;
}

}  // namespace

int64_t DaemonTables::now() const {
    return static_cast<int64_t>(kivo_core::util::now_unix(*clock_));
}

bool DaemonTables::is_armed() const {
    // Checked before the database, so a disarm in memory holds even while the table still says
    // armed or cannot be read.
    if (disarmed_.load()) return false;
    // The lambda limits the lock to the read, so the warning below is logged without holding it.
    auto value = [&] {
        auto db = db_.lock(kDaemonDbLock);
        return first_text(db.conn(), kArmedSelectSql);
    }();
    if (!value) {
        // The flag decides whether agents may be started: when it cannot be read, the safe
        // answer is "disarmed", not the armed default of a fresh database.
        log::warn(kTarget, "armed-флаг не прочитан — считаем daemon disarmed",
                  {{"e", value.error().text()}});
        return false;
    }
    // Only the exact text "0" disarms. No row, NULL, "1" or a word such as "false" all count as
    // armed.
    return !(value->has_value() && **value == "0");
}

std::expected<void, Error> DaemonTables::set_armed(bool armed) {
    auto db = db_.lock(kDaemonDbLock);
    auto done = kivo_core::store::execute(db.conn(), kArmedUpsertSql,
                                          std::string_view(armed ? "1" : "0"));
    if (!done) return std::unexpected(std::move(done.error()));
    // Comes after the successful write: cleared earlier, a failed arm would still lift the
    // in-memory disarm, and is_armed could answer true from an older stored value. Storing a
    // disarm leaves the flag as it is.
    if (armed) disarmed_.store(false);
    return {};
}

std::optional<std::string> DaemonTables::meta_get(std::string_view key) const {
    auto db = db_.lock(kDaemonDbLock);
    auto value = first_text(db.conn(), kMetaSelectSql, key);
    // A failed read looks the same as a missing key to the caller. Code that must tell them apart
    // needs first_text, as is_armed does.
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::expected<void, Error> DaemonTables::meta_set(std::string_view key,
                                                  std::string_view value) const {
    auto db = db_.lock(kDaemonDbLock);
    auto done = kivo_core::store::execute(db.conn(), kMetaUpsertSql, key, value);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// The arguments follow ?1 to ?6 of kWorkUpsertSql, so a reordering there has to be repeated here;
// six texts in the wrong order would still compile.
std::expected<void, Error> DaemonTables::upsert_open_work(const WorkItem& item) const {
    auto db = db_.lock(kDaemonDbLock);
    auto done = kivo_core::store::execute(db.conn(), kWorkUpsertSql, item.key, item.repo,
                                          item.issue, item.dir, item.prompt, item.spec_json);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// The number of changed rows is dropped, so success does not tell whether the key exists.
std::expected<void, Error> DaemonTables::set_work_status(std::string_view key,
                                                         std::string_view status) const {
    auto db = db_.lock(kDaemonDbLock);
    auto done = kivo_core::store::execute(db.conn(), kWorkStatusSql, key, status);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// The setting name becomes part of a JSON path ('$.' and the name), so a name with a dot would
// address a nested member. The value is stored as a JSON string: with "model" and "m", a NULL
// spec_json becomes {"model":"m"}, and {"effort":"high"} keeps its effort beside the new member.
std::expected<void, Error> DaemonTables::set_work_setting(std::string_view key,
                                                          std::string_view setting,
                                                          std::string_view value) const {
    auto db = db_.lock(kDaemonDbLock);
    auto done = kivo_core::store::execute(db.conn(), kWorkSettingSql, key, setting, value);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// Succeeds as well when the item is closed, the key unknown or the setting absent, since the
// change count is not looked at.
std::expected<void, Error> DaemonTables::clear_work_setting(std::string_view key,
                                                            std::string_view setting) const {
    auto db = db_.lock(kDaemonDbLock);
    auto done = kivo_core::store::execute(db.conn(), kWorkSettingClearSql, key, setting);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// Writes over a session id stored earlier while the item stays open, so the last report counts.
std::expected<void, Error> DaemonTables::set_agent_session_id(std::string_view key,
                                                              std::string_view session_id) const {
    auto db = db_.lock(kDaemonDbLock);
    auto done = kivo_core::store::execute(db.conn(), kWorkAgentSessionSql, key, session_id);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// The statement reads a NULL session id as an empty text, and a missing `replaced` goes in as an
// empty view to compare with it. If the row holds another id by now, no row matches and the call
// still succeeds.
std::expected<void, Error> DaemonTables::set_new_conversation(
    std::string_view key, std::optional<std::string_view> replaced, std::string_view prompt) const {
    auto db = db_.lock(kDaemonDbLock);
    auto done = kivo_core::store::execute(db.conn(), kWorkNewConversationSql, key,
                                          replaced.value_or(std::string_view()), prompt);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

std::expected<std::vector<DaemonWorkRow>, Error> DaemonTables::list_open_work() const {
    auto db = db_.lock(kDaemonDbLock);
    return kivo_core::store::query_rows<DaemonWorkRow>(
        db.conn(),
        "SELECT key, repo, issue, dir, prompt, status, spec_json, agent_session_id\n"
        "             FROM daemon_work WHERE status = 'open' ORDER BY key",
        [](const kivo_core::store::Statement& row) -> std::expected<DaemonWorkRow, Error> {
            DaemonWorkRow out;
            int column = 0;
            // The fields stand in the order of the select list, columns 0 to 5, and must be text.
            // spec_json at 6 and agent_session_id at 7 are read afterwards because they may be
            // NULL.
            for (std::string* field :
                 {&out.key, &out.repo, &out.issue, &out.dir, &out.prompt, &out.status}) {
                auto text = row.column_text(column++);
                if (!text) return std::unexpected(std::move(text.error()));
                *field = std::move(*text);
            }
            auto spec = row.column_optional_text(column++);
            if (!spec) return std::unexpected(std::move(spec.error()));
            out.spec_json = std::move(*spec);
            auto session = row.column_optional_text(column);
            if (!session) return std::unexpected(std::move(session.error()));
            out.agent_session_id = std::move(*session);
            return out;
        });
}

// The change count of the update is passed on as the number of items closed, so 0 means that none
// was open.
std::expected<int64_t, Error> DaemonTables::close_open_work() const {
    auto db = db_.lock(kDaemonDbLock);
    return kivo_core::store::execute(db.conn(), kCloseOpenWorkSql, std::string_view("killed"));
}

std::expected<bool, Error> DaemonTables::close_open_work_item(std::string_view key) const {
    auto db = db_.lock(kDaemonDbLock);
    auto changed = kivo_core::store::execute(db.conn(), kCloseOpenWorkItemSql, key);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // The key matches at most one row, so the count is 0 or 1. A second call for the same item
    // answers false.
    return *changed > 0;
}

void DaemonTables::upsert_goal_run(GoalStatusDto& status) const {
    const int64_t at = now();
    // Stamped before the row is made, so the status and its row carry the same time. The caller's
    // status is changed too, even if the write then fails.
    status.reported_at = at;
    const GoalRunRow row = GoalRunRow::from_status(status, at);
    auto db = db_.lock(kDaemonDbLock);
    (void)upsert_row(db.conn(), row);
}

namespace {

// The ledger's words for a verdict published to the tracker.
constexpr std::string_view kPassPublished = "verify-pass";
// Failures are fetched along with passes because a later failure has to cancel an earlier PASS for
// the same issue.
constexpr std::string_view kFailPublished = "verify-fail";

// The last verdict published to the tracker for each issue by the runs `of` takes, as their
// ledger rows record it: true for a PASS. None when the ledger cannot be read.
std::optional<std::map<std::string, bool, std::less<>>> last_published(
    const RunStore& runs, const std::function<bool(std::string_view run_id)>& of) {
    auto rows =
        runs.actions_by_decision({std::string(kPassPublished), std::string(kFailPublished)});
    if (!rows) return std::nullopt;
    std::map<std::string, bool, std::less<>> passed;
    for (const auto& row : *rows) {
        // A row without an issue cannot be assigned to one and is left out, as are rows of runs
        // the predicate rejects.
        if (!of(row.run_id) || row.issue.empty()) continue;
        // Assignment overwrites, so the last row returned for an issue decides. A pass followed by
        // a fail for one issue ends as false. This depends on actions_by_decision returning rows
        // oldest first.
        passed[row.issue] = row.decision == kPassPublished;
    }
    return passed;
}

// The issues of the run's listing that it settled nothing for and that an earlier run
// delivered: the last verdict any other run published for the issue was a PASS. A hand start
// that goes on with a goal after a stop, a forget or an interruption of another run, which is
// no restart of it, reports them as delivered before it. Added to `earlier` unless it holds
// them already; a ledger that cannot be read adds nothing.
void add_delivered_before(const RunStore& runs, const GoalStatusDto& status,
                          std::vector<ReportIssueFact>& earlier) {
    std::vector<std::string> unsettled;
    for (const auto& issue : status.issues) {
        // An outcome of the run itself counts as settled whatever its value, so a failure recorded
        // now is not covered up by an older PASS.
        if (status.outcomes.contains(issue.identifier) ||
            std::ranges::find(earlier, issue.identifier, &ReportIssueFact::identifier) !=
                earlier.end()) {
            continue;
        }
        unsettled.push_back(issue.identifier);
    }
    // Saves reading the ledger when there is nothing to look up.
    if (unsettled.empty()) return;
    // The run's own ledger rows are left out here; add_own_published_passes handles exactly those.
    const auto passed =
        last_published(runs, [&](std::string_view run_id) { return run_id != status.goal_id; });
    if (!passed) return;
    for (std::string& id : unsettled) {
        // An issue whose last verdict from another run was a failure is skipped even if an earlier
        // run passed it. The lookup is finished before the identifier is moved away.
        if (auto it = passed->find(id); it != passed->end() && it->second) {
            earlier.push_back(ReportIssueFact{.identifier = std::move(id), .outcome = "pass"});
        }
    }
}

}  // namespace

void add_own_published_passes(const RunStore& runs, GoalStatusDto& status) {
    const auto passed =
        last_published(runs, [&](std::string_view run_id) { return run_id == status.goal_id; });
    if (!passed) return;
    for (const auto& [issue, pass] : *passed) {
        // try_emplace leaves an outcome that is recorded already alone, so this fills gaps and
        // does not correct the status. A published failure adds nothing.
        if (pass) status.outcomes.try_emplace(issue, "pass");
    }
}

ReportDossier DaemonTables::build_dossier(const RunStore& runs, const GoalStatusDto& status) const {
    // A run restarted under a new id goes on with the goal; what the run it resumed merged
    // before the restart is part of the goal's outcome. That run's dossier was frozen when it
    // was closed, with its own predecessor's outcomes, so the whole chain is read through it.
    std::vector<ReportIssueFact> earlier;
    if (status.resumed_from) {
        // The lock is held for this one select and is free again before the ledger is read and the
        // dossier is built.
        auto stored = [&] {
            auto db = db_.lock(kDaemonDbLock);
            return first_text(db.conn(), kDossierSelectSql, *status.resumed_from);
        }();
        // A predecessor's dossier that is missing, unreadable or broken is passed over: the new
        // one is then built without its facts instead of failing.
        if (stored && stored->has_value()) {
            if (auto dossier = ReportDossier::deserialize(**stored)) {
                for (auto& fact : dossier->issues) {
                    // Facts without an outcome are not carried over. In `earlier` they would make
                    // add_delivered_before treat the issue as covered and skip the ledger's PASS.
                    if (!fact.outcome.empty()) earlier.push_back(std::move(fact));
                }
            }
        }
    }
    // Runs after the frozen facts are collected, because it skips issues listed there; that gives
    // the predecessor's dossier precedence over the ledger.
    add_delivered_before(runs, status, earlier);
    return build_report_dossier(status, runs, earlier);
}

std::expected<void, Error> DaemonTables::persist_goal_run_and_dossier(
    const RunStore& runs, GoalStatusDto& status) const {
    // Built before locking: the builder takes the same (non-re-entrant) mutex itself.
    const std::string dossier = build_dossier(runs, status).serialize();
    const int64_t at = now();
    status.reported_at = at;
    const GoalRunRow row = GoalRunRow::from_status(status, at);

    auto db = db_.lock(kDaemonDbLock);
    // Declared after the lock and so destroyed before it: an early return rolls back while the
    // connection is still held.
    auto tx = kivo_core::store::Transaction::begin_deferred(db.conn());
    if (!tx) return std::unexpected(std::move(tx.error()));
    // When a dossier is stored already the insert does nothing and is no error, so the freshly
    // built text is discarded and the row below is still updated.
    if (auto r = kivo_core::store::execute(db.conn(), kDossierInsertSql, row.run_id, dossier); !r) {
        return std::unexpected(std::move(r.error()));
    }
    // Returning here also undoes the dossier insert, so a dossier is not left behind without the
    // row update that belongs to it.
    if (auto r = upsert_row(db.conn(), row); !r) return r;
    return tx->commit();
}

std::expected<ReportDossier, std::string> DaemonTables::freeze_or_load_dossier(
    const RunStore& runs, const GoalStatusDto& status) const {
    // Reads in a scope of its own, since build_dossier below may lock again for the predecessor's
    // dossier.
    auto stored = [&] {
        auto db = db_.lock(kDaemonDbLock);
        return first_text(db.conn(), kDossierSelectSql, status.goal_id);
    }();
    // A failed select counts as no dossier: the fresh one is then offered to the insert,
    // which keeps whatever is stored already.
    if (stored && stored->has_value()) {
        // A stored dossier that does not parse is reported, not rebuilt: the insert would keep the
        // broken one anyway, so a rebuilt dossier could not replace it.
        auto dossier = ReportDossier::deserialize(**stored);
        if (!dossier) return std::unexpected(fmt::format("повреждён dossier: {}", dossier.error().text()));
        return std::move(*dossier);
    }

    ReportDossier fresh = build_dossier(runs, status);
    // Our writer replaces bytes it cannot encode, so writing the dossier cannot fail and the
    // "dossier json" error of the contract has no cause here.
    const std::string text = fresh.serialize();
    auto db = db_.lock(kDaemonDbLock);
    if (auto done = kivo_core::store::execute(db.conn(), kDossierInsertSql, status.goal_id, text);
        !done) {
        return std::unexpected(fmt::format("dossier persist: {}", done.error().text()));
    }
    return fresh;
}

std::expected<std::vector<GoalRunRow>, Error> DaemonTables::list_goal_runs(
    GoalRunListing which) const {
    // Put together from constants alone; the enum picks the tail, and no caller text enters the
    // statement.
    const std::string sql =
        std::string(kListGoalRunsSql) +
        std::string(which == GoalRunListing::open_oldest_first ? kOpenRunsTail : kAllRunsTail);
    auto db = db_.lock(kDaemonDbLock);
    return kivo_core::store::query_rows<GoalRunRow>(db.conn(), sql, map_goal_run_row);
}

std::expected<void, Error> DaemonTables::forget_goal_run(std::string_view run_id,
                                                         int64_t reported_at) const {
    auto db = db_.lock(kDaemonDbLock);
    // The id is kept with the deletes or not at all: a run gone from the history with its id
    // lost would leave its work to nobody.
    auto tx = kivo_core::store::Transaction::begin_deferred(db.conn());
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Both parameters come from the caller; the time is not read from the run's row, so the id is
    // kept even if no such row exists.
    if (auto done = kivo_core::store::execute(db.conn(), kKeepForgottenSql, run_id, reported_at);
        !done)
        return std::unexpected(std::move(done.error()));
    // A run without a dossier deletes no row here, which is no error, and the transaction goes on.
    if (auto done = kivo_core::store::execute(db.conn(), kForgetDossierSql, run_id); !done)
        return std::unexpected(std::move(done.error()));
    if (auto done = kivo_core::store::execute(db.conn(), kForgetRunSql, run_id); !done)
        return std::unexpected(std::move(done.error()));
    // Nothing above is kept until this succeeds, and its failure is returned like the others.
    return tx->commit();
}

std::expected<std::vector<std::pair<std::string, int64_t>>, Error>
DaemonTables::list_forgotten_goal_runs() const {
    auto db = db_.lock(kDaemonDbLock);
    // The pair is built from columns 0 and 1 of kListForgottenSql. A row that cannot be read fails
    // the whole list, so the caller does not work with a partial set of forgotten ids.
    return kivo_core::store::query_rows<std::pair<std::string, int64_t>>(
        db.conn(), kListForgottenSql,
        [](const Statement& row) -> std::expected<std::pair<std::string, int64_t>, Error> {
            auto run_id = row.column_text(0);
            if (!run_id) return std::unexpected(std::move(run_id.error()));
            auto at = row.column_int64(1);
            if (!at) return std::unexpected(std::move(at.error()));
            return std::pair(std::move(*run_id), *at);
        });
}

// Passes the parser's error on unchanged, so the caller can tell a broken report from an empty
// one.
std::expected<GoalStatusDto, kivo_core::util::json::JsonError> goal_report_from_str(
    std::string_view text) {
    return GoalStatusDto::deserialize(text);
}

}  // namespace kivo_daemon::store
