#pragma once

// The goal run's verify history: one line per verify attempt, with a reason that is safe to
// store and show.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/verify/goal_progress.h"
#include "core/verify/verdict.h"

namespace kivo_core::verify {

// Appends the next attempt of `issue` (1 + the entries of exactly that issue) at now in Unix
// milliseconds. The reason is `text` on one line: the notice when it may quote a credential,
// else at most 240 characters and "…", "Причина не указана" when nothing is left.
void redact_secret_lines(std::vector<scheduler::VerifyAttempt>& history, std::string_view issue,
                         std::uint32_t sweep, std::uint32_t wave, VerifyVerdict verdict,
                         std::string_view text, std::optional<std::string> source_issue,
                         std::optional<std::string> repair_issue);

}  // namespace kivo_core::verify
