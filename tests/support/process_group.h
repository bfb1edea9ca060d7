#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Real child processes for tests that need process trees.
namespace kivo_test {

// A child started as the leader of its own process group. Destroying it kills the whole
// group and reaps the leader, so a failing test leaves no process behind.
class ProcessGroup {
public:
    // Starts `argv[0]` (a path) with `argv`; fails the test and yields pid 0 when it cannot.
    explicit ProcessGroup(const std::vector<std::string>& argv);
    // Starts `/bin/sh -c script`.
    static ProcessGroup shell(const std::string& script);
    ProcessGroup(ProcessGroup&& other) noexcept;
    ProcessGroup& operator=(ProcessGroup&&) = delete;
    ~ProcessGroup();

    pid_t pid() const { return pid_; }
    // Waits for the leader to end and returns its wait status.
    int wait();

private:
    pid_t pid_ = 0;
    bool reaped_ = false;
};

// How long a test waits for a state it expects: far above what the slowest, busiest machine
// needs (a full test suite beside other builds, under the sanitizers), since a bound only ends a
// failing test sooner and never speeds a passing one.
inline constexpr std::chrono::seconds kReadyLimit{120};

// Polls `condition` every few milliseconds until it holds or `limit` passes; readiness only,
// never a measure of time.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = kReadyLimit);


}  // namespace kivo_test
