#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_core::util {

// An environment lookup: the value of a variable, none when unset or not valid text.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The value of the environment variable `name`, or none when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Reads decimal digits with an optional leading "+" into T; none for anything else (blanks, a
// lone sign, "-", other characters) and for a value that does not fit.
template <std::unsigned_integral T>
std::optional<T> parse_plus_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A duration written as a count of `unit`s (a setting in minutes or seconds): the text trimmed,
// then read as by parse_plus_decimal; none when that fails or the duration does not fit in
// seconds (a product that overflows is an invalid value, never a wrapped one).
std::optional<std::chrono::seconds> parse_duration_setting(std::string_view text,
                                                           std::chrono::seconds unit);

}  // namespace kivo_core::util
