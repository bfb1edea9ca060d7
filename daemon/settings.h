#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/orchestrator/cap_env.h"
#include "core/orchestrator/stream_budget.h"
#include "core/util/env.h"

// The daemon settings read once at start-up, and the fixed values the orchestrator is
// created with.
namespace kivo_daemon {

struct DaemonSettings {
    uint64_t credit_budget_tokens = 1'000'000;
    std::optional<uint64_t> hard_cap_tokens{};
    std::optional<int64_t> hard_cap_wall_ms{};
    std::optional<uint64_t> context_soft_cap_tokens = 500'000;  // none: soft cap off
    // Stored stream bytes per session before its rows are cut; none: no budget.
    std::optional<uint64_t> session_stream_budget_bytes =
        kivo_core::orchestrator::kDefaultStreamBudgetBytes;
    bool goal_autoresume = true;
    // How long a human-blocker question waits before its session is put to sleep. Fixed, except
    // in a test build, where KIVO_TEST_HUMAN_WAIT_SECS shortens it so that a test through the
    // real binary need not wait half an hour.
    std::chrono::seconds human_wait_limit{1800};
    // The watchdog's limits, fixed too, except in a test build, where KIVO_TEST_STALL_SECS,
    // KIVO_TEST_WALL_CLOCK_SECS, KIVO_TEST_RESUME_INIT_SECS and KIVO_TEST_HANDOFF_COMMIT_SECS
    // shorten them for tests (and generated operation sequences) through the real binary.
    std::chrono::seconds no_progress_limit{300};
    std::chrono::seconds wall_clock_limit{1800};
    std::chrono::seconds resume_init_timeout{90};
    std::chrono::seconds handoff_commit_timeout{600};
    // Never set, except in a test build, where KIVO_TEST_ORCHESTRATOR_FAULT_KEY names a session
    // key whose start makes the orchestrator task die the way a machine out of threads once
    // made it die, so that a test through the real binary can see what follows.
    std::optional<std::string> orchestrator_fault_key{};

    bool operator==(const DaemonSettings&) const = default;
};

// Reads KIVO_CREDIT_BUDGET_TOKENS, the two HARD caps, KIVO_CONTEXT_SOFT_CAP_TOKENS,
// KIVO_SESSION_EVENT_BUDGET_MIB and KIVO_GOAL_AUTORESUME through `env`. Never fails: bad values fall back to their defaults.
DaemonSettings read_daemon_settings(
    const kivo_core::orchestrator::EnvLookup& env = kivo_core::util::env_text);

// The values the orchestrator task is created with, in the order it takes them.
struct OrchestratorValues {
    std::optional<uint64_t> hard_cap_tokens{};
    std::optional<int64_t> hard_cap_wall_ms{};
    uint64_t credit_budget_tokens = 1'000'000;
    std::chrono::milliseconds credit_window{1'800'000};
    std::optional<uint64_t> context_soft_cap_tokens{};
    std::optional<uint64_t> session_stream_budget_bytes{};
    const char* run_id = "daemon";
    std::chrono::seconds d1800{1800};
    std::chrono::seconds d300{300};
    int one = 1;
    std::chrono::seconds tick{1};
    std::chrono::seconds d1800b{1800};
    std::chrono::seconds handoff_commit_timeout{600};
    std::chrono::seconds d60{60};
    std::chrono::seconds resume_init_timeout{90};
    std::chrono::seconds d5{5};
    std::chrono::seconds d10{10};
    std::chrono::steady_clock::time_point started_a{};
    std::chrono::steady_clock::time_point started_b{};
    int trailing = 5;
    std::optional<std::string> orchestrator_fault_key{};  // DaemonSettings::orchestrator_fault_key
};

// The orchestrator values for `settings`, with both clock readings taken now.
OrchestratorValues orchestrator_values(const DaemonSettings& settings);

}  // namespace kivo_daemon
