#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Reading the HARD credit caps from the environment.
namespace kivo_core::orchestrator {

// An environment lookup: the value of a variable, none when unset or not valid text.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The cap in `name`: trimmed, decimal with an optional "+"; 0 or an invalid value give none
// and one WARN. Unset gives none silently.
std::optional<uint64_t> parse_cap_env(const char* name, const EnvLookup& env);

}  // namespace kivo_core::orchestrator
