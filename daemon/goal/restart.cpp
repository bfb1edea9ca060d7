#include "daemon/goal/restart.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/util/log.h"
#include "daemon/goalstatus/build.h"

namespace kivo_daemon {

namespace log = kivo_core::log;
using store::GoalRunListing;

namespace {

constexpr std::string_view kTarget = "kivo_daemon";

std::set<std::string> hibernated_run_ids(const kivo_core::store::RunStore& runs) {
    std::set<std::string> ids;
    auto sessions = runs.load_hibernated_sessions();
    if (!sessions) return ids;
    for (const auto& s : *sessions) ids.insert(s.run_id);
    return ids;
}

void close_interrupted(const store::DaemonTables& tables, const kivo_core::store::RunStore& runs,
                       dto::GoalStatusDto& status, std::string_view reason,
                       const kivo_core::util::Clock& clock) {
    store::add_own_published_passes(runs, status);
    mark_goal_failed(status, reason);
    begin_final_report(status, clock);
    if (auto r = tables.persist_goal_run_and_dossier(runs, status); !r) {
        // The run stays open in the table and is looked at again at the next start.
        log::warn(kTarget, "прогон не закрыт после рестарта — повторим на следующем старте",
                  {{"run_id", status.goal_id}, {"e", r.error().text()}});
    }
}

// Whether the run's own status shows its plan approved: its waves had begun.
bool waves_begun(const dto::GoalStatusDto& status) {
    return status.stage == "waves" || !status.spawn_waves.empty();
}

// The stored runs by run id: whether their waves had begun, and the run each resumed.
using RestartChain = std::map<std::string, std::pair<bool, std::optional<std::string>>>;

RestartChain read_restart_chain(const store::DaemonTables& tables) {
    RestartChain chain;
    auto rows = tables.list_goal_runs(GoalRunListing::all_newest_first);
    if (!rows) return chain;
    for (const auto& row : *rows) {
        auto status = store::goal_report_from_str(row.report_json);
        if (!status) continue;
        chain.emplace(row.run_id, std::pair(waves_begun(*status), status->resumed_from));
    }
    return chain;
}

// Whether the plan of the interrupted run of `status` counts as approved: its waves had begun,
// or it was itself the restart of a run whose plan was approved (it was started approved, and
// a kill before its own waves must not ask the operator again). `chain` is read at the first
// need.
bool plan_approved(const store::DaemonTables& tables, const dto::GoalStatusDto& status,
                   std::optional<RestartChain>& chain) {
    if (waves_begun(status)) return true;
    std::set<std::string> seen{status.goal_id};
    for (std::optional<std::string> earlier = status.resumed_from;
         earlier && seen.insert(*earlier).second;) {
        if (!chain) chain = read_restart_chain(tables);
        const auto it = chain->find(*earlier);
        if (it == chain->end()) return false;
        if (it->second.first) return true;
        earlier = it->second.second;
    }
    return false;
}

// Every issue the interrupted run knew of: its target's issues as last read, its outcomes and
// its plan.
std::vector<std::string> issues_of(const dto::GoalStatusDto& status) {
    std::set<std::string> found;
    for (const auto& fact : status.issues) found.insert(fact.identifier);
    for (const auto& [issue, outcome] : status.outcomes) found.insert(issue);
    for (const auto& issue : status.wave) found.insert(issue);
    for (const auto& wave : status.plan.waves) {
        for (const auto& item : wave) found.insert(item.issue);
    }
    found.erase("");
    return {found.begin(), found.end()};
}

}  // namespace

void reconcile_open_goal_runs(const store::DaemonTables& tables,
                              const kivo_core::store::RunStore& runs, GoalSlot& slot,
                              bool autoresume, const kivo_core::util::Clock& clock) {
    const std::set<std::string> hibernated = hibernated_run_ids(runs);
    auto open = tables.list_goal_runs(GoalRunListing::open_oldest_first);
    if (!open) return;
    std::optional<RestartChain> chain;
    for (const auto& row : *open) {
        auto status = store::goal_report_from_str(row.report_json);
        if (!status) {
            log::warn(kTarget, "открытый прогон с нечитаемым отчётом оставлен как есть",
                      {{"run_id", row.run_id}});
            continue;
        }
        if (status->phase != "running") {
            log::warn(kTarget, "открытый прогон не в фазе running оставлен как есть",
                      {{"run_id", row.run_id}, {"phase", status->phase}});
            continue;
        }
        if (!autoresume) {
            close_interrupted(tables, runs, *status, kRestartNoResume, clock);
            continue;
        }
        const bool has_sessions = hibernated.contains(row.run_id);
        dto::ResumeTarget resume{
            .run_id = has_sessions ? std::optional<std::string>(row.run_id) : std::nullopt,
            .target = status->target,
            .approved = plan_approved(tables, *status, chain),
            .models = status->models,
            .resumed_from = has_sessions ? std::nullopt : std::optional<std::string>(row.run_id),
            // The operator's choice, not the daemon's default: a goal started with autonomy
            // off must not come back answering its agents' requests by itself.
            .autonomy = dto::autonomy_named(status->autonomy),
        };
        // A run restarted under a new id stays open until its restart has started (the boot
        // task closes it then): a daemon stopped before that finds it here again.
        const std::vector<std::string> issues = issues_of(*status);
        slot.with_lock([&](GoalSlotState& s) {
            // Its restart goes on with them: no other start works them meanwhile.
            s.hold_for_restart(row.run_id, issues);
            s.resume_queue.push_back(std::move(resume));
        });
        log::info(kTarget, "прогон поставлен в очередь авто-перезапуска",
                  {{"run_id", row.run_id}, {"continue_same_run", has_sessions}});
    }
}

void close_restarted_run(const store::DaemonTables& tables, const kivo_core::store::RunStore& runs,
                         GoalSlot& slot, const std::string& run_id, std::string_view reason,
                         const kivo_core::util::Clock& clock) {
    // Under the slot lock, as every writer of a run: a forget cannot fall in between.
    slot.with_lock([&](GoalSlotState& s) {
        auto it = s.runs.find(run_id);
        if (it == s.runs.end() || it->second.phase != "running") return;
        close_interrupted(tables, runs, it->second, reason, clock);
    });
}

void load_goal_history(const store::DaemonTables& tables, GoalSlot& slot) {
    // The forgotten runs first: their work is taken over by the daemon's first start as by any.
    if (auto forgotten = tables.list_forgotten_goal_runs()) {
        slot.with_lock([&](GoalSlotState& s) {
            for (auto& [run_id, reported_at] : *forgotten) {
                s.forgotten.insert_or_assign(std::move(run_id), reported_at);
            }
        });
    } else {
        log::warn(kTarget, "забытые прогоны не прочитаны — их работу не переймут до рестарта",
                  {{"e", forgotten.error().text()}});
    }
    auto rows = tables.list_goal_runs(GoalRunListing::all_newest_first);
    if (!rows) return;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
        auto status = store::goal_report_from_str(it->report_json);
        if (!status) continue;
        slot.with_lock([&](GoalSlotState& s) {
            s.current_run_id = status->goal_id;
            s.runs.insert_or_assign(status->goal_id, std::move(*status));
        });
    }
}

}  // namespace kivo_daemon
