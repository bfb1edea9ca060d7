#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/util/fd.h"

namespace kivo_test {

// A loopback port held for one test. While a lease lives, no other lease of any test program
// on this machine hands out its port, so a daemon that a test stops and starts again finds its
// port free, and two tests that pick the same port at once cannot both get it. The claim is an
// abstract local socket named after the port: the kernel gives it to one owner at a time and
// takes it back when that owner's process ends, however it ends.
class PortLease {
  public:
    // The lease of `port`; none while another lease holds it.
    static std::optional<PortLease> take(uint16_t port);

    uint16_t port() const { return port_; }

  private:
    PortLease(kivo_core::util::UniqueFd claim, uint16_t port)
        : claim_(std::move(claim)), port_(port) {}

    kivo_core::util::UniqueFd claim_;
    uint16_t port_ = 0;
};

// A leased loopback port that nothing listens on, for a daemon to bind a moment later. It is
// picked below the kernel's range for port 0 binds and outgoing connections, so that no socket
// of a test running beside this one can be handed it in between; the random start keeps test
// programs running side by side apart. Where that range leaves no room below it, an ephemeral
// one.
PortLease lease_port();

}  // namespace kivo_test
