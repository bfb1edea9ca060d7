/*
 * Keeps a growing list of phase timings: opening appends a row numbered by counting its
 * predecessors, and closing searches from the back for the row to fill in.
 */
#include "core/scheduler/proof_phase.h"

#include <algorithm>
#include <string>

namespace kivo_core::scheduler {

namespace {

bool same_phase(const ProofPhaseTiming& row, std::string_view issue, std::string_view phase) {
    return row.issue == issue && row.phase == phase;
}

}  // namespace

void open_proof_phase(std::vector<ProofPhaseTiming>& phases, std::string_view issue,
                      std::string_view phase, std::int64_t now) {
    const auto earlier = std::ranges::count_if(
        phases, [&](const ProofPhaseTiming& row) { return same_phase(row, issue, phase); });
    phases.push_back({.issue = std::string(issue),
                      .phase = std::string(phase),
                      .attempt = static_cast<std::uint32_t>(earlier + 1),
                      .started_at = now,
                      .duration_ms = std::nullopt});
}

void finish_proof_phase(std::vector<ProofPhaseTiming>& phases, std::string_view issue,
                        std::string_view phase, std::int64_t now) {
    // A row without a duration counts as open. Finished rows are skipped, so a second close
    // reaches the next older open row and does not overwrite a measured time.
    for (auto row = phases.rbegin(); row != phases.rend(); ++row) {
        if (!same_phase(*row, issue, phase) || row->duration_ms) continue;
        // Compared before the cast, because a negative difference made unsigned would become a
        // huge duration.
        row->duration_ms =
            now >= row->started_at ? static_cast<std::uint64_t>(now - row->started_at) : 0;
        return;
    }
}

}  // namespace kivo_core::scheduler
