#pragma once

// The run artifact: one finished goal run as the export hands it to the scorecard, kept as
// the pretty JSON file `<reports>/<batch>/<run>.json`.
//
//   auto path = write_run_artifact(reports, batch, artifact);   // the file written
//   auto back = RawRunArtifact::deserialize(text);              // JsonError on a refusal
//
// Every record is written with all its keys in declaration order; an absent optional is
// written as null (except the attempts' `source_issue`/`repair_issue` and absent model slots,
// which are left out). Maps are written in ascending key order: texts byte-wise, the wave
// numbers of `spawn_wave_sizes` numerically ("2" before "10"). Reading is strict per record:
// unknown keys skipped, "duplicate field `x`", "missing field `x`" (first in declaration
// order), integers within their width, no null for a text or bool; a record may also come as
// an array of its values, where only `pool` may be cut from the end of the top-level array.
// A key given twice in a map keeps its later value.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_record.h"
#include "daemon/dto/goal_request.h"
#include "daemon/dto/verify_facts.h"

namespace kivo_daemon::regression {

// The format version the writer puts in every artifact.
inline constexpr std::uint32_t kRunArtifactVersion = 1;

// How the run was driven. Written as the bare name; read from the name or from an object
// holding the name as its only key with the value null ({"deep":null}).
enum class RunMode { standard, deep };
KIVO_ENUM(RunMode, {RunMode::standard, "standard", "Standard"}, {RunMode::deep, "deep", "Deep"});

// "standard" or "deep", exactly; anything else is no mode.
std::optional<RunMode> parse_run_mode(std::string_view text);

// Counts keyed by wave number; in JSON the keys are decimal texts in numeric order.
using WaveCounts = std::map<std::uint32_t, std::uint32_t>;

// What was run, with what, under which settings.
struct ProvenanceFacts {
    std::string scenario{};
    std::uint32_t scenario_schema_version = 0;
    std::string manifest_digest{};
    std::optional<std::uint32_t> scorecard_version{};
    std::string git_revision{};
    std::string daemon_version{};
    RunMode mode = RunMode::standard;
    std::string timing_baseline{};
    std::optional<dto::GoalModelsDto> model_slots{};
    bool operator==(const ProvenanceFacts&) const = default;
};
KIVO_RECORD(ProvenanceFacts, scenario, scenario_schema_version, manifest_digest,
            scorecard_version, git_revision, daemon_version, mode, timing_baseline, model_slots);

// The run's identity and result; `outcomes` holds an outcome text per issue identifier.
struct RunFacts {
    std::string run_id{};
    std::string target{};
    std::string phase{};
    std::optional<std::string> end{};
    std::optional<std::string> error{};
    std::uint32_t sweep = 0;
    std::string autonomy{};
    std::string verdict{};
    std::map<std::string, std::string> outcomes{};
    bool operator==(const RunFacts&) const = default;
};
KIVO_RECORD(RunFacts, run_id, target, phase, end, error, sweep, autonomy, verdict, outcomes);

// Planned and actual wave shape.
struct WaveFacts {
    std::vector<std::vector<std::string>> planned{};
    std::int32_t planned_max_wave = 0;  // -1 when nothing was planned
    std::map<std::string, std::uint32_t> actual{};
    std::uint32_t actual_max_wave = 0;
    WaveCounts spawn_wave_sizes{};
    bool operator==(const WaveFacts&) const = default;
};
KIVO_RECORD(WaveFacts, planned, planned_max_wave, actual, actual_max_wave, spawn_wave_sizes);

// Verification history.
struct VerifyFacts {
    std::vector<dto::VerifyAttemptDto> attempts{};
    std::map<std::string, std::uint32_t> attempts_by_issue{};
    std::map<std::string, std::uint32_t> fix_waves_by_issue{};
    bool legacy_no_verify_history = false;
    bool operator==(const VerifyFacts&) const = default;
};
KIVO_RECORD(VerifyFacts, attempts, attempts_by_issue, fix_waves_by_issue,
            legacy_no_verify_history);

// Escalations, parks and operator interventions.
struct OperatorFacts {
    std::vector<std::string> escalations{};
    std::vector<std::string> parked{};
    std::uint32_t human_blockers_restored = 0;
    std::uint32_t continues = 0;
    std::uint32_t hibernates = 0;
    std::uint32_t resumes = 0;
    std::uint32_t restarts = 0;
    bool actions_recorded = false;
    bool operator==(const OperatorFacts&) const = default;
};
KIVO_RECORD(OperatorFacts, escalations, parked, human_blockers_restored, continues, hibernates,
            resumes, restarts, actions_recorded);

// Wall-clock facts: times in Unix seconds, durations in milliseconds.
struct TimingFacts {
    std::optional<std::int64_t> started_at{};
    std::optional<std::int64_t> ended_at{};
    std::optional<std::uint64_t> total_ms{};
    std::optional<std::uint64_t> active_ms{};
    std::optional<std::uint64_t> operator_wait_ms{};
    std::optional<std::uint64_t> terminal_to_report_ms{};
    std::uint32_t open_intervals = 0;
    bool operator==(const TimingFacts&) const = default;
};
KIVO_RECORD(TimingFacts, started_at, ended_at, total_ms, active_ms, operator_wait_ms,
            terminal_to_report_ms, open_intervals);

// The final report's facts.
struct ReporterFacts {
    std::uint32_t attempts = 0;
    std::uint64_t tokens = 0;
    std::optional<std::string> state{};
    bool operator==(const ReporterFacts&) const = default;
};
KIVO_RECORD(ReporterFacts, attempts, tokens, state);

// Hygiene facts.
struct ChecksFacts {
    bool events_recorded = false;
    std::optional<std::uint32_t> lingering_processes{};
    std::optional<std::uint32_t> lingering_worktrees{};
    bool operator==(const ChecksFacts&) const = default;
};
KIVO_RECORD(ChecksFacts, events_recorded, lingering_processes, lingering_worktrees);

// Milliseconds waited for a spawn slot, per key.
struct PoolFacts {
    std::map<std::string, std::uint64_t> slot_waits_ms{};
    bool operator==(const PoolFacts&) const = default;
};
KIVO_RECORD(PoolFacts, slot_waits_ms);

// One finished goal run. The role maps are keyed by role name.
struct RawRunArtifact {
    std::uint32_t artifact_version = kRunArtifactVersion;
    ProvenanceFacts provenance{};
    RunFacts run{};
    WaveFacts waves{};
    VerifyFacts verify{};
    OperatorFacts operator_{};
    std::map<std::string, std::uint64_t> tokens_by_role{};
    std::map<std::string, std::uint32_t> sessions_by_role{};
    std::map<std::string, std::uint64_t> durations_by_role_ms{};
    TimingFacts timing{};
    ReporterFacts reporter{};
    ChecksFacts checks{};
    PoolFacts pool{};  // older artifacts lack it: read as no waits

    // A whole artifact text → record; any version number is taken as it is.
    static std::expected<RawRunArtifact, kivo_core::util::json::JsonError> deserialize(
        std::string_view text);

    bool operator==(const RawRunArtifact&) const = default;
};
KIVO_RECORD_FIELDS(RawRunArtifact, KIVO_FIELD(artifact_version), KIVO_FIELD(provenance),
                   KIVO_FIELD(run), KIVO_FIELD(waves), KIVO_FIELD(verify),
                   KIVO_FIELD(operator_).with_key("operator"), KIVO_FIELD(tokens_by_role),
                   KIVO_FIELD(sessions_by_role), KIVO_FIELD(durations_by_role_ms),
                   KIVO_FIELD(timing), KIVO_FIELD(reporter), KIVO_FIELD(checks),
                   KIVO_FIELD(pool).or_default());

// A run id names files beside its batch's other runs: refused when it is empty, starts with
// "." or holds anything but ASCII letters, digits, "-", "." and "_", as
// "run id {quoted} не годится в имя файла".
std::expected<void, std::string> check_run_id_file_name(std::string_view run);

// Writes `artifact` as `<reports>/<batch>/<run_id>.json` (with version 1 whatever the record
// holds), creating the directories, through the temporary file `.<run_id>.json.tmp` flushed
// and renamed over the final name; returns the final path.
// Errors: check_run_id_file_name's (nothing is created then);
// "{path}: {cause}" for the directory, the temporary file or the rename (the temporary file
// is removed again).
std::expected<std::filesystem::path, std::string> write_run_artifact(
    const std::filesystem::path& reports, std::string_view batch, const RawRunArtifact& artifact);

}  // namespace kivo_daemon::regression

namespace kivo_core::util::json {

// The bare name; the reader also takes {"standard":null} / {"deep":null}.
template <>
struct Codec<kivo_daemon::regression::RunMode> {
    static bool read(Reader& r, kivo_daemon::regression::RunMode& out);
    template <class J>
    static J write(const kivo_daemon::regression::RunMode& v) {
        for (const auto& e : describe<kivo_daemon::regression::RunMode>().names) {
            if (e.value == v) return J(std::string(e.json));
        }
        return J(nullptr);  // a value outside the declared two
    }
};

// Wave-numbered counts: keys are u32 wave numbers as decimal texts, written in numeric order;
// on reading, a key that is not a u32 in plain decimal is refused.
template <>
struct Codec<kivo_daemon::regression::WaveCounts> {
    static bool read(Reader& r, kivo_daemon::regression::WaveCounts& out);
    template <class J>
    static J write(const kivo_daemon::regression::WaveCounts& v) {
        J out = J::object();
        for (const auto& [wave, count] : v) out[std::to_string(wave)] = count;
        return out;
    }
};

}  // namespace kivo_core::util::json
