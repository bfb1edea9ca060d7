#pragma once

#include <string_view>

namespace kivo_core::scheduler {

// True when `name`, taken from outside (an issue identifier, a run's key prefix, a repository
// name), can stand as exactly one component of a path or a branch name: not empty, not "." or
// "..", and free of "/" and NUL. Anything else could lead a path out of its directory.
bool is_path_component(std::string_view name);

}  // namespace kivo_core::scheduler
