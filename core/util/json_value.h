#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Lenient lookups in JSON values that come from outside (agent lines, hook payloads): a value
// that is not an object behaves as an object without members, and a member of the wrong type
// behaves as a missing one.
namespace kivo_core::util::json {

// The member `key` of `value`; null when `value` is not an object or has no such member.
const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key);

// The member `key` of `value` when it is a JSON string; null otherwise.
const std::string* string_member(const nlohmann::json& value, std::string_view key);

// `value` when it is a JSON integer from 0 to 2^64 - 1; nothing for negative numbers,
// fractions (3.0 included), numbers too large for 64 bits and every other type.
std::optional<uint64_t> non_negative_integer(const nlohmann::json& value);

// `value` when it is a JSON integer from -2^63 to 2^63 - 1; nothing for fractions (3.0
// included), numbers beyond that range and every other type.
std::optional<int64_t> signed_integer(const nlohmann::json& value);

}  // namespace kivo_core::util::json
