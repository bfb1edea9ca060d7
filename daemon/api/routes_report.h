#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "core/util/clock.h"
#include "daemon/control.h"
#include "daemon/dto/goal_request.h"
#include "daemon/dto/goal_status.h"
#include "daemon/goal/slot.h"
#include "daemon/http/message.h"

// Writing a finished run's final report again, optionally with another reporter.
namespace kivo_daemon::routes {

// What marking a run's report for regeneration found.
struct ReportRunNotFound {
    bool operator==(const ReportRunNotFound&) const = default;
};
struct ReportAlreadyRefreshing {
    std::uint64_t generation = 0;
    bool operator==(const ReportAlreadyRefreshing&) const = default;
};
struct ReportStillPreparing {
    bool operator==(const ReportStillPreparing&) const = default;
};
// The marked status (a copy of the run map entry) is the last alternative.
using ReportMark =
    std::variant<ReportRunNotFound, ReportAlreadyRefreshing, ReportStillPreparing,
                 dto::GoalStatusDto>;

// Under the goal slot lock, on the run's entry in the run map: refuses a report that is being
// refreshed (with its generation) or whose first version is still being written by a running
// reporter; otherwise opens the next generation ("preparing", or `refreshing` over a report
// with a summary), records the requested provider and model and clears `error`. A report left
// "preparing" with no reporter running for it counts as finished, so it can be written again.
ReportMark mark_report_preparing(
    GoalSlot& slot, std::string_view run_id, std::string_view provider, std::string_view model,
    const kivo_core::util::Clock& clock = kivo_core::util::system_clock());

// POST /goals/{run_id}/report: 202 {"generation":n,"ok":true} once the reporter is started,
// 202 {"deduped":true,"generation":n,"ok":true} while a refresh runs; 503 without a report
// generator, 404 for an unknown run, 409 before the run has ended or while its first report
// is being written, 400 for a refused reporter slot, 500 when the dossier cannot be frozen.
http::Response post_goal_report(const DaemonControl& control, std::string_view run_id,
                                const dto::ModelSlotDto& body);

}  // namespace kivo_daemon::routes
