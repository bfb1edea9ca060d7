#include "core/util/env.h"

#include <cstdlib>
#include <limits>

#include "core/util/text.h"

namespace kivo_core::util {

std::optional<std::string> env_text(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    std::string value(raw);
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
}

std::optional<std::chrono::seconds> parse_duration_setting(std::string_view text,
                                                           std::chrono::seconds unit) {
    const auto count = parse_plus_decimal<std::uint64_t>(trim(text));
    if (!count || unit.count() <= 0) return std::nullopt;
    constexpr auto kMax =
        static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
    const auto per = static_cast<std::uint64_t>(unit.count());
    if (*count > kMax / per) return std::nullopt;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*count * per));
}

}  // namespace kivo_core::util
