#pragma once

// Scenario manifests: the YAML file that describes one regression scenario, read into plain
// records, checked, and given a stable digest.
//
//   auto m = load_scenario_manifest(path);   // "{path}: {message}" on a refusal
//   if (m) std::string id = m->digest();     // 64 lower-case hex digits
//
// Reading is strict: exactly one document; keys matched exactly; an undeclared key is
// skipped with its whole value; a declared key twice is "duplicate field `x`"; the first
// required key missing (declaration order) is "missing field `x`"; a value of the wrong type
// is "invalid type: {found}, expected {wanted}". Text keys take text only: a plain scalar that
// reads as a number, a boolean or null is a type error, a quoted scalar is always text. A key
// left empty reads as an empty list, an empty record, or absent for the "or null" keys.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/record.h"

namespace kivo_core::regression {

// Verdict the goal run is expected to reach.
enum class ExpectedVerdict { pass, non_success };
KIVO_ENUM(ExpectedVerdict, {ExpectedVerdict::pass, "pass", "Pass"},
          {ExpectedVerdict::non_success, "non-success", "NonSuccess"});

// Operator intervention a scenario expects.
enum class OperatorEventKind { approve, blocker, continue_, hibernate, resume, restart };
KIVO_ENUM(OperatorEventKind, {OperatorEventKind::approve, "approve", "Approve"},
          {OperatorEventKind::blocker, "blocker", "Blocker"},
          {OperatorEventKind::continue_, "continue", "Continue"},
          {OperatorEventKind::hibernate, "hibernate", "Hibernate"},
          {OperatorEventKind::resume, "resume", "Resume"},
          {OperatorEventKind::restart, "restart", "Restart"});

// How an injected fault behaves.
enum class FaultMode { transient, repairable, permanent };
KIVO_ENUM(FaultMode, {FaultMode::transient, "transient", "Transient"},
          {FaultMode::repairable, "repairable", "Repairable"},
          {FaultMode::permanent, "permanent", "Permanent"});

// One wave of work items to materialize.
struct WaveSpec {
    std::string key;
    std::string title;
    std::vector<std::string> blocked_by;
    bool operator==(const WaveSpec&) const = default;
};
KIVO_RECORD_FIELDS(WaveSpec, KIVO_FIELD(key), KIVO_FIELD(title).or_default(),
                   KIVO_FIELD(blocked_by).or_default());

// One expected operator intervention, optionally tied to a wave.
struct OperatorEventSpec {
    OperatorEventKind kind = OperatorEventKind::approve;
    std::optional<std::string> wave;
    bool operator==(const OperatorEventSpec&) const = default;
};
KIVO_RECORD(OperatorEventSpec, kind, wave);

// The expected outcome of the run.
struct ExpectedSpec {
    ExpectedVerdict verdict = ExpectedVerdict::pass;
    std::vector<OperatorEventSpec> operator_events;
    bool operator==(const ExpectedSpec&) const = default;
};
KIVO_RECORD_FIELDS(ExpectedSpec, KIVO_FIELD(verdict), KIVO_FIELD(operator_events).or_default());

// Model overrides per slot; an absent slot keeps the run's own model.
struct ScenarioModels {
    std::optional<std::string> executor;
    std::optional<std::string> judge;
    bool operator==(const ScenarioModels&) const = default;
};
KIVO_RECORD(ScenarioModels, executor, judge);

// What is placed into the repository, and where.
struct PayloadSpec {
    std::string kind;
    std::string root;
    bool operator==(const PayloadSpec&) const = default;
};
KIVO_RECORD(PayloadSpec, kind, root);

// The fault injected into one wave.
struct FaultSpec {
    FaultMode mode = FaultMode::transient;
    std::string wave;
    bool operator==(const FaultSpec&) const = default;
};
KIVO_RECORD(FaultSpec, mode, wave);

// One regression scenario, as read from its manifest.
struct ScenarioManifest {
    std::uint32_t version = 0;
    std::string scenario;
    std::string namespace_;  // the batch/run namespace template, "{batch}" inside
    std::vector<WaveSpec> waves;
    ExpectedSpec expected;
    std::optional<std::uint64_t> soft_time_target_secs;
    ScenarioModels models;
    PayloadSpec payload;
    std::optional<FaultSpec> fault;

    // SHA-256 of the canonical JSON of the record (keys sorted at every level, compact,
    // absent values null, absent lists [], `models` always present), as 64 lower-case hex
    // digits. Comments, layout, key order, undeclared keys and written-out defaults of the
    // file do not change it; any declared value, list order included, does.
    std::string digest() const;

    bool operator==(const ScenarioManifest&) const = default;
};
KIVO_RECORD_FIELDS(ScenarioManifest, KIVO_FIELD(version), KIVO_FIELD(scenario),
                   KIVO_FIELD(namespace_).with_key("namespace"), KIVO_FIELD(waves),
                   KIVO_FIELD(expected), KIVO_FIELD(soft_time_target_secs),
                   KIVO_FIELD(models).or_default(), KIVO_FIELD(payload), KIVO_FIELD(fault));

// The canonical JSON text behind digest().
std::string canonical_json(const ScenarioManifest& manifest);

// Reads YAML text into a manifest, without the semantic checks; the error is the reader's
// text, with " at line L column C" where the fault has a place.
std::expected<ScenarioManifest, std::string> read_scenario_manifest(std::string_view yaml);

// A scenario id names its manifest file and the batch's directories: refused unless is_slug(),
// as "scenario id {id} — только [a-z0-9-]".
std::expected<void, std::string> check_scenario_id(std::string_view id);

// The semantic checks of a read manifest, in their fixed order; the first failure's message.
std::expected<void, std::string> check_scenario_manifest(const ScenarioManifest& manifest);

// Reads, parses and checks the manifest at `path`. An unreadable file (or one that is not
// UTF-8) fails with "{path} не читается: {reason}"; every later refusal as "{path}: {message}",
// a YAML refusal as "{path}: невалидный YAML: {reader's text}".
std::expected<ScenarioManifest, std::string> load_scenario_manifest(
    const std::filesystem::path& path);

}  // namespace kivo_core::regression
