#pragma once

// The strict JSON reader: a pull parser over one text that the record readers
// (json_record.h) drive value by value. It never recurses deeper than kMaxDepth, reports
// every error with its line and column, and keeps the first error: once a call has
// returned false, every later call returns false too.

#include <nlohmann/json.hpp>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_error.h"

namespace kivo_core::util::json {

// Deepest nesting of arrays and objects a text may have.
inline constexpr std::size_t kMaxDepth = 128;

// What the next value is, judged by its first byte.
enum class Token { end, null, boolean, number, string, array, object, invalid };

class Reader {
public:
    // Reads `text`, which must outlive the reader.
    explicit Reader(std::string_view text) : text_(text) {}

    // Kind of the next value, after skipping white space.
    Token peek();

    // Each reader below takes the next value, or fails with "invalid type: {found}, expected
    // {expecting}" when it is of another kind.
    bool read_null(std::string_view expecting);
    bool read_bool(bool& out, std::string_view expecting);
    bool read_string(std::string& out, std::string_view expecting);
    bool read_double(double& out, std::string_view expecting);
    // An integer within I's range; a fraction or exponent is a type error, a value out of
    // range "invalid value: integer `{}`, expected {}".
    template <class I>
    bool read_integer(I& out, std::string_view expecting);
    // Any JSON value as a DOM (a key given twice keeps its last value).
    bool read_raw(nlohmann::json& out);

    // Opens an object; then next_key() gives each key in turn, the caller reading or skipping
    // its value before asking again. next_key() returns false when the object ends (or on an
    // error: see failed()). The key view lives until the next key of the same object is read
    // (reading its value, nested objects included, leaves it alone) or the reader is assigned.
    bool begin_object(std::string_view expecting);
    bool next_key(std::string_view& key);
    // Opens an array; next_element() returns true when a value follows, false at the end.
    bool begin_array(std::string_view expecting);
    bool next_element();

    // Skips the next value whatever it is (nesting bounded as everywhere else).
    bool skip_value();
    // Requires only white space up to the end of the text ("trailing characters").
    bool finish();

    // Fails with the type error for the next value, consuming it when it is a scalar.
    bool invalid_type(std::string_view expecting);
    // Fails with `message` at the current place.
    bool fail(std::string message);
    // Fails with "invalid length {len}, expected {expecting}".
    bool invalid_length(std::size_t len, std::string_view expecting);

    bool failed() const { return failed_; }
    const JsonError& error() const { return error_; }
    // Offset of the next byte not yet consumed.
    std::size_t offset() const { return pos_; }

private:
    struct Number {
        std::string_view text;
        bool integral = false;
    };

    void skip_ws();
    void close_container();
    std::string path_text() const;
    bool fail_at(std::size_t consumed, std::string message);
    bool eof_error();
    bool open(bool object);
    bool scan_string(std::string& out);
    bool scan_number(Number& out);
    bool scan_literal(std::string_view word);
    bool parse_integer(std::string_view text, std::int64_t& neg, std::uint64_t& pos, bool& is_neg,
                       bool& overflow) const;
    bool describe_next(std::string& found);
    bool read_raw_at(nlohmann::json& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::bitset<kMaxDepth + 1> first_;      // per depth: no member read yet
    std::bitset<kMaxDepth + 1> is_object_;  // per depth: object (else array)
    std::string key_;
    // Per open container, where the reader is inside it: the last key read or element index.
    struct PathStep {
        bool object = false;
        bool started = false;
        std::size_t index = 0;
        std::string key = {};
    };
    std::vector<PathStep> path_;
    std::string scratch_;
    bool failed_ = false;
    JsonError error_;
};

template <class I>
bool Reader::read_integer(I& out, std::string_view expecting) {
    static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
    if (peek() != Token::number) return invalid_type(expecting);
    std::size_t start = pos_;
    Number n;
    if (!scan_number(n)) return false;
    if (!n.integral) {
        pos_ = start;
        return invalid_type(expecting);
    }
    std::int64_t neg = 0;
    std::uint64_t pos = 0;
    bool is_neg = false, overflow = false;
    parse_integer(n.text, neg, pos, is_neg, overflow);
    if (is_neg && neg == 0) is_neg = false;  // -0
    bool fits;
    if (overflow) {
        fits = false;
    } else if (is_neg) {
        fits = std::is_signed_v<I> &&
               neg >= static_cast<std::int64_t>(std::numeric_limits<I>::min());
    } else {
        fits = pos <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
    }
    if (!fits) {
        return fail(std::string("invalid value: integer `") + std::string(n.text) +
                    "`, expected " + std::string(expecting));
    }
    out = is_neg ? static_cast<I>(neg) : static_cast<I>(pos);
    return true;
}

}  // namespace kivo_core::util::json
