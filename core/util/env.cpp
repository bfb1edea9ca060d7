/*
 * Reads environment variables and turns setting texts into switches and durations, treating text
 * that is not valid UTF-8 as unset.
 */
#include "core/util/env.h"

#include <cstdlib>

#include "core/util/text.h"

namespace kivo_core::util {

std::optional<std::string> env_text(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    std::string value(raw);
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
}

bool switch_on(const EnvLookup& env, const char* name) {
    const auto raw = env(name);
    if (!raw) return true;
    const std::string value = to_ascii_lower(trim(*raw));
    return value != "0" && value != "off" && value != "false";
}

std::optional<std::chrono::seconds> parse_duration_setting(std::string_view text,
                                                           std::chrono::seconds unit) {
    std::string_view digits = trim(text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // One plus is already gone, so "++1" fails this digit check; without it, parse_plus_decimal
    // would strip the second plus and accept the text.
    if (unit.count() <= 0 || digits.empty() ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const auto count = parse_plus_decimal<std::uint64_t>(digits);
    // Digits alone that do not fit in 64 bits are past the ceiling too.
    const auto per = static_cast<std::uint64_t>(unit.count());
    // Dividing the ceiling keeps the later product from overflowing: with a unit of 60 s, most is
    // 3,153,600,000 / 60 = 52,560,000, so 52,560,001 saturates before anything is multiplied.
    const auto most = static_cast<std::uint64_t>(kLongestDurationSetting.count()) / per;
    if (!count || *count > most) return kLongestDurationSetting;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*count * per));
}

}  // namespace kivo_core::util
