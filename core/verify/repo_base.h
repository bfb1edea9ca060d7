#pragma once

#include <filesystem>

// Where the repositories are checked out, for the goal runner and for verification alike.
namespace kivo_core::scheduler {

// The directory under which repositories are checked out: KIVO_REPO_BASE when non-empty,
// else HOME/projects, else "."; read at every call.
std::filesystem::path repo_base();

}  // namespace kivo_core::scheduler
