#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "tests/support/port_lease.h"
#include "tests/support/raw_http.h"

namespace {

using kivo_test::PortLease;

// Whether a process of its own could lease `port` now.
bool another_process_can_take(uint16_t port) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(PortLease::take(port) ? 0 : 1);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        ADD_FAILURE() << "the probing process did not run";
        return false;
    }
    return WEXITSTATUS(status) == 0;
}

// A daemon that a test stops and starts again must find its port as it left it: no other test
// program may be handed it in between, and it is free for the daemon to bind.
TEST(PortLease, APortIsLeasedToOneHolderAtATimeUntilItsLeaseEnds) {
    std::optional<PortLease> lease = kivo_test::lease_port();
    const uint16_t port = lease->port();
    EXPECT_TRUE(kivo_test::loopback_port_bindable(port));
    EXPECT_FALSE(PortLease::take(port));
    EXPECT_FALSE(another_process_can_take(port));
    EXPECT_NE(kivo_test::lease_port().port(), port);

    lease.reset();
    EXPECT_TRUE(another_process_can_take(port));
    EXPECT_TRUE(PortLease::take(port));
}

}  // namespace
