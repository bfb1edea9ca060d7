/*
 * Reads the tracker settings anew for each client, looking up stored secrets through a callback,
 * and passes a failed client creation to the caller.
 */
#include "daemon/goal/tracker_client.h"

#include "core/platform/secret_store.h"

namespace kivo_daemon {

namespace linear = kivo_core::linear;

linear::LinearConfig tracker_config() {
    return linear::read_linear_config(
        [](std::string_view account) { return kivo_core::secret_store::read_secret(account); });
}

std::expected<linear::LinearClient, linear::LinearError> tracker_client() {
    return linear::LinearClient::create(tracker_config());
}

}  // namespace kivo_daemon
