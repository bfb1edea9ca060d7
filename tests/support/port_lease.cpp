/*
 * Hands out loopback ports that cooperating test programs do not share, by binding an abstract
 * socket named after the port. lease_port tries random ports below the ephemeral range first, then
 * ports the kernel picks.
 */
#include "tests/support/port_lease.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include "tests/support/raw_http.h"

namespace kivo_test {

std::optional<PortLease> PortLease::take(uint16_t port) {
    kivo_core::util::UniqueFd claim(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!claim) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays '\0': a name in the abstract namespace, never a file.
    const int len = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1,
                                  "kivo-test-port-%u", static_cast<unsigned>(port));
    // The length is part of an abstract name, so it covers just the leading zero byte and the
    // text: 1 + 19 for port 8080.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
    if (::bind(claim.get(), reinterpret_cast<const sockaddr*>(&addr), size) != 0) {
        return std::nullopt;
    }
    return PortLease(std::move(claim), port);
}

PortLease lease_port() {
    constexpr unsigned kSpan = 20000;
    unsigned first_ephemeral = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_ephemeral;
    // With 32768 the picks run from 12768 to 32767; the check keeps the lowest possible pick at
    // 1024.
    if (first_ephemeral >= 1024 + kSpan) {
        static std::mutex mu;
        static std::minstd_rand pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        for (int attempt = 0; attempt < 100; ++attempt) {
            uint16_t port = 0;
            {
                std::lock_guard lock(mu);
                port = static_cast<uint16_t>(first_ephemeral - 1 - pick() % kSpan);
            }
            auto lease = PortLease::take(port);
            // The claim comes before the bind check; a port that fails it is released with its
            // lease.
            if (lease && loopback_port_bindable(port)) return std::move(*lease);
        }
    }
    for (;;) {
        auto l = listen_loopback();
        ::close(l.fd);
        if (auto lease = PortLease::take(l.port)) return std::move(*lease);
    }
}

}  // namespace kivo_test
