#pragma once

#include <string_view>

namespace kivo_core::util {

// Ends the process at once with `text` on standard error: for broken invariants only
// (a poisoned lock names the lock, a pattern that fails to compile names the pattern).
[[noreturn]] void fatal(std::string_view text);

}  // namespace kivo_core::util
