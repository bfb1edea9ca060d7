#include "core/util/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "core/util/fatal.h"

namespace kivo_core::util {
namespace {

// ICU's UTF-8 macros take int32_t offsets; texts past 2 GiB are never handed to these
// helpers (they are messages, lines and summaries), so a larger one is a broken invariant.
int32_t length_of(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) fatal("text helper input fits in 2 GiB");
    return static_cast<int32_t>(text.size());
}

const uint8_t* bytes_of(std::string_view text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

// Decodes the character at `i` and moves `i` past it; ill-formed sequences give -1.
UChar32 next_char(std::string_view text, int32_t& i, int32_t length) {
    UChar32 c;
    U8_NEXT(bytes_of(text), i, length, c);
    return c;
}

bool white_at(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

bool is_white_space(char32_t c) { return white_at(static_cast<UChar32>(c)); }

std::string_view trim_start(std::string_view text) {
    const int32_t length = length_of(text);
    int32_t i = 0;
    while (i < length) {
        int32_t next = i;
        if (!white_at(next_char(text, next, length))) break;
        i = next;
    }
    return text.substr(static_cast<std::size_t>(i));
}

std::string_view trim_end(std::string_view text) {
    const int32_t length = length_of(text);
    int32_t end = length;
    while (end > 0) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(bytes_of(text), 0, prev, c);
        if (!white_at(c)) break;
        end = prev;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    const int32_t length = length_of(text);
    int32_t i = 0;
    int32_t piece_start = -1;
    while (i < length) {
        const int32_t at = i;
        const bool white = white_at(next_char(text, i, length));
        if (white && piece_start >= 0) {
            pieces.push_back(text.substr(static_cast<std::size_t>(piece_start),
                                         static_cast<std::size_t>(at - piece_start)));
            piece_start = -1;
        } else if (!white && piece_start < 0) {
            piece_start = at;
        }
    }
    if (piece_start >= 0) pieces.push_back(text.substr(static_cast<std::size_t>(piece_start)));
    return pieces;
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::string_view piece : split_white_space(text)) {
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    }
    return out;
}

std::size_t count_chars(std::string_view text) {
    const int32_t length = length_of(text);
    std::size_t count = 0;
    for (int32_t i = 0; i < length; ++count) U8_FWD_1(bytes_of(text), i, length);
    return count;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
    const int32_t length = length_of(text);
    int32_t i = 0;
    for (std::size_t taken = 0; taken < n && i < length; ++taken) U8_FWD_1(bytes_of(text), i, length);
    return text.substr(0, static_cast<std::size_t>(i));
}

std::string cut_chars(std::string_view text, std::size_t n) {
    std::string_view head = take_chars(text, n);
    std::string out(head);
    if (head.size() < text.size()) out.append(kEllipsis);
    return out;
}

std::string to_lower(std::string_view text) {
    // ICU leaves ill-formed bytes in place; make the input well-formed first so the
    // result is always valid UTF-8.
    std::string lossy;
    if (!is_valid_utf8(text)) {
        lossy = from_utf8_lossy(text);
        text = lossy;
    }
    std::string out;
    icu::StringByteSink<std::string> sink(&out, length_of(text));
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale id is the root locale: Turkish and Lithuanian rules never apply.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), length_of(text)), sink,
                              nullptr, status);
    if (U_FAILURE(status)) fatal("unicode lower-casing succeeds");
    return out;
}

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    const int32_t length = length_of(bytes);
    for (int32_t i = 0; i < length;) {
        if (next_char(bytes, i, length) < 0) return false;
    }
    return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
    const int32_t length = length_of(bytes);
    std::string out;
    out.reserve(bytes.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t at = i;
        if (next_char(bytes, i, length) < 0) {
            out.append("\uFFFD");
        } else {
            out.append(bytes.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
        }
    }
    return out;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
    if (index >= text.size()) return text.size();
    int32_t i = static_cast<int32_t>(index);
    U8_SET_CP_START(bytes_of(text), 0, i);
    return static_cast<std::size_t>(i);
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t index) {
    const int32_t length = length_of(text);
    if (index >= text.size()) return text.size();
    int32_t i = static_cast<int32_t>(index);
    U8_SET_CP_LIMIT(bytes_of(text), 0, i, length);
    return static_cast<std::size_t>(i);
}

std::string_view head_bytes(std::string_view text, std::size_t max_bytes) {
    return text.substr(0, floor_char_boundary(text, max_bytes));
}

std::string_view tail_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    return text.substr(ceil_char_boundary(text, text.size() - max_bytes));
}

}  // namespace kivo_core::util
