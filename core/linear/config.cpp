#include "core/linear/config.h"

#include <array>
#include <utility>

#include "core/platform/process_privacy.h"
#include "core/util/env.h"
#include "core/util/mutex.h"
#include "core/util/text.h"

namespace kivo_core::linear {

namespace {

// The key variables, asked in this order.
constexpr std::array<const char*, 2> kKeyVariables = {"KIVO_LINEAR_API_KEY", "LINEAR_API_KEY"};

// How a key variable leaves the daemon's environment once taken: the daemon's own key is its
// alone, the user's own is left to the tools agents run.
platform::AfterTaking after_taking(std::string_view name) {
    return name == "LINEAR_API_KEY" ? platform::AfterTaking::keep_for_children
                                    : platform::AfterTaking::remove;
}

using KeyValues = std::array<std::optional<std::string>, kKeyVariables.size()>;

// The values take_api_key_variables took; none before it ran.
struct TakenKeys {
    util::Mutex mu{"api key variables lock"};
    std::optional<KeyValues> values GUARDED_BY(mu);
};

TakenKeys& taken_keys() {
    static TakenKeys taken;
    return taken;
}

std::optional<KeyValues> taken_values() {
    TakenKeys& taken = taken_keys();
    util::MutexLock lock(taken.mu);
    return taken.values;
}

}  // namespace

LinearConfig read_linear_config(const SecretLookup& read_secret) {
    LinearConfig config;
    const std::optional<KeyValues> taken = taken_values();
    KeyValues values = taken.value_or(KeyValues{});
    if (!taken) {
        size_t i = 0;
        for (const char* name : kKeyVariables) values[i++] = util::env_text(name);
    }
    for (const auto& value : values) {
        if (!value) continue;
        const std::string_view key = util::trim(*value);
        if (!key.empty()) {
            config.api_key = std::string(key);
            break;
        }
    }
    if (config.api_key.empty() && read_secret) {
        if (auto secret = read_secret(kApiKeyAccount)) config.api_key = std::string(util::trim(*secret));
    }
    config.base_url = util::env_text("LINEAR_BASE_URL").value_or("");
    return config;
}

std::expected<void, std::string> take_api_key_variables() {
    KeyValues values;
    std::string failure;
    size_t i = 0;
    for (const char* name : kKeyVariables) {
        std::string wipe_error;
        auto value = platform::take_environment_value(name, after_taking(name), &wipe_error);
        // As the environment is read: text that is not UTF-8 counts as unset.
        if (value && util::is_valid_utf8(*value)) values[i] = std::move(value);
        ++i;
        if (!wipe_error.empty() && failure.empty()) failure = std::move(wipe_error);
    }
    {
        TakenKeys& taken = taken_keys();
        util::MutexLock lock(taken.mu);
        taken.values = std::move(values);
    }
    if (!failure.empty()) return std::unexpected(std::move(failure));
    return {};
}

}  // namespace kivo_core::linear
