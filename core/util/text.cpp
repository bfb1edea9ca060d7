#include "core/util/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/util/fatal.h"

namespace kivo_core::util {
namespace {

// ICU's UTF-8 macros index with int32_t. No UTF-8 character (nor ill-formed maximal
// subpart) spans more than 4 bytes, so each step looks through a window of at most 4
// bytes around the position: texts of any size are safe.
constexpr std::size_t kWindow = 4;

const uint8_t* bytes_of(std::string_view text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

// Decodes the character at `i` and moves `i` past it; ill-formed sequences give -1.
UChar32 next_char(std::string_view text, std::size_t& i) {
    const auto window = static_cast<int32_t>(std::min(kWindow, text.size() - i));
    int32_t step = 0;
    UChar32 c;
    U8_NEXT(bytes_of(text) + i, step, window, c);
    i += static_cast<std::size_t>(step);
    return c;
}

// Decodes the character that ends at `end` and moves `end` before it.
UChar32 prev_char(std::string_view text, std::size_t& end) {
    const std::size_t from = end - std::min(kWindow, end);
    auto offset = static_cast<int32_t>(end - from);
    UChar32 c;
    U8_PREV(bytes_of(text) + from, 0, offset, c);
    end = from + static_cast<std::size_t>(offset);
    return c;
}

bool white_at(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

bool is_white_space(char32_t c) { return white_at(static_cast<UChar32>(c)); }

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        if (!white_at(next_char(text, next))) break;
        i = next;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t prev = end;
        if (!white_at(prev_char(text, prev))) break;
        end = prev;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    std::optional<std::size_t> piece_start;
    while (i < text.size()) {
        const std::size_t at = i;
        const bool white = white_at(next_char(text, i));
        if (white && piece_start) {
            pieces.push_back(text.substr(*piece_start, at - *piece_start));
            piece_start.reset();
        } else if (!white && !piece_start) {
            piece_start = at;
        }
    }
    if (piece_start) pieces.push_back(text.substr(*piece_start));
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

std::string compact_text(std::string_view text, std::size_t limit) {
    return cut_chars(collapse_white_space(text), limit);
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) next_char(text, i);
    return count;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < n && i < text.size(); ++taken) next_char(text, i);
    return text.substr(0, i);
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
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    // ICU takes int32_t lengths: a text past 1 GiB is mapped in pieces cut at character
    // boundaries (only a final sigma right at a cut could then differ).
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    while (!text.empty()) {
        const std::string_view piece = head_bytes(text, kPiece);
        UErrorCode status = U_ZERO_ERROR;
        // The empty locale id is the root locale: Turkish and Lithuanian rules never apply.
        icu::CaseMap::utf8ToLower("", 0,
                                  icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())),
                                  sink, nullptr, status);
        if (U_FAILURE(status)) fatal("unicode lower-casing succeeds");
        text.remove_prefix(piece.size());
    }
    return out;
}

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::size_t valid_utf8_prefix(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII runs (most of any agent output) need no decoding.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t next = i;
        if (next_char(bytes, next) < 0) return i;
        i = next;
    }
    return i;
}

std::string from_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        // Well-formed runs are copied whole; each ill-formed sequence becomes one U+FFFD.
        const std::size_t valid = valid_utf8_prefix(bytes);
        out.append(bytes.substr(0, valid));
        bytes.remove_prefix(valid);
        if (bytes.empty()) break;
        std::size_t bad = 0;
        next_char(bytes, bad);
        out.append("\uFFFD");
        bytes.remove_prefix(bad);
    }
    return out;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
    if (index >= text.size()) return text.size();
    const std::size_t from = index - std::min(kWindow - 1, index);
    auto offset = static_cast<int32_t>(index - from);
    U8_SET_CP_START(bytes_of(text) + from, 0, offset);
    return from + static_cast<std::size_t>(offset);
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t index) {
    if (index >= text.size()) return text.size();
    const std::size_t from = index - std::min(kWindow, index);
    auto offset = static_cast<int32_t>(index - from);
    const auto window = static_cast<int32_t>(std::min(text.size() - from, 2 * kWindow));
    U8_SET_CP_LIMIT(bytes_of(text) + from, 0, offset, window);
    return from + static_cast<std::size_t>(offset);
}

std::string_view head_bytes(std::string_view text, std::size_t max_bytes) {
    return text.substr(0, floor_char_boundary(text, max_bytes));
}

std::string_view tail_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    return text.substr(ceil_char_boundary(text, text.size() - max_bytes));
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::string out(kEllipsis);
    out += tail_bytes(text, max_bytes);
    return out;
}

}  // namespace kivo_core::util
