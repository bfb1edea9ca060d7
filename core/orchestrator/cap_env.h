#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/util/env.h"

// Reading the HARD credit caps from the environment.
namespace kivo_core::orchestrator {

// The environment lookup every setting reader takes.
using EnvLookup = util::EnvLookup;

// The cap in `name`: trimmed, decimal with an optional "+"; 0 or an invalid value give none
// and one WARN. Unset gives none silently.
std::optional<uint64_t> parse_cap_env(const char* name, const EnvLookup& env);

}  // namespace kivo_core::orchestrator
