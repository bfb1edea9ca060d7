#pragma once

#include "core/platform/secret_store.h"

// The login keychain of a Linux desktop: the default collection of the freedesktop Secret
// Service (gnome-keyring, KWallet), reached over the session bus through libsecret.
namespace kivo_core::platform {

// Generic passwords are items with the attributes "service" and "account" in the default
// collection (`secret-tool store --label=... service kivo account <account>` creates one).
// No session bus or Secret Service is an open failure; a missing or locked default collection
// or an item whose secret cannot be read is a lookup failure. Never prompts.
class SecretServiceBackend final : public secret_store::SecretBackend {
public:
    // `home` is not used: the Secret Service is per session, not per file.
    std::expected<std::optional<std::string>, secret_store::BackendFailure> find_generic_password(
        const std::string& home, std::string_view service, std::string_view account) override;
};

}  // namespace kivo_core::platform
