/*
 * Assembles the report dossier of a goal run from its status, facts of earlier runs and the
 * summary events in the run store, and converts it to and from JSON text. An issue takes this
 * run's outcome, or failing that an earlier run's; earlier outcomes for issues this run did not
 * list are appended after them. Summaries come last because reading them is the one step that can
 * fail, and by then the rest is complete.
 */
#include "daemon/store/report_dossier.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/store/db_handle.h"
#include "core/util/json_value.h"
#include "core/util/redact.h"

namespace kivo_daemon::store {

namespace json = kivo_core::util::json;
using kivo_core::store::Error;
using kivo_core::store::RunStore;
using kivo_daemon::dto::GoalStatusDto;

namespace {

// The LIKE filter keeps the scan to summary events; the JSON check below still decides.
constexpr std::string_view kSummaryEventsSql =
    "SELECT session_key, event FROM stream_events\n"
    "             WHERE run_id = ?1 AND event LIKE '%\"kind\":\"summary\"%'\n"
    "             ORDER BY seq";

// The summary text a stored event contributes, or none for a row to skip.
std::optional<std::string> summary_of(std::string_view event) {
    // Event text that is not valid JSON gives a discarded value instead of an exception, so one
    // bad row is skipped and the other summaries survive.
    const auto value = nlohmann::json::parse(event, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    // Only a boolean true skips the event; a missing "failed", or one of another type, leaves it
    // in.
    if (const auto* failed = json::find_member(value, "failed");
        failed != nullptr && failed->is_boolean() && failed->get<bool>()) {
        return std::nullopt;
    }
    const std::string* text = json::string_member(value, "text");
    if (text == nullptr) return std::nullopt;
    return kivo_core::util::collapse_redact_cut(*text, kSummarySecretNotice, kSummaryMaxChars);
}

// The latest summary of each session key of the run, all or nothing.
std::expected<std::map<std::string, std::string>, Error> latest_summaries(
    const RunStore& runs, std::string_view goal_id) {
    // The guard is declared before the statement, so it is destroyed after it: the lock covers
    // every step and the statement's cleanup.
    auto db = runs.handle().lock(kivo_core::store::kRunDbLock);
    auto stmt = kivo_core::store::prepare_bound(db.conn(), kSummaryEventsSql, goal_id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::map<std::string, std::string> latest;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return latest;
        auto key = stmt->column_text(0);
        if (!key) return std::unexpected(std::move(key.error()));
        auto event = stmt->column_text(1);
        if (!event) return std::unexpected(std::move(event.error()));
        // Rows arrive in seq order, so a later summary replaces an earlier one with the same key.
        // A skipped event changes nothing: a good summary followed by a failed one stays.
        if (auto summary = summary_of(*event)) latest[std::move(*key)] = std::move(*summary);
    }
}

// The issue a summary's session key belongs to: the key without the run's prefix, up to its
// first ':'.
std::string_view issue_of_key(std::string_view key, std::string_view prefix) {
    // With the prefix "goal-1:", the key "goal-1:ENG-1:exec" gives "ENG-1". Without a ':' the
    // whole rest is taken. The result is a view into the key, which must outlive it.
    if (key.starts_with(prefix)) key.remove_prefix(prefix.size());
    return key.substr(0, key.find(':'));
}

}  // namespace

std::string ReportDossier::serialize() const { return json::to_compact(*this); }

std::expected<ReportDossier, JsonError> ReportDossier::deserialize(std::string_view text) {
    return json::from_text<ReportDossier>(text);
}

ReportDossier build_report_dossier(const GoalStatusDto& status, const RunStore& runs,
                                   const std::vector<ReportIssueFact>& earlier) {
    ReportDossier d{.target = status.target,
                    .phase = status.phase,
                    .end = status.end,
                    .error = status.error,
                    .escalations = status.escalations,
                    .parked = status.parked,
                    .removed_branches = status.removed_branches};

    for (const auto& issue : status.issues) {
        ReportIssueFact fact{.identifier = issue.identifier,
                             .title = issue.title,
                             .status = issue.status};
        // An entry for this run decides whatever it says, so its "fail" beats an earlier "pass".
        // The earlier facts are asked only when there is no entry.
        if (auto it = status.outcomes.find(issue.identifier); it != status.outcomes.end()) {
            fact.outcome = it->second;
        } else if (auto was =
                       std::ranges::find(earlier, issue.identifier, &ReportIssueFact::identifier);
                   was != earlier.end()) {
            fact.outcome = was->outcome;
        }
        if (auto it = status.spawn_waves.find(issue.identifier); it != status.spawn_waves.end())
            fact.wave = it->second;
        d.issues.push_back(std::move(fact));
    }
    // What an earlier run of the goal delivered stays part of the goal's outcome, also where
    // this run never listed the issue.
    for (const ReportIssueFact& was : earlier) {
        // The search covers facts appended by this loop as well, so an identifier that occurs
        // twice in earlier is added once, from its first non-empty outcome.
        if (was.outcome.empty() ||
            std::ranges::find(d.issues, was.identifier, &ReportIssueFact::identifier) !=
                d.issues.end()) {
            continue;
        }
        ReportIssueFact fact = was;
        // Waves in the dossier's issues come from this run's spawn_waves alone, so a carried fact
        // keeps its title and status but loses its wave.
        fact.wave.reset();
        d.issues.push_back(std::move(fact));
    }

    for (const auto& attempt : status.verify_history) {
        d.verify.push_back(ReportVerifyFact{.issue = attempt.issue,
                                            .wave = attempt.wave,
                                            .attempt = attempt.attempt,
                                            .verdict = attempt.verdict,
                                            .reason = attempt.reason,
                                            .source_issue = attempt.source_issue,
                                            .repair_issue = attempt.repair_issue});
    }

    // A failed read leaves the report without summaries rather than without a dossier.
    auto latest = latest_summaries(runs, status.goal_id);
    if (!latest) return d;
    const std::string prefix = status.goal_id + ":";
    // The map is sorted by session key, so that is the order of the summaries, not their time. An
    // issue with two session keys gets two entries.
    for (auto& [key, summary] : *latest) {
        if (summary.empty()) continue;
        const std::string_view issue = issue_of_key(key, prefix);
        // Matches against the issues this run listed, not d.issues, so a carried issue gets no
        // summary.
        for (const auto& fact : status.issues) {
            if (fact.identifier == issue) {
                d.session_summaries.push_back(
                    ReportSessionSummary{.issue = std::string(issue), .summary = summary});
                break;
            }
        }
    }
    return d;
}

}  // namespace kivo_daemon::store
