/*
 * Reads JSON text in one forward pass, driven by the caller value by value. A read looks at the
 * next token with peek(), then lets a scanner consume it and move pos_. Containers are opened
 * first and then stepped with next_key() or next_element(), with one value read after each step
 * that returns true; false means that the container closed or that the reader failed. depth_ and
 * path_ grow and shrink together in open() and close_container(). The first failure sticks: it is
 * recorded once with its place and path, and later reads return false.
 */
#include "core/util/json_read.h"

#include <algorithm>
#include <charconv>

#include "core/util/debug_text.h"
#include "core/util/text.h"

namespace kivo_core::util::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Picks the UTF-8 length from the size of the code point: U+20AC falls in the three-byte range and
// becomes E2 82 AC. Surrogates are not filtered here; scan_string() has to reject or combine them
// before it calls.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

void Reader::skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Skips whitespace but leaves the token itself unconsumed, so calling it twice is harmless. The
// first character alone decides: `t` counts as a boolean even if the word turns out to be
// misspelled, which scan_literal() finds later.
Token Reader::peek() {
    skip_ws();
    if (pos_ >= text_.size()) return Token::end;
    switch (text_[pos_]) {
        case 'n': return Token::null;
        case 't':
        case 'f': return Token::boolean;
        case '"': return Token::string;
        case '[': return Token::array;
        case '{': return Token::object;
        default: return text_[pos_] == '-' || is_digit(text_[pos_]) ? Token::number : Token::invalid;
    }
}

bool Reader::fail_at(std::size_t consumed, std::string message) {
    // An earlier error is nearer the cause, so it is kept and the new message is dropped.
    if (failed_) return false;
    failed_ = true;
    // pos_ + 1 may lie one past the end when the text stops early.
    consumed = std::min(consumed, text_.size());
    std::string_view before = text_.substr(0, consumed);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    error_.message = std::move(message);
    error_.line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    error_.column = consumed - line_start;
    error_.path = path_text();
    return false;
}

// Joins the open containers from the outside in: for {"a":[7,{"b":x}]} the failure at x gives
// "a[1].b".
std::string Reader::path_text() const {
    std::string out;
    for (const auto& step : path_) {
        // A container whose first key or element has not been reached has no place to name yet.
        if (!step.started) break;
        if (step.object) {
            if (!out.empty()) out += '.';
            out += step.key;
        } else {
            out += '[' + std::to_string(step.index) + ']';
        }
    }
    return out;
}

// Expects pos_ on the closing bracket. The depth and the path step must go together, because
// next_key() and next_element() use depth_ for their flags and path_.back() for the key or index
// of the same container.
void Reader::close_container() {
    ++pos_;
    --depth_;
    path_.pop_back();
}

bool Reader::fail(std::string message) { return fail_at(pos_, std::move(message)); }

// Reports at the current position, so the place is right when the caller has just read the value
// whose length is wrong.
bool Reader::invalid_length(std::size_t len, std::string_view expecting) {
    return fail("invalid length " + std::to_string(len) + ", expected " + std::string(expecting));
}

bool Reader::eof_error() { return fail_at(pos_, "EOF while parsing a value"); }

// Expects pos_ on the opening bracket. The depth is checked before anything changes, which keeps
// the per-depth flags within kMaxDepth and also bounds the recursion of read_raw_at().
bool Reader::open(bool object) {
    if (depth_ >= kMaxDepth) return fail_at(pos_ + 1, "recursion limit exceeded");
    ++pos_;
    ++depth_;
    // Flags are written at the new depth on each opening, so leftovers of an earlier sibling
    // container do not matter.
    first_[depth_] = true;
    is_object_[depth_] = object;
    // A key handed out by next_key() lives in its object's step, and the caller still compares
    // it after reading the value, which may open deeper containers: the steps must never move,
    // so they get room for the deepest nesting at once.
    if (path_.capacity() <= kMaxDepth) path_.reserve(kMaxDepth + 1);
    path_.push_back(PathStep{.object = object});
    return true;
}

// After success the caller steps with next_key() until it returns false; that last call also
// consumes the closing brace.
bool Reader::begin_object(std::string_view expecting) {
    if (failed_) return false;
    if (peek() != Token::object) return invalid_type(expecting);
    return open(true);
}

bool Reader::begin_array(std::string_view expecting) {
    if (failed_) return false;
    if (peek() != Token::array) return invalid_type(expecting);
    return open(false);
}

// Consumes the separator, the key and the colon, leaving pos_ in front of the value. False is
// either the end of the object or a failure, so a caller has to tell the two apart after its loop.
bool Reader::next_key(std::string_view& key) {
    if (failed_) return false;
    skip_ws();
    if (pos_ >= text_.size()) return fail_at(pos_, "EOF while parsing an object");
    char c = text_[pos_];
    // Before the first member no comma is expected: `{}` closes here, and `{,` falls through to
    // the check that a key starts with a quote.
    if (first_[depth_]) {
        first_[depth_] = false;
        if (c == '}') {
            close_container();
            return false;
        }
    } else if (c == '}') {
        close_container();
        return false;
    } else if (c == ',') {
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return fail_at(pos_, "EOF while parsing an object");
        c = text_[pos_];
        // Caught here so that `{"a":1,}` is reported as a trailing comma and not as a bad key.
        if (c == '}') return fail_at(pos_ + 1, "trailing comma");
    } else {
        return fail_at(pos_ + 1, "expected `,` or `}`");
    }
    if (c != '"') return fail_at(pos_ + 1, "key must be a string");
    if (!scan_string(key_)) return false;
    skip_ws();
    if (pos_ >= text_.size()) return fail_at(pos_, "EOF while parsing an object");
    if (text_[pos_] != ':') return fail_at(pos_ + 1, "expected `:`");
    ++pos_;
    // Set once the colon has been accepted, so an error in the first key is reported with the path
    // of the enclosing value.
    path_.back().started = true;
    path_.back().key = key_;
    // Not a view of key_, which the keys of nested objects overwrite: this one stays until
    // the next key of the same object.
    key = path_.back().key;
    return true;
}

// Leaves pos_ in front of the element without looking at what it is: `[,` passes here and fails
// when the caller reads the value. As with next_key(), false means closed or failed.
bool Reader::next_element() {
    if (failed_) return false;
    skip_ws();
    if (pos_ >= text_.size()) return fail_at(pos_, "EOF while parsing a list");
    char c = text_[pos_];
    if (first_[depth_]) {
        first_[depth_] = false;
        if (c != ']') {
            // The index stays at 0 for the first element; later ones raise it after their comma.
            path_.back().started = true;
            return true;
        }
        close_container();
        return false;
    }
    if (c == ']') {
        close_container();
        return false;
    }
    if (c != ',') return fail_at(pos_ + 1, "expected `,` or `]`");
    ++pos_;
    skip_ws();
    // If the text ends after the comma this returns true, and reading the element then reports the
    // end of the text.
    if (pos_ < text_.size() && text_[pos_] == ']') return fail_at(pos_ + 1, "trailing comma");
    ++path_.back().index;
    return true;
}

// Expects pos_ on the opening quote and leaves it behind the closing one. Plain stretches are
// copied whole and escapes decoded between them. On failure `out` may hold the part decoded so
// far.
bool Reader::scan_string(std::string& out) {
    out.clear();
    ++pos_;  // opening quote
    for (;;) {
        std::size_t run = pos_;
        bool ascii = true;
        while (run < text_.size()) {
            auto c = static_cast<unsigned char>(text_[run]);
            // These stops are all ASCII, so a run never ends inside a well-formed multi-byte
            // character and can be checked as UTF-8 by itself.
            if (c == '"' || c == '\\' || c < 0x20) break;
            ascii = ascii && c < 0x80;
            ++run;
        }
        std::string_view chunk = text_.substr(pos_, run - pos_);
        // Pure ASCII is valid UTF-8 already, so the common case skips the check.
        if (!ascii) {
            std::size_t valid = valid_utf8_prefix(chunk);
            if (valid < chunk.size()) return fail_at(pos_ + valid + 1, "invalid unicode code point");
        }
        out.append(chunk);
        pos_ = run;
        if (pos_ >= text_.size()) return fail_at(pos_, "EOF while parsing a string");
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20) {
            return fail_at(pos_ + 1,
                           "control character (\\u0000-\\u001F) found while parsing a string");
        }
        // A backslash escape.
        ++pos_;
        if (pos_ >= text_.size()) return fail_at(pos_, "EOF while parsing a string");
        char e = text_[pos_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                // Reads exactly four hex digits and moves pos_ behind them. If fewer than four
                // characters are left, the error is placed at the end of the text.
                auto hex4 = [&](std::uint32_t& v) {
                    if (pos_ + 4 > text_.size()) {
                        pos_ = text_.size();
                        return fail_at(pos_, "EOF while parsing a string");
                    }
                    v = 0;
                    for (int i = 0; i < 4; ++i) {
                        int h = hex_value(text_[pos_]);
                        if (h < 0) return fail_at(pos_ + 1, "invalid escape");
                        v = v * 16 + static_cast<std::uint32_t>(h);
                        ++pos_;
                    }
                    return true;
                };
                std::uint32_t cp = 0;
                if (!hex4(cp)) return false;
                // A low surrogate is valid only as the second half of a pair, and that half is
                // consumed below.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail_at(pos_, "lone leading surrogate in hex escape");
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (text_.substr(pos_, 2) != "\\u") {
                        return fail_at(pos_, "unexpected end of hex escape");
                    }
                    pos_ += 2;
                    std::uint32_t low = 0;
                    if (!hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) {
                        return fail_at(pos_, "lone leading surrogate in hex escape");
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return fail_at(pos_, "invalid escape");
        }
    }
}

// Expects pos_ on a minus sign or a digit, as peek() has established. It checks the JSON grammar
// itself and converts nothing: `out.text` is a view into the input. What follows the number is
// left for the next call, so `12x` yields 12 here and the x fails later.
bool Reader::scan_number(Number& out) {
    std::size_t start = pos_;
    out.integral = true;
    if (text_[pos_] == '-') ++pos_;
    auto digit_at = [&](std::size_t i) { return i < text_.size() && is_digit(text_[i]); };
    if (!digit_at(pos_)) {
        if (pos_ >= text_.size()) return fail_at(pos_, "EOF while parsing a value");
        return fail_at(pos_ + 1, "invalid number");
    }
    if (text_[pos_] == '0') {
        ++pos_;
        // JSON allows no leading zeros: `0` and `0.5` pass, `01` does not.
        if (digit_at(pos_)) return fail_at(pos_ + 1, "invalid number");
    } else {
        while (digit_at(pos_)) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        // The notation decides, not the value: `1.0` and `1e2` both count as non-integral.
        out.integral = false;
        ++pos_;
        if (!digit_at(pos_)) return fail_at(pos_ + 1, "invalid number");
        while (digit_at(pos_)) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        out.integral = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digit_at(pos_)) return fail_at(pos_ + 1, "invalid number");
        while (digit_at(pos_)) ++pos_;
    }
    out.text = text_.substr(start, pos_ - start);
    return true;
}

// Tells a cut-off word from a wrong one: `tru` at the end of the text is an end-of-text error,
// while `trux` is blamed on its fourth character.
bool Reader::scan_literal(std::string_view word) {
    std::string_view rest = text_.substr(pos_);
    if (rest.starts_with(word)) {
        pos_ += word.size();
        return true;
    }
    std::size_t same = 0;
    while (same < rest.size() && same < word.size() && rest[same] == word[same]) ++same;
    if (same == rest.size()) {
        pos_ = text_.size();
        return eof_error();
    }
    return fail_at(pos_ + same + 1, "expected ident");
}

// Fills `neg` for a text with a minus sign and `pos` otherwise, so the range runs from -2^63 to
// 2^64 - 1. 18446744073709551615 still fits, while one more returns false with `overflow` set. The
// text must come from scan_number(), because trailing characters would go unnoticed.
bool Reader::parse_integer(std::string_view text, std::int64_t& neg, std::uint64_t& pos,
                           bool& is_neg, bool& overflow) const {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    is_neg = !text.empty() && text[0] == '-';
    std::from_chars_result r = is_neg ? std::from_chars(first, last, neg)
                                      : std::from_chars(first, last, pos);
    overflow = r.ec == std::errc::result_out_of_range;
    return r.ec == std::errc{};
}

// Names the value that stands where another type was expected. Scalars are consumed on the way, so
// a malformed one reports its own syntax error and a good one leaves pos_ behind it for the
// message. Returns false when an error has been recorded instead.
bool Reader::describe_next(std::string& found) {
    switch (peek()) {
        case Token::end: return eof_error();
        case Token::invalid: return fail_at(pos_ + 1, "expected value");
        case Token::null:
            if (!scan_literal("null")) return false;
            found = "null";
            return true;
        case Token::boolean: {
            bool t = text_[pos_] == 't';
            if (!scan_literal(t ? "true" : "false")) return false;
            found = t ? "boolean `true`" : "boolean `false`";
            return true;
        }
        case Token::number: {
            Number n;
            if (!scan_number(n)) return false;
            if (n.integral) {
                found = "integer `" + std::string(n.text) + "`";
                return true;
            }
            double d = 0;
            auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
            // A grammatical number can still be too large for a double, such as 1e400.
            if (r.ec != std::errc{}) return fail("number out of range");
            found = "floating point `" + debug_double(d) + "`";
            return true;
        }
        case Token::string: {
            std::string s;
            if (!scan_string(s)) return false;
            found = "string " + debug_quote(s);
            return true;
        }
        case Token::array: found = "sequence"; return true;
        case Token::object: found = "map"; return true;
    }
    return false;
}

// Returns false on all paths; what varies is whether the recorded error is the type mismatch or a
// syntax error found while describing the value.
bool Reader::invalid_type(std::string_view expecting) {
    if (failed_) return false;
    std::string found;
    if (!describe_next(found)) return false;
    // A container is named by its opening bracket, which stays unconsumed.
    bool container = found == "sequence" || found == "map";
    return fail_at(container ? pos_ + 1 : pos_,
                   "invalid type: " + found + ", expected " + std::string(expecting));
}

bool Reader::read_null(std::string_view expecting) {
    if (failed_) return false;
    if (peek() != Token::null) return invalid_type(expecting);
    return scan_literal("null");
}

bool Reader::read_bool(bool& out, std::string_view expecting) {
    if (failed_) return false;
    if (peek() != Token::boolean) return invalid_type(expecting);
    // The first letter settles the value before the rest is checked, so `out` may have changed
    // even when the call fails.
    out = text_[pos_] == 't';
    return scan_literal(out ? "true" : "false");
}

bool Reader::read_string(std::string& out, std::string_view expecting) {
    if (failed_) return false;
    if (peek() != Token::string) return invalid_type(expecting);
    return scan_string(out);
}

// Takes integers as well: `3` gives 3.0.
bool Reader::read_double(double& out, std::string_view expecting) {
    if (failed_) return false;
    if (peek() != Token::number) return invalid_type(expecting);
    Number n;
    if (!scan_number(n)) return false;
    auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), out);
    if (r.ec != std::errc{}) return fail("number out of range");
    return true;
}

bool Reader::read_raw(nlohmann::json& out) {
    if (failed_) return false;
    return read_raw_at(out);
}

// Builds the tree by recursion, one call per nested value. On failure `out` may be partly filled.
bool Reader::read_raw_at(nlohmann::json& out) {
    switch (peek()) {
        case Token::end: return eof_error();
        case Token::invalid: return fail_at(pos_ + 1, "expected value");
        case Token::null:
            out = nullptr;
            return scan_literal("null");
        case Token::boolean: {
            bool b = false;
            if (!read_bool(b, "a boolean")) return false;
            out = b;
            return true;
        }
        case Token::number: {
            Number n;
            if (!scan_number(n)) return false;
            std::int64_t neg = 0;
            std::uint64_t pos = 0;
            bool is_neg = false, overflow = false;
            // A plain integer stays an integer, signed when written with a minus sign and unsigned
            // otherwise. A fraction or an exponent leads to the double below.
            if (n.integral && parse_integer(n.text, neg, pos, is_neg, overflow)) {
                if (is_neg) {
                    out = neg;
                } else {
                    out = pos;
                }
                return true;
            }
            if (n.integral && overflow) {
                // Past 64 bits a double would hold another number: the integer is kept exactly,
                // as the text it was written as.
                out = std::string(n.text);
                return true;
            }
            double d = 0;
            auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
            if (r.ec != std::errc{}) return fail("number out of range");
            out = d;
            return true;
        }
        case Token::string: {
            std::string s;
            if (!scan_string(s)) return false;
            out = std::move(s);
            return true;
        }
        case Token::array: {
            if (!open(false)) return false;
            out = nlohmann::json::array();
            while (next_element()) {
                nlohmann::json item;
                if (!read_raw_at(item)) return false;
                out.push_back(std::move(item));
            }
            // The loop ends the same way on the closing bracket and on an error in a separator.
            return !failed_;
        }
        case Token::object: {
            if (!open(true)) return false;
            out = nlohmann::json::object();
            std::string_view key;
            while (next_key(key)) {
                std::string k(key);
                nlohmann::json item;
                if (!read_raw_at(item)) return false;
                // A repeated key overwrites the earlier value, so the last one wins.
                out[std::move(k)] = std::move(item);
            }
            return !failed_;
        }
    }
    return false;
}

// Checks the skipped value as strictly as a read would, but without recursion: the open containers
// are tracked by depth_ alone. For {"a":[1,2]} the depth goes from base to base + 2, the end of
// the array brings it to base + 1, and the end of the object back to base, which finishes the
// skip.
bool Reader::skip_value() {
    if (failed_) return false;
    const std::size_t base = depth_;
    std::string_view key;
    for (;;) {
        switch (peek()) {
            case Token::end: return eof_error();
            case Token::invalid: return fail_at(pos_ + 1, "expected value");
            case Token::null:
                if (!scan_literal("null")) return false;
                break;
            case Token::boolean:
                if (!scan_literal(text_[pos_] == 't' ? "true" : "false")) return false;
                break;
            case Token::number: {
                Number n;
                if (!scan_number(n)) return false;
                break;
            }
            case Token::string:
                // Decoded into a scratch buffer so that bad escapes and bad UTF-8 still fail.
                if (!scan_string(scratch_)) return false;
                break;
            case Token::object:
                if (!open(true)) return false;
                // True means that a member's value comes next. False is an empty container,
                // already closed, or an error; the check after the switch separates them.
                if (next_key(key)) continue;
                break;
            case Token::array:
                if (!open(false)) return false;
                if (next_element()) continue;
                break;
        }
        if (failed_) return false;
        // A value is complete: close the containers it completed, up to the next member.
        for (;;) {
            // Tested before stepping on, so a scalar at the starting depth ends the skip without
            // touching the separator that belongs to the caller's container.
            if (depth_ == base) return true;
            // Looked up anew on each pass, since the container just closed may sit in one of the
            // other kind.
            bool more = is_object_[depth_] ? next_key(key) : next_element();
            if (more) break;
            if (failed_) return false;
        }
    }
}

// Called after the top-level value: whitespace may follow it, but anything else, such as the
// second value in `1 2`, is an error.
bool Reader::finish() {
    if (failed_) return false;
    skip_ws();
    if (pos_ < text_.size()) return fail_at(pos_ + 1, "trailing characters");
    return true;
}

}  // namespace kivo_core::util::json
