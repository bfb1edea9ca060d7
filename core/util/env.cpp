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

}  // namespace kivo_core::util
