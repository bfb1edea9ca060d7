#pragma once

#include <string_view>

namespace kivo_daemon {

// The version this program reports: in the health answer and in every run it exports.
inline constexpr std::string_view kDaemonVersion = "0.28.0";

}  // namespace kivo_daemon
