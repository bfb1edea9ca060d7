#pragma once

#include <expected>

#include "core/linear/client.h"
#include "core/linear/config.h"
#include "core/linear/error.h"

namespace kivo_daemon {

// The tracker settings as they stand now: the environment, else the keychain for the key.
kivo_core::linear::LinearConfig tracker_config();

// A tracker client on the process-wide shared objects, built from tracker_config().
std::expected<kivo_core::linear::LinearClient, kivo_core::linear::LinearError> tracker_client();

}  // namespace kivo_daemon
