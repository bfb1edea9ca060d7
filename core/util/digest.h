#pragma once

#include <string>
#include <string_view>

namespace kivo_core::util {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits, each byte high half first.
std::string sha256_hex(std::string_view bytes);

}  // namespace kivo_core::util
