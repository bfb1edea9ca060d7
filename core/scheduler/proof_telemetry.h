#pragma once

// The run's proof telemetry: per issue, the verify profile chosen for its proof, the reason of
// the choice and the proof-cache status its verification left. Kept in the run's progress
// and changed only on the runner's task.

#include <string>
#include <string_view>
#include <vector>

#include "core/verify/goal_progress.h"

namespace kivo_core::scheduler {

// The cache status of an issue whose verification has not reported one yet.
inline constexpr std::string_view kProofCacheNotApplicable = "not_applicable";

// Sets the issue's profile label and reason and resets its cache status to "not_applicable";
// an issue without a row gets one at the end. At most one row per issue.
void record_proof_profile(std::vector<ProofIssueFact>& telemetry, std::string_view issue,
                          std::string_view profile, std::string reason);

// Sets the cache status `status` on the first row of `issue`; an issue without a row is left
// without one (its profile was never chosen, so there is nothing to attach the status to).
void set_proof_cache_status(std::vector<ProofIssueFact>& telemetry, std::string_view issue,
                            std::string_view status);

}  // namespace kivo_core::scheduler
