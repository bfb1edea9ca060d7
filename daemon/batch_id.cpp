/*
 * Checks a batch id against a small ASCII alphabet, returning a copy or an error text.
 */
#include "daemon/batch_id.h"

#include <algorithm>

#include <fmt/format.h>

namespace kivo_daemon {

std::expected<std::string, std::string> validate_batch_id(std::string_view id) {
    auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    // all_of holds for an empty range, hence the separate check.
    if (id.empty() || !std::ranges::all_of(id, allowed)) {
        return std::unexpected(fmt::format("batch id {} — только непустой [a-z0-9-]", id));
    }
    return std::string(id);
}

}  // namespace kivo_daemon
