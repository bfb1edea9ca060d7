/*
 * Looks up what is recorded for an issue, each kind in its own map of the board, and turns an
 * environment variable into the verify time limit.
 */
#include "core/scheduler/verify_board.h"

namespace kivo_core::scheduler {

std::optional<bool> pass_published(const VerifyBoard& board, std::string_view issue) {
    return board.pass_published.find(issue);
}

std::optional<std::string> verify_verdict_text(const VerifyBoard& board, std::string_view issue) {
    return board.verdict_text.find(issue);
}

std::optional<std::string> proof_cache_status(const VerifyBoard& board, std::string_view issue) {
    return board.proof_cache_status.find(issue);
}

std::optional<std::chrono::seconds> verify_timeout_from_env(const orchestrator::EnvLookup& env) {
    constexpr std::chrono::seconds kDefault{900};
    const auto raw = env("KIVO_VERIFY_TIMEOUT_SEC");
    if (!raw) return kDefault;
    const auto secs = util::parse_duration_setting(*raw, std::chrono::seconds{1});
    if (!secs) return kDefault;
    // An explicit zero comes back as none, meaning no limit, so it must stay apart from unset or
    // unparsable text, which gives 900 s.
    if (secs->count() == 0) return std::nullopt;
    return secs;
}

}  // namespace kivo_core::scheduler
