/*
 * Checks batch ids against the slug rule of is_slug; validate_batch_id builds on
 * is_valid_batch_id, so the two agree on every id.
 */
#include "daemon/regression/batch_id.h"

#include <fmt/format.h>

#include "core/regression/slug.h"

namespace kivo_daemon {

bool is_valid_batch_id(std::string_view id) {
    return kivo_core::regression::is_slug(id);
}

std::expected<std::string, std::string> validate_batch_id(std::string_view id) {
    if (!is_valid_batch_id(id)) {
        return std::unexpected(fmt::format("batch id {} — только непустой [a-z0-9-]", id));
    }
    return std::string(id);
}

}  // namespace kivo_daemon
