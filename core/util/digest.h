#pragma once

#include <string>
#include <string_view>

namespace kivo_core::util {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits, each byte high half first.
std::string sha256_hex(std::string_view bytes);

// HMAC (RFC 2104) over SHA-256 of `message` under `key` as 64 lower-case hexadecimal digits;
// a key longer than the 64-byte block is hashed first, as the construction says.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace kivo_core::util
