#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_env/spawn.h"
#include "core/platform/secret_store.h"
#include "core/util/clock.h"
#include "core/util/mutex.h"

// The outbound proxy of the agents: a keychain proxy URL applied to the daemon's own
// environment at start, and a cheap health probe before each agent start so that a dead proxy
// does not cut agents off from their model provider. Proxy URLs may carry credentials: they
// never reach a log line.
namespace kivo_core::proxy {

// The trimmed text when it is an absolute http or https URL (scheme in any case) with a
// non-empty host; nullopt otherwise.
std::optional<std::string> parse_proxy_url(std::string_view text);

// Appends the trimmed `entry` to `list` unless blank or already seen (ASCII case-insensitive).
void push_no_proxy_entry(std::set<std::string>& seen, std::vector<std::string>& list,
                         std::string_view entry);

// Puts the keychain proxy URL ("kivo:proxy:url") into HTTPS_PROXY, HTTP_PROXY, https_proxy and
// http_proxy, with NO_PROXY/no_proxy exempting loopback, when no proxy variable is set.
// Changes the process environment: call it before the process starts any thread.
void apply_keychain_proxy();
// The same over the given keychain backend.
void apply_keychain_proxy(secret_store::SecretBackend& backend);

// One resolved address of the proxy.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Resolves host and port, giving up at the deadline; nullopt on failure, time-out or no address.
using Resolver = std::function<std::optional<std::vector<Address>>(
    const std::string& host, uint16_t port, std::chrono::steady_clock::time_point deadline)>;

// The system resolver, run on the shared blocking pool so that a slow resolver costs at most
// the caller's deadline.
std::optional<std::vector<Address>> resolve_on_pool(const std::string& host, uint16_t port,
                                                   std::chrono::steady_clock::time_point deadline);

// The health verdict of the configured proxy, cached per URL for 15 seconds.
class ProxyHealthCheck {
public:
    struct Options {
        const util::Clock* clock = &util::system_clock();
        // Time of one probe, from resolution to the first byte of the answer.
        std::chrono::milliseconds budget{1500};
        Resolver resolve = resolve_on_pool;
    };
    ProxyHealthCheck() : ProxyHealthCheck(Options{}) {}
    explicit ProxyHealthCheck(Options options);

    // `env` unchanged when no proxy is configured or it is healthy; otherwise `env` without
    // HTTPS_PROXY, HTTP_PROXY, https_proxy, http_proxy, ALL_PROXY and all_proxy.
    spawn::AgentEnv check(spawn::AgentEnv env);

private:
    struct Verdict {
        std::string url;
        util::MonoTime checked_at;
        bool healthy;
    };
    bool probe(const std::string& url);

    Options options_;
    // Held across a probe: callers that arrive meanwhile wait and take its fresh verdict.
    util::Mutex mu_{"proxy health lock"};
    std::optional<Verdict> cache_ GUARDED_BY(mu_);
};

// The environment for an agent child: build_agent_env(), without the proxy variables when the
// configured proxy fails the process-wide health check. Blocks up to about 1.5 s.
spawn::AgentEnv spawn_agent_with_proxy_check();

}  // namespace kivo_core::proxy
