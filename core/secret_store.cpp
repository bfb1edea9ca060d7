/*
 * Looks up the password of one account under a fixed service name and hands it out only if it
 * passes the UTF-8 check. Everything else gives an empty result: the skip setting and a missing
 * entry do so quietly, while failures go through degraded, which logs a warning first. The caller
 * therefore cannot tell the cases apart from the return value.
 */
#include "core/secret_store.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/platform/secret_service.h"
#include "core/util/log.h"

namespace kivo_core::secret_store {
namespace {

constexpr std::string_view kTarget = "kivo_core::secret_store";
constexpr std::string_view kService = "kivo";

// PENDING-MERGE: replace with the shared text helper once it lands.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xD0 >> 5 is 0x6, so two bytes. A stray
        // continuation byte such as 0x80 matches no pattern and gives 0, which is refused.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length check comes before the inner loop, which would otherwise read past the end on
        // a cut-off sequence.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

std::optional<std::string> degraded(const std::string& failure) {
    log::warn(kTarget, "keychain недоступен — секрет не прочитан (degraded)", {{"e", failure}});
    return std::nullopt;
}

}  // namespace

SecretBackend& platform_backend() {
    // Built on the first call and shared by later ones.
    static platform::SecretServiceBackend backend;
    return backend;
}

std::optional<std::string> read_secret(std::string_view account) {
    return read_secret(account, platform_backend());
}

std::optional<std::string> read_secret(std::string_view account, SecretBackend& backend) {
    const char* skip = std::getenv("KIVO_SKIP_KEYCHAIN");
    // Only the exact value "1" skips, before HOME or the backend is touched.
    if (skip != nullptr && std::string_view(skip) == "1") return std::nullopt;

    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        return degraded(fmt::format("keychain entry '{}': HOME: environment variable not found", account));
    }
    if (!valid_utf8(home)) {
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
    if (!*found) return std::nullopt;
    if (!valid_utf8(**found)) {
        return degraded(fmt::format("keychain get '{}': password is not valid UTF-8", account));
    }
    return std::move(*found);
}

}  // namespace kivo_core::secret_store
