#pragma once

// The final reporter: once a goal run has ended (or a fresh report was asked for), it writes
// the run's final report from the run's frozen dossier with the installed report generator, at
// most two attempts per generation, and falls back to a report rebuilt from the dossier when no
// agent report can be had. Every outcome is written into the run's status, stored and published
// in the goal slot; nothing is logged.

#include <expected>
#include <string>
#include <string_view>

#include "daemon/control.h"
#include "daemon/dto/goal_status.h"
#include "daemon/store/report_dossier.h"

namespace kivo_daemon::final_report {

// The report error of a report that waits for the daemon to be armed again: no reporter is
// started while disarmed, and POST /arm starts it.
inline constexpr std::string_view kReportWaitsForArm =
    "демон disarmed — отчёт будет написан после POST /arm";

// `compact_text` of `text` with the 400-character limit of report errors.
std::string compact_error(std::string_view text);

// The report error of a failed generator call: "final reporter: " and `message`, compacted to
// 400 characters.
std::string reporter_error_text(std::string_view message);

// The run's frozen dossier: the stored one, else one built from `status` and stored. Errors are
// the store's texts ("повреждён dossier: {}", "dossier persist: {}", ...).
std::expected<store::ReportDossier, std::string> freeze_report_dossier(
    const DaemonControl& control, const dto::GoalStatusDto& status);

// Stores `status` as its run's row and publishes it in the goal slot, in one step under the
// goal slot lock, only while the run is still in the slot's run map (a forgotten run never
// comes back); false when nothing was written.
bool store_and_publish(const DaemonControl& control, dto::GoalStatusDto& status);

// Starts the reporter of the run `status.goal_id` when its report is "preparing" or refreshing
// and none is running for it yet; returns at once (the report is written on a thread of its
// own). Without an installed generator the run's report phase is only closed and stored; when
// the dossier can be neither loaded nor built the report records that error. While the daemon
// is disarmed nothing starts: the report's error says it waits for arming (kReportWaitsForArm).
void run_final_reporter(const DaemonControl& control, const dto::GoalStatusDto& status);

// For a run whose report a daemon restart cut off (still "preparing" or refreshing, and no
// reporter of this daemon writing it): the attempts of the report's current generation still
// "running" become "failed" with `interrupted_error` (stored and published when any changed, the
// report's error set too), then the reporter is started again as run_final_reporter does. A run
// whose report this daemon is already writing is left alone.
void resume_interrupted_report(const DaemonControl& control, const std::string& run_id,
                               std::string_view interrupted_error);

// resume_interrupted_report for every run of the goal slot whose report is "preparing" or
// refreshing: at start, and when the daemon is armed again.
void resume_waiting_reports(const DaemonControl& control, std::string_view interrupted_error);

}  // namespace kivo_daemon::final_report
