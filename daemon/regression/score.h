#pragma once

// Run scoring: one exported goal run measured against the scenario it ran. Pure: it reads
// only the two records, touches no file, database or clock, and cannot fail.
//
//   RunScore s = score_run(artifact, manifest);
//   if (s.red) ...                       // some critical check failed
//   json::to_pretty(s);                  // keys in declaration order, categories by name

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/regression/manifest.h"
#include "core/util/record.h"
#include "daemon/regression/artifact.h"

namespace kivo_daemon::regression {

// The scorecard format version every score carries.
inline constexpr std::uint32_t kScorecardVersion = 1;

// One critical check; `reason` is filled whether it passed or not.
struct ScoreCheck {
    std::string key{};
    bool passed = false;
    std::string reason{};
    bool operator==(const ScoreCheck&) const = default;
};
KIVO_RECORD(ScoreCheck, key, passed, reason);

// One weighted category, 0–100, with the reasons for its value in the order they arose.
struct ScoreCategory {
    std::uint32_t score = 0;
    std::uint32_t weight_pct = 0;
    std::vector<std::string> reasons{};
    bool operator==(const ScoreCategory&) const = default;
};
KIVO_RECORD(ScoreCategory, score, weight_pct, reasons);

// The score of one run. `categories` always holds the six categories (autonomy, correctness,
// explainability, parallelism, resilience, speed); `red` is true iff a check failed.
struct RunScore {
    std::uint32_t scorecard_version = kScorecardVersion;
    std::string run_id{};
    std::string scenario{};
    bool scenario_success = false;
    std::vector<ScoreCheck> critical{};
    bool red = false;
    std::map<std::string, ScoreCategory> categories{};
    std::uint32_t total = 0;
    bool operator==(const RunScore&) const = default;
};
KIVO_RECORD(RunScore, scorecard_version, run_id, scenario, scenario_success, critical, red,
            categories, total);

// Scores `artifact` against `manifest`: four to seven checks, six categories, the weighted
// total (rounded down), the success and red flags.
RunScore score_run(const RawRunArtifact& artifact,
                   const kivo_core::regression::ScenarioManifest& manifest);

// Wave key → depth, shared by the calls of one depth computation.
using DagDepthMemo = std::map<std::string, std::uint32_t, std::less<>>;

// Depth of wave `key` in the manifest's `blocked_by` graph: 1 for a wave without blockers (or
// a key no wave has), else 1 + the deepest blocker, looked up on the first wave with that key.
// `limit` bounds the chain: at limit 0 the answer is 1 and nothing is looked up or stored;
// each step down a `blocked_by` edge lowers it by one. Depths are kept in `memo` and reused.
// Runs on an explicit stack, so a long chain costs heap, not call stack.
std::uint32_t manifest_dag_depth(std::string_view key,
                                 const kivo_core::regression::ScenarioManifest& manifest,
                                 DagDepthMemo& memo, std::size_t limit);

// The longest `blocked_by` chain of the manifest, in waves (0 without waves): the largest
// manifest_dag_depth over all waves in order, one memo, limit max(number of waves, 1).
std::uint32_t manifest_depth(const kivo_core::regression::ScenarioManifest& manifest);

}  // namespace kivo_daemon::regression
