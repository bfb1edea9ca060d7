/*
 * Decides whether agent children may use the proxy found in their environment, and at daemon start
 * copies a proxy URL from the keychain into the process environment. check takes the first usable
 * URL from the environment list, looks for a recent verdict and otherwise probes: resolve the
 * host, connect, send a CONNECT request and wait for one byte, with one deadline passed through
 * the steps. A failed verdict strips the proxy variables from the list it returns, not from the
 * process. Agent environments start from the process environment, so the keychain step has to come
 * first.
 */
#include "core/agent_env/proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <boost/url/parse.hpp>

#include "core/util/blocking_pool.h"
#include "core/util/env.h"
#include "core/util/fd.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace kivo_core::proxy {
namespace {

constexpr std::string_view kTarget = "kivo_core::proxy";
constexpr std::string_view kSpawnTarget = "kivo_core::spawn";

// Consulted for the URL to check, in this order.
constexpr std::array<std::string_view, 4> kUrlNames = {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy",
                                                        "http_proxy"};
// Removed from an agent's environment when the proxy is unhealthy; NO_PROXY/no_proxy stay.
constexpr std::array<std::string_view, 6> kRemovedNames = {
    "HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy"};

// The model provider's API host: what the agents reach through the proxy.
constexpr std::string_view kProbeAuthority = "api.anthropic.com:443";

constexpr std::chrono::seconds kCacheLifetime{15};

struct Endpoint {
    std::string host;
    uint16_t port;
};

// Host and port of an accepted proxy URL (explicit port, else the scheme's default).
std::optional<Endpoint> endpoint_of(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return std::nullopt;
    const auto& u = *parsed;
    auto scheme = u.scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return std::nullopt;
    if (!u.has_authority()) return std::nullopt;
    // An IPv6 literal comes back without its brackets, "[::1]" as "::1", which is the form
    // getaddrinfo accepts.
    std::string host = u.host_address();
    if (host.empty()) return std::nullopt;
    uint16_t port = scheme == boost::urls::scheme::https ? 443 : 80;
    if (u.has_port() && !u.port().empty()) {
        std::string_view text = u.port();
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The end check refuses trailing characters, and the range check must precede the cast:
        // 70000 would otherwise wrap to 4464.
        if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
        port = static_cast<uint16_t>(value);
    }
    return Endpoint{std::move(host), port};
}

int ms_until(std::chrono::steady_clock::time_point deadline) {
    // Rounds up, so 0.4 ms left becomes 1 ms; rounding down would give poll a zero wait and end it
    // before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout makes poll wait without limit, so a deadline already passed has to become
    // 0.
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Connects within the deadline; an invalid descriptor on failure or time-out.
util::UniqueFd connect_within(const Address& a, std::chrono::steady_clock::time_point deadline) {
    // Non-blocking, so that connect returns at once and poll can enforce the deadline. The mode is
    // switched back before the descriptor is handed out, because SO_SNDTIMEO and SO_RCVTIMEO have
    // no effect on a non-blocking socket.
    util::UniqueFd fd(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
        if (errno != EINPROGRESS) return {};
        for (;;) {
            pollfd p{fd.get(), POLLOUT, 0};
            int r = ::poll(&p, 1, ms_until(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return {};
            break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // A socket also turns writable when its connect fails; SO_ERROR tells the two outcomes
        // apart.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void set_io_timeouts(int fd, std::chrono::steady_clock::duration left) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    // A zero timeval would mean "no limit".
    us = std::max<int64_t>(us, 1);
    timeval tv{.tv_sec = static_cast<time_t>(us / 1'000'000),
               .tv_usec = static_cast<suseconds_t>(us % 1'000'000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could end the daemon. A send may also take just part of the data, hence the
        // loop.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool one_byte_arrives(int fd) {
    char byte;
    for (;;) {
        ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the peer closed without answering, and a receive time-out arrives as -1;
        // both count as no answer.
        return n > 0;
    }
}

std::optional<std::vector<Address>> resolve_blocking(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
    std::vector<Address> addresses;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        addresses.push_back(a);
    }
    ::freeaddrinfo(found);
    if (addresses.empty()) return std::nullopt;
    return addresses;
}

}  // namespace

std::optional<std::string> parse_proxy_url(std::string_view text) {
    std::string_view trimmed = util::trim(text);
    if (trimmed.empty() || !endpoint_of(trimmed)) return std::nullopt;
    return std::string(trimmed);
}

void push_no_proxy_entry(std::set<std::string>& seen, std::vector<std::string>& list,
                         std::string_view entry) {
    std::string_view trimmed = util::trim(entry);
    if (trimmed.empty()) return;
    // The set holds lower-case keys while the list keeps the spelling given: after "LocalHost", a
    // later "localhost" is dropped.
    if (seen.insert(util::to_ascii_lower(trimmed)).second) list.emplace_back(trimmed);
}

void apply_keychain_proxy() { apply_keychain_proxy(secret_store::platform_backend()); }

// The environment is changed only after the last early return, so a proxy already set, a missing
// secret or an unusable URL leaves it as it was.
void apply_keychain_proxy(secret_store::SecretBackend& backend) {
    // setenv is not safe while other threads read the environment: the daemon's entry calls
    // this first, before it starts any thread.
    for (std::string_view name : kUrlNames) {
        auto value = util::env_text(std::string(name).c_str());
        if (value && !util::trim(*value).empty()) return;
    }
    std::optional<std::string> existing;
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        auto value = util::env_text(name);
        if (value && !util::trim(*value).empty()) {
            existing = std::move(value);
            break;
        }
    }
    auto secret = secret_store::read_secret("kivo:proxy:url", backend);
    if (!secret) return;
    auto url = parse_proxy_url(*secret);
    if (!url) return;

    std::set<std::string> seen;
    std::vector<std::string> list;
    if (existing) {
        std::string_view rest = *existing;
        for (;;) {
            size_t comma = rest.find(',');
            push_no_proxy_entry(seen, list, rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    for (std::string_view loopback : {"localhost", "127.0.0.1", "::1"}) {
        push_no_proxy_entry(seen, list, loopback);
    }
    std::string no_proxy;
    for (const std::string& entry : list) {
        if (!no_proxy.empty()) no_proxy.push_back(',');
        no_proxy += entry;
    }
    // Both spellings are set because programs differ in which one they read; the overwrite flag is
    // needed to replace a variable that is present but blank.
    for (std::string_view name : kUrlNames) ::setenv(std::string(name).c_str(), url->c_str(), 1);
    ::setenv("NO_PROXY", no_proxy.c_str(), 1);
    ::setenv("no_proxy", no_proxy.c_str(), 1);
    log::info(kTarget, "proxy из ключницы применён к процессу (значение скрыто)");
}

std::optional<std::vector<Address>> resolve_on_pool(const std::string& host, uint16_t port,
                                                   std::chrono::steady_clock::time_point deadline) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // The call owns copies of its inputs: when the deadline passes first, it may finish later
    // on the pool and its answer is dropped.
    auto r = util::shared_blocking_pool().run(
        [host, port](std::stop_token) { return resolve_blocking(host, port); }, {}, deadline);
    if (!r) return std::nullopt;
    return std::move(*r);
}

ProxyHealthCheck::ProxyHealthCheck(Options options) : options_(std::move(options)) {}

bool ProxyHealthCheck::probe(const std::string& url) {
    // One budget covers resolution and the attempts on all addresses, so a slow first address
    // leaves less time for the next. It runs on the steady clock; the clock in the options serves
    // just the age of the verdict.
    const auto deadline = std::chrono::steady_clock::now() + options_.budget;
    auto endpoint = endpoint_of(url);
    if (!endpoint) return false;
    auto addresses = options_.resolve(endpoint->host, endpoint->port, deadline);
    if (!addresses) return false;
    const std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", kProbeAuthority);
    for (const Address& address : *addresses) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        util::UniqueFd fd = connect_within(address, deadline);
        if (!fd) continue;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        set_io_timeouts(fd.get(), left);
        if (!send_all(fd.get(), request)) continue;
        // Any first byte, an error status included, shows a live proxy.
        if (one_byte_arrives(fd.get())) return true;
    }
    return false;
}

spawn::AgentEnv ProxyHealthCheck::check(spawn::AgentEnv env) {
    std::optional<std::string> url;
    for (std::string_view name : kUrlNames) {
        auto pair = std::find_if(env.begin(), env.end(), [&](const auto& p) { return p.first == name; });
        // A value that is not valid UTF-8 or not an http or https URL passes the turn to the next
        // name: a SOCKS URL in HTTPS_PROXY leaves a valid HTTP_PROXY to be checked.
        if (pair == env.end() || !util::is_valid_utf8(pair->second)) continue;
        if ((url = parse_proxy_url(pair->second))) break;
    }
    if (!url) return env;

    // Taken before the lock, so time spent waiting for another caller's probe does not age that
    // caller's verdict: a check that starts 1 s after the probing one sees an age of 1 s, however
    // long it waits.
    const util::MonoTime start = options_.clock->mono_now();
    bool healthy;
    {
        util::MutexLock lock(mu_);
        // A check that a later caller started and finished first also counts as fresh.
        bool hit = cache_ && cache_->url == *url &&
                   (cache_->checked_at >= start ||
                    std::chrono::duration_cast<std::chrono::seconds>(start - cache_->checked_at) <
                        kCacheLifetime);
        if (hit) {
            healthy = cache_->healthy;
        } else {
            healthy = probe(*url);
            // Failures are cached as well, so a dead proxy costs one probe per lifetime and not
            // one per spawn. There is a single slot: another URL replaces the verdict.
            cache_ = Verdict{*url, start, healthy};
            if (!healthy) {
                log::warn(kTarget,
                          "прокси не прошёл health-check — агенты стартуют напрямую (значение скрыто)");
            }
        }
    }
    if (healthy) return env;
    log::warn(kSpawnTarget, "спавн агента БЕЗ прокси: health-check провален (значение скрыто)");
    // Variables that were not themselves probed go too: a child left with ALL_PROXY could still
    // pick a proxy from it.
    std::erase_if(env, [](const util::EnvPair& p) {
        return std::find(kRemovedNames.begin(), kRemovedNames.end(), p.first) != kRemovedNames.end();
    });
    return env;
}

spawn::AgentEnv spawn_agent_with_proxy_check() {
    // One instance for the process, so that spawns share the cached verdict; the environment is
    // rebuilt on each call, and a changed URL therefore misses the cache.
    static ProxyHealthCheck check;
    return check.check(spawn::build_agent_env());
}

}  // namespace kivo_core::proxy
