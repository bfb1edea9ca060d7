#pragma once

// What a goal run has learned about its issues: one entry per verification attempt, the
// issues' tracker facts, and the proof telemetry (stage timings and proof-cache facts). Plain
// values, written and read as members of the goal status record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json_record.h"

namespace kivo_daemon::dto {

// One verification attempt of one issue. `at` is Unix milliseconds.
struct VerifyAttemptDto {
    std::string issue{};
    std::uint32_t sweep = 0;    // the runner's sweep counter at the attempt, plus one
    std::uint32_t wave = 0;     // waves launched so far in the run, from 1
    std::uint32_t attempt = 0;  // 1 + earlier attempts of the same issue
    std::string verdict{};        // "pass", "fail" or "error"
    std::string reason{};
    std::int64_t at = 0;
    std::optional<std::string> source_issue{};  // set for a repair issue: the issue it repairs
    std::optional<std::string> repair_issue{};
    bool operator==(const VerifyAttemptDto&) const = default;
};
KIVO_RECORD_FIELDS(VerifyAttemptDto, KIVO_FIELD(issue), KIVO_FIELD(sweep), KIVO_FIELD(wave),
                   KIVO_FIELD(attempt), KIVO_FIELD(verdict), KIVO_FIELD(reason), KIVO_FIELD(at),
                   KIVO_FIELD(source_issue).omit_when_absent(),
                   KIVO_FIELD(repair_issue).omit_when_absent());
KIVO_OBJECT_ONLY(VerifyAttemptDto);

// An issue of the run as last read from the tracker.
struct GoalIssueFactDto {
    std::string identifier{};
    std::string title{};
    std::string status{};
    bool operator==(const GoalIssueFactDto&) const = default;
};
KIVO_RECORD(GoalIssueFactDto, identifier, title, status);
KIVO_OBJECT_ONLY(GoalIssueFactDto);

// One run of one pipeline stage for one issue; open while `duration_ms` is absent. Times in
// Unix milliseconds.
struct ProofPhaseTimingDto {
    std::string issue{};
    std::string phase{};
    std::uint32_t attempt = 0;
    std::int64_t started_at = 0;
    std::optional<std::uint64_t> duration_ms{};
    bool operator==(const ProofPhaseTimingDto&) const = default;
};
KIVO_RECORD_FIELDS(ProofPhaseTimingDto, KIVO_FIELD(issue), KIVO_FIELD(phase),
                   KIVO_FIELD(attempt), KIVO_FIELD(started_at),
                   KIVO_FIELD(duration_ms).omit_when_absent());
KIVO_OBJECT_ONLY(ProofPhaseTimingDto);

// The verify profile and proof-cache status of one issue.
struct ProofIssueFactDto {
    std::string issue{};
    std::string profile{};
    std::string cache{};
    std::optional<std::string> full_run_reason{};
    bool operator==(const ProofIssueFactDto&) const = default;
};
KIVO_RECORD_FIELDS(ProofIssueFactDto, KIVO_FIELD(issue), KIVO_FIELD(profile), KIVO_FIELD(cache),
                   KIVO_FIELD(full_run_reason).omit_when_absent());
KIVO_OBJECT_ONLY(ProofIssueFactDto);

// Stage timings in the order the stages started, and one proof fact per issue. Both lists are
// always written; a missing one reads as empty.
struct ProofTelemetryDto {
    std::vector<ProofPhaseTimingDto> phases{};
    std::vector<ProofIssueFactDto> issues{};
    bool operator==(const ProofTelemetryDto&) const = default;
};
KIVO_RECORD_FIELDS(ProofTelemetryDto, KIVO_FIELD(phases).or_default(),
                   KIVO_FIELD(issues).or_default());
KIVO_OBJECT_ONLY(ProofTelemetryDto);

}  // namespace kivo_daemon::dto
