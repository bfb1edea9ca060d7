#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The two secrets of the system (the tracker's API key and the outbound proxy URL) live in the
// user's login keychain as generic passwords of service "kivo". Losing the keychain degrades:
// one WARN, and the caller goes on without the secret. Secret values never reach a log line
// or an error text.
namespace kivo_core::secret_store {

// A failure of the platform store, in the system's own words.
struct BackendFailure {
    enum class Stage {
        open,    // the user's keychain cannot be opened
        lookup,  // the lookup itself failed (locked or missing keychain, denied access)
    };
    Stage stage;
    std::string message;
};

// The platform's keychain. Implementations share no state between calls.
class SecretBackend {
public:
    virtual ~SecretBackend() = default;
    // The password bytes of the generic item (service, account) in the login keychain of the
    // user whose home directory is `home`; nullopt when there is no such item.
    virtual std::expected<std::optional<std::string>, BackendFailure> find_generic_password(
        const std::string& home, std::string_view service, std::string_view account) = 0;
};

// This machine's keychain (the Secret Service on Linux).
SecretBackend& platform_backend();

// The secret of `account` from the platform keychain; nullopt when there is none, when
// KIVO_SKIP_KEYCHAIN is "1", or after a logged failure. Blocks while the keychain answers.
std::optional<std::string> read_secret(std::string_view account);
// The same over the given backend.
std::optional<std::string> read_secret(std::string_view account, SecretBackend& backend);

}  // namespace kivo_core::secret_store
