#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kivo_daemon {

// True when `id` is non-empty and only a–z, 0–9 and "-" (it names directories and branches);
// any character past ASCII fails.
bool is_valid_batch_id(std::string_view id);

// `id` when is_valid_batch_id(); otherwise "batch id {id} — только непустой [a-z0-9-]".
std::expected<std::string, std::string> validate_batch_id(std::string_view id);

}  // namespace kivo_daemon
