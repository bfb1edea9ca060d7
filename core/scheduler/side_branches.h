#pragma once

// The branches a goal run's agents make beside the daemon's own "kivo/" ones in the operator's
// repository (an executor's or a fix session's side branch): read when the run first plans an
// issue of a repository, and removed at the run's end once their commits are on the checked-out
// branch, so that the repository keeps nothing the run left but what it delivered there.

#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/util/wait.h"

namespace kivo_core::scheduler {

// The local branches of the checkout `repo` (their names under refs/heads); none when git
// cannot list them.
std::optional<std::set<std::string>> local_branches(const std::filesystem::path& repo,
                                                    std::stop_token stop = {});

// Deletes the local branches of `repo` that `at_start` does not hold, outside "kivo/", whose
// commits are all on the checked-out branch (git's own "branch -d" decides, and refuses a
// branch a tree has checked out): the deleted ones, in name order. Nothing when the list cannot
// be read. Blocks, each git bounded by `deadline`.
std::vector<std::string> delete_merged_side_branches(const std::filesystem::path& repo,
                                                     const std::set<std::string>& at_start,
                                                     std::stop_token stop = {},
                                                     util::Deadline deadline = {});

}  // namespace kivo_core::scheduler
