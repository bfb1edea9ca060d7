#pragma once

#include <cstdint>
#include <string_view>

namespace kivo_core::verify {

// Which check a verify run performs. Only full runs the prepare commands and the
// red-on-revert check; every profile runs a suite. The enumerator order is not a strength:
// whoever compares profiles ranks them explicitly.
enum class VerifyProfile : std::uint8_t { full, docs_content, contract };

// "full", "docs-content" or "contract".
constexpr std::string_view verify_profile_name(VerifyProfile profile) {
    switch (profile) {
        case VerifyProfile::full:
            return "full";
        case VerifyProfile::docs_content:
            return "docs-content";
        case VerifyProfile::contract:
            return "contract";
    }
    return "full";
}

}  // namespace kivo_core::verify
