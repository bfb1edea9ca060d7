#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_core::linear {

// The settings a tracker client is built from.
struct LinearConfig {
    std::string api_key;   // trimmed; empty when none was found
    std::string base_url;  // LINEAR_BASE_URL exactly as set (not trimmed); empty when unset
    std::optional<std::chrono::milliseconds> timeout;  // total time of one request; unset: 30 s

    bool operator==(const LinearConfig&) const = default;
};

// Looks a keychain account up; none when there is no item (or the keychain failed).
using SecretLookup = std::function<std::optional<std::string>(std::string_view account)>;

// The keychain account of the tracker's API key.
inline constexpr std::string_view kApiKeyAccount = "kivo:linear:api_key";

// Reads the key from KIVO_LINEAR_API_KEY, then LINEAR_API_KEY (the first not blank, trimmed),
// else the trimmed keychain value; the endpoint from LINEAR_BASE_URL. Never fails. Once
// take_api_key_variables has run, the two variables' values are those it took.
LinearConfig read_linear_config(const SecretLookup& read_secret);

// For the daemon, once at its start while it has one thread: reads the key variables and takes
// them out of what other processes can read of it. Their entries in the environment it was
// started with (/proc/<pid>/environ, `ps e`) are overwritten; KIVO_LINEAR_API_KEY leaves its
// environment, so that nothing it starts inherits the daemon's own key, while LINEAR_API_KEY
// stays there for the tools its agents run. The error says why the start entries could not be
// overwritten; the values are taken all the same.
std::expected<void, std::string> take_api_key_variables();

}  // namespace kivo_core::linear
