#pragma once

// How the goal run reaches verification: one verify run of a work item under the run's
// overall deadline, with or without publishing its verdict to the tracker.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/verify/profile.h"
#include "core/verify/proof_context.h"
#include "core/verify/verdict.h"
#include "core/verify/verify_board.h"

namespace kivo_core::verify {

// Verifies `issue` of `repo` on `worktree` with the full profile and `tests` nominated, under
// the board's verify deadline, then publishes the verdict; the verdict as published. When the
// deadline passes first, the run is stopped and has unwound (children killed, worktree reset,
// cache lock released) before one verify-error row is written; the verdict is then Error. A
// stop from the caller ends the run the same way, but writes nothing: Error.
VerifyVerdict verify(scheduler::VerifyBoard& board, std::string_view issue, std::string_view repo,
                     const std::optional<std::filesystem::path>& worktree,
                     const std::vector<std::string>& tests, std::stop_token stop = {});

// The same run with `profile`, under the same deadline, without publication: its verdict.
// `read` and `after` as run_verify takes them.
VerifyVerdict verify_profile(scheduler::VerifyBoard& board, std::string_view issue,
                             std::string_view repo,
                             const std::optional<std::filesystem::path>& worktree,
                             const std::vector<std::string>& tests, VerifyProfile profile,
                             std::stop_token stop = {}, const ReadBeforeVerify& read = {},
                             ReadAfterVerify* after = nullptr);

}  // namespace kivo_core::verify
