#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "core/util/mutex.h"
#include "tests/support/fake_linear.h"

namespace kivo_test {

// A tracker fake that answers the status polls and single-issue reads of a goal run from
// issue states the test sets, on a client whose budget stays out of the way. Issues without a
// state are unknown to the tracker. The test may set states while the code under test polls.
class TrackerStates : public FakeLinear {
  public:
    TrackerStates();

    // Sets the state (name, type) of `identifier`.
    void set(const std::string& identifier, const std::string& name, const std::string& type);
    // The next `n` requests are answered with the tracker's 429 and `retry_after` seconds.
    void rate_limit_next(std::size_t n, std::string retry_after);
    // The batch status requests answered so far (rate-limited ones not counted).
    std::size_t polls() const;

  private:
    mutable kivo_core::util::Mutex mu_{"tracker states lock"};
    std::map<std::string, std::pair<std::string, std::string>> states_ GUARDED_BY(mu_);
    std::size_t limited_left_ GUARDED_BY(mu_) = 0;
    std::size_t polls_ GUARDED_BY(mu_) = 0;
    std::string retry_after_ GUARDED_BY(mu_);
};

}  // namespace kivo_test
