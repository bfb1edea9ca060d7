/*
 * Looks up one secret by account name: two environment variables are checked first, then the
 * backend is asked, and the bytes it returns must be UTF-8 before they go to the caller. Failures
 * end in one helper that logs a warning and yields nullopt. A skipped lookup and an absent item
 * yield nullopt silently, so only the log tells them apart from a failure.
 */
#include "core/platform/secret_store.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/platform/secret_service.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace kivo_core::secret_store {
namespace {

constexpr std::string_view kTarget = "kivo_core::secret_store";
constexpr std::string_view kService = "kivo";

std::optional<std::string> degraded(const std::string& failure) {
    log::warn(kTarget, "keychain недоступен — секрет не прочитан (degraded)", {{"e", failure}});
    return std::nullopt;
}

}  // namespace

SecretBackend& platform_backend() {
    // Built on the first call and shared by later ones; the reference stays valid until static
    // destruction.
    static platform::SecretServiceBackend backend;
    return backend;
}

std::optional<std::string> read_secret(std::string_view account) {
    return read_secret(account, platform_backend());
}

std::optional<std::string> read_secret(std::string_view account, SecretBackend& backend) {
    const char* skip = std::getenv("KIVO_SKIP_KEYCHAIN");
    if (skip != nullptr && std::string_view(skip) == "1") return std::nullopt;

    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        return degraded(fmt::format("keychain entry '{}': HOME: environment variable not found", account));
    }
    if (!util::is_valid_utf8(home)) {
        return degraded(
            fmt::format("keychain entry '{}': HOME: environment variable was not valid unicode", account));
    }

    auto found = backend.find_generic_password(home, kService, account);
    if (!found) {
        const BackendFailure& f = found.error();
        return degraded(f.stage == BackendFailure::Stage::open
                            ? fmt::format("keychain entry '{}': {}", account, f.message)
                            : fmt::format("keychain get '{}': {}", account, f.message));
    }
    // The outer level says the lookup worked, the inner one whether an item exists. An empty
    // password is an existing item and is returned as "".
    if (!*found) return std::nullopt;
    if (!util::is_valid_utf8(**found)) {
        return degraded(fmt::format("keychain get '{}': password is not valid UTF-8", account));
    }
    return std::move(*found);
}

}  // namespace kivo_core::secret_store
