/*
 * Finds an issue's row by linear search: choosing a profile creates or overwrites it, while a
 * cache status only updates a row that exists, so the profile has to be recorded first.
 */
#include "core/scheduler/proof_telemetry.h"

#include <algorithm>
#include <utility>

namespace kivo_core::scheduler {

void record_proof_profile(std::vector<ProofIssueFact>& telemetry, std::string_view issue,
                          std::string_view profile, std::string reason) {
    auto row = std::ranges::find(telemetry, issue, &ProofIssueFact::issue);
    if (row == telemetry.end()) {
        telemetry.push_back({.issue = std::string(issue)});
        // push_back invalidates the iterator from the search, so it is taken again.
        row = std::prev(telemetry.end());
    }
    row->profile = std::string(profile);
    // A status reported under the previous profile must not appear to belong to the new one.
    row->cache = std::string(kProofCacheNotApplicable);
    row->full_run_reason = std::move(reason);
}

void set_proof_cache_status(std::vector<ProofIssueFact>& telemetry, std::string_view issue,
                            std::string_view status) {
    const auto row = std::ranges::find(telemetry, issue, &ProofIssueFact::issue);
    if (row != telemetry.end()) row->cache = std::string(status);
}

}  // namespace kivo_core::scheduler
