#include "core/orchestrator/cap_env.h"

#include "core/util/env.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace kivo_core::orchestrator {

std::optional<uint64_t> parse_cap_env(const char* name, const EnvLookup& env) {
    const auto raw = env(name);
    if (!raw) return std::nullopt;
    const auto value = util::parse_plus_decimal<uint64_t>(util::trim(*raw));
    if (!value || *value == 0) {
        // The value as the operator wrote it, blanks included: that is what they will look for.
        log::warn("kivo_core::credit", "HARD cap выключен (0/невалидное значение)",
                  {{"env", name}, {"value", *raw}});
        return std::nullopt;
    }
    return value;
}

}  // namespace kivo_core::orchestrator
