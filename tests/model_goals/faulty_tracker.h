#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/mutex.h"
#include "tests/support/fake_graphql.h"

// A loopback stand-in for the tracker that passes every request on to a fake tracker and
// answers it as that one did, except the requests a test has scheduled a fault for: those get
// the fault instead, each once.
namespace kivo_model {

// How a faulty answer goes wrong.
enum class TrackerFault {
    no_answer,     // the connection is closed before any answer
    server_error,  // 502 with a JSON body
    cut_body,      // the tracker's own answer, its body cut in half and the connection closed
    rate_limited,  // 429 with Retry-After: 1
    oversize,      // 200 with a body past the client's 8 MiB cap
};

std::string_view fault_name(TrackerFault fault);

class FaultyTracker {
  public:
    // Passes requests on to the tracker at the loopback `port`.
    explicit FaultyTracker(std::uint16_t port);
    FaultyTracker(const FaultyTracker&) = delete;
    FaultyTracker& operator=(const FaultyTracker&) = delete;

    std::string url() const { return server_.url(); }

    // The request that comes `after` requests from now (0: the next one) gets `fault`.
    void schedule(std::size_t after, TrackerFault fault);
    // Drops every fault not yet dealt out.
    void clear();
    // The faults dealt out so far, in order, with the query each one hit (its first words).
    std::vector<std::string> dealt() const;

  private:
    kivo_test::FakeReply answer(const kivo_test::RecordedRequest& request);

    std::uint16_t port_;
    mutable kivo_core::util::Mutex mu_{"faulty tracker lock"};
    std::size_t seen_ GUARDED_BY(mu_) = 0;
    std::map<std::size_t, TrackerFault> scheduled_ GUARDED_BY(mu_);  // by request number
    std::vector<std::string> dealt_ GUARDED_BY(mu_);
    // Last: its connection threads call answer() until it is destroyed.
    kivo_test::FakeGraphql server_;
};

}  // namespace kivo_model
