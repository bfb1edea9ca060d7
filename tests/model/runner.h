#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/model/observation.h"
#include "tests/model/sequence.h"

// Runs a session-model sequence against the real daemon binary: a temporary home and data
// directory, an ephemeral loopback port, the conversational fake agent, and the daemon's time
// limits shortened through the test build's settings. Operations are sent one after another,
// back to back unless the sequence waits ("settle"); at the end the runner waits (bounded) for
// every session to be at rest, stops the daemon with SIGTERM and reads everything back.
namespace kivo_model {

struct RunnerConfig {
    std::string daemon_bin;
    std::string agent_bin;
    // The daemon's shortened limits (seconds): no output in a turn, a process's age at a turn,
    // an agent's start after a resume, the hand-off note, a question for a person.
    int stall_secs = 6;
    int wall_clock_secs = 20;
    int resume_init_secs = 10;
    int handoff_commit_secs = 8;
    int human_wait_secs = 2;
    uint64_t context_soft_cap = 10000;
    // How long a wait for rest ("settle", the end) may take before the run goes on anyway.
    std::chrono::seconds rest_limit{25};
    // No operation is sent after this time: the rest of the sequence is left out, and the run
    // ends as it would at the sequence's end.
    std::optional<std::chrono::steady_clock::time_point> until;
    // A daemon still running after this long is killed (a bound on a run that hangs).
    std::chrono::seconds daemon_limit{300};
    // More of the daemon's and the agents' environment (a journal budget, the size of a flood).
    std::vector<std::pair<std::string, std::string>> extra_env;
};

// The key whose sessions work on an issue of their own name (an issue session started by
// hand); the others have none.
inline constexpr std::string_view kIssueKey = "m3";

// Runs `seq` once and returns what it left.
Observation run_sequence(const Sequence& seq, const RunnerConfig& config);

}  // namespace kivo_model
