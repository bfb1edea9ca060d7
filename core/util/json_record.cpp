/*
 * Finds the tag of an internally tagged object before the object itself is read, and builds the
 * error texts that record and enum reading share. The tag lookups run over a copy of the reader,
 * so on success the caller's reader still stands before the object and can read it whole. On
 * failure the caller's reader takes over the copy's state, error included.
 */
#include "core/util/json_record.h"

#include <fmt/format.h>

namespace kivo_core::util::json {

namespace {

// Looks through the next object, on a copy of `r`, for `tag_key` and calls read_value(scan) at
// its value; the copy's error, if any, becomes r's. Nothing of `r` is consumed.
template <class Fn>
bool scan_tag(Reader& r, std::string_view tag_key, std::string_view expecting, Fn read_value) {
    Reader scan = r;
    bool found = false;
    if (scan.begin_object(expecting)) {
        std::string_view key;
        // The loop goes on after the tag is found, since only a walk over the whole object can
        // catch a second tag. A caller's output may therefore already be set when the call fails.
        while (scan.next_key(key)) {
            bool ok;
            if (key != tag_key) {
                ok = scan.skip_value();
            } else if (found) {
                ok = scan.fail(fmt::format("duplicate field `{}`", tag_key));
            } else {
                found = true;
                ok = read_value(scan);
            }
            if (!ok) break;
        }
        // next_key() also ends the loop on an error, so a missing tag is reported only when the
        // scan itself went well.
        if (!scan.failed() && !found) scan.fail(fmt::format("missing field `{}`", tag_key));
    }
    if (!scan.failed()) return true;
    // Nothing was written to `r` until here; the move hands it both the error and the place where
    // the scan stopped.
    r = std::move(scan);
    return false;
}

}  // namespace

bool peek_tag(Reader& r, std::string_view tag_key, std::string_view expecting, std::string& tag) {
    return scan_tag(r, tag_key, expecting,
                    [&](Reader& scan) { return scan.read_string(tag, "a string"); });
}

bool read_tag(Reader& r, std::string_view tag_key, std::string_view expecting,
              std::span<const std::string_view> names, TagForm form, std::size_t& index) {
    constexpr std::string_view kIdentifier = "variant identifier";
    return scan_tag(r, tag_key, expecting, [&](Reader& scan) {
        Token t = scan.peek();
        if (t == Token::string) {
            std::string name;
            if (!scan.read_string(name, kIdentifier)) return false;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == name) {
                    index = i;
                    return true;
                }
            }
            return unknown_variant(scan, name, names);
        }
        // A number passes only when the form allows an index; other kinds, and numbers under
        // TagForm::name, get the type error.
        if (t != Token::number || form != TagForm::name_or_index) {
            return scan.invalid_type(kIdentifier);
        }
        // Read as i64 first so that a negative index gets the range error, not a type error.
        std::int64_t i = 0;
        if (!scan.read_integer(i, kIdentifier)) return false;
        // The sign is tested before the cast to unsigned. With 3 names, 0 to 2 pass, while 3 and
        // -1 fail with `0 <= i < 3`.
        if (i < 0 || static_cast<std::uint64_t>(i) >= names.size()) {
            return scan.fail(fmt::format(
                "invalid value: integer `{}`, expected variant index 0 <= i < {}", i, names.size()));
        }
        index = static_cast<std::size_t>(i);
        return true;
    });
}

bool unknown_variant(Reader& r, std::string_view found, std::span<const std::string_view> names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) list += ", ";
        fmt::format_to(std::back_inserter(list), "`{}`", names[i]);
    }
    // For the names a and b the list reads `a`, `b`, in table order.
    return r.fail(fmt::format("unknown variant `{}`, expected one of {}", found, list));
}

namespace detail {

std::string array_form_expecting(std::string_view expecting, std::size_t n) {
    // Only a count of 1 drops the plural, so 0 gives "0 elements".
    return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

bool read_enum_name(Reader& r, std::string_view expecting, std::string& name) {
    if (r.peek() != Token::string) return r.invalid_type(expecting);
    return r.read_string(name, expecting);
}

}  // namespace detail
}  // namespace kivo_core::util::json
