#pragma once

// The frozen facts a goal run's final report is written from: the run's last status plus the
// session summaries stored while it ran. Frozen once per run so that a retried or regenerated
// report reads the same facts, not later tracker or session data.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/run_store.h"
#include "core/util/json_record.h"
#include "daemon/dto/goal_status.h"

namespace kivo_daemon::store {

using kivo_core::util::json::JsonError;

// Replaces a session summary that may quote a credential.
inline constexpr std::string_view kSummarySecretNotice =
    "Подробности сводки скрыты: строка может содержать секрет";
// Longest kept summary, in characters; a longer one is cut and ends in "…".
inline constexpr std::size_t kSummaryMaxChars = 600;

struct ReportIssueFact {
    std::string identifier{};
    std::string title{};
    std::string status{};
    std::string outcome{};               // "" when the run recorded none
    std::optional<std::uint32_t> wave{};  // the wave the issue was spawned in
    bool operator==(const ReportIssueFact&) const = default;
};
KIVO_RECORD(ReportIssueFact, identifier, title, status, outcome, wave);

struct ReportVerifyFact {
    std::string issue{};
    std::uint32_t wave = 0;
    std::uint32_t attempt = 0;
    std::string verdict{};
    std::string reason{};
    std::optional<std::string> source_issue{};
    std::optional<std::string> repair_issue{};
    bool operator==(const ReportVerifyFact&) const = default;
};
KIVO_RECORD(ReportVerifyFact, issue, wave, attempt, verdict, reason, source_issue, repair_issue);

struct ReportSessionSummary {
    std::string issue{};
    std::string summary{};
    bool operator==(const ReportSessionSummary&) const = default;
};
KIVO_RECORD(ReportSessionSummary, issue, summary);

struct ReportDossier {
    std::string target{};
    std::string phase{};
    std::optional<std::string> end{};
    std::optional<std::string> error{};
    std::vector<ReportIssueFact> issues{};
    std::vector<ReportVerifyFact> verify{};
    std::vector<std::string> escalations{};
    std::vector<std::string> parked{};
    std::vector<ReportSessionSummary> session_summaries{};
    // The side branches the run removed at its end ("<repo>: <branch>"); left out when none.
    std::vector<std::string> removed_branches{};

    // Compact text, keys in declaration order, absent values written as null.
    std::string serialize() const;
    // A whole stored text → dossier: keys in any order, unknown keys ignored, optional values
    // missing or null; every other field required. The array form is accepted too.
    static std::expected<ReportDossier, JsonError> deserialize(std::string_view text);

    bool operator==(const ReportDossier&) const = default;
};
KIVO_RECORD_FIELDS(ReportDossier, KIVO_FIELD(target), KIVO_FIELD(phase), KIVO_FIELD(end),
                   KIVO_FIELD(error), KIVO_FIELD(issues), KIVO_FIELD(verify),
                   KIVO_FIELD(escalations), KIVO_FIELD(parked), KIVO_FIELD(session_summaries),
                   KIVO_FIELD(removed_branches).or_default().omit_when_empty());

// The dossier of `status`, with the run's session summaries read through `runs` (which takes
// the shared connection's lock: the caller must not hold it). `earlier` are the facts with an
// outcome of an earlier run of the same goal: an issue the status records no outcome for takes
// the outcome recorded there, and one the status does not list at all (a run cut off before it
// read the goal's issues) is added as recorded there, without its wave. Never fails: a
// database failure only leaves the summaries empty.
ReportDossier build_report_dossier(const kivo_daemon::dto::GoalStatusDto& status,
                                   const kivo_core::store::RunStore& runs,
                                   const std::vector<ReportIssueFact>& earlier = {});

}  // namespace kivo_daemon::store
