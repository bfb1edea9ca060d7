#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Unicode text helpers over UTF-8 strings. "Character" means a Unicode scalar value;
// "white space" means the Unicode White_Space property (not only ASCII blanks).
//
// Inputs may hold bytes that are not valid UTF-8: every helper treats each ill-formed
// sequence (maximal subpart) as one character that is not white space, and never reads
// past the end of the input.
namespace kivo_core::util {

// The one-character cut marker, U+2026.
inline constexpr std::string_view kEllipsis = "\u2026";

// True when `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without white space at its start, its end, or both.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// The non-empty pieces of `text` between runs of white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// The pieces of split_white_space joined by single blanks (ends trimmed, inner runs of
// white space, line breaks included, become one blank).
std::string collapse_white_space(std::string_view text);

// The collapse_white_space form of `text`, cut to its first `limit` characters with "…"
// appended when it was longer: the short one-line form of free text (agent answers, errors).
std::string compact_text(std::string_view text, std::size_t limit);

// Number of characters in `text`.
std::size_t count_chars(std::string_view text);

// The first `n` characters of `text` (all of it when it has at most `n`).
std::string_view take_chars(std::string_view text, std::size_t n);

// The first `n` characters of `text`, followed by "…" when `text` had more than `n`.
std::string cut_chars(std::string_view text, std::size_t n);

// Full Unicode lower-casing in the root locale (no language-specific rules); ill-formed
// sequences become U+FFFD.
std::string to_lower(std::string_view text);

// Lower-casing of A-Z only; every other byte is kept.
std::string to_ascii_lower(std::string_view text);

// True when `bytes` are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Length of the longest well-formed UTF-8 beginning of `bytes`: the index of the first
// ill-formed sequence, or the size when there is none.
std::size_t valid_utf8_prefix(std::string_view bytes);

// `bytes` as text, each ill-formed sequence replaced by U+FFFD following the Unicode
// "maximal subpart" practice (the count of replacements matches other decoders').
std::string from_utf8_lossy(std::string_view bytes);

// The largest index <= `index` (clamped to the size) that is not inside a multi-byte
// character of `text`.
std::size_t floor_char_boundary(std::string_view text, std::size_t index);

// The smallest index >= `index` that is not inside a multi-byte character of `text`
// (the size when `index` is past it).
std::size_t ceil_char_boundary(std::string_view text, std::size_t index);

// The longest beginning of `text` of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view head_bytes(std::string_view text, std::size_t max_bytes);

// The last `max_bytes` bytes of `text`, the cut moved forward to the next character
// boundary when it falls inside a character.
std::string_view tail_bytes(std::string_view text, std::size_t max_bytes);

// `text` when it has at most `max_bytes` bytes; otherwise "…" followed by tail_bytes(text,
// max_bytes), so that the newest part of a long outside text survives (at most max_bytes + 3
// bytes).
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_bytes);

}  // namespace kivo_core::util
