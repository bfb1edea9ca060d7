#include "core/regression/slug.h"

#include <algorithm>

namespace kivo_core::regression {

bool is_slug_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_slug(std::string_view text) {
    // Byte-wise is enough: every byte of a character past ASCII is outside the set.
    return !text.empty() && std::ranges::all_of(text, is_slug_char);
}

}  // namespace kivo_core::regression
