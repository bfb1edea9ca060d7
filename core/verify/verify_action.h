#pragma once

#include <string>
#include <string_view>

#include "core/verify/verify_board.h"

namespace kivo_core::verify {

// Journals one verify event of `issue` in `repo` on the board's run: kind in `decision`,
// `why`, "verify" in `auto`, an empty request id, now in Unix seconds. A store failure is
// dropped: a lost journal row must not change a verdict.
void record_verify_action(const scheduler::VerifyBoard& board, std::string_view repo,
                          std::string_view issue, std::string_view kind, std::string why);

}  // namespace kivo_core::verify
