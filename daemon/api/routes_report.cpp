#include "daemon/api/routes_report.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "daemon/final_report/reporter_slot.h"
#include "daemon/goal/final_reporter.h"
#include "daemon/goalstatus/build.h"
#include "daemon/http/reply.h"
#include "daemon/store/daemon_tables.h"

namespace kivo_daemon::routes {

namespace {

constexpr std::string_view kRunNotFound = "прогон не найден";

bool has_ended(const dto::GoalStatusDto& status) {
    return status.phase == "stopped" || status.phase == "failed" || status.phase == "done";
}

// The run's status as the store last recorded it; none for a store error, no row, or a text
// that does not read.
std::optional<dto::GoalStatusDto> stored_run(const store::DaemonTables& tables,
                                             std::string_view run_id) {
    auto rows = tables.list_goal_runs(store::GoalRunListing::all_newest_first);
    if (!rows) return std::nullopt;
    for (const auto& row : *rows) {
        if (row.run_id != run_id) continue;
        auto status = store::goal_report_from_str(row.report_json);
        if (!status) return std::nullopt;
        return std::move(*status);
    }
    return std::nullopt;
}

// The answer to a report asked for while the daemon is disarmed: it is written after POST /arm.
http::Response waits_for_arm(std::uint64_t generation) {
    return http::json_reply(409, {{"code", "daemon_disarmed"},
                                  {"error", final_report::kReportWaitsForArm},
                                  {"generation", generation},
                                  {"ok", false}});
}

}  // namespace

ReportMark mark_report_preparing(GoalSlot& slot, std::string_view run_id,
                                 std::string_view provider, std::string_view model,
                                 const kivo_core::util::Clock& clock) {
    return slot.with_lock([&](GoalSlotState& s) -> ReportMark {
        auto it = s.runs.find(std::string(run_id));
        if (it == s.runs.end()) return ReportRunNotFound{};
        dto::GoalStatusDto& status = it->second;

        const bool existed = status.final_report.has_value();
        if (existed) {
            dto::FinalReportDto& report = *status.final_report;
            if (report.refreshing) return ReportAlreadyRefreshing{report.generation};
            // Without a reporter running for it, a "preparing" report will never be finished:
            // its task died. It then counts as a finished report, so it can be written again.
            if (report.state == "preparing" && s.reporting.contains(it->first)) {
                return ReportStillPreparing{};
            }
            report.generation += 1;
        } else {
            begin_final_report(status, clock);
            if (!status.final_report) status.final_report.emplace();
            status.final_report->generation = 1;
        }
        dto::FinalReportDto& report = *status.final_report;
        report.refreshing = !report.summary.empty();
        if (!report.refreshing) report.state = "preparing";
        report.requested_provider = std::string(provider);
        report.requested_model = std::string(model);
        report.error.reset();
        // A first report got its timing entry from begin_final_report.
        if (existed) {
            push_report_attempt(status.proof.phases, status.goal_id,
                                kivo_core::util::now_epoch_ms(clock));
        }
        return status;
    });
}

http::Response post_goal_report(const DaemonControl& control, std::string_view run_id,
                                const dto::ModelSlotDto& body) {
    if (!control.report_generator()) return http::error_reply(503, "reporter недоступен");

    GoalSlot& slot = control.goal_slot();
    std::optional<dto::GoalStatusDto> status = slot.get_run(run_id);
    const bool from_store = !status;
    if (from_store) status = stored_run(control.tables(), run_id);
    if (!status) return http::error_reply(404, kRunNotFound);
    if (!has_ended(*status)) {
        return http::error_reply(409, "итоговый отчёт доступен только после завершения LOOP");
    }

    const std::string provider = body.provider.empty() ? std::string("claude") : body.provider;
    dto::GoalModelsDto models;
    models.reporter = dto::ModelSlotDto{.provider = provider, .model = body.model};
    if (auto resolved = final_report::resolve_reporter_slot(models); !resolved) {
        return http::error_reply(400, resolved.error());
    }

    // While disarmed no reporter starts: a report that already waits is not asked for again
    // (each ask would raise its generation for nothing), and no ask is answered as accepted.
    const auto& standing = status->final_report;
    if (!control.is_armed() && standing &&
        (standing->state == "preparing" || standing->refreshing)) {
        return waits_for_arm(standing->generation);
    }

    if (auto dossier = final_report::freeze_report_dossier(control, *status); !dossier) {
        return http::error_reply(500, dossier.error());
    }
    if (from_store) slot.put_run(*status);

    ReportMark mark = mark_report_preparing(slot, run_id, provider, body.model);
    if (std::holds_alternative<ReportRunNotFound>(mark)) {
        return http::error_reply(404, kRunNotFound);
    }
    if (std::holds_alternative<ReportStillPreparing>(mark)) {
        return http::error_reply(409, "первичный отчёт ещё готовится");
    }
    if (const auto* refreshing = std::get_if<ReportAlreadyRefreshing>(&mark)) {
        return http::json_reply(
            202, {{"deduped", true}, {"generation", refreshing->generation}, {"ok", true}});
    }
    dto::GoalStatusDto& marked = std::get<dto::GoalStatusDto>(mark);
    // A run forgotten since it was marked must not be stored (and so brought back) again.
    if (!final_report::store_and_publish(control, marked)) {
        return http::error_reply(404, kRunNotFound);
    }
    final_report::run_final_reporter(control, marked);
    if (!control.is_armed()) return waits_for_arm(marked.final_report->generation);
    return http::json_reply(
        202, {{"generation", marked.final_report->generation}, {"ok", true}});
}

}  // namespace kivo_daemon::routes
