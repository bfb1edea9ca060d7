#pragma once

// JSON writers. Compact text has no white space, keeps non-ASCII as raw UTF-8 and escapes
// quotes, backslashes and control characters. Pretty text indents by two spaces, puts one
// member per line with ": " after the key, and writes empty containers as [] and {}.
// `nlohmann::json` objects (ad hoc objects) come out with their keys in ascending byte order
// at every level; `nlohmann::ordered_json` objects (declared records) in insertion order.
// Bytes that are not valid UTF-8 are written as U+FFFD: no writer here can fail.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "core/util/json_error.h"

namespace kivo_core::util::json {

// Compact text of an ad hoc value.
std::string dump_compact(const nlohmann::json& value);
// Compact text of a value built in declaration order.
std::string dump_compact(const nlohmann::ordered_json& value);
// Pretty text, without a trailing newline.
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);
// Compact text, or an error naming the first byte that is not valid UTF-8, for the few
// writers that must refuse such text instead of replacing it.
std::expected<std::string, JsonError> dump_compact_strict(const nlohmann::ordered_json& value);

}  // namespace kivo_core::util::json
