/*
 * Turns the outcome of one verify attempt into an entry at the end of the caller's history, after
 * numbering it and reducing its text to a storable line.
 */
#include "core/verify/verify_history.h"

#include <algorithm>

#include "core/util/clock.h"
#include "core/util/redact.h"

namespace kivo_core::verify {

void redact_secret_lines(std::vector<scheduler::VerifyAttempt>& history, std::string_view issue,
                         std::uint32_t sweep, std::uint32_t wave, VerifyVerdict verdict,
                         std::string_view text, std::optional<std::string> source_issue,
                         std::optional<std::string> repair_issue) {
    // Counted before the push and across all sweeps and waves: two earlier entries make this
    // attempt 3.
    const auto earlier = std::count_if(history.begin(), history.end(),
                                       [&](const auto& entry) { return entry.issue == issue; });
    std::string reason = util::collapse_redact_cut(text, util::kCheckDetailsHiddenNotice, 240);
    // Text that was empty or only white space has collapsed to nothing by now.
    if (reason.empty()) reason = "Причина не указана";
    history.push_back(scheduler::VerifyAttempt{
        .issue = std::string(issue),
        .sweep = sweep,
        .wave = wave,
        .attempt = static_cast<std::uint32_t>(earlier) + 1,
        .verdict = verdict,
        .reason = std::move(reason),
        .at = util::now_epoch_ms(),
        .source_issue = std::move(source_issue),
        .repair_issue = std::move(repair_issue),
    });
}

}  // namespace kivo_core::verify
