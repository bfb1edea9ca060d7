/*
 * Turns environment variables into typed settings, then copies those settings into the values the
 * orchestrator is created with. Variables are asked for through the `env` callback, so a caller
 * can supply another source. Shared parsers decide what an unset or bad value means, but the wall
 * cap is converted from minutes here, and a test build's limits keep their defaults here. The copy
 * is field by field, so a new setting the orchestrator needs must be added to both functions.
 */
#include "daemon/settings.h"

#include <string_view>

#include "core/orchestrator/credit.h"
#include "core/orchestrator/handoff.h"
#include "core/util/env.h"

namespace kivo_daemon {

namespace util = kivo_core::util;

DaemonSettings read_daemon_settings(const kivo_core::orchestrator::EnvLookup& env) {
    DaemonSettings s;
    s.credit_budget_tokens =
        kivo_core::orchestrator::credit_budget(env("KIVO_CREDIT_BUDGET_TOKENS"));
    s.hard_cap_tokens = kivo_core::orchestrator::parse_cap_env("KIVO_CREDIT_HARD_CAP_TOKENS", env);
    if (auto minutes =
            kivo_core::orchestrator::parse_cap_env("KIVO_CREDIT_HARD_CAP_WALL_MIN", env)) {
        // Saturate rather than wrap: an absurd cap must stay absurdly large, not turn into a
        // small or negative one that fires on the first pass and disarms the daemon.
        constexpr int64_t kMsPerMinute = 60'000;
        // Integer division gives 153'722'867'280'912: that many minutes still fit int64_t as
        // milliseconds, one more would not. The comparison comes before the cast and the product,
        // so neither can overflow.
        constexpr uint64_t kMaxMinutes = INT64_MAX / kMsPerMinute;
        s.hard_cap_wall_ms = *minutes > kMaxMinutes
                                 ? INT64_MAX
                                 : static_cast<int64_t>(*minutes) * kMsPerMinute;
    }
    s.context_soft_cap_tokens =
        kivo_core::orchestrator::handoff::parse_context_soft_cap(env("KIVO_CONTEXT_SOFT_CAP_TOKENS"));
    s.session_stream_budget_bytes =
        kivo_core::orchestrator::parse_stream_budget(env("KIVO_SESSION_EVENT_BUDGET_MIB"));
    s.goal_autoresume = util::switch_on(env, "KIVO_GOAL_AUTORESUME");
#if defined(KIVO_TEST_BUILD)
    const std::pair<const char*, std::chrono::seconds DaemonSettings::*> limits[] = {
        {"KIVO_TEST_HUMAN_WAIT_SECS", &DaemonSettings::human_wait_limit},
        {"KIVO_TEST_STALL_SECS", &DaemonSettings::no_progress_limit},
        {"KIVO_TEST_WALL_CLOCK_SECS", &DaemonSettings::wall_clock_limit},
        {"KIVO_TEST_RESUME_INIT_SECS", &DaemonSettings::resume_init_timeout},
        {"KIVO_TEST_HANDOFF_COMMIT_SECS", &DaemonSettings::handoff_commit_timeout},
    };
    // A field is written only when its variable is set and parses; otherwise the default from
    // DaemonSettings stands.
    for (const auto& [name, field] : limits) {
        if (const auto text = env(name)) {
            if (auto secs = util::parse_duration_setting(*text, std::chrono::seconds(1))) {
                s.*field = *secs;
            }
        }
    }
    s.orchestrator_fault_key = env("KIVO_TEST_ORCHESTRATOR_FAULT_KEY");
#endif
    return s;
}

OrchestratorValues orchestrator_values(const DaemonSettings& settings) {
    OrchestratorValues v;
    v.hard_cap_tokens = settings.hard_cap_tokens;
    v.hard_cap_wall_ms = settings.hard_cap_wall_ms;
    v.credit_budget_tokens = settings.credit_budget_tokens;
    v.context_soft_cap_tokens = settings.context_soft_cap_tokens;
    v.session_stream_budget_bytes = settings.session_stream_budget_bytes;
    // d1800b and d1800 both default to 1800 s, so swapping their sources would go unnoticed until
    // the two limits differ.
    v.d1800b = settings.human_wait_limit;
    v.d1800 = settings.wall_clock_limit;
    v.d300 = settings.no_progress_limit;
    v.resume_init_timeout = settings.resume_init_timeout;
    v.handoff_commit_timeout = settings.handoff_commit_timeout;
    v.orchestrator_fault_key = settings.orchestrator_fault_key;
    v.started_a = std::chrono::steady_clock::now();
    v.started_b = std::chrono::steady_clock::now();
    return v;
}

}  // namespace kivo_daemon
