#pragma once

#include <optional>
#include <string>
#include <string_view>

// Which GraphQL endpoints the tracker client may send its API key to.
namespace kivo_core::linear {

// The tracker's API host; the only non-loopback host a key is ever sent to.
inline constexpr std::string_view kLinearApiHost = "api.linear.app";
// The tracker's public GraphQL endpoint.
inline constexpr std::string_view kDefaultEndpoint = "https://api.linear.app/graphql";

struct Endpoint {
    // The endpoint as the URL standard reads it (scheme and host normalised, no user
    // information): requests go here, so the host that was checked is the host connected to.
    std::string url;
    bool loopback = false;  // host is localhost, 127.0.0.1 or [::1]

    bool operator==(const Endpoint&) const = default;
};

// Parses `configured` by the WHATWG URL host rules and accepts it when its host is loopback
// (any scheme) or exactly the tracker's API host with scheme "https"; none otherwise.
std::optional<Endpoint> check_endpoint(std::string_view configured);

}  // namespace kivo_core::linear
