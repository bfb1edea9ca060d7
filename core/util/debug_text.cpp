/*
 * Renders text as a double-quoted diagnostic string, and doubles so that they cannot be taken for
 * integers. append_debug_quoted escapes ASCII bytes one at a time, but takes bytes from 0x80 up as
 * a run: valid_utf8_prefix measures how much of the run is well formed, append_escaping_c1 writes
 * that part, and the byte that broke it is shown as \xNN before the scan goes on.
 */
#include "core/util/debug_text.h"

#include <fmt/format.h>

#include "core/util/text.h"

namespace kivo_core::util {

namespace {

// Valid UTF-8 of non-ASCII characters, with the C1 controls (U+0080..U+009F, encoded
// C2 80..C2 9F) escaped like the C0 ones: they are control characters too.
void append_escaping_c1(std::string& out, std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c == 0xC2 && i + 1 < utf8.size()) {
            auto next = static_cast<unsigned char>(utf8[i + 1]);
            if (next <= 0x9F) {
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // No byte of a multi-byte UTF-8 character is below 0x80, so ending the run at the next
            // ASCII byte cannot split a valid character.
            std::size_t end = i;
            while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
            std::size_t valid = valid_utf8_prefix(text.substr(i, end - i));
            append_escaping_c1(out, text.substr(i, valid));
            i += valid;
            // Stepping over exactly one bad byte keeps the loop moving even when the valid prefix
            // is empty, and gives the rest of the run a fresh check.
            if (i < end) {
                fmt::format_to(std::back_inserter(out), "\\x{:02x}",
                               static_cast<unsigned char>(text[i]));
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_debug_quoted(out, text);
    return out;
}

std::string debug_double(double v) {
    std::string s = fmt::format("{}", v);
    // A whole number such as 2.0 may come out as "2" and gets the suffix; 1e+20 already shows its
    // exponent.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "n": inf, nan
    return s;
}

}  // namespace kivo_core::util
