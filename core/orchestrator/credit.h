#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/orchestrator/snapshot.h"

// The daemon's own estimate of the agents' rolling five-hour usage window: finished turns,
// summaries and reports add their tokens, counts older than five hours fall out, and a usage
// limit reported by an agent pauses new work for a cooldown.
namespace kivo_core::orchestrator {

inline constexpr int64_t kCreditWindowMs = 18'000'000;
inline constexpr int64_t kCreditCooldownMs = 1'800'000;
inline constexpr uint64_t kDefaultCreditBudget = 1'000'000;

class TokenWindow {
public:
    explicit TokenWindow(uint64_t budget = kDefaultCreditBudget) : budget(budget) {}

    // Drops the entries older than the window (an entry exactly one window old stays).
    void prune(int64_t now_ms);
    // Adds a count (0 adds nothing), then prunes.
    void record(int64_t now_ms, uint64_t tokens);
    // Marks a usage limit: remembers the window sum as the peak, pauses until now + cooldown,
    // and keeps an earlier hint when `hint` is absent.
    void mark_limited(int64_t now_ms, std::optional<std::string> hint);
    // Prunes, then the figures as published at `now_ms`.
    CreditStatus status(int64_t now_ms);
    // Whether a pause still holds new agent work back at `now_ms`.
    bool paused(int64_t now_ms) const { return limited && now_ms < limited_until; }
    // Ends a pause whose time has passed (clears the flag and the hint); true when it did.
    bool expire(int64_t now_ms);

    std::deque<std::pair<int64_t, uint64_t>> entries;  // (Unix ms, tokens), oldest first
    uint64_t sum = 0;
    uint64_t budget;
    std::optional<uint64_t> limit_peak;
    bool limited = false;
    int64_t limited_until = 0;  // Unix ms
    std::optional<std::string> reset_hint;
    int64_t cooldown_ms = kCreditCooldownMs;
    std::optional<uint64_t> hard_cap_tokens;
    std::optional<int64_t> hard_cap_wall_ms;
    std::optional<int64_t> run_started_ms;  // Unix ms: start of the current run of sessions
};

// The reset time an agent names in a limit message ("resets 5pm" → "5pm"), if any.
std::optional<std::string> reset_hint(std::string_view text);

// The window size from the raw value of KIVO_CREDIT_BUDGET_TOKENS (none when unset or not
// valid text): untrimmed decimal with an optional "+"; anything else gives the default, 0
// gives 1.
uint64_t credit_budget(const std::optional<std::string>& raw);

}  // namespace kivo_core::orchestrator
