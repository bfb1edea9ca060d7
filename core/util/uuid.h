#pragma once

#include <string>

namespace kivo_core::util {

// A fresh random (version 4) UUID in its simple form: 32 lower-case hex digits, no hyphens.
// The bits come from the kernel's cryptographically secure source.
std::string uuid_v4_simple();

}  // namespace kivo_core::util
