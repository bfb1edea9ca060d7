#include "daemon/api/routes_goal.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/util/json_record.h"
#include "core/util/log.h"
#include "core/util/wait.h"
#include "daemon/cli/common.h"
#include "daemon/dto/goal_request.h"
#include "daemon/goal/final_reporter.h"
#include "daemon/goal/notify.h"
#include "daemon/goal/run_sessions.h"
#include "daemon/goalstatus/build.h"
#include "daemon/http/reply.h"

namespace kivo_daemon::routes {

namespace log = kivo_core::log;
namespace json = kivo_core::util::json;
namespace orch = kivo_core::orchestrator;

namespace {

constexpr std::string_view kTarget = "kivo_daemon::routes";
constexpr std::string_view kNeverStarted = "цель не запускалась";
constexpr std::string_view kNotActive = "нет активной цели";
// The refusal to forget a run the boot still restarts (its id in {}).
constexpr std::string_view kQueuedForRestart =
    "прогон ждёт авто-перезапуска — сначала останови его (/goals/{}/stop)";

http::Response not_active() {
    return http::error_reply(409, kNotActive);
}

nlohmann::json optional_time(const std::optional<std::int64_t>& t) {
    return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
}

// Forgets the run in the store and in the run map. A store failure keeps the map entry and
// is answered: the row would come back with the next start, so "forgotten" would be untrue.
http::Response forget_run(const DaemonControl& control, std::string_view run_id) {
    if (auto forgotten = control.goal_slot().forget_run(control.tables(), run_id); !forgotten) {
        log::error(kTarget, "forget_goal_run провалился — отчёт может воскреснуть на рестарте",
                   {{"e", forgotten.error().text()}, {"run_id", run_id}});
        return http::error_reply(500, forgotten.error().text());
    }
    return http::ok_reply();
}

// Whether `goal_runs` has a row of `run_id`; a store error counts as no.
bool stored_run_exists(const DaemonControl& control, std::string_view run_id) {
    auto rows = control.tables().list_goal_runs(store::GoalRunListing::all_newest_first);
    if (!rows) return false;
    for (const auto& row : *rows) {
        if (row.run_id == run_id) return true;
    }
    return false;
}

// Whether the resume queue entry restarts or continues run `run_id`.
bool restarts(const dto::ResumeTarget& target, const std::string& run_id) {
    return target.run_id == run_id || target.resumed_from == run_id;
}

// Stops run `run_id` while it waits in the resume queue for its restart: takes it out of the
// queue (so it is never started) and closes it as "stopped" as a live run's stop does. None
// when the queue does not hold it.
std::optional<http::Response> stop_queued(const DaemonControl& control, std::string_view run_id) {
    const std::string id(run_id);
    struct Stopped {
        std::optional<dto::GoalStatusDto> status;  // none: the run map no longer knows it
        std::set<std::string> issues;              // whose sessions may still be there
    };
    std::optional<Stopped> stopped =
        control.goal_slot().with_lock([&](GoalSlotState& s) -> std::optional<Stopped> {
            const auto queued = std::ranges::find_if(
                s.resume_queue, [&](const dto::ResumeTarget& t) { return restarts(t, id); });
            if (queued == s.resume_queue.end()) return std::nullopt;
            s.resume_queue.erase(queued);
            Stopped out;
            auto it = s.runs.find(id);
            if (it == s.runs.end() || it->second.phase != "running") return out;
            dto::GoalStatusDto& status = it->second;
            for (const auto& [issue, outcome] : status.outcomes) out.issues.insert(issue);
            out.issues.insert(status.wave.begin(), status.wave.end());
            status.phase = "stopped";
            status.wave.clear();
            begin_final_report(status);
            // Stored under the slot lock, as every writer of a run stores it.
            if (const auto& runs = control.run_store()) {
                (void)control.tables().persist_goal_run_and_dossier(*runs, status);
            } else {
                control.tables().upsert_goal_run(status);
            }
            out.status = status;
            return out;
        });
    if (!stopped) return std::nullopt;
    log::info(kTarget, "goal stop: прогон снят из очереди авто-перезапуска", {{"run_id", run_id}});
    // A run continued under its own id kept sessions asleep on their questions.
    end_run_sessions(control, run_id, stopped->issues);
    if (stopped->status) {
        notify(kNotifyGoalTerminal, kReasonGoalStop, &*stopped->status);
        final_report::run_final_reporter(control, *stopped->status);
    }
    return http::ok_reply({{"phase", "stopped"}});
}

// The run a stop without an id stops: the current run when it is live, else some live run,
// else the current run or else the next one waiting in the resume queue.
std::optional<std::string> active_run_id(const GoalSlotState& s) {
    if (s.current_run_id && s.handles.contains(*s.current_run_id)) return s.current_run_id;
    if (!s.handles.empty()) return s.handles.begin()->first;
    // None live: a run still waiting for its restart is the one that runs next.
    for (const dto::ResumeTarget& target : s.resume_queue) {
        if (s.current_run_id && restarts(target, *s.current_run_id)) return s.current_run_id;
    }
    if (!s.resume_queue.empty()) {
        const dto::ResumeTarget& next = s.resume_queue.front();
        return next.run_id ? next.run_id : next.resumed_from;
    }
    return std::nullopt;
}

}  // namespace

std::optional<http::Response> refuse_unknown_run(const DaemonControl& control,
                                                 std::string_view run_id) {
    struct Seen {
        bool known = false;
        std::optional<std::string> active;
    };
    const Seen seen = control.goal_slot().with_lock([&](GoalSlotState& s) {
        const std::string id(run_id);
        // The daemon's own run holds the sessions started outside a goal.
        return Seen{.known = run_id == kDaemonRunId || s.hold_on(run_id) != RunHold::none ||
                             s.runs.contains(id) || s.forgotten.contains(id),
                    .active = active_run_id(s)};
    });
    if (seen.known || stored_run_exists(control, run_id)) return std::nullopt;
    const std::string text =
        seen.active ? fmt::format("прогон {} не найден — активный прогон: {}", run_id, *seen.active)
                    : fmt::format("прогон {} не найден — активной цели нет", run_id);
    return http::error_reply(
        404, text,
        {{"active_run", seen.active ? nlohmann::json(*seen.active) : nlohmann::json(nullptr)}});
}

http::Response get_goal(const DaemonControl& control) {
    auto status = control.goal_slot().current_run();
    if (!status) return http::error_reply(404, kNeverStarted);
    status->armed = control.is_armed();
    return http::json_reply(200, status->to_value());
}

http::Response get_goal_last_models(const DaemonControl& control) {
    nlohmann::json models = nullptr;
    if (auto text = control.tables().meta_get("last_goal_models")) {
        if (auto parsed = dto::GoalModelsDto::from_str(*text)) models = parsed->to_value();
    }
    return http::json_reply(200, {{"models", std::move(models)}});
}

http::Response get_goals(const DaemonControl& control) {
    const bool armed = control.is_armed();
    nlohmann::json out = nlohmann::json::array();
    auto rows = control.tables().list_goal_runs(store::GoalRunListing::all_newest_first);
    if (rows) {
        for (const auto& row : *rows) {
            auto report = json::from_text<nlohmann::json>(row.report_json);
            // A report that is not an object cannot carry the row's keys: left out like one
            // that does not parse.
            if (!report || !report->is_object()) continue;
            (*report)["armed"] = armed;
            (*report)["started_at"] = optional_time(row.started_at);
            (*report)["ended_at"] = optional_time(row.ended_at);
            out.push_back(std::move(*report));
        }
    }
    return http::json_reply(200, out);
}

http::Response stop_goal(const DaemonControl& control, std::string_view run_id) {
    GoalSlot& slot = control.goal_slot();
    struct Taken {
        GoalHandle handle;
        bool ended = false;
    };
    std::optional<Taken> taken = slot.with_lock([&](GoalSlotState& s) -> std::optional<Taken> {
        auto node = s.handles.extract(std::string(run_id));
        if (node.empty()) return std::nullopt;
        Taken t{.handle = std::move(node.mapped())};
        t.ended = t.handle.task.finished() || t.handle.status.get().end.has_value();
        if (!t.ended) {
            // The run's goal task settles a run whose task ends without its handle unless the
            // run is marked stopped; the abort below ends the task before this stop has its
            // status ready, so the mark goes in now, together with taking the handle.
            if (auto it = s.runs.find(std::string(run_id)); it != s.runs.end()) {
                it->second.phase = "stopped";
            }
            s.keep_unwinding(t.handle.task);
        }
        return t;
    });
    // A run that has already ended is not stopped; its leftover handle is dropped here, outside
    // the lock (dropping it releases its watch ends). One not live may still wait for its
    // restart.
    if (!taken) {
        if (auto queued = stop_queued(control, run_id)) return std::move(*queued);
        if (auto unknown = refuse_unknown_run(control, run_id)) return std::move(*unknown);
        return not_active();
    }
    if (taken->ended) return not_active();
    GoalHandle& handle = taken->handle;

    handle.task.abort();
    // The abort stops the runner, not the sessions it started: those are killed by key.
    {
        const kivo_core::scheduler::GoalProgress before = handle.status.get();
        std::set<std::string> issues;
        for (const auto& [issue, outcome] : before.outcomes) issues.insert(issue);
        issues.insert(before.wave.begin(), before.wave.end());
        end_run_sessions(control, run_id, issues);
    }
    // The runner ends at its current wait, but a state change already on its way to the tracker
    // is answered first and settled into the run's status: the stopped run must name an issue it
    // merged and moved, or the next run moves it again.
    (void)handle.task.outcome({}, kivo_core::util::deadline_in(kStopSettleLimit));
    const kivo_core::scheduler::GoalProgress progress = handle.status.get();

    dto::GoalStatusDto status =
        build_goal_status(run_id, handle.target, progress, handle.warnings);
    status.autonomy = handle.autonomy;
    status.models = handle.models;
    status.resumed_from = handle.resumed_from;
    status.phase = "stopped";
    status.wave.clear();
    begin_final_report(status);
    // Stored and published in one step, and only while the run is still known: the mark above
    // lets the run be forgotten meanwhile, and a forgotten run must not come back.
    const bool kept = slot.with_lock([&](GoalSlotState& s) {
        if (!s.runs.contains(std::string(run_id))) return false;
        if (const auto& runs = control.run_store()) {
            (void)control.tables().persist_goal_run_and_dossier(*runs, status);
        } else {
            control.tables().upsert_goal_run(status);
        }
        s.put_run(status);
        return true;
    });
    notify(kNotifyGoalTerminal, kReasonGoalStop, &status);
    if (kept) final_report::run_final_reporter(control, status);
    return http::ok_reply({{"phase", "stopped"}});
}

http::Response post_goal_stop(const DaemonControl& control) {
    std::optional<std::string> run_id =
        control.goal_slot().with_lock([](GoalSlotState& s) { return active_run_id(s); });
    if (!run_id) return not_active();
    return stop_goal(control, *run_id);
}

http::Response delete_goal(const DaemonControl& control) {
    // The refusal, or the run to forget.
    auto checked = control.goal_slot().with_lock(
        [](GoalSlotState& s) -> std::expected<std::string, http::Response> {
            if (!s.current_run_id) return std::unexpected(http::error_reply(404, kNeverStarted));
            auto it = s.runs.find(*s.current_run_id);
            const dto::GoalStatusDto* status = it == s.runs.end() ? nullptr : &it->second;
            if (s.starting.contains(status ? status->target : std::string())) {
                return std::unexpected(
                    http::error_reply(409, "цель запускается — нельзя убрать"));
            }
            if (status && status->phase == "running") {
                return std::unexpected(
                    http::error_reply(409, "цель идёт — сначала останови её (/goal/stop)"));
            }
            return *s.current_run_id;
        });
    if (!checked) return std::move(checked.error());
    return forget_run(control, *checked);
}

http::Response delete_goals_run(const DaemonControl& control, std::string_view run_id) {
    enum class Found { live, queued, in_map, elsewhere };
    const Found found = control.goal_slot().with_lock([&](GoalSlotState& s) {
        switch (s.hold_on(run_id)) {
            case RunHold::live:
                return Found::live;
            // The queue is filled before the daemon serves, so this holds from the first
            // request on.
            case RunHold::queued:
                return Found::queued;
            case RunHold::none:
                break;
        }
        return s.runs.contains(std::string(run_id)) ? Found::in_map : Found::elsewhere;
    });
    if (found == Found::live) {
        // The braces are part of the text: nothing is filled in.
        return http::error_reply(409, "цель идёт — сначала останови её (/goals/{run_id}/stop)");
    }
    if (found == Found::queued) {
        return http::error_reply(409, fmt::format(fmt::runtime(kQueuedForRestart), run_id));
    }
    if (found == Found::elsewhere && !stored_run_exists(control, run_id)) {
        return http::error_reply(404, "прогон не найден");
    }
    return forget_run(control, run_id);
}

}  // namespace kivo_daemon::routes
