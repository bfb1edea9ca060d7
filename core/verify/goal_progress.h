#pragma once

// The goal runner's record of one run. The runner owns and updates it; after every step it is
// published on the run's status watch, where the daemon reads it and turns it into the goal
// status record. Plain values: copies are deep and compare member by member.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/verify/verdict.h"

namespace kivo_core::scheduler {

// Result of one verification of an issue.
using Verdict = verify::VerifyVerdict;

// "pass", "fail" or "error".
std::string_view verdict_text(Verdict verdict);

// Where the run stands; the byte values are the ones the run keeps in its context.
enum class Stage : std::uint8_t { Planning = 0, AwaitingApproval = 1, Waves = 2, RateLimited = 3 };

// "planning", "awaiting_approval", "waves" or "rate_limited".
std::string_view stage_text(Stage stage);

// How a finished run ended.
enum class RunEnd : std::uint8_t { Converged = 0, ConvergedDry = 1, NoProgress = 2 };

// "converged", "converged_dry" or "no_progress".
std::string_view run_end_text(RunEnd end);

// Where a planned work item stands in the plan.
enum class PlanBucket : std::uint8_t { Ready = 0, AutoLater = 1, ExternalStuck = 2, Skipped = 3 };

// "ready", "auto_later", "external_stuck" or "skipped".
std::string_view plan_bucket_text(PlanBucket bucket);

// What became of one issue in this run.
struct IssueOutcome {
    // Refused: its proof was refused before any verification ran (see scheduler/proof_tree.h).
    enum class Kind : std::uint8_t { Verified, SessionFailed, FailedNeedsHuman, Refused };

    Kind kind = Kind::FailedNeedsHuman;
    Verdict verdict = Verdict::Error;         // meaningful for Verified only
    std::optional<std::int32_t> exit_code{};  // meaningful for SessionFailed only

    static IssueOutcome verified(Verdict v) { return {Kind::Verified, v, std::nullopt}; }
    static IssueOutcome session_failed(std::optional<std::int32_t> code) {
        return {Kind::SessionFailed, Verdict::Error, code};
    }
    static IssueOutcome failed_needs_human() { return {}; }
    static IssueOutcome refused() { return {Kind::Refused, Verdict::Error, std::nullopt}; }

    // Outcomes of different kinds never compare equal, whatever their unused members hold.
    bool operator==(const IssueOutcome& other) const;
};

// "pass", "fail", "error", "session-failed(<code>)", "session-failed", "failed-needs-human" or
// "refused".
std::string outcome_text(const IssueOutcome& outcome);

// One verification attempt of one issue; `at` in Unix milliseconds. A proof refused before any
// verification ran is a line of its own (`refused`, its verdict Error), told as "refused".
struct VerifyAttempt {
    std::string issue{};
    std::uint32_t sweep = 0;
    std::uint32_t wave = 0;
    std::uint32_t attempt = 0;
    Verdict verdict = Verdict::Pass;
    std::string reason{};
    std::int64_t at = 0;
    std::optional<std::string> source_issue{};
    std::optional<std::string> repair_issue{};
    bool refused = false;
    bool operator==(const VerifyAttempt&) const = default;
};

// What the line `attempt` tells: "refused", or its verdict_text.
std::string_view attempt_verdict_text(const VerifyAttempt& attempt);

// An issue of the run as last read from the tracker; `status` is its workflow state name.
struct IssueFact {
    std::string identifier{};
    std::string title{};
    std::string status{};
    bool operator==(const IssueFact&) const = default;
};

// One run of one pipeline stage for one issue; open while `duration_ms` is absent. Times in
// Unix milliseconds.
struct ProofPhaseTiming {
    std::string issue{};
    std::string phase{};
    std::uint32_t attempt = 0;
    std::int64_t started_at = 0;
    std::optional<std::uint64_t> duration_ms{};
    bool operator==(const ProofPhaseTiming&) const = default;
};

// The verify profile chosen for an issue and the proof-cache status its verification left.
struct ProofIssueFact {
    std::string issue{};
    std::string profile{};
    std::string cache{};
    std::optional<std::string> full_run_reason{};
    bool operator==(const ProofIssueFact&) const = default;
};

// A planned work item as the progress shows it.
struct WaveItem {
    std::string issue{};
    std::string repo{};  // empty for a skipped item
    PlanBucket bucket = PlanBucket::Ready;
    std::int32_t wave = -1;  // from 0; -1 when not in a wave
    std::vector<std::string> waits_on{};
    bool operator==(const WaveItem&) const = default;
};

// The plan as the progress shows it.
struct PlanSummary {
    std::vector<std::vector<WaveItem>> waves{};
    std::vector<WaveItem> parked{};  // external_stuck and skipped items, in plan order
    std::vector<std::string> done{};
    // The last wave; -1 when every item is parked. A run that has not planned yet has 0.
    std::int32_t max_wave = 0;
    bool operator==(const PlanSummary&) const = default;
};

struct GoalProgress {
    std::vector<VerifyAttempt> verify_history{};
    std::vector<IssueFact> issues{};
    std::vector<ProofPhaseTiming> proof_phases{};
    std::vector<ProofIssueFact> proof_issues{};
    std::vector<std::string> escalations{};
    std::vector<std::string> parked{};
    PlanSummary plan{};
    std::map<std::string, IssueOutcome> outcomes{};
    std::map<std::string, std::uint32_t> spawn_waves{};
    std::map<std::string, std::uint64_t> slot_waits{};  // milliseconds
    std::uint32_t sweep = 0;                            // completed sweeps
    std::optional<RunEnd> end{};                        // none while the run goes on
    std::vector<std::string> wave{};                    // issues of the wave in flight
    Stage stage = Stage::Planning;
    // The last failed tracker request while the run's requests are retried; none once the
    // tracker answers.
    std::optional<std::string> tracker_trouble{};
    // The side branches the run's agents made that it removed at its end, their commits being
    // on the checked-out branch: "<repo>: <branch>".
    std::vector<std::string> removed_branches{};
    // The run's sessions that have waited for a start slot past the warning's limit, each with
    // why it does not start; empty once they all started.
    std::vector<std::string> slot_waiting{};
    bool operator==(const GoalProgress&) const = default;
};

}  // namespace kivo_core::scheduler
