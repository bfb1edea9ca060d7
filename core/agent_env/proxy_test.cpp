#include "core/agent_env/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fake_proxy.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

namespace kivo_core::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using kivo_test::FakeProxy;
using namespace std::chrono_literals;

constexpr const char* kProbeWarn =
    "WARN kivo_core::proxy: прокси не прошёл health-check — агенты стартуют напрямую (значение скрыто)";
constexpr const char* kSpawnWarn =
    "WARN kivo_core::spawn: спавн агента БЕЗ прокси: health-check провален (значение скрыто)";

TEST(ParseProxyUrl, AcceptsHttpAndHttpsWithAHost) {
    struct Case {
        const char* text;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"  http://proxy.corp:3128 \n", "http://proxy.corp:3128"},
        {"\u00a0https://u:p@proxy\u2003", "https://u:p@proxy"},
        {"HTTP://Proxy.Corp:8080", "HTTP://Proxy.Corp:8080"},
        {"http://[::1]:3128/", "http://[::1]:3128/"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"ftp://proxy:21", std::nullopt},
        {"socks5://proxy:1080", std::nullopt},
        {"http://", std::nullopt},
        {"http://:3128", std::nullopt},
        {"proxy.corp:3128", std::nullopt},
        {"http://proxy:99999", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_proxy_url(c.text), c.url) << c.text;
}

TEST(PushNoProxyEntry, KeepsFirstSpellingOfEachEntry) {
    std::set<std::string> seen;
    std::vector<std::string> list;
    for (const char* entry : {"LocalHost", "localhost", "  ", " .corp ", ".CORP"}) {
        push_no_proxy_entry(seen, list, entry);
    }
    EXPECT_THAT(list, ElementsAre("LocalHost", ".corp"));
}

class KeychainProxy final : public secret_store::SecretBackend {
public:
    std::optional<std::string> url;
    int calls = 0;
    std::expected<std::optional<std::string>, secret_store::BackendFailure> find_generic_password(
        const std::string&, std::string_view, std::string_view account) override {
        ++calls;
        EXPECT_EQ(account, "kivo:proxy:url");
        return url;
    }
};

TEST(ApplyKeychainProxy, SetsUrlAndLoopbackExemptionsWhenNoProxyIsConfigured) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::optional<std::string>>> env;
        std::optional<std::string> keychain;
        bool asks_keychain;
        std::optional<std::string> url;       // all four URL variables afterwards
        std::optional<std::string> no_proxy;  // NO_PROXY and no_proxy afterwards
    };
    const std::string secret = "http://user:pa55@proxy.corp:3128";
    const Case cases[] = {
        {"no proxy, NO_PROXY set", {{"NO_PROXY", ".corp, LOCALHOST"}}, " " + secret + " ", true, secret,
         ".corp,LOCALHOST,127.0.0.1,::1"},
        {"nothing set", {}, secret, true, secret, "localhost,127.0.0.1,::1"},
        {"blank http_proxy is unset", {{"http_proxy", "  "}, {"no_proxy", "a,,b"}}, secret, true, secret,
         "a,b,localhost,127.0.0.1,::1"},
        {"blank NO_PROXY, no_proxy used", {{"NO_PROXY", " "}, {"no_proxy", "::1"}}, secret, true, secret,
         "::1,localhost,127.0.0.1"},
        {"http_proxy configured, even invalid", {{"http_proxy", "not a url"}}, secret, false, std::nullopt,
         std::nullopt},
        {"HTTPS_PROXY configured", {{"HTTPS_PROXY", "http://other:1"}}, secret, false, std::nullopt,
         std::nullopt},
        {"no keychain item", {}, std::nullopt, true, std::nullopt, std::nullopt},
        {"keychain item not a proxy URL", {}, "ftp://proxy", true, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        kivo_test::ScopedEnv scoped;
        for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "NO_PROXY",
                                 "no_proxy", "ALL_PROXY", "all_proxy", "KIVO_SKIP_KEYCHAIN"}) {
            scoped.set(name, std::nullopt);
        }
        for (auto& [name, value] : c.env) scoped.set(name, value);
        scoped.set("HOME", "/home/u");
        KeychainProxy keychain;
        keychain.url = c.keychain;
        kivo_test::LogCapture log;

        apply_keychain_proxy(keychain);

        EXPECT_EQ(keychain.calls, c.asks_keychain ? 1 : 0) << c.name;
        auto get = [](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);
            return v ? std::optional<std::string>(v) : std::nullopt;
        };
        if (c.url) {
            for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) {
                EXPECT_EQ(get(name), c.url) << c.name << " " << name;
            }
            EXPECT_EQ(get("NO_PROXY"), c.no_proxy) << c.name;
            EXPECT_EQ(get("no_proxy"), c.no_proxy) << c.name;
            EXPECT_EQ(get("ALL_PROXY"), std::nullopt);
            EXPECT_THAT(log.lines_with("INFO kivo_core::proxy: proxy из ключницы применён к процессу "
                                       "(значение скрыто)"),
                        SizeIs(1));
        } else {
            for (auto& [name, value] : c.env) EXPECT_EQ(get(name), value) << c.name;
            EXPECT_THAT(log.text(), IsEmpty()) << c.name;
        }
        EXPECT_EQ(log.text().find("pa55"), std::string::npos);
    }
}

// A resolver that answers at once with loopback addresses on the given ports.
Resolver loopback(std::vector<uint16_t> ports, std::vector<std::string>* asked = nullptr) {
    return [ports, asked](const std::string& host, uint16_t port,
                          std::chrono::steady_clock::time_point) -> std::optional<std::vector<Address>> {
        if (asked) asked->push_back(host + ":" + std::to_string(port));
        std::vector<Address> out;
        for (uint16_t p : ports) {
            Address a;
            auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(p);
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.length = sizeof(sockaddr_in);
            out.push_back(a);
        }
        return out;
    };
}

class ProxyCheckTest : public ::testing::Test {
protected:
    ProxyHealthCheck make(Resolver resolve = resolve_on_pool) {
        // A short budget keeps the silent-proxy cases quick; the real one is 1.5 s.
        return ProxyHealthCheck({.clock = &clock_, .budget = 300ms, .resolve = std::move(resolve)});
    }
    static spawn::AgentEnv env_with(const std::string& url) {
        return {{"HOME", "/h"},       {"HTTPS_PROXY", url},    {"NO_PROXY", "localhost"},
                {"HTTP_PROXY", url},  {"https_proxy", url},    {"http_proxy", url},
                {"ALL_PROXY", url},   {"all_proxy", url},      {"no_proxy", "localhost"},
                {"TERM", "xterm"}};
    }
    static spawn::AgentEnv without_proxy() {
        return {{"HOME", "/h"}, {"NO_PROXY", "localhost"}, {"no_proxy", "localhost"}, {"TERM", "xterm"}};
    }
    util::ManualClock clock_;
    kivo_test::LogCapture log_;
};

TEST_F(ProxyCheckTest, NoProxyConfiguredMeansNoCheck) {
    int resolved = 0;
    auto check = make([&](const std::string&, uint16_t, auto) -> std::optional<std::vector<Address>> {
        ++resolved;
        return std::nullopt;
    });
    spawn::AgentEnv env = {{"HOME", "/h"}, {"HTTPS_PROXY", "socks5://x:1"}, {"http_proxy", "\xff"},
                           {"HTTP_PROXY", " "}};
    EXPECT_EQ(check.check(env), env);
    EXPECT_EQ(resolved, 0);
    EXPECT_THAT(log_.text(), IsEmpty());
}

TEST_F(ProxyCheckTest, AnsweringProxyIsHealthyWhateverItSays) {
    FakeProxy proxy(FakeProxy::Mode::answer);
    std::vector<std::string> asked;
    auto check = make(loopback({proxy.port()}, &asked));
    // The socks5 URL is not a proxy URL here: the http one after it is checked.
    spawn::AgentEnv env = {{"HTTPS_PROXY", "socks5://s:1080"}, {"HTTP_PROXY", " http://u:pw@proxy.corp "}};
    EXPECT_EQ(check.check(env), env);
    EXPECT_THAT(asked, ElementsAre("proxy.corp:80"));
    EXPECT_THAT(proxy.requests(),
                ElementsAre("CONNECT api.anthropic.com:443 HTTP/1.1\r\nHost: api.anthropic.com:443\r\n\r\n"));
    EXPECT_THAT(log_.text(), IsEmpty());
}

TEST_F(ProxyCheckTest, SilentProxyIsUnhealthyAndTheVerdictIsCachedFor15Seconds) {
    FakeProxy proxy(FakeProxy::Mode::silent);
    auto check = make();
    const std::string url = proxy.url("user:pa55@");

    EXPECT_EQ(check.check(env_with(url)), without_proxy());
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_THAT(log_.lines_with(kProbeWarn), SizeIs(1));
    EXPECT_THAT(log_.lines_with(kSpawnWarn), SizeIs(1));

    clock_.advance(10s);
    EXPECT_EQ(check.check(env_with(url)), without_proxy());
    EXPECT_EQ(proxy.connections(), 1) << "a cached verdict needs no probe";
    EXPECT_THAT(log_.lines_with(kProbeWarn), SizeIs(1));
    EXPECT_THAT(log_.lines_with(kSpawnWarn), SizeIs(2));

    clock_.advance(4999ms);
    check.check(env_with(url));
    EXPECT_EQ(proxy.connections(), 1) << "14.999 s is fewer than 15 whole seconds";

    clock_.advance(1ms);
    check.check(env_with(url));
    EXPECT_EQ(proxy.connections(), 2);
    EXPECT_THAT(log_.lines_with(kProbeWarn), SizeIs(2));
    EXPECT_THAT(log_.lines_with(kSpawnWarn), SizeIs(4));
    EXPECT_EQ(log_.text().find("pa55"), std::string::npos);
}

TEST_F(ProxyCheckTest, AnotherUrlIsProbedAfresh) {
    FakeProxy good(FakeProxy::Mode::answer);
    FakeProxy bad(FakeProxy::Mode::hang_up);
    auto check = make();
    EXPECT_EQ(check.check(env_with(bad.url())), without_proxy());
    EXPECT_EQ(check.check(env_with(good.url())), env_with(good.url()));
    EXPECT_EQ(check.check(env_with(bad.url())), without_proxy());
    EXPECT_EQ(bad.connections(), 2);
    EXPECT_EQ(good.connections(), 1);
}

TEST_F(ProxyCheckTest, DeadProxiesAreUnhealthy) {
    FakeProxy hang_up(FakeProxy::Mode::hang_up);
    struct Case {
        const char* name;
        std::string url;
    };
    const Case cases[] = {
        {"hangs up", hang_up.url()},
        {"refuses", "http://127.0.0.1:" + std::to_string(kivo_test::refused_port())},
        {"does not resolve", "http://kivo-no-such-host.invalid:3128"},
    };
    for (const Case& c : cases) {
        kivo_test::LogCapture log;
        auto check = make();
        EXPECT_EQ(check.check(env_with(c.url)), without_proxy()) << c.name;
        EXPECT_THAT(log.lines_with(kProbeWarn), SizeIs(1)) << c.name;
        EXPECT_THAT(log.lines_with(kSpawnWarn), SizeIs(1)) << c.name;
    }
}

TEST_F(ProxyCheckTest, EveryResolvedAddressIsTriedWithinTheBudget) {
    FakeProxy proxy(FakeProxy::Mode::answer);
    FakeProxy silent(FakeProxy::Mode::silent);
    auto check = make(loopback({kivo_test::refused_port(), proxy.port()}));
    EXPECT_EQ(check.check(env_with("http://proxy.corp:3128")), env_with("http://proxy.corp:3128"));
    EXPECT_EQ(proxy.connections(), 1);

    // A silent first address uses up the budget: the second is never reached.
    auto spent = make(loopback({silent.port(), proxy.port()}));
    EXPECT_EQ(spent.check(env_with("http://proxy.corp:3129")), without_proxy());
    EXPECT_EQ(proxy.connections(), 1);
}

TEST_F(ProxyCheckTest, SlowResolutionCountsAgainstTheBudget) {
    // The resolver honours the deadline it is given and gives up there.
    auto check = make([](const std::string&, uint16_t, std::chrono::steady_clock::time_point deadline)
                          -> std::optional<std::vector<Address>> {
        std::this_thread::sleep_until(deadline);
        return std::nullopt;
    });
    EXPECT_EQ(check.check(env_with("http://proxy.corp:3128")), without_proxy());

    // The system resolver runs on the shared pool and is never waited for past the deadline.
    auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(resolve_on_pool("localhost", 80, now - 1ms), std::nullopt);
    auto numeric = resolve_on_pool("127.0.0.1", 3128, now + 10s);
    ASSERT_TRUE(numeric.has_value());
    ASSERT_THAT(*numeric, SizeIs(1));
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>((*numeric)[0].storage).sin_port), 3128);
}

TEST_F(ProxyCheckTest, ConcurrentCallersShareOneProbe) {
    FakeProxy proxy(FakeProxy::Mode::silent);
    auto check = make();
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < 4; ++i) {
            callers.emplace_back([&] { EXPECT_EQ(check.check(env_with(proxy.url())), without_proxy()); });
        }
    }
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_THAT(log_.lines_with(kProbeWarn), SizeIs(1));
    EXPECT_THAT(log_.lines_with(kSpawnWarn), SizeIs(4));
}

}  // namespace
}  // namespace kivo_core::proxy
