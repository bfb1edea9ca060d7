#pragma once

// The coverage judgement of a work item before its deterministic verification: a judge agent
// session studies the committed diff and its tests against the issue's acceptance criteria
// and answers with one JSON report, "covered" (with the tests that prove the key scenarios)
// or "gaps". Gaps send a fix session that writes the missing tests, and the judge looks
// again, up to the goal's fix cap. The judge can only hand the item on to the verification or
// send it back; a judge that does not answer by the contract escalates the item.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler/runner_context.h"
#include "core/scheduler/scheduler_error.h"
#include "core/util/record.h"

namespace kivo_core::scheduler {

// The schema version of the judge's report that this daemon understands.
inline constexpr std::string_view kCoverageSchemaVersion = "1";

// The judge's answer.
struct CoverageReport {
    std::string schema_version{};
    std::string issue{};   // the judged issue key
    std::string status{};  // "covered" or "gaps"
    std::vector<std::string> findings{};
    std::vector<std::string> nominated_tests{};  // names for the single-test runner
    bool operator==(const CoverageReport&) const = default;
};
KIVO_RECORD_FIELDS(CoverageReport, KIVO_FIELD(schema_version), KIVO_FIELD(issue).or_default(),
                   KIVO_FIELD(status), KIVO_FIELD(findings).or_default(),
                   KIVO_FIELD(nominated_tests).or_default());

// What the stage decided.
struct CoverageOutcome {
    enum class Kind : std::uint8_t {
        Covered,   // `tests`: the accepted nominated test names, possibly none
        Escalate,  // `reason`: why the item goes to a person
    };
    Kind kind = Kind::Covered;
    std::vector<std::string> tests{};
    std::string reason{};

    static CoverageOutcome covered(std::vector<std::string> tests) {
        return {Kind::Covered, std::move(tests), {}};
    }
    static CoverageOutcome escalate(std::string reason) {
        return {Kind::Escalate, {}, std::move(reason)};
    }
    bool operator==(const CoverageOutcome&) const = default;
};

// Runs the coverage rounds of `issue` on the checkout `worktree`; the judge and fix sessions
// are spawned with `repo` and `issue`. Covered with no names at once, with nothing journalled,
// when coverage is off. A SchedulerError only when the orchestrator is gone or the run stops.
std::expected<CoverageOutcome, SchedulerError> run_coverage_stage(
    RunnerContext& context, std::string_view issue, std::string_view repo,
    const std::filesystem::path& worktree);

// Whether `name` may be handed to the single-test runner as its argument: 1 to 256 bytes of
// ASCII letters, digits, ".", ":" and "_", not starting with "." or ":".
bool is_single_test_name(std::string_view name);

// The judge's report in `answer`, or the error text that escalates the item: the trimmed
// answer is read as a report, else the part from its first "{" to its last "}"; then the
// schema version, the status and the issue are checked against `issue`, in this order.
std::expected<CoverageReport, std::string> coverage_verdict(std::string_view answer,
                                                            std::string_view issue);

// The judge's prompt for `issue` (three lines, no ending added).
std::string coverage_judge_prompt(std::string_view issue);

// The coverage fix session's prompt for `issue` with the gap text (without the ship-control
// ending, which the session driver adds).
std::string coverage_fix_prompt(std::string_view issue, std::string_view gaps);

}  // namespace kivo_core::scheduler
