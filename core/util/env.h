#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_core::util {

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

}  // namespace kivo_core::util
