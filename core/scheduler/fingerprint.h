#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler/git_bounded.h"

// Fingerprints of a work item's checkout, for noticing a session that says it is done but
// changed nothing. Both are taken with git, never change the checkout, and are only ever
// compared for equality with another value of the same checkout; none counts as changed.
namespace kivo_core::scheduler {

// Runs `git` with `args` in `dir` (empty input, cut off at the bound): its standard output
// as text, invalid UTF-8 replaced and nothing trimmed, when it exits with status 0 in time;
// otherwise none.
std::optional<std::string> review_git(std::string_view dir, const std::vector<std::string>& args,
                                      const GitBound& bound = {});

// Everything a session can leave behind: "{head}:{sha256}" where the digest covers what one
// `git status` says differs from HEAD (staged and unstaged paths with their modes and object
// ids, untracked files that are not ignored, by name) and the worktree's bytes of each path
// that differs from the index (a symlink's target; a missing file as such). Ignored files and
// refs other than HEAD play no part. None when that git fails, HEAD is unborn, or on a stop.
std::optional<std::string> worktree_fingerprint(std::string_view dir, const GitBound& bound = {});

// The HEAD a worktree fingerprint was taken at (its part before the first ':').
std::string_view fingerprint_head(std::string_view fingerprint);

// The base a branch's committed changes are reviewed against: the trimmed output of the
// first of `git merge-base origin/main HEAD` and `git merge-base main HEAD` that exits with
// status 0 in time and prints something (each run with its own bound); none when neither does.
// A candidate the repository's ref files show cannot resolve is passed over without a run.
std::optional<std::string> review_base(std::string_view dir, const GitBound& bound = {});

// The committed state of the branch: `fingerprint` is "{head}:{hash}" where the hash
// (SipHash-1-3, zero key, lower-case hexadecimal without leading zeros) covers git's own diff
// from the branch's base (merge-base with "origin/main", else with "main") to HEAD, without
// the repository's external diff program or text conversions, followed by one 0xff byte; no base hashes the empty diff. `base` is that base (none: the branch has none).
// None when HEAD cannot be read or on a stop. `head`, when given, is HEAD as the caller read it
// with nothing run in the worktree since, and is not read again.
struct ReviewState {
    std::string fingerprint;
    std::optional<std::string> base;
};
std::optional<ReviewState> review_state(std::string_view dir, const GitBound& bound = {},
                                        std::optional<std::string> head = std::nullopt);

}  // namespace kivo_core::scheduler
