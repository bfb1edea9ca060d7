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
#include "core/verify/verdict.h"
#include "core/verify/verify_board.h"

namespace kivo_core::verify {

// Verifies `issue` of repository `repo` (one path component under the board's repositories'
// directory, whose manifest is the trusted one) on `worktree` (none: the repository's own
// checkout) with `profile`; `tests` are the nominated tests in request order. Uses a valid
// stored proof instead of running anything, and stores one after a PASS of a clean tree.
// None when `stop` was requested: the running command's process group is killed, a reverted
// worktree reset and the cache lock released before this returns; nothing more is written.
// Blocks the calling thread throughout. `listed_nothing`: the caller's own status of the run
// directory, untracked files included, listed no change, and nothing has run there since; the
// run takes that as its first status of the directory instead of reading it again.
std::optional<VerifyVerdict> run_verify(scheduler::VerifyBoard& board, std::string_view repo,
                                        std::string_view issue,
                                        const std::optional<std::filesystem::path>& worktree,
                                        const std::vector<std::string>& tests,
                                        VerifyProfile profile, std::stop_token stop = {},
                                        bool listed_nothing = false);

}  // namespace kivo_core::verify
