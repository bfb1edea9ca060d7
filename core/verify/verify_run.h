#pragma once

// One deterministic verification of a work item: the repository's manifest run under a
// profile in the item's worktree, behind the signed proof cache. Everything learned besides
// the verdict goes to the goal run's verify board and journal.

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

// Verifies `issue` of repository `repo` (one path component under the board's repositories'
// directory, whose manifest is the trusted one) on `worktree` (none: the repository's own
// checkout) with `profile`; `tests` are the nominated tests in request order. Uses a valid
// stored proof instead of running anything, and stores one after a PASS of a clean tree.
// None when `stop` was requested: the running command's process group is killed, a reverted
// worktree reset and the cache lock released before this returns; nothing more is written.
// Blocks the calling thread throughout. `read`: what the caller read of the run directory and
// of the repository's checkout already, taken instead of reading it again. `after`, when
// given, is told what the run read of the run directory as it ended.
std::optional<VerifyVerdict> run_verify(scheduler::VerifyBoard& board, std::string_view repo,
                                        std::string_view issue,
                                        const std::optional<std::filesystem::path>& worktree,
                                        const std::vector<std::string>& tests,
                                        VerifyProfile profile, std::stop_token stop = {},
                                        const ReadBeforeVerify& read = {},
                                        ReadAfterVerify* after = nullptr);

// The checkout of `repo` a verification on `board` trusts (its manifest, its HEAD as the base);
// none when `repo` is not one plain name.
std::optional<std::filesystem::path> verified_repo_dir(const scheduler::VerifyBoard& board,
                                                       std::string_view repo);

}  // namespace kivo_core::verify
