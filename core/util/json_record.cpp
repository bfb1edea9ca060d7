#include "core/util/json_record.h"

#include <fmt/format.h>

namespace kivo_core::util::json {

bool peek_tag(Reader& r, std::string_view tag_key, std::string_view expecting, std::string& tag) {
    Reader scan = r;
    bool found = false;
    if (scan.begin_object(expecting)) {
        std::string_view key;
        while (scan.next_key(key)) {
            bool ok;
            if (key != tag_key) {
                ok = scan.skip_value();
            } else if (found) {
                ok = scan.fail(fmt::format("duplicate field `{}`", tag_key));
            } else {
                found = true;
                ok = scan.read_string(tag, "a string");
            }
            if (!ok) break;
        }
        if (!scan.failed() && !found) scan.fail(fmt::format("missing field `{}`", tag_key));
    }
    if (!scan.failed()) return true;
    r = std::move(scan);
    return false;
}

bool unknown_variant(Reader& r, std::string_view found, std::span<const std::string_view> names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) list += ", ";
        fmt::format_to(std::back_inserter(list), "`{}`", names[i]);
    }
    return r.fail(fmt::format("unknown variant `{}`, expected one of {}", found, list));
}

namespace detail {

std::string array_form_expecting(std::string_view expecting, std::size_t n) {
    return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

bool read_enum_name(Reader& r, std::string_view expecting, std::string& name) {
    if (r.peek() != Token::string) return r.invalid_type(expecting);
    return r.read_string(name, expecting);
}

}  // namespace detail
}  // namespace kivo_core::util::json
