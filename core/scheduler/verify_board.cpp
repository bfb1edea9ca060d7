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

}  // namespace kivo_core::scheduler
