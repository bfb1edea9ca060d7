#include "core/util/redact.h"

#include <array>

#include "core/util/text.h"

namespace kivo_core::util {

namespace {

constexpr std::array<std::string_view, 5> kCredentialMarkers = {
    "authorization:", "bearer ", "token=", "password=", "secret="};

}  // namespace

bool may_hold_credential(std::string_view text) {
    const std::string lower = to_ascii_lower(text);
    for (std::string_view marker : kCredentialMarkers) {
        if (lower.find(marker) != std::string::npos) return true;
    }
    return false;
}

std::string text_or_notice(std::string_view text, std::string_view notice) {
    return std::string(may_hold_credential(collapse_white_space(text)) ? notice : text);
}

std::string collapse_redact_cut(std::string_view text, std::string_view notice,
                                std::size_t max_chars) {
    std::string collapsed = collapse_white_space(text);
    if (may_hold_credential(collapsed)) return std::string(notice);
    return cut_chars(collapsed, max_chars);
}

}  // namespace kivo_core::util
