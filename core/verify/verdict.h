#pragma once

#include <cstdint>

namespace kivo_core::verify {

// The three-valued result of one verification: Pass, Fail (a check ran and did not succeed)
// or Error (no judgement was reached).
enum class VerifyVerdict : std::uint8_t { Pass, Fail, Error };

}  // namespace kivo_core::verify
