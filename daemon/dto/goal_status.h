#pragma once

// The status and report record of one goal run: stored as compact text in
// `goal_runs.report_json`, answered by GET /goal and carried by notifications in the value
// form (keys sorted at every level), read back by the daemon's start, the report regeneration,
// the status viewer and the regression export. Copies are deep.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_record.h"
#include "daemon/dto/final_report.h"
#include "daemon/dto/goal_request.h"
#include "daemon/dto/verify_facts.h"
#include "daemon/dto/wave_plan.h"

namespace kivo_daemon::dto {

struct GoalStatusDto {
    std::string goal_id{};
    std::string target{};
    std::string phase{};  // "running", "done", "failed" or "stopped"
    std::optional<std::string> error{};
    std::uint32_t sweep = 0;
    std::vector<std::string> wave{};  // issues of the wave in flight
    // Ordered maps keep the compact text deterministic; readers do not depend on the order.
    std::map<std::string, std::string> outcomes{};
    std::map<std::string, std::uint32_t> spawn_waves{};
    std::vector<VerifyAttemptDto> verify_history{};
    std::vector<GoalIssueFactDto> issues{};
    ProofTelemetryDto proof{};
    std::map<std::string, std::uint64_t> slot_waits{};  // milliseconds
    std::vector<std::string> escalations{};
    std::vector<std::string> parked{};
    std::optional<std::string> end{};  // written as null when unset
    std::vector<std::string> warnings{};
    WavePlanDto plan{};
    bool armed = true;
    std::string stage{};
    std::optional<std::int64_t> reported_at{};  // Unix seconds
    std::string autonomy{};                     // "" when no mode was recorded
    std::optional<GoalModelsDto> models{};
    std::optional<FinalReportDto> final_report{};
    // The interrupted run this one restarted under a new id (the boot's restart); its report
    // accounts for the work that run did.
    std::optional<std::string> resumed_from{};
    // The side branches the run's agents made that it removed at its end, their commits being
    // on the checked-out branch: "<repo>: <branch>"; left out when none.
    std::vector<std::string> removed_branches{};

    // Compact text in declaration order; unset and empty members left out by the record's rules.
    std::string serialize() const;
    // Value form: the same members, keys sorted at every level.
    nlohmann::json to_value() const;
    // A whole stored text → record, or the reader's error; never a partial record.
    static std::expected<GoalStatusDto, JsonError> deserialize(std::string_view text);
    static std::expected<GoalStatusDto, JsonError> from_value(const nlohmann::json& value);

    bool operator==(const GoalStatusDto&) const = default;
};
KIVO_RECORD_FIELDS(GoalStatusDto, KIVO_FIELD(goal_id), KIVO_FIELD(target), KIVO_FIELD(phase),
                   KIVO_FIELD(error).omit_when_absent(), KIVO_FIELD(sweep), KIVO_FIELD(wave),
                   KIVO_FIELD(outcomes), KIVO_FIELD(spawn_waves).or_default(),
                   KIVO_FIELD(verify_history).or_default(), KIVO_FIELD(issues).or_default(),
                   KIVO_FIELD(proof).or_default(),
                   KIVO_FIELD(slot_waits).or_default().omit_when_empty(), KIVO_FIELD(escalations),
                   KIVO_FIELD(parked), KIVO_FIELD(end), KIVO_FIELD(warnings).or_default(),
                   KIVO_FIELD(plan).or_default(), KIVO_FIELD(armed).or_default(),
                   KIVO_FIELD(stage).or_default(), KIVO_FIELD(reported_at).omit_when_absent(),
                   KIVO_FIELD(autonomy).or_default().omit_when_empty(),
                   KIVO_FIELD(models).omit_when_absent(),
                   KIVO_FIELD(final_report).omit_when_absent(),
                   KIVO_FIELD(resumed_from).omit_when_absent(),
                   KIVO_FIELD(removed_branches).or_default().omit_when_empty());
KIVO_OBJECT_ONLY(GoalStatusDto);

// One row of `goal_runs`; times in Unix seconds.
struct GoalRunRow {
    std::string run_id{};
    std::string target{};
    std::string autonomy{};
    std::optional<std::int64_t> started_at{};
    std::optional<std::int64_t> ended_at{};  // none while the run is open
    std::string phase{};
    std::optional<std::string> end_reason{};
    std::string report_json{};

    // The row of `status` written at `now`: ended when the phase is terminal, the error (else
    // the end) as the reason, the compact text as the report.
    static GoalRunRow from_status(const GoalStatusDto& status, std::int64_t now);

    bool operator==(const GoalRunRow&) const = default;
};

}  // namespace kivo_daemon::dto
