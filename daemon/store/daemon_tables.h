#pragma once

// The daemon's store operations over daemon_meta, daemon_work, goal_runs,
// goal_report_dossiers and goal_runs_forgotten: the armed flag, settings by key, work-item
// status, the goal-run history, the frozen report dossiers and the ids of forgotten runs. Each
// call locks the shared connection ("daemon db lock") for one statement or one short
// transaction.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/db_handle.h"
#include "core/store/run_store.h"
#include "core/store/sqlite.h"
#include "core/util/clock.h"
#include "daemon/dto/goal_status.h"
#include "daemon/store/report_dossier.h"

namespace kivo_daemon::store {

using kivo_core::store::DbHandle;
using kivo_core::store::Error;
using kivo_daemon::dto::GoalRunRow;
using kivo_daemon::dto::GoalStatusDto;

// Which goal runs a listing answers, in which order. A closed set, so that nothing a request
// carries can ever become part of the statement.
enum class GoalRunListing {
    open_oldest_first,  // ended_at IS NULL, by started_at then insertion order
    all_newest_first,   // every run, newest started_at first, later insertions first on ties
};

// One daemon_work row as a spawn records it; `spec_json` is the stored launch settings text.
struct WorkItem {
    std::string key;
    std::string repo;
    std::string issue;
    std::string dir;
    std::string prompt;
    std::string spec_json;
};

// One open daemon_work row as read back to resume it; `spec_json` is none for NULL, and
// `agent_session_id` none until the item's agent has reported its session id.
struct DaemonWorkRow {
    std::string key;
    std::string repo;
    std::string issue;
    std::string dir;
    std::string prompt;
    std::string status;
    std::optional<std::string> spec_json;
    std::optional<std::string> agent_session_id = std::nullopt;
    bool operator==(const DaemonWorkRow&) const = default;
};

// The store part of the daemon's control object: the shared handle and the in-memory disarm
// flag (clear at construction). Not copyable; share it by reference.
class DaemonTables {
  public:
    // Wraps `db`, whose daemon tables must exist; times come from `clock` (which must outlive
    // this object).
    explicit DaemonTables(DbHandle db,
                          const kivo_core::util::Clock& clock = kivo_core::util::system_clock())
        : db_(std::move(db)), clock_(&clock) {}
    DaemonTables(const DaemonTables&) = delete;
    DaemonTables& operator=(const DaemonTables&) = delete;

    const DbHandle& handle() const { return db_; }

    // False when disarmed in memory, when the stored 'armed' is exactly "0", or when it
    // cannot be read (one WARN); true otherwise, a missing row included.
    bool is_armed() const;
    // Disarms in memory at once, whatever the table says; only a successful arm clears it.
    void disarm_in_memory() { disarmed_.store(true); }
    // Whether disarm_in_memory holds: a look that costs no database read.
    bool disarmed_in_memory() const { return disarmed_.load(); }
    // Stores 'armed' as "1" or "0"; a successful arm also clears the in-memory disarm.
    std::expected<void, Error> set_armed(bool armed);

    // The stored value of `key`; none for no row and for any failure.
    std::optional<std::string> meta_get(std::string_view key) const;
    // Inserts or replaces the value of `key`.
    std::expected<void, Error> meta_set(std::string_view key, std::string_view value) const;

    // Records the work item `key` as open with these values; an existing row of the key is
    // overwritten and reopened, without the session id of its earlier agent.
    std::expected<void, Error> upsert_open_work(const WorkItem& item) const;
    // Keeps `session_id` as the one the agent of the open work item `key` reported (a key
    // without an open item is no error).
    std::expected<void, Error> set_agent_session_id(std::string_view key,
                                                    std::string_view session_id) const;
    // Keeps that the open work item `key` goes on in a new conversation begun with `prompt`,
    // in place of the conversation `replaced` (none: the agent had named none): its agent has
    // named none yet, so a relaunch starts that one from `prompt`. A row that holds another
    // conversation by then (a new task's) is left as it is, as is a key without an open item.
    std::expected<void, Error> set_new_conversation(std::string_view key,
                                                    std::optional<std::string_view> replaced,
                                                    std::string_view prompt) const;
    // Keeps `value` as the launch setting `setting` ("model", "effort" or "permission_mode")
    // of the open work item `key`, in its spec_json, for the next relaunch (a key without an
    // open item is no error).
    std::expected<void, Error> set_work_setting(std::string_view key, std::string_view setting,
                                                std::string_view value) const;
    // Takes `setting` out of the open work item's launch record: the spawn's value holds again.
    std::expected<void, Error> clear_work_setting(std::string_view key,
                                                  std::string_view setting) const;
    // Sets the status of the work item `key` (a missing key is no error).
    std::expected<void, Error> set_work_status(std::string_view key, std::string_view status) const;
    // Every work item whose status is 'open', by key; all or nothing (NULL or a value of another
    // type in a text column fails the read).
    std::expected<std::vector<DaemonWorkRow>, Error> list_open_work() const;
    // Moves every open work item to "killed"; answers how many changed.
    std::expected<int64_t, Error> close_open_work() const;
    // Moves the work item `key` to "killed" if it is open; answers whether it was.
    std::expected<bool, Error> close_open_work_item(std::string_view key) const;

    // Stamps `status.reported_at` with now and stores it as the run's row; a failure is
    // dropped (the row only records history).
    void upsert_goal_run(GoalStatusDto& status) const;
    // Builds the run's dossier (before locking; an issue it recorded no outcome for takes the
    // one the frozen dossier of the run it resumed records), then in one transaction stores it
    // unless the run has one already and upserts the row as above. A failure rolls back and is
    // returned (most callers drop it: the row only records history).
    std::expected<void, Error> persist_goal_run_and_dossier(const kivo_core::store::RunStore& runs,
                                      GoalStatusDto& status) const;
    // The run's stored dossier as stored; without one, a dossier built now (as above) and
    // stored. Errors:
    // "повреждён dossier: {}", "dossier json: {}", "dossier persist: {}".
    std::expected<ReportDossier, std::string> freeze_or_load_dossier(
        const kivo_core::store::RunStore& runs, const GoalStatusDto& status) const;

    // The goal runs `which` selects; all or nothing (a row that does not map fails the call).
    std::expected<std::vector<GoalRunRow>, Error> list_goal_runs(GoalRunListing which) const;
    // In one transaction: keeps the run's id as forgotten with `reported_at` (the time of its
    // last report, so that its work takes its place among the ended runs'), and deletes the
    // run's dossier, then its row; the first failure rolls back and is returned.
    std::expected<void, Error> forget_goal_run(std::string_view run_id,
                                               int64_t reported_at = 0) const;
    // Every forgotten run's id with the time of its last report; all or nothing.
    std::expected<std::vector<std::pair<std::string, int64_t>>, Error> list_forgotten_goal_runs()
        const;

  private:
    int64_t now() const;
    // The dossier of `status` built now, with the outcomes of the run it resumed, and for an
    // issue of its listing it settled nothing for, the PASS an earlier run published.
    ReportDossier build_dossier(const kivo_core::store::RunStore& runs,
                                const GoalStatusDto& status) const;

    DbHandle db_;
    const kivo_core::util::Clock* clock_;
    std::atomic<bool> disarmed_{false};
};

// Adds to the outcomes of the run of `status` a "pass" for each issue they lack whose last verdict
// the run itself published to the tracker (its ledger) was a PASS. The status a run stores lags
// behind its ledger and the tracker: a kill between the two leaves an issue the run delivered
// out of its stored outcomes, which the next start then closes as they are.
void add_own_published_passes(const kivo_core::store::RunStore& runs, GoalStatusDto& status);

// A stored report text → status; anything but white space after the value is an error.
std::expected<GoalStatusDto, kivo_core::util::json::JsonError> goal_report_from_str(
    std::string_view text);

}  // namespace kivo_daemon::store
