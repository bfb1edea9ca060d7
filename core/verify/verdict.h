#pragma once

#include <cstdint>
#include <string_view>

namespace kivo_core::verify {

// The three-valued result of one verification: Pass, Fail (a check ran and did not succeed)
// or Error (no judgement was reached).
enum class VerifyVerdict : std::uint8_t { Pass, Fail, Error };

// "Pass", "Fail" or "Error".
constexpr std::string_view verify_verdict_name(VerifyVerdict verdict) {
    switch (verdict) {
        case VerifyVerdict::Pass:
            return "Pass";
        case VerifyVerdict::Fail:
            return "Fail";
        case VerifyVerdict::Error:
            return "Error";
    }
    return "Error";
}

}  // namespace kivo_core::verify
