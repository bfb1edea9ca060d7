#include "core/linear/config.h"

#include "core/util/env.h"
#include "core/util/text.h"

namespace kivo_core::linear {

LinearConfig read_linear_config(const SecretLookup& read_secret) {
    LinearConfig config;
    for (const char* name : {"KIVO_LINEAR_API_KEY", "LINEAR_API_KEY"}) {
        const auto value = util::env_text(name);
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

}  // namespace kivo_core::linear
