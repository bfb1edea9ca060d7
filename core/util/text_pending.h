/*
 * Checks UTF-8 and trims Unicode white space by decoding with ICU's macros, which index with
 * int32_t, hence the narrowed sizes.
 */
#pragma once
// Stand-in until the shared Unicode text helpers land; replaced by them.
#include <string>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kivo_core::util {

inline bool is_valid_utf8(std::string_view s) {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        if (c < 0) return false;
    }
    return true;
}

inline std::string_view trim(std::string_view s) {
    int32_t start = 0;
    const auto n = static_cast<int32_t>(s.size());
    while (start < n) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s.data(), next, n, c);
        // An ill-formed sequence decodes to a negative value and counts as text, so trimming stops
        // there.
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        start = next;
    }
    int32_t end = n;
    // Stopping at start makes all-white input, where start has reached n, give an empty view.
    while (end > start) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s.data(), start, prev, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        end = prev;
    }
    return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

}  // namespace kivo_core::util
