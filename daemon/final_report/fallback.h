#pragma once

// The report written without an agent: when no agent report can be had, the final report is
// rebuilt from the run's frozen facts alone, so an operator always gets the outcome of every
// issue, the escalations and the parked work.

#include <string_view>

#include "daemon/dto/final_report.h"
#include "daemon/store/report_dossier.h"

namespace kivo_daemon::final_report {

// Clears `refreshing` and the requested slot and sets `error` to `error`. When a previous report
// stands (a refresh over a non-empty summary) nothing else changes; otherwise the report becomes
// "fallback" with a summary and delivered, reworked and attention lines built from `dossier`.
// Provider, model, generation, tokens and attempts are never touched.
void fallback_final_report(dto::FinalReportDto& report, const store::ReportDossier& dossier,
                           std::string_view error);

}  // namespace kivo_daemon::final_report
