#include "core/linear/config.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace kivo_core::linear {
namespace {

using kivo_test::ScopedEnv;

struct Lookup {
    std::optional<std::string> value;
    std::vector<std::string> asked;
    SecretLookup fn() {
        return [this](std::string_view account) {
            asked.emplace_back(account);
            return value;
        };
    }
};

TEST(ReadLinearConfig, FirstNonBlankVariableWinsTrimmed) {
    ScopedEnv env;
    env.set("KIVO_LINEAR_API_KEY", " \t\u00a0\u3000 ").set("LINEAR_API_KEY", " \u2003lin_api_1\n");
    env.set("LINEAR_BASE_URL", std::nullopt);
    Lookup keychain{.value = "from keychain", .asked = {}};
    const LinearConfig config = read_linear_config(keychain.fn());
    EXPECT_EQ(config, (LinearConfig{.api_key = "lin_api_1", .base_url = "", .timeout = {}}));
    EXPECT_TRUE(keychain.asked.empty());

    env.set("KIVO_LINEAR_API_KEY", "  kivo_key  ");
    EXPECT_EQ(read_linear_config(keychain.fn()).api_key, "kivo_key");
}

TEST(ReadLinearConfig, FallsBackToTheKeychain) {
    ScopedEnv env;
    env.set("KIVO_LINEAR_API_KEY", std::nullopt).set("LINEAR_API_KEY", "\xff\xfe");  // not UTF-8
    Lookup keychain{.value = "  sk_from_keychain \n", .asked = {}};
    EXPECT_EQ(read_linear_config(keychain.fn()).api_key, "sk_from_keychain");
    EXPECT_EQ(keychain.asked, std::vector<std::string>{"kivo:linear:api_key"});

    keychain.value = "   ";
    EXPECT_EQ(read_linear_config(keychain.fn()).api_key, "");
    keychain.value.reset();
    EXPECT_EQ(read_linear_config(keychain.fn()).api_key, "");
    EXPECT_EQ(read_linear_config(nullptr).api_key, "");
}

TEST(ReadLinearConfig, BaseUrlIsTakenAsSet) {
    ScopedEnv env;
    env.set("KIVO_LINEAR_API_KEY", "k");
    env.set("LINEAR_BASE_URL", "  http://127.0.0.1:8080/graphql ");
    EXPECT_EQ(read_linear_config(nullptr).base_url, "  http://127.0.0.1:8080/graphql ");
    env.set("LINEAR_BASE_URL", "http://x/\xff");
    EXPECT_EQ(read_linear_config(nullptr).base_url, "");
    env.set("LINEAR_BASE_URL", std::nullopt);
    const auto config = read_linear_config(nullptr);
    EXPECT_EQ(config.base_url, "");
    EXPECT_FALSE(config.timeout.has_value());
}

}  // namespace
}  // namespace kivo_core::linear
