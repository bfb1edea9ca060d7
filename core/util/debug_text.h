#pragma once

// Debug text: the one-line diagnostic rendering of a value that log lines and a few messages
// print. Texts are quoted with escapes, optionals are Some(..) or None, lists are [a, b],
// declared records are `Name { member: value, ... }` and declared enums their debug name.

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/util/record.h"

namespace kivo_core::util {

// `text` in double quotes; quotes, backslashes and control characters escaped (\n, \r, \t,
// \0, \u{1b}), other valid UTF-8 kept, each invalid byte shown as \xNN.
std::string debug_quote(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

// A double as the debug text shows it: shortest round-trip digits, ".0" on whole numbers.
std::string debug_double(double v);

// How a type renders; specialise for a type the generic rules do not cover.
template <class T, class = void>
struct DebugText;

// Appends the debug text of `v` to `out`.
template <class T>
void append_debug(std::string& out, const T& v) {
    DebugText<std::remove_cvref_t<T>>::append(out, v);
}

// The debug text of `v`.
template <class T>
std::string debug_text(const T& v) {
    std::string out;
    append_debug(out, v);
    return out;
}

template <class T, class Enable>
struct DebugText {
    static void append(std::string& out, const T& v) {
        if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, nlohmann::json> ||
                             std::is_same_v<T, nlohmann::ordered_json>) {
            out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            append_debug_quoted(out, std::string_view(v));
        } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
            append_debug_quoted(out, v.native());
        } else if constexpr (std::is_integral_v<T>) {
            out += std::to_string(v);
        } else if constexpr (std::is_floating_point_v<T>) {
            out += debug_double(static_cast<double>(v));
        } else if constexpr (is_optional<T>::value) {
            if (!v) {
                out += "None";
            } else {
                out += "Some(";
                append_debug(out, *v);
                out += ')';
            }
        } else if constexpr (is_vector<T>::value) {
            out += '[';
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) out += ", ";
                append_debug(out, v[i]);
            }
            out += ']';
        } else if constexpr (is_string_map<T>::value) {
            out += '{';
            bool first = true;
            for (const auto& [k, item] : v) {
                if (!first) out += ", ";
                first = false;
                append_debug_quoted(out, k);
                out += ": ";
                append_debug(out, item);
            }
            out += '}';
        } else if constexpr (DeclaredEnum<T>) {
            constexpr auto info = describe<T>();
            for (const auto& n : info.names) {
                if (n.value == v) {
                    out += n.debug;
                    return;
                }
            }
            out += info.name;
            out += '(';
            out += std::to_string(static_cast<std::underlying_type_t<T>>(v));
            out += ')';
        } else if constexpr (DeclaredRecord<T>) {
            constexpr auto info = describe<T>();
            out += info.name;
            if constexpr (info.size > 0) {
                out += " { ";
                for_each_field<T>([&](const auto& f, auto index) {
                    if (index.value > 0) out += ", ";
                    out += f.name;
                    out += ": ";
                    append_debug(out, v.*f.member);
                    return true;
                });
                out += " }";
            }
        } else {
            static_assert(sizeof(T) == 0, "no debug text for this type: specialise DebugText");
        }
    }
};

}  // namespace kivo_core::util
