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

// An on/off setting: off only for "0", "off" or "false" in any ASCII case, blanks around
// ignored; unset or any other text is on.
bool switch_on(const EnvLookup& env, const char* name);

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

// The longest duration a setting can give: a century. Every clock the daemon keeps can add it
// to its "now" and count it in nanoseconds without wrapping, so a huge setting means "never",
// not an overflowed deadline that has already passed.
inline constexpr std::chrono::seconds kLongestDurationSetting{100LL * 365 * 24 * 60 * 60};

// A duration written as a count of `unit`s (a setting in minutes or seconds): the text trimmed,
// then read as decimal digits with an optional leading "+"; none for any other text. A count
// past kLongestDurationSetting, however many digits it has, saturates to it.
std::optional<std::chrono::seconds> parse_duration_setting(std::string_view text,
                                                           std::chrono::seconds unit);

}  // namespace kivo_core::util
