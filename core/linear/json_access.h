#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// Lenient reads of tracker answers: a member that is missing or of another type is simply
// absent, never an error (the tracker's schema is not ours to enforce).
namespace kivo_core::linear {

// The value at the JSON pointer `pointer` ("/a/0/b") inside `root`, or null when any step is
// missing, walks into a scalar, or names an array index that is not a plain decimal in range.
const nlohmann::json* json_at(const nlohmann::json& root, std::string_view pointer);

// The string at `pointer`, or the empty text when there is none there.
std::string text_at(const nlohmann::json& root, std::string_view pointer);

// True only when the value at `pointer` is the JSON value true.
bool is_true_at(const nlohmann::json& root, std::string_view pointer);

}  // namespace kivo_core::linear
