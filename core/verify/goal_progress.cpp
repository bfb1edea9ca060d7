/*
 * Turns verdicts, stages, run ends, plan buckets and outcomes into fixed lowercase words, and
 * compares outcomes. The views returned point at string literals, so they stay valid for the whole
 * run; outcome_text returns an owned string because it may format an exit code into it. Attempts
 * and verified outcomes both take their word from verdict_text, so the two spell a verdict alike.
 */
#include "core/verify/goal_progress.h"

#include <fmt/format.h>

namespace kivo_core::scheduler {

std::string_view verdict_text(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass: return "pass";
        case Verdict::Fail: return "fail";
        case Verdict::Error: return "error";
    }
    // Reached only by a value outside the cases above, which thus never reads as a pass.
    return "error";
}

std::string_view stage_text(Stage stage) {
    switch (stage) {
        case Stage::Planning: return "planning";
        case Stage::AwaitingApproval: return "awaiting_approval";
        case Stage::Waves: return "waves";
        case Stage::RateLimited: return "rate_limited";
    }
    return "planning";
}

std::string_view run_end_text(RunEnd end) {
    switch (end) {
        case RunEnd::Converged: return "converged";
        case RunEnd::ConvergedDry: return "converged_dry";
        case RunEnd::NoProgress: return "no_progress";
    }
    return "converged";
}

std::string_view plan_bucket_text(PlanBucket bucket) {
    switch (bucket) {
        case PlanBucket::Ready: return "ready";
        case PlanBucket::AutoLater: return "auto_later";
        case PlanBucket::ExternalStuck: return "external_stuck";
        case PlanBucket::Skipped: return "skipped";
    }
    return "skipped";
}

// Only the field that belongs to the kind counts: two Verified outcomes with the same verdict are
// equal even if their exit_code differs.
bool IssueOutcome::operator==(const IssueOutcome& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::Verified: return verdict == other.verdict;
        case Kind::SessionFailed: return exit_code == other.exit_code;
        case Kind::FailedNeedsHuman: return true;
        case Kind::Refused: return true;
    }
    return true;
}

// A refusal hides the verdict: refused with Verdict::Pass gives "refused".
std::string_view attempt_verdict_text(const VerifyAttempt& attempt) {
    return attempt.refused ? "refused" : verdict_text(attempt.verdict);
}

std::string outcome_text(const IssueOutcome& outcome) {
    switch (outcome.kind) {
        case IssueOutcome::Kind::Verified: return std::string(verdict_text(outcome.verdict));
        case IssueOutcome::Kind::SessionFailed:
            // Tests presence, not value: a stored 0 gives "session-failed(0)".
            if (outcome.exit_code) return fmt::format("session-failed({})", *outcome.exit_code);
            return "session-failed";
        case IssueOutcome::Kind::FailedNeedsHuman: return "failed-needs-human";
        case IssueOutcome::Kind::Refused: return "refused";
    }
    return "failed-needs-human";
}

}  // namespace kivo_core::scheduler
